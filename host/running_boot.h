// Whether a boot of a machine is running: the process named in run/boot.pid is alive.
#pragma once
#include <string>

namespace host {

// The pid of the machine's running boot, or 0 when none runs (no pid file, an unreadable one, or
// a process that is gone: a boot that was killed leaves its file behind).
int RunningBootPid(const std::string& machine_directory);

}  // namespace host
