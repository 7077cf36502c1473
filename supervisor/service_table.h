// The service table of one boot's supervisor: the services the registry names and their state,
// and every process the supervisor started (services, programs of `machine run`, the session's
// Startup programs).
//
// A service's process is the one the table started for it: a dispatcher that connects from any
// other process is refused with 1063. A process that ends counts as stopped (1067 when the service
// had not said it stopped, with event 7034 in the System log). A deleted running service is marked
// and its registration removed when it stops. Every method may be called from any thread; calls
// that wait (a start, a control, the ending) wait without holding the table.
//
// The ending (EndProcesses): services that accept it get the shutdown control and up to the
// shutdown wait (half with force) to stop; services that do not accept it are not waited for,
// except the service whose process (or a child of it) asked for the shutdown: it goes on with
// its own closing steps after the request returns, as a program that asked the platform does,
// and gets the same wait to stop on its own.
// Then every process
// started here (and its children: each has a session and process group of its own) gets SIGTERM
// and the program grace (1 s with force), then SIGKILL.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/win32/manager_channel.h"
#include "platform/win32/service_database.h"
#include "platform/win32/system_shutdown.h"

namespace supervisor {

constexpr int kServiceStartTimeoutMs = 30000;
constexpr int kServiceControlTimeoutMs = 30000;
constexpr int kServiceShutdownWaitMs = 10000;
constexpr int kProgramGraceMs = 3000;

struct ShutdownRequest {
  win32::ShutdownKind kind = win32::ShutdownKind::kPowerOff;
  bool force = false;
  pid_t requester = 0;  // the process that asked (0: from outside the machine)
};

struct TableTimes {
  int start_timeout_ms = kServiceStartTimeoutMs;
  int control_timeout_ms = kServiceControlTimeoutMs;
  int shutdown_wait_ms = kServiceShutdownWaitMs;
  int program_grace_ms = kProgramGraceMs;
};

class ServiceTable {
 public:
  using json = nlohmann::json;

  explicit ServiceTable(const machine::Machine& machine, TableTimes times = {});
  // Waits (bounded) for the threads that watch processes; a table whose watchers() is not 0
  // afterwards must not be destroyed.
  ~ServiceTable();
  ServiceTable(const ServiceTable&) = delete;
  ServiceTable& operator=(const ServiceTable&) = delete;

  // The service calls. Each answers {"error": N, ...} as the request's reply.
  json Create(const win32::ServiceConfig& config);
  json Delete(const std::string& name);
  json Query(const std::string& name);
  win32::ErrorCode Start(const std::string& name, const std::vector<std::string>& args);
  json Control(const std::string& name, uint32_t control);

  // Starts the automatic services (Start 2, own or shared process) in the registry's order,
  // logging failures (event 7000). Answers [{"name", "error", "state"}].
  json StartAutomatic();

  // A service process's dispatcher connected on `channel` from process `peer`, naming the
  // services it serves. On kOk the channel is the service's from now on and has been sent the
  // start request; otherwise nothing changed.
  win32::ErrorCode TakeDispatcher(const std::shared_ptr<win32::ManagerChannel>& channel,
                                  pid_t peer, const json& names);
  // What a dispatcher reported (kStatus, kControlDone).
  void DispatcherSaid(pid_t peer, const json& message);
  // The dispatcher's channel closed.
  void DropDispatcher(const std::shared_ptr<win32::ManagerChannel>& channel);

  // Starts a program of the machine (not a service) and watches it. 0 when it could not start,
  // with errno's reason in *error. Refused (kErrorShutdownInProgress in *refused) once the
  // machine is going down.
  pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                     const int fds[3], const std::string& cwd, int* error, bool* refused);
  // Whether program `pid` has ended, and its shell-style status (128 + signal for a signal).
  bool ProgramEnded(pid_t pid, int* code);

  // Whether `pid` is, or descends from, a live process started here (the shutdown privilege).
  bool Privileged(pid_t pid);

  // From now on nothing starts; then the ending above (only the programs for a log off, and the
  // services keep running).
  void EndProcesses(const ShutdownRequest& request);
  bool shutting_down();
  // Marks the table as going down without ending anything (the supervisor's last steps).
  void BeginShutdown();
  // The threads still watching processes (none once every process started here was reaped).
  int watchers();

 private:
  struct Service {
    std::string name;
    win32::ServiceStatus status;
    pid_t pid = 0;
    bool marked_for_delete = false;
    bool awaiting_dispatcher = false;
    pid_t dispatched_pid = 0;  // the process whose dispatcher took the last start
    std::vector<std::string> start_args;
    std::shared_ptr<win32::ManagerChannel> dispatcher;
  };
  struct Process {
    std::string service;  // empty for a program
    bool exited = false;
    int status = 0;
  };

  win32::ErrorCode StartLocked(std::unique_lock<std::mutex>& hold,
                               const win32::ServiceConfig& config,
                               const std::vector<std::string>& args);
  void Watch(pid_t pid);
  void WatchLocked(pid_t pid, const std::string& service);
  void MarkStopped(Service& s, bool process_ended);
  void WaitUntil(std::unique_lock<std::mutex>& hold, int ms, const std::function<bool()>& done);
  void Event(uint16_t type, uint32_t id, const std::vector<std::string>& strings);

  machine::Machine machine_;
  TableTimes times_;
  win32::ServiceDatabase database_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Service> services_;  // by upper-case name
  std::map<pid_t, Process> processes_;
  std::set<uint64_t> controls_done_;
  uint64_t next_control_ = 1;
  bool shutting_down_ = false;
  int watchers_ = 0;
};

}  // namespace supervisor
