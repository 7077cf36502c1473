// The requests on a machine's run/services.sock, named once for both ends: the service manager
// (the supervisor) and its clients (service control, dispatchers, shutdown, logon, run).
//
// Each message is one JSON object whose kKey member names the request; the members beside it
// are the request's own (see the supervisor's request handling for each). The names are part of
// the socket's format: a name changed here changes both ends together.
#pragma once

namespace win32::services_op {

inline constexpr char kKey[] = "op";

// From a client to the manager, answered with {"error": N, ...}.
inline constexpr char kCreate[] = "create";            // {"config": {...}}
inline constexpr char kDelete[] = "delete";            // {"name"}
inline constexpr char kQuery[] = "query";              // {"name"}
inline constexpr char kStart[] = "start";              // {"name", "args"}; also manager -> dispatcher
inline constexpr char kControl[] = "control";          // {"name", "control"}; also manager -> dispatcher, with "id"
inline constexpr char kPrivilege[] = "privilege";      // may the caller shut the machine down
inline constexpr char kShutdown[] = "shutdown";        // {"kind", "force"}
inline constexpr char kPowerButton[] = "power-button";  // the host's own button (a signal)
inline constexpr char kLogon[] = "logon";              // {"display", "env"}
inline constexpr char kSession[] = "session";          // the logged-on session, if any

// A service process's dispatcher: it connects with kDispatch {"names"} and then reports.
inline constexpr char kDispatch[] = "dispatch";
inline constexpr char kStatus[] = "status";            // {"name", "status"}
inline constexpr char kControlDone[] = "control-done";  // {"id"}

// `korvane machine run`: kRun {"argv", "env", "cwd"} with the three standard descriptors passed
// along; then kSignal {"signal"} from the caller and kExit {"status"} from the manager.
inline constexpr char kRun[] = "run";
inline constexpr char kSignal[] = "signal";
inline constexpr char kExit[] = "exit";

}  // namespace win32::services_op
