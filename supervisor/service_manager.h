// The machine's service manager and supervisor: one process per boot (`korvane machine
// services`, started by `machine start` once the boot serves).
//
// It starts the automatic services the registry names (Services\<name> with Type 0x10 or 0x20
// and Start 2) as processes of their own (a new session each, $KORVANE_MACHINE set, the rest of
// the environment as `machine start` had it; output to log/services.log), answers the service
// calls of platform/win32/service_control.h and the dispatchers of
// platform/win32/service_dispatcher.h over run/services.sock, runs programs for `korvane machine
// run`, logs the desktop session on and off (supervisor/logon_session.h: the programs of the
// common Startup folder, started again after a reboot the machine asked for), and carries out
// shutdown requests (platform/win32/system_shutdown.h).
//
// Its parts, each depending only on those after it:
//   supervisor/machine_life.h     the boot's life: start, the wait, shutdown, reboot, power cut
//   supervisor/service_requests.h the requests on run/services.sock
//   supervisor/service_table.h    the services and processes and their states
//
// Run files: run/services.pid (locked while the manager lives), run/services.sock,
// run/services.ready (written once the automatic services were started: JSON
// [{"name", "error", "state"}]). When the boot it started with ends under it (a power cut),
// everything is killed at once and the manager ends.
#pragma once
#include <string>

#include "machine/machine.h"
#include "supervisor/machine_life.h"

namespace supervisor {

// Serves the machine until it goes down. *error says why for kFailed. `vm`: VM mode
// (supervisor/guest_vm.h).
ManagerEnd RunServiceManager(const machine::Machine& machine, std::string* error,
                             std::optional<VmSettings> vm = std::nullopt);

// True while a manager of the machine lives; *pid its process id.
bool ServiceManagerRunning(const std::string& machine_directory, long* pid);

}  // namespace supervisor
