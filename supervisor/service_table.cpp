/*
 * Keeps services by upper-cased name alongside a map of spawned processes, all under one mutex
 * with a condition variable that state changes notify. Starting a service spawns it in its own
 * session, detaches a watcher thread that reaps it, then waits for the process to connect its
 * dispatcher. Control requests go out over that dispatcher channel and wait for a control-done id
 * or for the service to go. A stopped status and the end of a process both lead to MarkStopped,
 * which also carries out deferred deletions. Shutdown flags the table so nothing new starts, waits
 * for services that take the shutdown control, and then signals the remaining process groups with
 * SIGTERM and then SIGKILL.
 */
#include "supervisor/service_table.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "machine/process.h"
#include "platform/win32/event_log.h"
#include "platform/win32/service_requests.h"
#include "platform/win32/service_status_json.h"
#include "platform/win32/windows_1252.h"
#include "platform/win32/windows_paths.h"
#include "supervisor/log_line.h"
#include "platform/win32/json_fields.h"

namespace supervisor {
namespace {

using namespace win32;
using Clock = std::chrono::steady_clock;

std::string Upper(std::string s) {
  // Service names are compared without case by mapping each byte through UpperCase1252.
  for (char& c : s) c = UpperCase1252(c);
  return s;
}

pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in stat is in parentheses and may hold spaces or ')', so parsing starts after
  // the last ')': state first, then the parent pid. It returns 0 when the file cannot be read,
  // which ends the parent walks in Privileged and EndProcesses.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  long parent = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return 0;
  return static_cast<pid_t>(parent);
}

// Starts `argv` in a session of its own (so that it and its children end together). 0 when it
// cannot start, with errno's reason in `error`.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>* env,
            const int fds[3], const std::string& cwd, int* error) {
  machine::ChildLaunch launch;
  launch.argv = argv;
  launch.environment = env;
  launch.stdin_fd = fds[0];
  launch.stdout_fd = fds[1];
  launch.stderr_fd = fds[2];
  launch.working_directory = cwd;
  // A new session also makes pid its process group id, so kill(-pid) reaches its children too.
  launch.new_session = true;
  std::string why;
  const pid_t pid = machine::StartChild(launch, &why, error);
  return pid > 0 ? pid : 0;
}

}  // namespace

ServiceTable::ServiceTable(const machine::Machine& machine, TableTimes times)
    : machine_(machine), times_(times), database_(machine) {}

ServiceTable::~ServiceTable() {
  std::unique_lock<std::mutex> hold(mu_);
  // Waits up to 5 s for the detached watcher threads, which use this table, to leave; each one
  // notifies changed_ as it ends.
  WaitUntil(hold, 5000, [&] { return watchers_ == 0; });
}

void ServiceTable::Event(uint16_t type, uint32_t id, const std::vector<std::string>& strings) {
  std::unique_ptr<EventSource> source;
  // The source is registered again for each event; when registration fails, the event is dropped.
  if (EventSource::Register(machine_, "Service Control Manager", &source) == kOk) {
    source->Report(type, 0, id, strings);
  }
}

void ServiceTable::WaitUntil(std::unique_lock<std::mutex>& hold, int ms,
                             const std::function<bool()>& done) {
  // Returns once done() is true or the time runs out; done() is checked with mu_ held on each
  // wake.
  changed_.wait_until(hold, Clock::now() + std::chrono::milliseconds(ms), done);
}

bool ServiceTable::Privileged(pid_t pid) {
  // The roots are table processes not yet reaped. With a program of pid 500 running, a request
  // from its child 501 passes, because ParentOf(501) is 500; the walk stops at pid 1 or 0, or
  // after 64 steps.
  std::set<pid_t> roots;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (auto& [p, proc] : processes_) {
      if (!proc.exited) roots.insert(p);
    }
  }
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (roots.count(pid)) return true;
    pid = ParentOf(pid);
  }
  return false;
}

