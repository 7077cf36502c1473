// Shutting the machine down or restarting it from a program of the machine, through its
// supervisor (the service manager, which lives for one boot).
//
// The shutdown privilege is held by the processes the service manager started (services and
// programs run with `korvane machine run` while the machine runs) and by their children; enabling
// it anywhere else gives 1300, as the platform answers for a privilege the token lacks. On an
// NT-family machine a shutdown, power-off or restart needs the privilege enabled first (1314
// otherwise); logging off does not, nor does anything on a 95-family machine (it has no
// privileges to enable; the supervisor still takes requests only from the processes that hold
// one). A request the supervisor took returns 0 and the machine then goes down: every
// service is asked to stop (those that accept the shutdown control get it), every program ends
// (with `force` at once, otherwise after a short grace), then the boot ends; a restart then
// starts the next boot and its services. Logging off ends the programs only.
#pragma once
#include <cstdint>

#include "platform/win32/error_codes.h"

namespace win32 {

enum class ShutdownKind { kLogOff, kPowerOff, kReboot };

// "logoff", "poweroff", "reboot".
const char* ShutdownKindName(ShutdownKind kind);

// The flag word of the platform's exit call: 0 log off, 1 shut down and 8 power off (both
// kPowerOff), 2 reboot, with 4 for force.
ShutdownKind ShutdownKindFromFlags(uint32_t flags, bool* force);

// Enables the privilege for this process: 0, or 1300 when the process does not hold it (or no
// supervisor runs).
ErrorCode EnableShutdownPrivilege();
bool ShutdownPrivilegeEnabled();

// Asks the supervisor of this process's machine to carry out `kind`: 0 when it took the
// request, 1314 without the enabled privilege, 1115 when a shutdown is already under way,
// kErrorServerUnavailable (1722) when no supervisor runs.
ErrorCode RequestSystemShutdown(ShutdownKind kind, bool force);

}  // namespace win32
