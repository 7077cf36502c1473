// korvane machine services | events | run: the machine's service manager (run by `machine
// start`), its event log, and one program run inside the machine.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "platform/win32/service_requests.h"
#include "platform/win32/event_log.h"
#include "platform/win32/manager_channel.h"
#include "platform/win32/windows_paths.h"
#include "host/boot_process.h"
#include "machine/process.h"
#include "machine/running_boot.h"
#include "cli/command.h"
#include "supervisor/guest_vm.h"
#include "supervisor/service_manager.h"

// Read by Run to pass this process's environment to the manager.
extern char** environ;

namespace cli {
namespace {

namespace fs = std::filesystem;

// VM settings as parsed; accel and disk bus stay text until RunServices turns them into enums.
struct ServicesOptions {
  std::string machine;
  bool vm = false;
  supervisor::VmSettings vm_settings;
  std::string accel = "auto", disk_bus = "virtio";
};

// Set once by the signal watcher; read by the forwarding thread and after the manager returns.
std::atomic<bool> g_stop_requested{false};

// The manager ends on SIGTERM, SIGINT or SIGHUP: `machine stop` is the power button.
void WatchSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  for (;;) {
    timespec wait{0, 500 * 1000 * 1000};
    // Waits in 500 ms slices; it only receives these signals because they are blocked in every
    // thread, and a timeout or interruption returns -1 and loops. After the first signal the
    // thread ends, so later ones stay pending.
    const int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig > 0) {
      g_stop_requested = true;
      break;
    }
  }
}

// Loads the machine, routes stop signals into a power-button request, runs the service manager
// until it ends, and on a reboot replaces this process with a fresh run of itself.
int RunServices(const ServicesOptions& o) {
  const std::string dir = machine::ResolveMachineDirectory(o.machine);
  if (NoMachine("machine services", dir)) return kExitFailure;
  std::string error;
  auto machine = machine::LoadMachine(dir, &error);
  if (!machine) {
    std::fprintf(stderr, "korvane machine services: %s\n", error.c_str());
    return kExitBadInput;
  }
  ::setenv("KORVANE_MACHINE", dir.c_str(), 1);
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  // Blocked before either thread starts, since new threads inherit the mask; otherwise a signal
  // could take its default action and end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  std::thread signals(WatchSignals);
  signals.detach();
  // The signal turns into a power-off request that the manager serves like any other.
  std::thread forward([dir] {
    while (!g_stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Same path as a program's request, without the privilege check: the host's own button.
    auto channel = win32::ManagerChannel::Connect(dir);
    if (channel) {
      nlohmann::json reply;
      channel->Call({{win32::services_op::kKey, win32::services_op::kPowerButton}}, &reply, 5000);
    }
  });
  // Detached: it sends at most one power-button request and then ends; if the manager cannot be
  // reached nothing is sent.
  forward.detach();
  std::optional<supervisor::VmSettings> vm;
  if (o.vm) {
    vm = o.vm_settings;
    // Unparsable text falls back to auto and virtio, though the CLI11 checks already limit the
    // choices.
    vm->accel = supervisor::ParseVmAccel(o.accel).value_or(supervisor::VmAccel::kAuto);
    vm->disk_bus = supervisor::ParseVmDiskBus(o.disk_bus).value_or(supervisor::VmDiskBus::kVirtio);
  }
  // Blocks for the whole boot; the result tells failure, reboot, or another end.
  const supervisor::ManagerEnd end = supervisor::RunServiceManager(*machine, &error, vm);
  if (end == supervisor::ManagerEnd::kFailed) {
    std::fprintf(stderr, "korvane machine services: %s\n", error.c_str());
    return kExitFailure;
  }
  if (end == supervisor::ManagerEnd::kReboot && g_stop_requested) {
    // Powered off while it rebooted: the new boot goes down again before any service starts.
    long pid = 0;
    // Only a boot still running is stopped; a failure to stop it is reported and fails the
    // command.
    if (machine::BootRunning(dir, &pid) && !host::StopBoot(dir, pid, 60, &error)) {
      std::fprintf(stderr, "korvane machine services: %s\n", error.c_str());
      return kExitFailure;
    }
    return kExitOk;
  }
  if (end == supervisor::ManagerEnd::kReboot) {
    // Flushed so buffered output is not lost when the process image is replaced.
    std::fflush(nullptr);
    std::error_code ec;
    // The new argument list names only this machine and the VM settings, e.g. "korvane machine
    // services --machine DIR" followed by the VM arguments.
    std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe", ec).string(), "machine",
                                     "services", "--machine", dir};
    if (vm) {
      for (std::string& a : supervisor::VmServiceArguments(*vm)) argv.push_back(std::move(a));
    }
    // ReplaceProcess returns a reason; reaching the next line means the new image did not start.
    const std::string why = machine::ReplaceProcess(argv);
    std::fprintf(stderr, "korvane machine services: cannot start afresh after the reboot: %s\n",
                 why.c_str());
    return kExitFailure;
  }
  return kExitOk;
}

