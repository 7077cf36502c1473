/*
 * Reads the pid a boot recorded and reports it only while that process still exists.
 */
#include "host/running_boot.h"

#include <signal.h>

#include <cerrno>
#include <fstream>

#include "host/machine.h"

namespace host {

int RunningBootPid(const std::string& machine_directory) {
  std::ifstream in(BootPidPath(machine_directory));
  long pid = 0;
  if (!(in >> pid) || pid <= 1 || pid > 0x3FFFFFFF) return 0;
  // EPERM still means the process exists.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
  return static_cast<int>(pid);
}

}  // namespace host
