/*
 * Runs a service control manager for one machine directory on the host. It listens on a Unix
 * socket in the machine's run directory, starts the registry's automatic services from the service
 * database, then waits until a shutdown, log-off or power-button request arrives or the boot under
 * it ends. Each connection gets a detached Serve thread. That thread answers requests through
 * Handle, or becomes a service's dispatcher link (ServeDispatcher) or a program runner (ServeRun).
 * Each process started gets a detached Watch thread that reaps it. All shared state sits in
 * Manager under mu_, and changed_ is notified after each change so every timed wait re-checks its
 * condition.
 */
#include "tools/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/win32/desktops.h"
#include "platform/win32/event_log.h"
#include "platform/win32/manager_channel.h"
#include "platform/win32/service_database.h"
#include "platform/win32/service_status_json.h"
#include "platform/win32/system_shutdown.h"
#include "platform/win32/windows_1252.h"
#include "platform/win32/windows_paths.h"
#include "tools/boot_process.h"
#include "tools/logon_session.h"

// Used as the environment of every service process.
extern char** environ;

namespace korvane {
namespace {

using namespace win32;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Upper-cases in Windows-1252, which makes the services_ keys case-insensitive: "Spooler" and
// "SPOOLER" are the same service.
std::string Upper(std::string s) {
  for (char& c : s) c = UpperCase1252(c);
  return s;
}

// format must take two %s, filled with a and b; unused extra arguments are ignored by printf. Each
// line gets a local time stamp and is flushed at once.
void Say(const char* format, const std::string& a, const std::string& b = "") {
  time_t now = std::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s services: ", stamp);
  std::fprintf(stderr, format, a.c_str(), b.c_str());
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Reads the parent pid from /proc/PID/stat. Parsing starts after the last ')' because the command
// name in parentheses may itself hold spaces or parentheses: "123 (a b) S 1 ..." gives state 'S'
// and parent 1. An unreadable file gives 0.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  long parent = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return 0;
  return static_cast<pid_t>(parent);
}

// Starts `argv` in a session of its own with the signal mask and dispositions reset.
pid_t Spawn(const std::vector<std::string>& argv, char* const* env, const int fds[3],
            const std::string& cwd, int* error) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The three descriptors become the child's stdin, stdout and stderr. POSIX_SPAWN_SETSID makes
  // the child a session and group leader, so kill(-pid, ...) reaches it and its descendants in
  // that group.
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, fds[i], i);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The child starts with an empty signal mask and with these signals set back to their default
  // action.
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  *error = posix_spawn(&pid, args[0], &actions, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Returns 0 on failure with the posix_spawn error in *error. Callers map ENOEXEC to a bad-format
  // error and anything else to file-not-found.
  return *error == 0 ? pid : 0;
}

// Run-time state of one service, kept in services_ under mu_. pid is 0 when the service has no
// process.
struct Service {
  std::string name;
  ServiceStatus status;
  pid_t pid = 0;
  bool marked_for_delete = false;
  // True from the spawn until the service's dispatcher connects and takes the start; cleared also
  // when the service stops.
  bool awaiting_dispatcher = false;
  pid_t dispatched_pid = 0;  // the process whose dispatcher took the last start
  std::vector<std::string> start_args;
  // Null while no dispatcher is connected, and then every control is refused.
  std::shared_ptr<ManagerChannel> dispatcher;
};

// Every process the manager started, keyed by pid. Entries stay after exit, with exited and the
// wait status set by Watch, so ServeRun and End can read them.
struct Process {
  std::string service;  // empty for a program
  bool exited = false;
  int status = 0;
};

// A pending power-off, reboot or log-off, picked up by the loop in Run.
struct Request {
  ShutdownKind kind = ShutdownKind::kPowerOff;
  bool force = false;
};

class Manager {
 public:
  explicit Manager(host::Machine machine)
      : machine_(std::move(machine)), dir_(machine_.directory), database_(machine_) {}

  ManagerEnd Run(std::string* error);

 private:
  void Accept();
  void Serve(std::shared_ptr<ManagerChannel> channel, pid_t peer);
  void ServeDispatcher(const std::shared_ptr<ManagerChannel>& channel, pid_t peer,
                       const json& message);
  void ServeRun(const std::shared_ptr<ManagerChannel>& channel, const json& message,
                std::vector<int> fds);
  json Handle(const json& message, pid_t peer);

  ErrorCode Start(const std::string& name, const std::vector<std::string>& args);
  json Control(const std::string& name, uint32_t control);
  ErrorCode StartLocked(std::unique_lock<std::mutex>& hold, const ServiceConfig& config,
                        const std::vector<std::string>& args);
  void Watch(pid_t pid);
  void MarkStopped(Service& s, bool process_ended);
  bool Privileged(pid_t pid);
  void End(const Request& request);
  // Logs the session on: marks the console, keeps the record, starts the Startup programs.
  json LogOn(const LogonSession& session, bool again);
  // After a log off, a power-off or before a reboot: the console goes; the record goes unless
  // the machine reboots (the next boot logs the session on again).
  void EndSession(bool keep_record);
  void WaitUntil(std::unique_lock<std::mutex>& hold, int ms, const std::function<bool()>& done);
  void Event(uint16_t type, uint32_t id, const std::vector<std::string>& strings);

