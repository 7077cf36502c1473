// A tiny service and client of the machine's service manager, driven by the service tests.
//
//   test_service install NAME [--auto] [--refuse-stop] [--refuse-shutdown | --ignore-shutdown]
//                        [--by-hand]                     registers NAME (this program, "serve")
//                                                        and its event source
//   test_service serve NAME [--refuse-stop] [--refuse-shutdown | --ignore-shutdown]
//                                                        the service: dispatcher, main, handler;
//                                                        --ignore-shutdown takes the shutdown
//                                                        control and goes on running
//   test_service serve NAME --by-hand                    a service that speaks the manager's
//                                                        protocol itself, as a faulty dispatcher
//                                                        could: control 202 reports state 9
//   test_service ctl NAME start|stop|query|delete|control N
//   test_service shutdown reboot|poweroff|logoff [--force] [--skip-privilege]
//   test_service sleep SECONDS [--ignore-term]           a program that waits (and ignores
//                                                        SIGTERM: prints ignoring=1 first)
//   test_service debug TEXT                              one line of debugger output
//
// Each prints key=value lines; the exit status is 0 unless an error number is printed as
// error=N with N not 0 (then 3).
#include <sys/resource.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "platform/win32/service_requests.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/event_log.h"
#include "platform/win32/machine_facts.h"
#include "platform/win32/manager_channel.h"
#include "platform/win32/registry.h"
#include "platform/win32/service_control.h"
#include "platform/win32/service_dispatcher.h"
#include "platform/win32/service_status_json.h"
#include "platform/win32/system_shutdown.h"
#include "platform/win32/windows_paths.h"

using namespace win32;

namespace {

// Prints the code as "what=N" and flushes at once, so a test reading the pipe sees the line even
// if the process is killed later; kOk maps to exit status 0 and any other code to 3.
int Report(const char* what, ErrorCode e) {
  std::printf("%s=%u\n", what, e);
  std::fflush(stdout);
  return e == kOk ? 0 : 3;
}

// Looks at every argument, argv[0] and the service name included, so a flag is found wherever it
// stands, and a NAME spelled like a flag would also count as that flag.
bool Has(int argc, char** argv, const char* flag) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}

// Registers this program as service NAME and creates its Application event-log source key; returns
// 2 when the machine cannot be found, otherwise the Report status of the service creation.
int Install(const std::string& name, bool automatic, bool refuse_stop, bool refuse_shutdown,
            bool ignore_shutdown, bool by_hand) {
  std::string why;
  const MachineFacts* facts = ThisMachine(&why);
  if (facts == nullptr) {
    std::fprintf(stderr, "no machine: %s\n", why.c_str());
    return 2;
  }
  // The service's command line is built from this program's own module file name, quoted so that a
  // path with spaces stays one argument.
  const auto self = WindowsPaths(facts->machine()).ModuleFileName();
  std::unique_ptr<ServiceManagerHandle> manager;
  ServiceManagerHandle::Open(kManagerAllAccess, &manager);
  ServiceConfig c;
  c.name = name;
  c.start_type = automatic ? kStartAutomatic : kStartOnDemand;
  // Each install flag except --auto is carried into the serve command line, so the running service
  // sees the same choices; for example, "install S --refuse-stop" gives "<path>" serve S
  // --refuse-stop.
  c.image_path = "\"" + self.value_or("") + "\" serve " + name +
                 (refuse_stop ? " --refuse-stop" : "") +
                 (refuse_shutdown ? " --refuse-shutdown" : "") +
                 (ignore_shutdown ? " --ignore-shutdown" : "") + (by_hand ? " --by-hand" : "");
  std::unique_ptr<ServiceHandle> service;
  const ErrorCode e = manager->CreateService(c, kServiceAllAccess, &service);
  // A failed creation stops here, before any registry key is written, so a duplicate NAME leaves
  // the event-log entry as it was.
  if (e != kOk) return Report("error", e);
  Registry registry(facts->machine());
  RegistryKey key;
  registry.CreateKey(Registry::Root(Hive::kLocalMachine),
                     "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name,
                     kKeyAllAccess, &key);
  const uint32_t types = 7;
  registry.SetValue(key, "TypesSupported", kRegDword, &types, 4);
  return Report("error", kOk);
}

// State shared between the thread that runs ServiceMain and the calls to Handler: the flags come
// from the command line, handle is set by the handler registration, and stopping, guarded by lock,
// is what ServiceMain waits on through the condition variable stop.
struct TestService {
  std::string name;
  bool refuse_stop = false;
  bool refuse_shutdown = false;
  bool ignore_shutdown = false;
  ServiceStatusHandle handle = 0;
  ServiceStatus status;
  std::mutex lock;
  std::condition_variable stop;
  bool stopping = false;
  std::unique_ptr<EventSource> events;
};
TestService g_service;

