// korvane machine start | stop | reboot: a boot of the machine is one run of nbdkit with our
// plugin (host/nbd_plugin.cpp) and of its service manager (supervisor/service_manager.h), started
// once the boot serves; stopping it is a power-off (the manager ends the services and programs,
// then the boot) and a reboot is a stop and a start.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "machine/machine.h"
#include "machine/fuse_mount.h"
#include "machine/mount_record.h"
#include "host/boot_process.h"
#include "machine/running_boot.h"
#include "cli/command.h"
#include "machine/drive_mount.h"
#include "supervisor/logon_session.h"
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
};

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
  if (!supervisor::LaunchServiceManager(dir, o.timeout, &services, &error)) {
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
  // boot itself.
  const bool had_manager = supervisor::EndServiceManager(dir, o.timeout);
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
  reboot->callback([=] {
    int code = Stop("reboot", *reboot_options, true);
    if (code == kExitOk) code = Start("reboot", *reboot_options);
    SetExitCode(code);
  });
}

}  // namespace cli