  host::Machine machine_;
  std::string dir_;
  ServiceDatabase database_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Service> services_;  // by upper-case name
  std::map<pid_t, Process> processes_;
  // Ids of controls a dispatcher answered with "control-done". Control removes the id it waited
  // for.
  std::set<uint64_t> controls_done_;
  uint64_t next_control_ = 1;
  bool shutting_down_ = false;
  bool logged_on_ = false;
  std::optional<Request> request_;
  std::vector<std::shared_ptr<ManagerChannel>> channels_;
  // Count the live Serve and Watch threads; Run waits for both to reach zero before it returns.
  int connections_ = 0;
  int watchers_ = 0;

  // Read without the lock by the accept loop and by the receive loops, which check it at each
  // timeout.
  std::atomic<bool> stopping_{false};
  int listen_fd_ = -1;
  // A byte written to wake_[1] wakes the poll in Accept so it can see stopping_.
  int wake_[2] = {-1, -1};
};

// When the event source cannot be registered, the event is dropped.
void Manager::Event(uint16_t type, uint32_t id, const std::vector<std::string>& strings) {
  std::unique_ptr<EventSource> source;
  if (EventSource::Register(machine_, "Service Control Manager", &source) == kOk) {
    source->Report(type, 0, id, strings);
  }
}

// Waits at most ms, re-checking done on each notify of changed_. It returns with hold locked
// either way, so callers look up the state again afterwards.
void Manager::WaitUntil(std::unique_lock<std::mutex>& hold, int ms,
                        const std::function<bool()>& done) {
  changed_.wait_until(hold, Clock::now() + std::chrono::milliseconds(ms), done);
}

// A pid is privileged when it, or an ancestor found within 64 steps before pid 1, is a live
// process this manager started. Only those processes and their descendants may ask for power-off
// or reboot. The live set is copied under the lock; /proc is then walked without it.
bool Manager::Privileged(pid_t pid) {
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

// Called with mu_ held. process_ended is true from Watch, when the process died, and false when
// the service reported stopped. A crash is logged only in the first case and only if no stop was
// reported first.
void Manager::MarkStopped(Service& s, bool process_ended) {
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
  if (process_ended) s.pid = 0;
  // A delete that Handle deferred while the service ran happens here. After the erase, s refers to
  // a removed entry and must not be touched.
  if (s.marked_for_delete) {
    database_.Delete(s.name);
    Say("%s deleted", s.name);
    services_.erase(Upper(s.name));  // s is gone from here on
  }
}

void Manager::Watch(pid_t pid) {
  int status = 0;
  // Retries a waitpid interrupted by a signal; this thread blocks here until the process ends.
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
    // Acts only if the service still belongs to this pid, so a newer run of the same service is
    // left alone.
    if (it != services_.end() && it->second.pid == pid) {
      it->second.dispatcher.reset();
      MarkStopped(it->second, true);
    }
  }
  --watchers_;
  changed_.notify_all();
}

// Called with hold locked. The waits below release mu_ while the service starts. Returns kOk only
// when this very process's dispatcher connected and took the start.
ErrorCode Manager::StartLocked(std::unique_lock<std::mutex>& hold, const ServiceConfig& config,
                               const std::vector<std::string>& args) {
  if (shutting_down_) return kErrorShutdownInProgress;
  if ((config.service_type & (kServiceOwnProcess | kServiceShareProcess)) == 0) {
    return kErrorNotSupported;  // drivers are loaded by the boot
  }
  if (config.start_type == kStartDisabled) return kErrorServiceDisabled;
  Service& s = services_[Upper(config.name)];
  s.name = config.name;
  if (s.marked_for_delete) return kErrorServiceMarkedForDelete;
  if (s.status.current_state != kServiceStopped || s.awaiting_dispatcher) {
    return kErrorServiceAlreadyRunning;
  }
  WindowsPaths paths(machine_);
  // The lambda tells the command-line splitter whether a candidate path is an existing file,
  // through the WindowsPaths passed as context.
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
  // A program file the host cannot execute is reported as a bad executable format.
  if (::access(program.host_path.c_str(), X_OK) != 0) return kErrorBadExeFormat;
  std::vector<std::string> argv = {program.host_path};
  for (const std::string& a : line.arguments) argv.push_back(Windows1252ToUtf8(a));
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open((dir_ + "/log/services.log").c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Without the log file, the service's stdout and stderr go to the manager's own stderr (fd 2).
  const int fds[3] = {null_fd, out_fd >= 0 ? out_fd : 2, out_fd >= 0 ? out_fd : 2};
  int spawn_error = 0;
  const pid_t pid = Spawn(argv, environ, fds, "", &spawn_error);
  ::close(null_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (pid == 0) return spawn_error == ENOEXEC ? kErrorBadExeFormat : kErrorFileNotFound;
  Say("%s started (pid %s)", config.name, std::to_string(pid));
  // The status is reset so nothing of an earlier run carries over.
  s.status = ServiceStatus{};
  s.status.service_type = config.service_type;
  s.status.current_state = kServiceStartPending;
  s.pid = pid;
  s.awaiting_dispatcher = true;
  s.start_args = args;
  processes_[pid] = Process{config.name};
  ++watchers_;
  // The watcher starts before the wait, so a process that dies before connecting is reaped.
  // Marking it stopped also ends the wait below.
  std::thread([this, pid] { Watch(pid); }).detach();

  const std::string key = Upper(config.name);
  // Waits up to kServiceStartTimeoutMs for ServeDispatcher to clear awaiting_dispatcher.
  WaitUntil(hold, kServiceStartTimeoutMs, [&] {
    auto it = services_.find(key);
    return it == services_.end() || it->second.pid != pid || !it->second.awaiting_dispatcher;
  });
  auto it = services_.find(key);
  if (it != services_.end() && it->second.pid == pid && it->second.awaiting_dispatcher) {
    Say("%s did not connect its dispatcher in time", config.name);
    ::kill(-pid, SIGKILL);
    return kErrorServiceRequestTimeout;
  }
  // dispatched_pid shows that this process took the start. Example: a first run with pid 100
  // connected, then a second run with pid 200 dies early; dispatched_pid is still 100, not 200, so
  // the start reports a process abort.
  if (it == services_.end() || it->second.dispatched_pid != pid) {
    return kErrorProcessAborted;  // ended before its dispatcher connected
  }
  return kOk;
}

ErrorCode Manager::Start(const std::string& name, const std::vector<std::string>& args) {
  ServiceConfig config;
  // The config is read before taking mu_; its name, not the caller's spelling, gives the map key.
  if (ErrorCode e = database_.Read(name, &config); e != kOk) return e;
  std::unique_lock<std::mutex> hold(mu_);
  return StartLocked(hold, config, args);
}

// Returns JSON with "error" and, once the service has run, its "status"; an unknown or stopped
// service gives kErrorServiceNotActive.
json Manager::Control(const std::string& name, uint32_t control) {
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
  // The shutdown control is refused here because only End sends it. Values above 255 or from 11 to
  // 127 are invalid parameters, and 6 to 10 are invalid controls. Other values go to the
  // dispatcher without further checks.
  if (control == kControlShutdown || control > 255 || (control > 10 && control < 128)) {
    e = kErrorInvalidParameter;
  } else if (control >= 6 && control <= 10) {
    e = kErrorInvalidServiceControl;
  } else if (control == kControlStop || control == kControlPause || control == kControlContinue) {
    const uint32_t bit = control == kControlStop ? kAcceptStop : kAcceptPauseContinue;
    // Stop, pause and continue need a settled state and the matching accept bit: stop checks
    // kAcceptStop, while pause and continue share kAcceptPauseContinue.
    if (pending) {
      e = kErrorServiceCannotAcceptControl;
    } else if ((s.status.controls_accepted & bit) == 0) {
      e = kErrorInvalidServiceControl;
    }
  }
  if (e == kOk && s.dispatcher == nullptr) e = kErrorServiceCannotAcceptControl;
  if (e != kOk) return {{"error", e}, {"status", StatusToJson(s.status)}};
  const uint64_t id = next_control_++;
  const pid_t pid = s.pid;
  std::shared_ptr<ManagerChannel> dispatcher = s.dispatcher;
  // The lock is dropped around Send so a slow dispatcher socket does not hold up every other
  // thread.
  hold.unlock();
  dispatcher->Send({{"op", "control"}, {"name", config.name}, {"control", control}, {"id", id}});
  hold.lock();
  // The answer arrives as a "control-done" carrying this id, recorded by ServeDispatcher.
  WaitUntil(hold, kServiceControlTimeoutMs, [&] {
    auto i = services_.find(key);
    return controls_done_.count(id) || i == services_.end() || i->second.pid != pid ||
           i->second.dispatcher == nullptr;
  });
  const bool answered = controls_done_.erase(id) > 0;
  it = services_.find(key);
  ServiceStatus now;
  now.service_type = config.service_type;
  if (it != services_.end()) now = it->second.status;
  // A service that went away, changed process or lost its dispatcher counts as done, not as a
  // timeout.
  const bool gone = it == services_.end() || it->second.pid != pid || it->second.dispatcher == nullptr;
  return {{"error", answered || gone ? kOk : kErrorServiceRequestTimeout},
          {"status", StatusToJson(now)}};
}

// Answers one request on an ordinary connection. peer is the caller's pid from SO_PEERCRED, and
// unknown ops give kErrorInvalidParameter.
json Manager::Handle(const json& m, pid_t peer) {
  const std::string op = m.value("op", "");
  const std::string name = m.value("name", "");
  if (op == "create") {
    const ServiceConfig config = ConfigFromJson(m.value("config", json::object()));
    std::lock_guard<std::mutex> hold(mu_);
    auto it = services_.find(Upper(config.name));
    // A name still marked for deletion cannot be created again until the old service stops and is
    // removed.
    if (it != services_.end() && it->second.marked_for_delete) {
      return {{"error", kErrorServiceMarkedForDelete}};
    }
    const ErrorCode e = database_.Create(config);
    if (e == kOk) Say("%s created", config.name);
    return {{"error", e}};
  }
  if (op == "delete") {
    ServiceConfig config;
    if (ErrorCode e = database_.Read(name, &config); e != kOk) return {{"error", e}};
    std::lock_guard<std::mutex> hold(mu_);
    auto it = services_.find(Upper(config.name));
    if (it != services_.end()) {
      if (it->second.marked_for_delete) return {{"error", kErrorServiceMarkedForDelete}};
      // A running or starting service is only marked, and MarkStopped deletes it when it stops. A
      // stopped one leaves services_ and the database at once.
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
  if (op == "query") {
    ServiceConfig config;
    if (ErrorCode e = database_.Read(name, &config); e != kOk) return {{"error", e}};
    std::lock_guard<std::mutex> hold(mu_);
    auto it = services_.find(Upper(config.name));
    ServiceStatus status;
    status.service_type = config.service_type;
    if (it != services_.end()) status = it->second.status;
    return {{"error", kOk}, {"status", StatusToJson(status)}};
  }
  if (op == "start") {
    std::vector<std::string> args;
    // Arguments that are not strings are skipped.
    if (m.contains("args") && m["args"].is_array()) {
      for (const auto& a : m["args"]) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
    }
    return {{"error", Start(name, args)}};
  }
  if (op == "control") {
    const auto& c = m.value("control", json());
    // Only unsigned JSON numbers that fit in 32 bits are taken; negatives, strings and larger
    // values are invalid parameters.
    if (!c.is_number_unsigned() || c.get<uint64_t>() > 0xFFFFFFFFu) {
      return {{"error", kErrorInvalidParameter}};
    }
    return Control(name, c.get<uint32_t>());
  }
  if (op == "privilege") {
    return {{"error", Privileged(peer) ? kOk : kErrorNotAllAssigned}};
  }
  if (op == "power-button") {  // from the manager's own signal watcher only
    // peer equals getpid only for a connection made from this process.
    if (peer != ::getpid()) return {{"error", kErrorAccessDenied}};
    std::lock_guard<std::mutex> hold(mu_);
    // Returns kOk even while a request is pending and keeps that request; it does not check
    // shutting_down_.
    if (!request_) request_ = Request{ShutdownKind::kPowerOff, false};
    changed_.notify_all();
    return {{"error", kOk}};
  }
  if (op == "logon") {
    LogonSession session;
    try {
      session.display = m.at("display").get<std::string>();
      session.environment = m.at("env").get<std::vector<std::string>>();
    } catch (const std::exception&) {
      return {{"error", kErrorInvalidParameter}};
    }
    return LogOn(session, false);
  }
  if (op == "session") {
    std::lock_guard<std::mutex> hold(mu_);
    return {{"error", kOk}, {"logged_on", logged_on_}};
  }
  if (op == "shutdown") {
    const std::string kind = m.value("kind", "");
    Request r;
    r.force = m.value("force", false);
    if (kind == "reboot") {
      r.kind = ShutdownKind::kReboot;
    } else if (kind == "poweroff") {
      r.kind = ShutdownKind::kPowerOff;
    } else if (kind == "logoff") {
      r.kind = ShutdownKind::kLogOff;
    } else {
      return {{"error", kErrorInvalidParameter}};
    }
    // Log-off needs no privilege; power-off and reboot do.
    if (r.kind != ShutdownKind::kLogOff && !Privileged(peer)) {
      return {{"error", kErrorPrivilegeNotHeld}};
    }
    std::lock_guard<std::mutex> hold(mu_);
    // Only one request at a time: a new one is refused while another is pending or being carried
    // out.
    if (shutting_down_ || request_) return {{"error", kErrorShutdownInProgress}};
    Say("%s requested by pid %s", ShutdownKindName(r.kind), std::to_string(peer));
    request_ = r;
    changed_.notify_all();
    return {{"error", kOk}};
  }
  return {{"error", kErrorInvalidParameter}};
}

// Takes over the connection for its remaining life. The peer must be the process of a service that
// is awaiting its dispatcher and must list that service in "names". It then receives the start
// with its arguments, which ends the wait in StartLocked. Later messages are status reports and
// "control-done" answers.
void Manager::ServeDispatcher(const std::shared_ptr<ManagerChannel>& channel, pid_t peer,
                              const json& message) {
  std::string key;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (auto& [k, s] : services_) {
      if (s.pid == peer && s.awaiting_dispatcher) key = k;
    }
    bool named = false;
    if (!key.empty() && message.contains("names") && message["names"].is_array()) {
      for (const auto& n : message["names"]) {
        if (n.is_string() && Upper(n.get<std::string>()) == key) named = true;
      }
    }
    if (key.empty() || !named) {
      channel->Send({{"error", kErrorFailedServiceControllerConnect}});
      return;
    }
    Service& s = services_[key];
    channel->Send({{"error", kOk}});
    channel->Send({{"op", "start"}, {"name", s.name}, {"args", s.start_args}});
    s.dispatcher = channel;
    s.awaiting_dispatcher = false;
    s.dispatched_pid = peer;
    changed_.notify_all();
  }
  for (;;) {
    json m;
    // The 500 ms timeout lets the loop notice stopping_.
    const auto got = channel->Receive(&m, 500);
    if (got == ManagerChannel::Received::kTimeout) {
      if (stopping_) break;
      continue;
    }
    if (got == ManagerChannel::Received::kClosed) break;
    std::lock_guard<std::mutex> hold(mu_);
    const std::string op = m.value("op", "");
    if (op == "control-done") {
      controls_done_.insert(m.value("id", uint64_t{0}));
    } else if (op == "status") {
      auto it = services_.find(Upper(m.value("name", "")));
      const ServiceStatus reported = StatusFromJson(m.value("status", json::object()));
      // A status is taken only from the service's current process and only with a state from
      // stopped to paused; anything else is dropped.
      if (it != services_.end() && it->second.pid == peer &&
          reported.current_state >= kServiceStopped && reported.current_state <= kServicePaused) {
        const uint32_t before = it->second.status.current_state;
        it->second.status = reported;
        if (reported.current_state == kServiceStopped) {
          // A reported stop keeps s.pid, because the process may still run; Watch clears it when
          // the process ends.
          MarkStopped(it->second, false);
        } else if (before != reported.current_state) {
          Say("%s %s", it->second.name, ServiceStateName(reported.current_state));
        }
      }
    }
    changed_.notify_all();
  }
  // Every service served by this channel loses its dispatcher, which ends the waits in Control and
  // Watch.
  std::lock_guard<std::mutex> hold(mu_);
  for (auto& [k, s] : services_) {
    if (s.dispatcher == channel) s.dispatcher.reset();
  }
  changed_.notify_all();
}

// Runs a program for a client, using the three descriptors the client sent as stdin, stdout and
// stderr. It then forwards signals to the program and reports its exit status.
void Manager::ServeRun(const std::shared_ptr<ManagerChannel>& channel, const json& m,
                       std::vector<int> fds) {
  const auto close_fds = [&] {
    for (int fd : fds) ::close(fd);
  };
  std::vector<std::string> argv, env;
  // A missing or mistyped argv or env leaves it empty; an empty argv is refused below.
  try {
    argv = m.at("argv").get<std::vector<std::string>>();
    env = m.at("env").get<std::vector<std::string>>();
  } catch (const std::exception&) {
  }
  if (argv.empty() || fds.size() != 3) {
    close_fds();
    channel->Send({{"error", kErrorInvalidParameter}});
    return;
  }
  std::vector<char*> envp;
  // envp points into the strings of env, so env must outlive the Spawn call.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The lock is held across Spawn so a shutdown cannot begin between the check and the
  // registration in processes_.
  std::unique_lock<std::mutex> hold(mu_);
  if (shutting_down_) {
    hold.unlock();
    close_fds();
    channel->Send({{"error", kErrorShutdownInProgress}});
    return;
  }
  int spawn_error = 0;
  const int std_fds[3] = {fds[0], fds[1], fds[2]};
  const pid_t pid = Spawn(argv, envp.data(), std_fds, m.value("cwd", ""), &spawn_error);
  // The received descriptors are closed right after the spawn attempt, on success or failure.
  close_fds();
  if (pid == 0) {
    hold.unlock();
    channel->Send({{"error", spawn_error == ENOEXEC ? kErrorBadExeFormat : kErrorFileNotFound},
                   {"message", std::strerror(spawn_error)}});
    return;
  }
  Say("program %s started (pid %s)", argv[0], std::to_string(pid));
  processes_[pid] = Process{};
  ++watchers_;
  std::thread([this, pid] { Watch(pid); }).detach();
  hold.unlock();
  channel->Send({{"error", kOk}, {"pid", pid}});
  for (;;) {
    json message;
    // On a 200 ms timeout, or any other message, the loop checks whether Watch has recorded the
    // exit.
    const auto got = channel->Receive(&message, 200);
    if (got == ManagerChannel::Received::kMessage && message.value("op", "") == "signal") {
      const int sig = message.value("signal", 0);
      // Only these four signals are forwarded, each to the program's whole process group.
      if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGKILL) ::kill(-pid, sig);
      continue;
    }
    if (got == ManagerChannel::Received::kClosed) {
      ::kill(-pid, SIGTERM);  // the caller went away
      return;
    }
    hold.lock();
    // Copied so the status can be read after the lock is dropped.
    const Process proc = processes_[pid];
    hold.unlock();
    if (proc.exited) {
      // Reported the way a shell would: the exit code, or 128 plus the signal number, so a program
      // killed by SIGKILL (9) gives 137.
      const int code = WIFEXITED(proc.status) ? WEXITSTATUS(proc.status)
                                              : 128 + WTERMSIG(proc.status);
      channel->Send({{"op", "exit"}, {"status", code}});
      return;
    }
  }
}

// One thread per connection. Ordinary requests loop here; "dispatch" and "run" take the connection
// over and end the loop when they return. Descriptors that came with any other message are closed.
void Manager::Serve(std::shared_ptr<ManagerChannel> channel, pid_t peer) {
  for (;;) {
    json message;
    std::vector<int> fds;
    const auto got = channel->Receive(&message, 500, &fds);
    if (got == ManagerChannel::Received::kTimeout) {
      if (stopping_) break;
      continue;
    }
    if (got == ManagerChannel::Received::kClosed) {
      for (int fd : fds) ::close(fd);
      break;
    }
    const std::string op = message.value("op", "");
    if (op == "dispatch") {
      ServeDispatcher(channel, peer, message);
      break;
    }
    if (op == "run") {
      ServeRun(channel, message, std::move(fds));
      break;
    }
    for (int fd : fds) ::close(fd);
    channel->Send(Handle(message, peer));
  }
  // The count and the channel list let Run shut the open channels down and wait for these threads.
  std::lock_guard<std::mutex> hold(mu_);
  --connections_;
  std::erase(channels_, channel);
  changed_.notify_all();
}

// poll also watches wake_[0]; without it this thread would stay blocked in poll after stopping_ is
// set.
void Manager::Accept() {
  while (!stopping_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (stopping_) break;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    auto channel = std::make_shared<ManagerChannel>(fd);
    {
      std::lock_guard<std::mutex> hold(mu_);
      ++connections_;
      channels_.push_back(channel);
    }
    std::thread([this, channel, pid = cred.pid] { Serve(channel, pid); }).detach();
  }
}

// Called without mu_ held. For power-off and reboot it sends the shutdown control to running
// services that accept it and waits for them to stop, half as long when forced. It then sends
// SIGTERM to the remaining processes' groups and SIGKILL to those still left. Log-off ends only
// processes that are not services.
void Manager::End(const Request& r) {
  std::unique_lock<std::mutex> hold(mu_);
  const bool logoff = r.kind == ShutdownKind::kLogOff;
  if (!logoff) {
    shutting_down_ = true;
    for (auto& [k, s] : services_) {
      if (s.dispatcher && (s.status.controls_accepted & kAcceptShutdown) &&
          s.status.current_state != kServiceStopped) {
        s.dispatcher->Send({{"op", "control"}, {"name", s.name}, {"control", kControlShutdown},
                            {"id", next_control_++}});
      }
    }
    WaitUntil(hold, r.force ? kServiceShutdownWaitMs / 2 : kServiceShutdownWaitMs, [&] {
      for (auto& [k, s] : services_) {
        if (s.pid != 0 && s.status.current_state != kServiceStopped) return false;
      }
      return true;
    });
  }
  // Recomputed from processes_ on each call: live processes, limited to those without a service
  // for a log-off.
  const auto targets = [&] {
    std::vector<pid_t> pids;
    for (auto& [pid, proc] : processes_) {
      if (!proc.exited && (!logoff || proc.service.empty())) pids.push_back(pid);
    }
    return pids;
  };
  for (pid_t pid : targets()) ::kill(-pid, SIGTERM);
  WaitUntil(hold, r.force ? 1000 : kProgramGraceMs, [&] { return targets().empty(); });
  for (pid_t pid : targets()) {
    Say("process %s did not end: killed", std::to_string(pid));
    ::kill(-pid, SIGKILL);
  }
  // A last wait of up to 5 s for the Watch threads to record the killed processes.
  WaitUntil(hold, 5000, [&] { return targets().empty(); });
}

// again only marks a log-on restored after a reboot, in the log line. A log-on is refused while a
// shutdown is requested or running, and while a session is already on.
json Manager::LogOn(const LogonSession& session, bool again) {
  std::unique_lock<std::mutex> hold(mu_);
  if (shutting_down_ || request_) return {{"error", kErrorShutdownInProgress}};
  if (logged_on_) {
    return {{"error", kErrorAlreadyExists}, {"message", "a desktop session is already logged on"}};
  }
  StartupFolder folder;
  std::string why;
  if (!ListStartupFolder(machine_, &folder, &why)) {
    return {{"error", kErrorPathNotFound}, {"message", why}};
  }
  // The record is saved before any program starts. EndSession later decides whether it survives to
  // the next boot, where Run logs the session on again.
  if (!SaveLogonSession(dir_, session)) {
    return {{"error", kErrorWriteFault},
            {"message", "cannot write " + LogonSessionPath(dir_)}};
  }
  SetMachineConsole(dir_, true);
  logged_on_ = true;
  Say("session logged on%s (%s)", again ? " again after the reboot" : "",
      session.display.empty() ? "offscreen" : "display " + session.display);
  std::vector<std::string> env = SessionProgramEnvironment(session, dir_);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  json programs = json::array();
  for (const StartupEntry& entry : folder.entries) {
    json item = {{"name", entry.name}, {"path", entry.host_path}};
    // Entries that ListStartupFolder marked as skipped are reported but not run.
    if (!entry.skipped.empty()) {
      item["skipped"] = entry.skipped;
      programs.push_back(item);
      continue;
    }
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open((dir_ + "/log/session.log").c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int fds[3] = {null_fd, out_fd >= 0 ? out_fd : 2, out_fd >= 0 ? out_fd : 2};
    int spawn_error = 0;
    // Each startup program runs with the folder as its working directory and the session's
    // environment.
    const pid_t pid = Spawn({entry.host_path}, envp.data(), fds, folder.host_path, &spawn_error);
    if (null_fd >= 0) ::close(null_fd);
    if (out_fd >= 0) ::close(out_fd);
    if (pid == 0) {
      item["error"] = spawn_error == ENOEXEC ? kErrorBadExeFormat : kErrorFileNotFound;
      item["message"] = std::strerror(spawn_error);
      Say("startup program %s did not start: %s", entry.name, std::strerror(spawn_error));
    } else {
      item["error"] = kOk;
      item["pid"] = pid;
      Say("startup program %s started (pid %s)", entry.name, std::to_string(pid));
      processes_[pid] = Process{};
      ++watchers_;
      std::thread([this, pid] { Watch(pid); }).detach();
    }
    programs.push_back(item);
  }
  return {{"error", kOk}, {"folder", folder.windows_path}, {"programs", programs}};
}

// Takes mu_ itself, so callers must not hold it.
void Manager::EndSession(bool keep_record) {
  std::lock_guard<std::mutex> hold(mu_);
  if (logged_on_) Say("session logged off%s", keep_record ? " for the reboot" : "");
  logged_on_ = false;
  SetMachineConsole(dir_, false);
  if (!keep_record) RemoveLogonSession(dir_);
}

// The order is: lock and write the pid file, listen, start the automatic services, publish the
// ready file, restore the session, serve until a request or the boot's end, then shut down the
// threads and the boot.
ManagerEnd Manager::Run(std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir_ + "/run", ec);
  std::filesystem::create_directories(dir_ + "/log", ec);
  const std::string pid_path = ServiceManagerPidPath(dir_);
  const int pid_fd = ::open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // The exclusive lock, held for the manager's life, is what ServiceManagerRunning tests. It goes
  // away when the descriptor closes or the process ends.
  if (pid_fd < 0 || ::flock(pid_fd, LOCK_EX | LOCK_NB) != 0) {
    *error = "another service manager runs for " + dir_;
    if (pid_fd >= 0) ::close(pid_fd);
    return ManagerEnd::kFailed;
  }
  const std::string pid_text = std::to_string(::getpid()) + "\n";
  [[maybe_unused]] int t = ::ftruncate(pid_fd, 0);
  [[maybe_unused]] ssize_t w = ::pwrite(pid_fd, pid_text.data(), pid_text.size(), 0);

  const std::string socket_path = ServiceManagerSocketPath(dir_);
  const std::string ready_path = ServiceManagerReadyPath(dir_);
  // A ready file from an earlier run is removed, so its presence always reports this run's
  // start-up.
  std::filesystem::remove(ready_path, ec);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path as long as sun_path is refused.
  if (socket_path.size() >= sizeof addr.sun_path) {
    *error = "the socket path " + socket_path + " is too long";
    ::close(pid_fd);
    return ManagerEnd::kFailed;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ::unlink(socket_path.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    *error = "cannot listen on " + socket_path + ": " + std::strerror(errno);
    ::close(pid_fd);
    return ManagerEnd::kFailed;
  }
  long boot_pid = 0;
  // Read once: whether a boot ran at start decides if its later absence is a power cut and if a
  // reboot starts a new boot.
  const bool with_boot = BootRunning(dir_, &boot_pid);
  std::thread acceptor([this] { Accept(); });
  Say("serving %s%s", dir_, with_boot ? "" : " (no boot runs)");

  // The automatic services, in the registry's order.
  json started = json::array();
  // Services start one at a time, each Start waiting for its dispatcher, in the order Names
  // returns.
  for (const std::string& name : database_.Names()) {
    ServiceConfig config;
    if (database_.Read(name, &config) != kOk || config.start_type != kStartAutomatic ||
        (config.service_type & (kServiceOwnProcess | kServiceShareProcess)) == 0) {
      continue;
    }
    const ErrorCode e = Start(name, {});
    if (e != kOk) {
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
  {
    // Written as .partial and then renamed, so a reader never sees a half-written ready file. It
    // lists each automatic service's error and state.
    std::ofstream out(ready_path + ".partial");
    out << started.dump() << "\n";
  }
  std::filesystem::rename(ready_path + ".partial", ready_path, ec);

  // A session that was on when the machine rebooted itself logs on again.
  if (const auto session = LoadLogonSession(dir_)) LogOn(*session, true);

  // Until a request or the end of the boot under us.
  std::unique_lock<std::mutex> hold(mu_);
  ManagerEnd end = ManagerEnd::kPowerOff;
  for (;;) {
    // The 500 ms timeout makes the loop check BootRunning about twice a second.
    changed_.wait_for(hold, std::chrono::milliseconds(500), [&] { return request_.has_value(); });
    if (request_) {
      const Request r = *request_;
      hold.unlock();
      End(r);
      hold.lock();
      request_.reset();
      // A log-off ends the session and removes its record, and the manager goes on serving.
      if (r.kind == ShutdownKind::kLogOff) {
        hold.unlock();
        EndSession(false);
        hold.lock();
        continue;
      }
      hold.unlock();
      EndSession(r.kind == ShutdownKind::kReboot);
      hold.lock();
      end = r.kind == ShutdownKind::kReboot ? ManagerEnd::kReboot : ManagerEnd::kPowerOff;
      break;
    }
    long ignored = 0;
    // A boot that disappeared is handled as a forced power-off with the session record removed.
    if (with_boot && !BootRunning(dir_, &ignored)) {
      hold.unlock();
      Say("the boot ended under the services: power cut", "");
      End(Request{ShutdownKind::kPowerOff, true});
      EndSession(false);
      hold.lock();
      end = ManagerEnd::kPowerCut;
      break;
    }
  }
  // Setting shutting_down_ refuses any later start or run request.
  shutting_down_ = true;
  stopping_ = true;
  // Shutting each channel down lets pending receives return so the Serve threads can end.
  for (auto& c : channels_) c->Shutdown();
  hold.unlock();
  [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
  acceptor.join();
  hold.lock();
  // Gives the connection and watcher threads up to 5 s, since they use this object.
  WaitUntil(hold, 5000, [&] { return connections_ == 0 && watchers_ == 0; });
  const bool quiet = connections_ == 0 && watchers_ == 0;
  hold.unlock();
  ::close(listen_fd_);
  ::unlink(socket_path.c_str());
  std::filesystem::remove(ready_path, ec);

  // After a power cut the boot is already gone, so there is nothing to stop.
  if (end != ManagerEnd::kPowerCut && BootRunning(dir_, &boot_pid)) {
    std::string why;
    if (!StopBoot(dir_, boot_pid, 60, &why)) Say("the boot did not stop: %s", why);
  }
  // A reboot starts a new boot only when a boot ran as the manager started.
  if (end == ManagerEnd::kReboot && with_boot) {
    std::string why;
    if (!StartBoot(dir_, 60, &why)) {
      Say("the next boot did not start: %s", why);
      end = ManagerEnd::kFailed;
      *error = why;
    } else {
      Say("the next boot serves", "");
    }
  }
  ::unlink(pid_path.c_str());
  ::close(pid_fd);
  if (!quiet) {
    // Threads still inside the manager: it cannot be taken down under them.
    Say("connections did not end in time", "");
    if (end == ManagerEnd::kReboot) return end;  // the caller starts afresh in a new image
    // _exit skips the destructor of the Manager that remaining threads still use; buffered output
    // is flushed first.
    std::fflush(nullptr);
    ::_exit(0);
  }
  return end;
}

}  // namespace

// A shared non-blocking lock fails with EWOULDBLOCK only while another process holds the exclusive
// lock, which makes that failure the running test. *pid is read from the file whether or not it is
// held, and stays 0 if the file is empty; a missing file gives false.
bool ServiceManagerRunning(const std::string& dir, long* pid) {
  *pid = 0;
  const std::string path = ServiceManagerPidPath(dir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  char text[32] = {};
  if (::pread(fd, text, sizeof text - 1, 0) > 0) *pid = std::strtol(text, nullptr, 10);
  ::close(fd);
  return held;
}

// Runs the manager on the calling thread until it ends; the Manager holds its own copy of the
// machine.
ManagerEnd RunServiceManager(const host::Machine& machine, std::string* error) {
  Manager manager(machine);
  return manager.Run(error);
}

}  // namespace korvane