// last of 0 means all records.
struct EventsOptions {
  std::string machine;
  bool json = false;
  std::string source;
  size_t last = 0;
};

int Events(const EventsOptions& o) {
  const std::string dir = machine::ResolveMachineDirectory(o.machine);
  if (NoMachine("machine events", dir)) return kExitFailure;
  // The whole log is read and then filtered in memory.
  std::vector<win32::EventRecord> records = win32::ReadEventLog(dir);
  if (!o.source.empty()) {
    // Exact, case-sensitive match on the source name.
    std::erase_if(records, [&](const win32::EventRecord& r) { return r.source != o.source; });
  }
  if (o.last > 0 && records.size() > o.last) {
    // Keeps the last N in log order: with 10 records and --last 3, records 8 to 10 remain.
    records.erase(records.begin(), records.end() - static_cast<ptrdiff_t>(o.last));
  }
  if (o.json) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& r : records) {
      // Both the raw type and its name are given, and text is the record's message as EventText
      // builds it.
      all.push_back({{"time", r.time},         {"log", r.log},
                     {"source", r.source},     {"registered", r.registered},
                     {"type", r.type},         {"type_name", win32::EventTypeName(r.type)},
                     {"category", r.category}, {"id", r.id},
                     {"strings", r.strings},   {"text", win32::EventText(r)},
                     {"computer", r.computer},
                     {"pid", r.pid}});
    }
    PrintJson(all);
    return kExitOk;
  }
  if (!records.empty()) {
    // The header is printed only when there is a row under it.
    std::printf("%-19s  %-11s  %-12s %-24s %6s  %s\n", "TIME", "TYPE", "LOG", "SOURCE", "ID",
                "TEXT");
  }
  for (const auto& r : records) {
    // The record time is taken as a time_t and shown in local time.
    time_t t = static_cast<time_t>(r.time);
    tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::printf("%-19s  %-11s  %-12s %-24s %6u  %s\n", stamp, win32::EventTypeName(r.type),
                r.log.c_str(), r.source.c_str(), r.id, win32::EventText(r).c_str());
  }
  if (records.empty()) std::printf("no events\n");
  return kExitOk;
}

// command holds PROGRAM and its arguments exactly as given.
struct RunOptions {
  std::string machine;
  std::vector<std::string> command;
};

// The last signal caught, 0 when none; the handler only stores it and the run loop forwards it.
std::atomic<int> g_forward_signal{0};
void Remember(int sig) { g_forward_signal = sig; }

// The program: a Windows path of the machine (has '\' or a drive letter), a host path (has
// '/'), or the name of a program beside this one, else on PATH.
std::string FindProgram(const machine::Machine& machine, const std::string& name,
                        std::string* error) {
  // A name like "C:\Tools\a.exe" or "C:a.exe" counts as a machine path and must exist on the
  // machine.
  if (name.find('\\') != std::string::npos || (name.size() >= 2 && name[1] == ':')) {
    win32::WindowsPaths paths(machine);
    win32::ResolvedPath r;
    if (const auto e = paths.Resolve(name, &r); e != win32::kOk || !r.exists) {
      *error = name + " is not a file of the machine";
      return "";
    }
    return r.host_path;
  }
  // A relative host path is made absolute against the current directory; it is not checked here.
  if (name.find('/') != std::string::npos) return fs::absolute(name).string();
  std::error_code ec;
  // If the link cannot be read, ec is set and this step is skipped.
  const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / name;
  if (!ec && ::access(beside.c_str(), X_OK) == 0) return beside.string();
  const char* path = std::getenv("PATH");
  // With PATH unset "/usr/bin:/bin" is searched; at may reach the size so the last entry is tried,
  // and an empty entry checks the bare name against the current directory, e.g. "/a::/b" tries
  // /a/name, name, then /b/name.
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  *error = "no program " + name + " (not beside korvane, not on PATH)";
  return "";
}

