// korvane machine start | stop | reboot: a boot of the machine is one run of nbdkit with our
// plugin (host/nbd_plugin.cpp) and of its service manager (supervisor/service_manager.h), started
// once the boot serves; stopping it is a power-off (the manager ends the services and programs,
// then the boot) and a reboot is a stop and a start. With --vm the machine's disk is the disk of
// a QEMU guest the supervisor runs (supervisor/guest_vm.h).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <string>

#include "machine/machine.h"
#include "machine/fuse_mount.h"
#include "machine/mount_record.h"
#include "host/boot_process.h"
#include "machine/running_boot.h"
#include "cli/command.h"
#include "machine/drive_mount.h"
#include "supervisor/guest_vm.h"
#include "supervisor/logon_session.h"
#include "supervisor/service_manager.h"
#include "supervisor/manager_process.h"
#include "platform/win32/desktops.h"
#include "platform/win32/service_types.h"

namespace cli {
namespace {

struct BootOptions {
  std::string machine;
  int timeout = 30;
  bool desktop = false;
  std::string display;
  bool offscreen = false;
  bool vm = false;
  supervisor::VmSettings vm_settings;
  std::string accel = "auto", disk_bus = "virtio";
  bool console = false;
};

void AddVmOptions(CLI::App* sub, BootOptions* o) {
  CLI::Option* vm = sub->add_flag("--vm", o->vm,
                "the machine's whole disk (export disk0) is the disk of a QEMU guest; its reboots\n"
                "and power-offs are the machine's (serial console: log/console.log)");
  sub->add_option("--memory", o->vm_settings.memory_mb, "with --vm: the guest's memory in MiB")
      ->check(CLI::Range(supervisor::kMinVmMemoryMb, supervisor::kMaxVmMemoryMb))
      ->capture_default_str()
      ->needs(vm);
  sub->add_option("--cpus", o->vm_settings.cpus, "with --vm: the guest's processors")
      ->check(CLI::Range(1, supervisor::kMaxVmCpus))
      ->capture_default_str()
      ->needs(vm);
  sub->add_option("--accel", o->accel,
                  "with --vm: auto (KVM when /dev/kvm can be used, else TCG), kvm or tcg")
      ->check(CLI::IsMember({"auto", "kvm", "tcg"}))
      ->capture_default_str()
      ->needs(vm);
  sub->add_option("--disk-bus", o->disk_bus, "with --vm: the guest's disk, virtio or ide")
      ->check(CLI::IsMember({"virtio", "ide"}))
      ->capture_default_str()
      ->needs(vm);
  sub->add_flag("--console", o->console,
                "with --vm: also show the guest's serial console here until the machine is off\n"
                "(Ctrl-C stops showing it; the machine goes on)")
      ->needs(vm);
}

supervisor::VmSettings VmSettingsOf(const BootOptions& o) {
  supervisor::VmSettings s = o.vm_settings;
  s.accel = supervisor::ParseVmAccel(o.accel).value_or(supervisor::VmAccel::kAuto);
  s.disk_bus = supervisor::ParseVmDiskBus(o.disk_bus).value_or(supervisor::VmDiskBus::kVirtio);
  return s;
}

// Shows log/console.log from byte `from` on until the machine is off (neither its supervisor
// nor a boot runs for two seconds: a reboot has both come back by then).
void FollowConsole(const std::string& dir, uint64_t from) {
  std::ifstream in;
  int off_checks = 0;
  while (off_checks < 10) {
    if (!in.is_open()) {
      in.open(supervisor::ConsoleLogPath(dir), std::ios::binary);
      if (in.is_open()) in.seekg(static_cast<std::streamoff>(from));
    }
    char buf[4096];
    bool any = false;
    if (in.is_open()) {
      in.clear();
      while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        std::fwrite(buf, 1, static_cast<size_t>(in.gcount()), stdout);
        any = true;
      }
      std::fflush(stdout);
    }
    long pid = 0;
    const bool up = supervisor::ServiceManagerRunning(dir, &pid) || machine::BootRunning(dir, &pid);
    off_checks = up ? 0 : off_checks + 1;
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("machine %s is off\n", dir.c_str());
}

void AddCommonOptions(CLI::App* sub, BootOptions* o) {
  sub->add_option("DIR", o->machine, "the machine's directory (as --machine)");
  AddMachineOption(sub, &o->machine);
  sub->add_option("--timeout", o->timeout, "seconds to wait for the boot (default 30)")
      ->check(CLI::Range(1, 3600));
}

void AddDesktopOptions(CLI::App* sub, BootOptions* o) {
  sub->add_flag("--desktop", o->desktop,
                "logs the desktop session on once the machine runs (as 'machine logon')");
  sub->add_option("--display", o->display,
                  "with --desktop: the X display of the session (default $DISPLAY)");
  sub->add_flag("--offscreen", o->offscreen, "with --desktop: a session without a display");
}

int Start(const char* verb, const BootOptions& o) {
  const std::string dir = machine::ResolveMachineDirectory(o.machine);
  if (NoMachine(std::string("machine ") + verb, dir)) return kExitFailure;
  std::string error;
  auto machine = machine::LoadMachine(dir, &error);
  if (!machine) {
    std::fprintf(stderr, "korvane machine %s: %s\n", verb, error.c_str());
    return kExitBadInput;
  }
  long pid = 0;
  if (machine::BootRunning(dir, &pid)) {
    std::fprintf(stderr, "korvane machine %s: the machine %s is already running%s\n", verb,
                 dir.c_str(), pid > 0 ? (" (pid " + std::to_string(pid) + ")").c_str() : "");
    return kExitFailure;
  }
  supervisor::EndServiceManager(dir, o.timeout);  // one left from a boot that was killed
  if (supervisor::EndStaleGuest(dir)) std::printf("ended the guest VM a killed boot left running\n");
  machine::ClearStaleMounts(*machine, [](const std::string& s) { std::printf("%s\n", s.c_str()); });
  host::CleanRunDirectory(dir);  // what a killed boot left behind
  // Powered on: nobody is logged on yet.
  supervisor::RemoveLogonSession(dir);
  win32::SetMachineConsole(dir, false);
  auto started = host::StartBoot(dir, o.timeout, &error);
  if (!started) {
    std::fprintf(stderr, "korvane machine %s: %s\n", verb, error.c_str());
    return kExitFailure;
  }
  std::printf("machine %s started (pid %ld), log %s/log/boot.log\n", dir.c_str(), started->pid,
              dir.c_str());
  size_t width = 0;
  for (const host::ServedExport& e : started->exports) width = std::max(width, e.uri.size());
  for (const host::ServedExport& e : started->exports) {
    std::printf("  %-9s %-*s  %s\n", e.name.c_str(), static_cast<int>(width), e.uri.c_str(),
                e.description.c_str());
  }
  nlohmann::json services;
  std::error_code ec;
  const uint64_t console_from =
      o.vm ? static_cast<uint64_t>(std::filesystem::file_size(supervisor::ConsoleLogPath(dir), ec))
           : 0;
  const auto console_start = ec ? 0 : console_from;
  std::filesystem::remove(supervisor::VmRecordPath(dir), ec);
  if (!supervisor::LaunchServiceManager(
          dir, o.timeout, &services, &error,
          o.vm ? supervisor::VmServiceArguments(VmSettingsOf(o)) : std::vector<std::string>{})) {
    // A start that fails leaves nothing running.
    std::string stop_error;
    if (!host::StopBoot(dir, started->pid, o.timeout, &stop_error)) error += "; " + stop_error;
    std::fprintf(stderr, "korvane machine %s: %s\n", verb, error.c_str());
    return kExitFailure;
  }
  // The service manager mounted the drives before it started the services.
  const std::vector<char> mounted = machine::MountedDrives(dir);
  for (const machine::MachineDrive& d : machine->drives) {
    const bool is_mounted = std::find(mounted.begin(), mounted.end(), d.letter) != mounted.end();
    std::string where = "not mounted (see log/services.log)";
    if (is_mounted) {
      where = machine::IsMountPoint(d.folder) ? "mounted on " + d.folder
                                                  : "mounted as " + machine::MountDeviceFilePath(dir, d.letter);
    }
    std::printf("  %c: is disk%dp%d, %s, control %s\n", d.letter, d.disk, d.partition,
                where.c_str(), machine::ControlSocketPath(dir, d.letter).c_str());
  }
  for (const auto& s : services) {
    const uint32_t e = s.value("error", 0u);
    std::printf("  service %s: %s%s\n", s.value("name", "").c_str(),
                win32::ServiceStateName(s.value("state", 1u)),
                e != 0 ? (" (error " + std::to_string(e) + ")").c_str() : "");
  }
  if (o.vm) {
    const auto record = supervisor::ReadVmRecord(dir);
    if (!record || record->contains("error") || !record->contains("pid")) {
      std::fprintf(stderr, "korvane machine %s: the guest VM did not start: %s\n", verb,
                   record ? record->value("error", "no word from the supervisor").c_str()
                          : "no word from the supervisor");
      // The supervisor powers the machine off by itself; this waits for it.
      supervisor::EndServiceManager(dir, o.timeout);
      std::string stop_error;
      if (machine::BootRunning(dir, &pid)) host::StopBoot(dir, pid, o.timeout, &stop_error);
      return kExitFailure;
    }
    std::printf("  guest VM: QEMU pid %d, accelerator %s, %d MiB, %d cpu(s), disk %s (%s)\n",
                record->value("pid", 0), record->value("accelerator", "").c_str(),
                record->value("memory_mb", 0), record->value("cpus", 0),
                record->value("disk_uri", "").c_str(), record->value("disk_bus", "").c_str());
    std::printf("  console %s\n", supervisor::ConsoleLogPath(dir).c_str());
    if (o.console) {
      std::printf("(the guest's console follows; Ctrl-C stops showing it, the machine goes on)\n");
      std::fflush(stdout);
      FollowConsole(dir, console_start);
    }
    return kExitOk;
  }
  if (o.desktop) {
    std::string display;
    if (!o.offscreen) {
      const char* env = std::getenv("DISPLAY");
      display = !o.display.empty() ? o.display : (env != nullptr ? env : "");
    }
    return LogOnDesktopSession(dir, display, false, verb);
  }
  return kExitOk;
}

int Stop(const char* verb, const BootOptions& o, bool quiet_when_stopped) {
  const std::string dir = machine::ResolveMachineDirectory(o.machine);
  // Stopping what is not there is no success: only a machine that exists is "not running".
  if (NoMachine(std::string("machine ") + verb, dir)) return kExitFailure;
  // The mounts of a boot that was killed are taken down: their volumes are gone already.
  std::string load_error;
  long running_pid = 0;
  if (auto m = machine::LoadMachine(dir, &load_error); m && !machine::BootRunning(dir, &running_pid)) {
    machine::ClearStaleMounts(*m, [](const std::string& s) { std::printf("%s\n", s.c_str()); });
  }
  // The services and programs end first, then the manager takes the drives down and ends the
  // boot itself. A guest VM gets its power button and a bounded wait first.
  const bool vm = supervisor::ReadVmRecord(dir).has_value();
  const bool had_manager = supervisor::EndServiceManager(
      dir, o.timeout + (vm ? supervisor::kGuestPowerOffWaitMs / 1000 + 10 : 0));
  // A guest whose supervisor was killed (or did not end in time) still holds the disk.
  if (supervisor::EndStaleGuest(dir)) std::printf("ended the guest VM its supervisor left running\n");
  long pid = 0;
  if (machine::BootRunning(dir, &pid) && !machine::MountedDrives(dir).empty()) {
    // A boot without its manager (it was killed): its drives are taken down here, before the boot
    // (a mounted drive keeps a connection to the boot, and would lose its volume under it).
    if (auto m = machine::LoadMachine(dir, &load_error)) {
      machine::UnmountMachineDrives(
          *m, [](const std::string& s) { std::printf("%s\n", s.c_str()); }, 5000);
    }
  }
  if (!machine::BootRunning(dir, &pid)) {
    host::CleanRunDirectory(dir);
    if (had_manager) {
      std::printf("machine %s stopped\n", dir.c_str());
    } else if (!quiet_when_stopped) {
      std::printf("machine %s is not running\n", dir.c_str());
    }
    return kExitOk;
  }
  std::string error;
  if (!host::StopBoot(dir, pid, o.timeout, &error)) {
    std::fprintf(stderr, "korvane machine %s: %s\n", verb, error.c_str());
    return kExitFailure;
  }
  std::printf("machine %s stopped\n", dir.c_str());
  return kExitOk;
}

}  // namespace

void AddMachineBootCommands(CLI::App& machine) {
  auto start_options = std::make_shared<BootOptions>();
  CLI::App* start = machine.add_subcommand(
      "start",
      "boots the machine: its disks and partitions served over NBD (prints the URIs)");
  AddCommonOptions(start, start_options.get());
  AddDesktopOptions(start, start_options.get());
  AddVmOptions(start, start_options.get());
  start->callback([=] { SetExitCode(Start("start", *start_options)); });

  auto stop_options = std::make_shared<BootOptions>();
  CLI::App* stop = machine.add_subcommand(
      "stop",
      "powers the machine off (requests in flight finish; protected changes are gone)");
  AddCommonOptions(stop, stop_options.get());
  stop->callback([=] { SetExitCode(Stop("stop", *stop_options, false)); });

  auto reboot_options = std::make_shared<BootOptions>();
  CLI::App* reboot = machine.add_subcommand(
      "reboot", "stops the machine (when it runs) and starts it again");
  AddCommonOptions(reboot, reboot_options.get());
  AddDesktopOptions(reboot, reboot_options.get());
  AddVmOptions(reboot, reboot_options.get());
  reboot->callback([=] {
    // A running guest VM comes back as it ran, unless other settings are given.
    BootOptions o = *reboot_options;
    const std::string dir = machine::ResolveMachineDirectory(o.machine);
    if (const auto record = supervisor::ReadVmRecord(dir); !o.vm && record && record->contains("pid")) {
      o.vm = true;
      o.vm_settings.memory_mb = record->value("memory_mb", o.vm_settings.memory_mb);
      o.vm_settings.cpus = record->value("cpus", o.vm_settings.cpus);
      o.disk_bus = record->value("disk_bus", o.disk_bus);
      o.accel = record->value("accelerator", o.accel);
    }
    int code = Stop("reboot", o, true);
    if (code == kExitOk) code = Start("reboot", o);
    SetExitCode(code);
  });
}

}  // namespace cli