void ServiceTable::MarkStopped(Service& s, bool process_ended) {
  // Only a process that ends while its status is not already stopped counts as abnormal.
  if (process_ended && s.status.current_state != kServiceStopped) {
    if (shutting_down_) {
      // Ended by the machine going down (it did not take the shutdown control): no crash.
      Say("%s ended with the machine", s.name);
    } else {
      s.status.exit_code = kErrorProcessAborted;
      Say("%s ended without stopping", s.name);
      Event(kEventError, 7034, {s.name});
    }
  }
  s.status.current_state = kServiceStopped;
  s.status.controls_accepted = 0;
  s.status.check_point = 0;
  s.status.wait_hint = 0;
  s.awaiting_dispatcher = false;
  // A stop reported by the service keeps pid, so that the watcher can still match the service to
  // its process when it ends.
  if (process_ended) s.pid = 0;
  if (s.marked_for_delete) {
    database_.Delete(s.name);
    Say("%s deleted", s.name);
    // Erased after the record is deleted; callers must not touch s after this call.
    services_.erase(Upper(s.name));  // s is gone from here on
  }
}

void ServiceTable::WatchLocked(pid_t pid, const std::string& service) {
  // An empty service name marks a program rather than a service.
  processes_[pid] = Process{service};
  // Counted before the thread starts, so the destructor waits for it.
  ++watchers_;
  std::thread([this, pid] { Watch(pid); }).detach();
}

void ServiceTable::Watch(pid_t pid) {
  int status = 0;
  // Retries only on EINTR; this thread is the only one that reaps pid.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::unique_lock<std::mutex> hold(mu_);
  Process& proc = processes_[pid];
  proc.exited = true;
  proc.status = status;
  if (!proc.service.empty()) {
    const std::string key = Upper(proc.service);
    // What the service said before it ended is still on its way: read it first.
    WaitUntil(hold, 2000, [&] {
      auto it = services_.find(key);
      return it == services_.end() || it->second.pid != pid || it->second.dispatcher == nullptr;
    });
    auto it = services_.find(key);
    if (it != services_.end() && it->second.pid == pid) {
      // Reset in case the wait timed out with the channel still open.
      it->second.dispatcher.reset();
      MarkStopped(it->second, true);
    }
  }
  // Lowered under mu_ and notified, so the destructor's wait sees it.
  --watchers_;
  changed_.notify_all();
}