int Run(const RunOptions& o) {
  const std::string dir = machine::ResolveMachineDirectory(o.machine);
  if (NoMachine("machine run", dir)) return kExitFailure;
  std::string error;
  auto machine = machine::LoadMachine(dir, &error);
  if (!machine) {
    std::fprintf(stderr, "korvane machine run: %s\n", error.c_str());
    return kExitBadInput;
  }
  // Only the program name is resolved; the arguments go on as given.
  const std::string program = FindProgram(*machine, o.command[0], &error);
  if (program.empty()) {
    std::fprintf(stderr, "korvane machine run: %s\n", error.c_str());
    return kExitBadInput;
  }
  std::vector<std::string> argv = o.command;
  argv[0] = program;
  ::setenv("KORVANE_MACHINE", dir.c_str(), 1);
  auto channel = win32::ManagerChannel::Connect(dir);
  if (channel == nullptr) {
    // The machine is off: the program runs here, without the shutdown privilege.
    const std::string why = machine::ReplaceProcess(argv);
    std::fprintf(stderr, "korvane machine run: %s\n", why.c_str());
    return kExitFailure;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  std::error_code ec;
  const std::string cwd = fs::current_path(ec).string();
  nlohmann::json reply;
  // Sends argv, the environment, the current directory and the list {0, 1, 2}, the numbers of
  // standard input, output and error, then waits up to 15 s for the answer.
  if (!channel->Send({{win32::services_op::kKey, win32::services_op::kRun}, {"argv", argv}, {"env", env}, {"cwd", cwd}}, {0, 1, 2}) ||
      channel->Receive(&reply, 15000) != win32::ManagerChannel::Received::kMessage) {
    std::fprintf(stderr, "korvane machine run: the machine's service manager did not answer\n");
    return kExitFailure;
  }
  // An answer without "error" reads as 1, so it counts as failure.
  if (reply.value("error", 1u) != 0) {
    std::fprintf(stderr, "korvane machine run: cannot run %s: error %u %s\n", program.c_str(),
                 reply.value("error", 1u), reply.value("message", "").c_str());
    return kExitFailure;
  }
  // Handlers are installed only after the manager accepted the run, so until then these signals
  // keep their default action.
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, Remember);
  for (;;) {
    // exchange clears the slot, so each caught signal goes out once; several caught between checks
    // send only the last.
    if (const int sig = g_forward_signal.exchange(0); sig != 0) {
      channel->Send({{win32::services_op::kKey, win32::services_op::kSignal}, {"signal", sig}});
    }
    nlohmann::json m;
    // 200 ms slices bound how late a signal is forwarded; timeouts and other messages just loop.
    const auto got = channel->Receive(&m, 200);
    if (got == win32::ManagerChannel::Received::kClosed) {
      std::fprintf(stderr, "korvane machine run: the machine went down while %s ran\n",
                   program.c_str());
      return kExitFailure;
    }
    if (got == win32::ManagerChannel::Received::kMessage && m.value(win32::services_op::kKey, "") == win32::services_op::kExit) {
      // The exit message's status becomes this command's exit code, or failure if it has none.
      return m.value("status", kExitFailure);
    }
  }
}

}  // namespace

void AddMachineServiceCommands(CLI::App& machine) {
  // Each callback captures its shared_ptr by value, keeping the options alive after this function
  // returns.
  auto services_options = std::make_shared<ServicesOptions>();
  CLI::App* services = machine.add_subcommand(
      "services",
      "the machine's service manager and supervisor for one boot (run by 'machine start'; "
      "runs in the foreground)");
  AddMachineOption(services, &services_options->machine);
  services->add_flag("--vm", services_options->vm,
                     "VM mode: runs the machine's disk as the disk of a QEMU guest (as 'machine "
                     "start --vm')");
  // CLI11 enforces the ranges, so the service manager gets only accepted memory and processor
  // counts.
  services->add_option("--memory", services_options->vm_settings.memory_mb, "with --vm: MiB")
      ->check(CLI::Range(supervisor::kMinVmMemoryMb, supervisor::kMaxVmMemoryMb));
  services->add_option("--cpus", services_options->vm_settings.cpus, "with --vm: processors")
      ->check(CLI::Range(1, supervisor::kMaxVmCpus));
  services->add_option("--accel", services_options->accel, "with --vm: auto, kvm or tcg")
      ->check(CLI::IsMember({"auto", "kvm", "tcg"}));
  services->add_option("--disk-bus", services_options->disk_bus, "with --vm: virtio or ide")
      ->check(CLI::IsMember({"virtio", "ide"}));
  services->callback([=] { SetExitCode(RunServices(*services_options)); });

  auto events_options = std::make_shared<EventsOptions>();
  CLI::App* events = machine.add_subcommand(
      "events", "the machine's event log: what its services and programs reported");
  AddMachineOption(events, &events_options->machine);
  events->add_option("--source", events_options->source, "only the records of this source");
  events->add_option("--last", events_options->last, "only the last N records");
  AddJsonFlag(events, &events_options->json);
  events->callback([=] { SetExitCode(Events(*events_options)); });

  auto run_options = std::make_shared<RunOptions>();
  CLI::App* run = machine.add_subcommand(
      "run",
      "korvane machine run [--machine DIR] PROGRAM [ARGUMENTS...]: runs one program inside the "
      "machine ($KORVANE_MACHINE set; while the machine runs, started by its service manager, "
      "with the shutdown privilege); exits with its status");
  AddMachineOption(run, &run_options->machine);
  // PROGRAM and everything after it go to the program untouched.
  run->prefix_command();
  run->footer(
      "PROGRAM: a Windows path of the machine, a host path, or a program beside korvane; then "
      "its arguments\n");
  run->callback([=] {
    // remaining() holds PROGRAM and everything after it, left unparsed by prefix_command.
    run_options->command = run->remaining();
    if (run_options->command.empty()) {
      SetExitCode(BadInput("machine run", "PROGRAM is missing"));
      return;
    }
    SetExitCode(Run(*run_options));
  });
}

}  // namespace cli
