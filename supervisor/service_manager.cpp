/*
 * Tells whether a manager lives by trying a shared lock on its pid file, and runs one boot's
 * supervisor through a MachineLife.
 */
#include "supervisor/service_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/win32/manager_channel.h"

namespace supervisor {

bool ServiceManagerRunning(const std::string& dir, long* pid) {
  *pid = 0;
  const std::string path = win32::ServiceManagerPidPath(dir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Only a non-blocking lock refused with EWOULDBLOCK counts as a live manager; a lock taken here
  // is dropped again by the close below.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  char text[32] = {};
  // The pid is read even when nobody holds the lock, so *pid may name a process that has ended.
  if (::pread(fd, text, sizeof text - 1, 0) > 0) *pid = std::strtol(text, nullptr, 10);
  ::close(fd);
  return held;
}

ManagerEnd RunServiceManager(const machine::Machine& machine, std::string* error,
                             std::optional<VmSettings> vm) {
  MachineLife life(machine, {}, vm);
  return life.Run(error);
}

}  // namespace supervisor
