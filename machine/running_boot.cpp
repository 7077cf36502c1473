/*
 * Answers whether a boot of a machine runs by probing run/boot.lock with a shared, non-blocking
 * flock, which fails with EWOULDBLOCK only while another open description holds the exclusive lock
 * that LockBoot takes. The pid file is read beside the probe, but only the lock decides the
 * answer.
 */
#include "machine/running_boot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "machine/machine.h"

namespace machine {

namespace {

long ReadPid(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  // Anything unparsable, 1 or less, or above 0x3FFFFFFF becomes 0, so 0 is the one "unknown"
  // answer.
  if (!(in >> pid) || pid <= 1 || pid > 0x3FFFFFFF) return 0;
  return pid;
}

}  // namespace

bool BootRunning(const std::string& dir, long* pid) {
  *pid = ReadPid(BootPidPath(dir));
  const int fd = ::open(BootLockPath(dir).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Other flock errors count as not held. A probe that succeeds is dropped again by the close
  // below.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

int RunningBootPid(const std::string& dir) {
  long pid = 0;
  return BootRunning(dir, &pid) ? static_cast<int>(pid) : 0;
}

int LockBoot(const std::string& dir, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir + "/run", ec);
  const std::string path = BootLockPath(dir);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  // Non-blocking, so a second boot fails at once instead of waiting for the first to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? "another boot of " + dir + " is running"
                                  : "cannot lock " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace machine