// Called once for each control the manager sends; each call writes a debugger line first, so tests
// can see which controls arrived even when the service then dies.
void Handler(uint32_t control) {
  OutputDebugText("test service control " + std::to_string(control) + "\n");
  if (control == 200) {  // a crash, without a core file
    // A zero core limit makes the abort below end the process without leaving a core file.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    std::abort();
  }
  if (control == 201 && g_service.events) g_service.events->Report(kEventWarning, 0, 201, {"poked"});
  // With --ignore-shutdown the shutdown control is taken and dropped, with no status report and no
  // stop, so the service keeps running.
  if (control == kControlShutdown && g_service.ignore_shutdown) return;
  if (control == kControlStop || control == kControlShutdown) {
    // The lock is held while stopping is set and the waiter is notified, so ServiceMain cannot
    // miss the change between testing the flag and going to sleep.
    std::lock_guard<std::mutex> hold(g_service.lock);
    g_service.status.current_state = kServiceStopPending;
    SetServiceStatus(g_service.handle, g_service.status);
    g_service.stopping = true;
    g_service.stop.notify_all();
    return;
  }
  // Any other control, including 201 after its event, is answered with the status as it stands.
  SetServiceStatus(g_service.handle, g_service.status);
}

void ServiceMain(const std::vector<std::string>& args) {
  // The handler must be registered first, because every SetServiceStatus call below needs the
  // handle it fills in; on failure the service returns without reporting anything.
  if (RegisterServiceControlHandler(g_service.name, Handler, &g_service.handle) != kOk) return;
  g_service.status.current_state = kServiceStartPending;
  SetServiceStatus(g_service.handle, g_service.status);
  EventSource::Register(g_service.name, &g_service.events);
  if (g_service.events) {
    g_service.events->Report(kEventInformation, 0, 105,
                             {"started with " + std::to_string(args.size()) + " arguments"});
  }
  // The accepted controls are set only now, just before the running state is reported;
  // --refuse-stop and --refuse-shutdown each clear one bit, so with both flags the service accepts
  // no controls.
  g_service.status.controls_accepted = (g_service.refuse_stop ? 0 : kAcceptStop) |
                                        (g_service.refuse_shutdown ? 0 : kAcceptShutdown);
  g_service.status.current_state = kServiceRunning;
  SetServiceStatus(g_service.handle, g_service.status);
  {
    std::unique_lock<std::mutex> hold(g_service.lock);
    // The predicate form rechecks stopping, so a stop that came before the wait began, or a
    // spurious wakeup, is handled correctly.
    g_service.stop.wait(hold, [] { return g_service.stopping; });
  }
  if (g_service.events) g_service.events->Report(kEventInformation, 0, 106, {"stopping"});
  g_service.status.current_state = kServiceStopped;
  // No controls are accepted once the stopped state is reported.
  g_service.status.controls_accepted = 0;
  SetServiceStatus(g_service.handle, g_service.status);
}

// The service without the dispatcher library, which never sends a state outside the service
// states: it reports running, state 9 for control 202, and stopped for a stop (then ends).
int ServeByHand(const std::string& name) {
  // Without KORVANE_MACHINE the empty string is passed, leaving the choice of directory to
  // ResolveMachineDirectory.
  const char* env = std::getenv("KORVANE_MACHINE");
  auto channel = ManagerChannel::Connect(machine::ResolveMachineDirectory(env != nullptr ? env : ""));
  nlohmann::json reply;
  // Connecting fails on any of three counts: no channel, no reply message within 15000 ms, or a
  // reply whose error is not kOk; a reply without an error field reads as 1 and so also counts as
  // a failure.
  if (channel == nullptr ||
      channel->Call({{services_op::kKey, services_op::kDispatch}, {"names", nlohmann::json::array({name})}}, &reply,
                    15000) != ManagerChannel::Received::kMessage ||
      reply.value("error", 1u) != kOk) {
    return Report("dispatcher", kErrorFailedServiceControllerConnect);
  }
  // Every status sent here accepts stop only, whatever state it reports.
  const auto report = [&](uint32_t state) {
    ServiceStatus status;
    status.current_state = state;
    status.controls_accepted = kAcceptStop;
    channel->Send({{services_op::kKey, services_op::kStatus}, {"name", name}, {"status", StatusToJson(status)}});
  };
  report(kServiceRunning);
  for (;;) {
    nlohmann::json m;
    // Polls in 1 s steps; a closed channel ends the service with status 0, and a timeout or any
    // message that is not a control is skipped.
    const auto got = channel->Receive(&m, 1000);
    if (got == ManagerChannel::Received::kClosed) return 0;
    if (got == ManagerChannel::Received::kTimeout || m.value(services_op::kKey, "") != services_op::kControl) continue;
    const uint32_t control = m.value("control", 0u);
    // State 9 is sent as given, with no check, so the manager's handling of a state outside the
    // service states can be tested.
    if (control == 202) report(9);
    if (control == kControlStop) report(kServiceStopped);
    // Every control is acknowledged with its id, defaulting to 0 when the id is missing, after any
    // status it caused; for a stop, the stopped report therefore goes out before the
    // acknowledgement and before the process ends.
    channel->Send({{services_op::kKey, services_op::kControlDone}, {"id", m.value("id", uint64_t{0})}});
    if (control == kControlStop) return 0;
  }
}

