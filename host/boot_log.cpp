/*
 * Appends timestamped lines to log/boot.log under a machine directory. Open creates the log
 * directory and opens the file for appending. Write does nothing unless Open succeeded, and the
 * destructor closes the file.
 */
#include "host/boot_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace host {

BootLog::~BootLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::string BootLog::PathFor(const std::string& machine_directory) {
  return machine_directory + "/log/boot.log";
}

bool BootLog::Open(const std::string& machine_directory, std::string* error) {
  std::error_code ec;
  // Errors are dropped here; a missing directory shows up as the open failing below.
  std::filesystem::create_directories(machine_directory + "/log", ec);
  const std::string path = PathFor(machine_directory);
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void BootLog::Write(const std::string& message) {
  if (fd_ < 0) return;
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // Each line is a UTC stamp in the form 2000-01-31T12:00:00Z, the process id in brackets and the
  // message; the write's result is ignored.
  std::string line = std::string(stamp) + " [" + std::to_string(::getpid()) + "] " + message + "\n";
  // One write per line: with O_APPEND the line lands whole at the end.
  ssize_t n = ::write(fd_, line.data(), line.size());
  (void)n;
}

}  // namespace host
