// The machine's service manager and supervisor: one process per boot (`korvane machine
// services`, started by `machine start` once the boot serves).
//
// It starts the automatic services the registry names (Services\<name> with Type 0x10 or 0x20
// and Start 2) as processes of their own (a new session each, $KORVANE_MACHINE set, the rest of
// the environment as `machine start` had it; output to log/services.log), answers the service
// calls of platform/win32/service_control.h and the dispatchers of
// platform/win32/service_dispatcher.h over run/services.sock, runs programs for `korvane machine
// run`, logs the desktop session on and off (tools/logon_session.h: the programs of the common
// Startup folder, started again after a reboot the machine asked for), and carries out shutdown
// requests (platform/win32/system_shutdown.h).
//
// A service's process is the one it started for it: a dispatcher that connects from any other
// process is refused with 1063. A process that ends counts as stopped (1067 when the service had
// not said it stopped, with event 7034 in the System log). A deleted running service is marked
// and its registration removed when it stops.
//
// Run files: run/services.pid (locked while the manager lives), run/services.sock,
// run/services.ready (written once the automatic services were started: JSON
// [{"name", "error", "state"}]). The ending: services that accept it get the shutdown control
// and kServiceShutdownWaitMs to stop, then every process it started (and their children: each
// has its own process group) gets SIGTERM and kProgramGraceMs (1 s with force), then SIGKILL;
// then the boot ends (power-off), or ends and a new one starts (reboot; the caller then runs a
// fresh manager). When the boot it started with ends under it (a power cut), everything is
// killed at once and the manager ends.
#pragma once
#include <string>

#include "host/machine.h"

namespace korvane {

constexpr int kServiceStartTimeoutMs = 30000;
constexpr int kServiceControlTimeoutMs = 30000;
constexpr int kServiceShutdownWaitMs = 10000;
constexpr int kProgramGraceMs = 3000;

enum class ManagerEnd { kPowerOff, kReboot, kPowerCut, kFailed };

// Serves the machine until it goes down. *error says why for kFailed.
ManagerEnd RunServiceManager(const host::Machine& machine, std::string* error);

// True while a manager of the machine lives; *pid its process id.
bool ServiceManagerRunning(const std::string& machine_directory, long* pid);

}  // namespace korvane