// Runs one verb on an existing service; argc and argv hold only the words after the verb, which
// "control" reads as its number.
int Ctl(const std::string& name, const std::string& verb, int argc, char** argv) {
  std::unique_ptr<ServiceManagerHandle> manager;
  ServiceManagerHandle::Open(kManagerAllAccess, &manager);
  std::unique_ptr<ServiceHandle> service;
  if (ErrorCode e = manager->OpenService(name, kServiceAllAccess, &service); e != kOk) {
    return Report("error", e);
  }
  ServiceStatus status;
  ErrorCode e = kOk;
  if (verb == "start") {
    e = service->Start();
  } else if (verb == "stop") {
    e = service->Control(kControlStop, &status);
  } else if (verb == "control" && argc > 0) {
    // Base 0 accepts hex and octal as well as decimal, so "control 0xCA" sends 202.
    e = service->Control(static_cast<uint32_t>(std::strtoul(argv[0], nullptr, 0)), &status);
  } else if (verb == "delete") {
    e = service->Delete();
  }
  // The state is printed after a query, or after any verb that succeeded; for query, the exit
  // status follows the query itself. An unknown verb leaves e at kOk and so just prints the state.
  if (verb == "query" || e == kOk) {
    ErrorCode q = service->QueryStatus(&status);
    if (verb == "query") e = q;
    std::printf("state=%u\naccepted=%u\nexit_code=%u\n", status.current_state,
                status.controls_accepted, status.exit_code);
  }
  return Report("error", e);
}

}  // namespace

// Dispatches on the first word; each mode needs its own minimum count of words, and anything else
// falls through to the bad-arguments exit with status 2.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: test_service install|serve|ctl|shutdown|sleep|debug ...\n");
    return 2;
  }
  const std::string verb = argv[1];
  if (verb == "install" && argc >= 3) {
    return Install(argv[2], Has(argc, argv, "--auto"), Has(argc, argv, "--refuse-stop"),
                   Has(argc, argv, "--refuse-shutdown"), Has(argc, argv, "--ignore-shutdown"),
                   Has(argc, argv, "--by-hand"));
  }
  // --by-hand is tested before the plain serve mode, so that flag alone picks the service that
  // speaks the manager's protocol itself.
  if (verb == "serve" && argc >= 3 && Has(argc, argv, "--by-hand")) return ServeByHand(argv[2]);
  if (verb == "serve" && argc >= 3) {
    g_service.name = argv[2];
    g_service.refuse_stop = Has(argc, argv, "--refuse-stop");
    g_service.refuse_shutdown = Has(argc, argv, "--refuse-shutdown");
    g_service.ignore_shutdown = Has(argc, argv, "--ignore-shutdown");
    // Blocks until the dispatcher returns, which happens after ServiceMain has reported stopped or
    // when this process was not started by the service manager.
    const ErrorCode e = RunServiceDispatcher({{g_service.name, ServiceMain}});
    return Report("dispatcher", e);
  }
  if (verb == "ctl" && argc >= 4) return Ctl(argv[2], argv[3], argc - 4, argv + 4);
  if (verb == "shutdown" && argc >= 3) {
    const std::string kind = argv[2];
    // The privilege result is printed as its own line, but only the shutdown request's code
    // decides the exit status.
    if (!Has(argc, argv, "--skip-privilege")) Report("privilege", EnableShutdownPrivilege());
    // Any kind other than reboot or logoff, a misspelled one included, asks for power-off.
    return Report("error", RequestSystemShutdown(kind == "reboot"     ? ShutdownKind::kReboot
                                                 : kind == "logoff"   ? ShutdownKind::kLogOff
                                                                      : ShutdownKind::kPowerOff,
                                                 Has(argc, argv, "--force")));
  }
  if (verb == "sleep" && argc >= 3) {
    if (Has(argc, argv, "--ignore-term")) {
      std::signal(SIGTERM, SIG_IGN);
      // Printed and flushed only after the handler is set, so a test that waits for this line
      // knows a SIGTERM sent from then on is ignored.
      std::printf("ignoring=1\n");
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
    return 0;
  }
  if (verb == "debug" && argc >= 3) {
    OutputDebugText(std::string(argv[2]) + "\n");
    return 0;
  }
  std::fprintf(stderr, "test_service: bad arguments\n");
  return 2;
}
