/*
 * Launches the service manager as a detached child of this same executable and polls until its
 * ready file holds a JSON array, its pid lock disappears, or a deadline passes. Ending it sends
 * SIGTERM, moves to SIGKILL after a timeout, and then removes the socket, ready and pid files.
 * Both sides learn whether the manager lives only through ServiceManagerRunning, which tests the
 * lock on the pid file.
 */
#include "supervisor/manager_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "machine/process.h"
#include "platform/win32/manager_channel.h"
#include "supervisor/service_manager.h"

namespace supervisor {
namespace {

using Clock = std::chrono::steady_clock;

void Nap() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace

bool LaunchServiceManager(const std::string& dir, int timeout_seconds, nlohmann::json* started,
                          std::string* error, const std::vector<std::string>& extra_arguments) {
  std::error_code ec;
  std::filesystem::create_directories(dir + "/log", ec);
  const std::string ready = win32::ServiceManagerReadyPath(dir);
  // A ready file left by an earlier manager would otherwise end the wait below at once with its
  // old contents.
  std::filesystem::remove(ready, ec);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const std::string log = dir + "/log/services.log";
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const std::vector<std::string> environment = machine::EnvironmentWith("KORVANE_MACHINE", dir);
  machine::ChildLaunch launch;
  launch.argv = {self, "machine", "services", "--machine", dir};
  launch.argv.insert(launch.argv.end(), extra_arguments.begin(), extra_arguments.end());
  launch.environment = &environment;
  launch.stdout_fd = out;
  launch.detached = true;  // the supervisor outlives the command that starts it
  std::string why;
  const pid_t child = machine::StartChild(launch, &why);
  // Closed here whether or not the start succeeded; `out` is -1 when the log cannot be opened.
  if (out >= 0) ::close(out);
  if (child < 0) {
    *error = "cannot start the service manager: " + why;
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  const auto started_at = Clock::now();
  for (;;) {
    if (std::filesystem::exists(ready)) {
      std::ifstream in(ready);
      *started = nlohmann::json::parse(in, nullptr, false);
      if (started->is_array()) return true;
    }
    long pid = 0;
    // Give the new process a moment to take its lock before its absence counts.
    if (!ServiceManagerRunning(dir, &pid) && Clock::now() - started_at > std::chrono::seconds(5)) {
      *error = "the service manager ended while starting (see " + log + ")";
      return false;
    }
    if (Clock::now() > deadline) {
      // A manager that is still starting is ended, so that it is not left running behind the
      // failure.
      EndServiceManager(dir, 10);
      *error = "the service manager is not ready after " + std::to_string(timeout_seconds) +
               " s (see " + log + ")";
      return false;
    }
    Nap();
  }
}

bool EndServiceManager(const std::string& dir, int timeout_seconds) {
  long pid = 0;
  if (!ServiceManagerRunning(dir, &pid) || pid <= 0) return false;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  // The loop watches the pid file's lock, not the process, polling every 50 ms.
  while (ServiceManagerRunning(dir, &pid)) {
    if (Clock::now() > deadline) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      // After SIGKILL it waits at most 5 more seconds; the files below are removed even if the
      // lock is still held then.
      const auto kill_deadline = Clock::now() + std::chrono::seconds(5);
      while (ServiceManagerRunning(dir, &pid) && Clock::now() < kill_deadline) Nap();
      break;
    }
    Nap();
  }
  std::error_code ec;
  for (const std::string& p : {win32::ServiceManagerSocketPath(dir),
                               win32::ServiceManagerReadyPath(dir),
                               win32::ServiceManagerPidPath(dir)}) {
    std::filesystem::remove(p, ec);
  }
  return true;
}

}  // namespace supervisor