ErrorCode ServiceTable::StartLocked(std::unique_lock<std::mutex>& hold, const ServiceConfig& config,
                                    const std::vector<std::string>& args) {
  // Checks run in order: shutdown, type, disabled, pending delete, already running.
  if (shutting_down_) return kErrorShutdownInProgress;
  if ((config.service_type & (kServiceOwnProcess | kServiceShareProcess)) == 0) {
    return kErrorNotSupported;  // drivers are loaded by the boot
  }
  if (config.start_type == kStartDisabled) return kErrorServiceDisabled;
  // operator[] creates a stopped entry for a service not yet in the table.
  Service& s = services_[Upper(config.name)];
  s.name = config.name;
  if (s.marked_for_delete) return kErrorServiceMarkedForDelete;
  if (s.status.current_state != kServiceStopped || s.awaiting_dispatcher) {
    return kErrorServiceAlreadyRunning;
  }
  WindowsPaths paths(machine_);
  // The callback, given &paths as context, answers whether a Windows path resolves to an existing
  // file that is not a directory.
  const ServiceCommandLine line = SplitServiceCommandLine(
      config.image_path, machine_.windows_directory,
      [](const std::string& p, void* context) {
        ResolvedPath r;
        return static_cast<WindowsPaths*>(context)->Resolve(p, &r) == kOk && r.exists &&
               !r.is_directory;
      },
      &paths);
  ResolvedPath program;
  if (ErrorCode e = paths.Resolve(line.program, &program); e != kOk) return e;
  if (!program.exists || program.is_directory) return kErrorFileNotFound;
  // A program that exists but is not executable on the host reports kErrorBadExeFormat.
  if (::access(program.host_path.c_str(), X_OK) != 0) return kErrorBadExeFormat;
  std::vector<std::string> argv = {program.host_path};
  for (const std::string& a : line.arguments) argv.push_back(Windows1252ToUtf8(a));
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open((machine_.LogDirectory() + "/services.log").c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // stdin reads /dev/null; stdout and stderr append to services.log, or fall back to descriptor 2
  // when it cannot be opened.
  const int fds[3] = {null_fd, out_fd >= 0 ? out_fd : 2, out_fd >= 0 ? out_fd : 2};
  int spawn_error = 0;
  const pid_t pid = Spawn(argv, nullptr, fds, "", &spawn_error);
  if (null_fd >= 0) ::close(null_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (pid == 0) return spawn_error == ENOEXEC ? kErrorBadExeFormat : kErrorFileNotFound;
  Say("%s started (pid %s)", config.name, std::to_string(pid));
  s.status = ServiceStatus{};
  s.status.service_type = config.service_type;
  s.status.current_state = kServiceStartPending;
  s.pid = pid;
  // awaiting_dispatcher also refuses a second start and makes Delete defer.
  s.awaiting_dispatcher = true;
  s.start_args = args;
  WatchLocked(pid, config.name);

  const std::string key = Upper(config.name);
  // mu_ is released during the wait; it ends when TakeDispatcher clears awaiting_dispatcher, when
  // the process ends (MarkStopped clears it and pid), or when the service is erased.
  WaitUntil(hold, times_.start_timeout_ms, [&] {
    auto it = services_.find(key);
    return it == services_.end() || it->second.pid != pid || !it->second.awaiting_dispatcher;
  });
  auto it = services_.find(key);
  if (it != services_.end() && it->second.pid == pid && it->second.awaiting_dispatcher) {
    Say("%s did not connect its dispatcher in time", config.name);
    ::kill(-pid, SIGKILL);
    return kErrorServiceRequestTimeout;
  }
  // If awaiting_dispatcher was cleared but no dispatcher came from this pid, the process ended
  // first.
  if (it == services_.end() || it->second.dispatched_pid != pid) {
    return kErrorProcessAborted;  // ended before its dispatcher connected
  }
  return kOk;
}

ErrorCode ServiceTable::Start(const std::string& name, const std::vector<std::string>& args) {
  ServiceConfig config;
  if (ErrorCode e = database_.Read(name, &config); e != kOk) return e;
  std::unique_lock<std::mutex> hold(mu_);
  return StartLocked(hold, config, args);
}

ServiceTable::json ServiceTable::Control(const std::string& name, uint32_t control) {
  ServiceConfig config;
  if (ErrorCode e = database_.Read(name, &config); e != kOk) return {{"error", e}};
  std::unique_lock<std::mutex> hold(mu_);
  const std::string key = Upper(config.name);
  auto it = services_.find(key);
  if (it == services_.end() || it->second.status.current_state == kServiceStopped) {
    return {{"error", kErrorServiceNotActive}};
  }
  Service& s = it->second;
  const uint32_t state = s.status.current_state;
  const bool pending = state == kServiceStartPending || state == kServiceStopPending;
  ErrorCode e = kOk;
  // kControlShutdown, values above 255 and values 11 to 127 give kErrorInvalidParameter; 6 to 10
  // give kErrorInvalidServiceControl; stop, pause and continue need the accepted bit and no
  // pending state; other values pass on to the dispatcher.
  if (control == kControlShutdown || control > 255 || (control > 10 && control < 128)) {
    e = kErrorInvalidParameter;
  } else if (control >= 6 && control <= 10) {
    e = kErrorInvalidServiceControl;
  } else if (control == kControlStop || control == kControlPause || control == kControlContinue) {
    const uint32_t bit = control == kControlStop ? kAcceptStop : kAcceptPauseContinue;
    if (pending) {
      e = kErrorServiceCannotAcceptControl;
    } else if ((s.status.controls_accepted & bit) == 0) {
      e = kErrorInvalidServiceControl;
    }
  }
  if (e == kOk && s.dispatcher == nullptr) e = kErrorServiceCannotAcceptControl;
  if (e != kOk) return {{"error", e}, {"status", StatusToJson(s.status)}};
  // The id lets a control-done from the dispatcher be matched to this request.
  const uint64_t id = next_control_++;
  const pid_t pid = s.pid;
  std::shared_ptr<ManagerChannel> dispatcher = s.dispatcher;
  // Unlocked around Send; the copied channel pointer keeps the dispatcher alive even if the
  // service drops it meanwhile.
  hold.unlock();
  dispatcher->Send({{services_op::kKey, services_op::kControl},
                    {"name", config.name},
                    {"control", control},
                    {"id", id}});
  hold.lock();
  // The wait ends on an answer, or when the service is erased, changes pid or loses its
  // dispatcher.
  WaitUntil(hold, times_.control_timeout_ms, [&] {
    auto i = services_.find(key);
    return controls_done_.count(id) || i == services_.end() || i->second.pid != pid ||
           i->second.dispatcher == nullptr;
  });
  // Erasing the id keeps controls_done_ from collecting answered requests.
  const bool answered = controls_done_.erase(id) > 0;
  it = services_.find(key);
  ServiceStatus now;
  now.service_type = config.service_type;
  if (it != services_.end()) now = it->second.status;
  const bool gone =
      it == services_.end() || it->second.pid != pid || it->second.dispatcher == nullptr;
  // A service that went away during the wait counts as answered; the status is the current one, or
  // a stopped one with the config's type if the entry is gone.
  return {{"error", answered || gone ? kOk : kErrorServiceRequestTimeout},
          {"status", StatusToJson(now)}};
}

ServiceTable::json ServiceTable::Create(const ServiceConfig& config) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = services_.find(Upper(config.name));
  // While a deletion is pending, the same name cannot be created again.
  if (it != services_.end() && it->second.marked_for_delete) {
    return {{"error", kErrorServiceMarkedForDelete}};
  }
  const ErrorCode e = database_.Create(config);
  if (e == kOk) Say("%s created", config.name);
  return {{"error", e}};
}

ServiceTable::json ServiceTable::Delete(const std::string& name) {
  ServiceConfig config;
  if (ErrorCode e = database_.Read(name, &config); e != kOk) return {{"error", e}};
  std::lock_guard<std::mutex> hold(mu_);
  auto it = services_.find(Upper(config.name));
  if (it != services_.end()) {
    if (it->second.marked_for_delete) return {{"error", kErrorServiceMarkedForDelete}};
    // A running or starting service is only marked; MarkStopped deletes it once it stops.
    if (it->second.status.current_state != kServiceStopped || it->second.awaiting_dispatcher) {
      it->second.marked_for_delete = true;
      Say("%s marked for deletion", config.name);
      return {{"error", kOk}};
    }
    services_.erase(it);
  }
  const ErrorCode e = database_.Delete(config.name);
  if (e == kOk) Say("%s deleted", config.name);
  return {{"error", e}};
}

ServiceTable::json ServiceTable::Query(const std::string& name) {
  ServiceConfig config;
  if (ErrorCode e = database_.Read(name, &config); e != kOk) return {{"error", e}};
  std::lock_guard<std::mutex> hold(mu_);
  auto it = services_.find(Upper(config.name));
  ServiceStatus status;
  status.service_type = config.service_type;
  // A service never started here reports a default status carrying its configured type.
  if (it != services_.end()) status = it->second.status;
  return {{"error", kOk}, {"status", StatusToJson(status)}};
}

ServiceTable::json ServiceTable::StartAutomatic() {
  json started = json::array();
  // Each automatic service is started in turn, and Start waits for each dispatcher, so the whole
  // run can take up to start_timeout_ms per service.
  for (const std::string& name : database_.Names()) {
    ServiceConfig config;
    if (database_.Read(name, &config) != kOk || config.start_type != kStartAutomatic ||
        (config.service_type & (kServiceOwnProcess | kServiceShareProcess)) == 0) {
      continue;
    }
    const ErrorCode e = Start(name, {});
    if (e != kOk) {
      // A failure is logged and reported as an event, and the loop goes on with the next service.
      Say("%s did not start: error %s", name, std::to_string(e));
      Event(kEventError, 7000, {name, std::to_string(e)});
    }
    std::lock_guard<std::mutex> hold(mu_);
    auto it = services_.find(Upper(name));
    started.push_back({{"name", name},
                       {"error", e},
                       {"state", it == services_.end() ? kServiceStopped
                                                       : it->second.status.current_state}});
  }
  return started;
}

ErrorCode ServiceTable::TakeDispatcher(const std::shared_ptr<ManagerChannel>& channel, pid_t peer,
                                       const json& names) {
  std::lock_guard<std::mutex> hold(mu_);
  std::string key;
  // Finds the service whose spawned process is this peer and that still waits for its dispatcher.
  for (auto& [k, s] : services_) {
    if (s.pid == peer && s.awaiting_dispatcher) key = k;
  }
  bool named = false;
  if (!key.empty() && names.is_array()) {
    for (const auto& n : names) {
      // The dispatcher must name that very service (compared upper-cased); otherwise the
      // connection is refused.
      if (n.is_string() && Upper(n.get<std::string>()) == key) named = true;
    }
  }
  if (key.empty() || !named) return kErrorFailedServiceControllerConnect;
  Service& s = services_[key];
  // Sent under mu_: first the acknowledgment, then the start message with the saved arguments,
  // before the channel is stored.
  channel->Send({{"error", kOk}});
  channel->Send(
      {{services_op::kKey, services_op::kStart}, {"name", s.name}, {"args", s.start_args}});
  s.dispatcher = channel;
  s.awaiting_dispatcher = false;
  s.dispatched_pid = peer;
  // Wakes StartLocked's wait.
  changed_.notify_all();
  return kOk;
}

void ServiceTable::DispatcherSaid(pid_t peer, const json& m) {
  std::lock_guard<std::mutex> hold(mu_);
  const std::string op = m.value(services_op::kKey, "");
  if (op == services_op::kControlDone) {
    // A missing id is recorded as 0.
    controls_done_.insert(win32::json_fields::IntegerOr<uint64_t>(m, "id", 0));
  } else if (op == services_op::kStatus) {
    auto it = services_.find(Upper(m.value("name", "")));
    const ServiceStatus reported = StatusFromJson(m.value("status", json::object()));
    if (it != services_.end() && it->second.pid == peer &&
        reported.current_state >= kServiceStopped && reported.current_state <= kServicePaused) {
      const uint32_t before = it->second.status.current_state;
      it->second.status = reported;
      if (reported.current_state == kServiceStopped) {
        // A stop reported by the service is not a crash: MarkStopped leaves pid for the watcher.
        MarkStopped(it->second, false);
      } else if (before != reported.current_state) {
        Say("%s %s", it->second.name, ServiceStateName(reported.current_state));
      }
    }
  }
  changed_.notify_all();
}

void ServiceTable::DropDispatcher(const std::shared_ptr<ManagerChannel>& channel) {
  std::lock_guard<std::mutex> hold(mu_);
  for (auto& [k, s] : services_) {
    // Every service using this channel loses it.
    if (s.dispatcher == channel) s.dispatcher.reset();
  }
  changed_.notify_all();
}

pid_t ServiceTable::StartProgram(const std::vector<std::string>& argv,
                                 const std::vector<std::string>* env, const int fds[3],
                                 const std::string& cwd, int* error, bool* refused) {
  std::lock_guard<std::mutex> hold(mu_);
  *refused = shutting_down_;
  if (shutting_down_) return 0;
  const pid_t pid = Spawn(argv, env, fds, cwd, error);
  // The watcher reaps the program and records the status that ProgramEnded reads.
  if (pid != 0) WatchLocked(pid, "");
  return pid;
}

bool ServiceTable::ProgramEnded(pid_t pid, int* code) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = processes_.find(pid);
  if (it == processes_.end() || !it->second.exited) return false;
  const int status = it->second.status;
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool ServiceTable::shutting_down() {
  std::lock_guard<std::mutex> hold(mu_);
  return shutting_down_;
}

void ServiceTable::BeginShutdown() {
  std::lock_guard<std::mutex> hold(mu_);
  shutting_down_ = true;
}

void ServiceTable::EndProcesses(const ShutdownRequest& r) {
  std::unique_lock<std::mutex> hold(mu_);
  // A log off sets no shutdown flag and waits for no service; only programs, whose service name is
  // empty, are ended.
  const bool logoff = r.kind == ShutdownKind::kLogOff;
  if (!logoff) {
    shutting_down_ = true;
    // Only the services sent the shutdown control, and the requester's own, are waited for; the
    // others are ended with every other process below, at once.
    std::set<std::string> waited;
    std::set<pid_t> requester_line;  // the requester and its parents
    // Collects the requester's chain of parents, up to 64, so that a service asking for the
    // shutdown is waited for instead of being killed at once.
    for (pid_t p = r.requester; p > 1 && requester_line.size() < 64; p = ParentOf(p)) {
      requester_line.insert(p);
    }
    for (auto& [k, s] : services_) {
      if (s.pid != 0 && requester_line.count(s.pid) && s.status.current_state != kServiceStopped) {
        waited.insert(k);
      }
      if (s.dispatcher && (s.status.controls_accepted & kAcceptShutdown) &&
          s.status.current_state != kServiceStopped) {
        // The shutdown control gets a fresh id, but no answer to it is waited for; only the
        // service's stop counts.
        s.dispatcher->Send({{services_op::kKey, services_op::kControl},
                            {"name", s.name},
                            {"control", kControlShutdown},
                            {"id", next_control_++}});
        waited.insert(k);
      }
    }
    if (!waited.empty()) {
      // force halves the wait: a shutdown_wait_ms of 20000 becomes 10000.
      WaitUntil(hold, r.force ? times_.shutdown_wait_ms / 2 : times_.shutdown_wait_ms, [&] {
        for (const std::string& k : waited) {
          auto it = services_.find(k);
          // A service counts as done when it is erased, stopped, or its pid has been cleared by
          // the watcher.
          if (it != services_.end() && it->second.pid != 0 &&
              it->second.status.current_state != kServiceStopped) {
            return false;
          }
        }
        return true;
      });
    }
  }
  // Recomputed on each call: unreaped processes, and only programs for a log off.
  const auto targets = [&] {
    std::vector<pid_t> pids;
    for (auto& [pid, proc] : processes_) {
      if (!proc.exited && (!logoff || proc.service.empty())) pids.push_back(pid);
    }
    return pids;
  };
  for (pid_t pid : targets()) ::kill(-pid, SIGTERM);
  // Whole groups get SIGTERM, then a grace period (1000 ms when forced), then SIGKILL, then up to
  // 5 s for the watchers to reap them.
  WaitUntil(hold, r.force ? 1000 : times_.program_grace_ms, [&] { return targets().empty(); });
  for (pid_t pid : targets()) {
    Say("process %s did not end: killed", std::to_string(pid));
    ::kill(-pid, SIGKILL);
  }
  WaitUntil(hold, 5000, [&] { return targets().empty(); });
}

int ServiceTable::watchers() {
  std::lock_guard<std::mutex> hold(mu_);
  return watchers_;
}

}  // namespace supervisor
