// korvane machine start | stop | reboot: a boot of the machine is one run of nbdkit with our
// plugin (host/nbd_plugin.cpp); stopping it is a power-off and a reboot is a stop and a start.
#include <cstdio>
#include <memory>
#include <string>

#include "host/machine.h"
#include "host/mount_record.h"
#include "tools/boot_process.h"
#include "tools/command.h"

namespace korvane {
namespace {

// Filled by CLI11 from one subcommand's command line; start, stop and reboot each get their own
// instance.
struct BootOptions {
  std::string machine;
  int timeout = 30;
};

// The machine directory can be given either as the positional DIR or through AddMachineOption, and
// both write o->machine. The timeout, limited to 1..3600 seconds, becomes the wait given to
// StartBoot or StopBoot.
void AddCommonOptions(CLI::App* sub, BootOptions* o) {
  sub->add_option("DIR", o->machine, "the machine's directory (as --machine)");
  AddMachineOption(sub, &o->machine);
  sub->add_option("--timeout", o->timeout, "seconds to wait for the boot (default 30)")
      ->check(CLI::Range(1, 3600));
}

// `verb` only names the subcommand in messages, so a reboot's errors read "korvane machine reboot:
// ...".
int Start(const char* verb, const BootOptions& o) {
  const std::string dir = host::ResolveMachineDirectory(o.machine);
  std::string error;
  // Loading comes before the running check, so a directory that is not a machine is reported as
  // bad input (exit 2) rather than as a failure.
  auto machine = host::LoadMachine(dir, &error);
  if (!machine) {
    std::fprintf(stderr, "korvane machine %s: %s\n", verb, error.c_str());
    return kExitBadInput;
  }
  long pid = 0;
  // pid stays 0 when BootRunning does not report one, and the message then leaves out the "(pid
  // N)" part.
  if (BootRunning(dir, &pid)) {
    std::fprintf(stderr, "korvane machine %s: the machine %s is already running%s\n", verb,
                 dir.c_str(), pid > 0 ? (" (pid " + std::to_string(pid) + ")").c_str() : "");
    return kExitFailure;
  }
  // Runs only once no boot is known to be running.
  CleanRunDirectory(dir);  // what a killed boot left behind
  auto started = StartBoot(dir, o.timeout, &error);
  if (!started) {
    std::fprintf(stderr, "korvane machine %s: %s\n", verb, error.c_str());
    return kExitFailure;
  }
  std::printf("machine %s started (pid %ld), log %s/log/boot.log\n", dir.c_str(), started->pid,
              dir.c_str());
  // Pads the URI column to the longest URI: with URIs of 20 and 27 characters, each is printed in
  // a 27-wide field so the descriptions line up.
  size_t width = 0;
  for (const ServedExport& e : started->exports) width = std::max(width, e.uri.size());
  for (const ServedExport& e : started->exports) {
    std::printf("  %-9s %-*s  %s\n", e.name.c_str(), static_cast<int>(width), e.uri.c_str(),
                e.description.c_str());
  }
  // The drive list comes from the loaded machine record, not from the running boot.
  for (const host::MachineDrive& d : machine->drives) {
    std::printf("  %c: is disk%dp%d, control %s\n", d.letter, d.disk, d.partition,
                host::ControlSocketPath(dir, d.letter).c_str());
  }
  return kExitOk;
}

// quiet_when_stopped lets reboot treat a machine that is already down as stopped without printing
// anything. stop prints a note instead, and both exit kExitOk.
int Stop(const char* verb, const BootOptions& o, bool quiet_when_stopped) {
  const std::string dir = host::ResolveMachineDirectory(o.machine);
  long pid = 0;
  if (!BootRunning(dir, &pid)) {
    // Clears what a boot that ended without cleaning up left in the run directory.
    CleanRunDirectory(dir);
    if (!quiet_when_stopped) std::printf("machine %s is not running\n", dir.c_str());
    return kExitOk;
  }
  // A mounted drive keeps a connection to the boot open (the boot would wait for it) and its
  // file system would lose its volume under it.
  for (char letter : host::MountedDrives(dir)) {
    // Returns at the first mounted drive, so only one drive is named even when several are
    // mounted.
    std::fprintf(stderr,
                 "korvane machine %s: drive %c: is mounted; unmount it first (korvane machine "
                 "unmount %c: --machine %s)\n",
                 verb, letter, letter, dir.c_str());
    return kExitFailure;
  }
  std::string error;
  if (!StopBoot(dir, pid, o.timeout, &error)) {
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
  // Each options object lives in a shared_ptr captured by the lambda, so it outlives this
  // function, and CLI11 has filled it by the time the callback runs.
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
  reboot->callback([=] {
    // If the stop fails, for example because a drive is mounted, the start is skipped and the
    // stop's code becomes the exit status.
    int code = Stop("reboot", *reboot_options, true);
    if (code == kExitOk) code = Start("reboot", *reboot_options);
    SetExitCode(code);
  });
}

}  // namespace korvane
