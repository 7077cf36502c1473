#include "host/boot_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "machine/machine.h"
#include "machine/process.h"
#include "machine/running_boot.h"
#include "machine/unix_socket.h"
#include "platform/win32/json_fields.h"

namespace host {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

void Nap() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The text appended to `path` since it was `from` bytes long.
std::string ReadFrom(const std::string& path, uint64_t from) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(static_cast<std::streamoff>(from));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of a boot's log that say what went wrong, else all of them.
std::string WhatTheBootSaid(const std::string& text) {
  std::istringstream in(text);
  std::string line, errors, all;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    all += line + "\n";
    if (line.find("error") != std::string::npos) errors += line + "\n";
  }
  return errors.empty() ? all : errors;
}

bool Connects(const std::string& socket_path) {
  std::string ignored;
  const int fd = machine::ConnectUnixSocket(socket_path, 1000, &ignored);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

std::string NbdUri(const std::string& export_name, const std::string& socket) {
  return "nbd+unix:///" + export_name + "?socket=" + socket;
}

void CleanRunDirectory(const std::string& dir) {
  std::error_code ec;
  for (const std::string& path :
       {machine::NbdSocketPath(dir), machine::BootPidPath(dir), machine::BootReadyPath(dir),
        machine::BootReadyPath(dir) + ".partial", dir + "/run/services.sock",
        dir + "/run/services.ready", dir + "/run/services.ready.partial"}) {
    fs::remove(path, ec);
  }
  for (char letter = 'A'; letter <= 'Z'; ++letter) fs::remove(machine::ControlSocketPath(dir, letter), ec);
}

std::string FindPlugin(std::string* error) {
  if (const char* env = std::getenv("KORVANE_NBD_PLUGIN"); env != nullptr && *env != '\0') {
    if (fs::is_regular_file(env)) return env;
    *error = std::string("KORVANE_NBD_PLUGIN names ") + env + ", which is not there";
    return "";
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path plugin =
      (self.parent_path().parent_path() / "lib" / "nbdkit-korvane-plugin.so").lexically_normal();
  if (!ec && fs::is_regular_file(plugin)) return plugin.string();
  *error = "the nbdkit plugin is not at " + plugin.string() +
           " (build it, or name it with KORVANE_NBD_PLUGIN)";
  return "";
}

std::optional<BootStarted> StartBoot(const std::string& dir, int timeout_seconds,
                                     std::string* error) {
  const std::string plugin = FindPlugin(error);
  if (plugin.empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(dir + "/run", ec);
  fs::create_directories(dir + "/log", ec);
  const std::string log = dir + "/log/boot.log";
  const std::string nbdkit_log = dir + "/log/nbdkit.log";
  const uint64_t log_from = FileSize(log);
  const uint64_t nbdkit_from = FileSize(nbdkit_log);
  const char* env_nbdkit = std::getenv("KORVANE_NBDKIT");
  const std::string nbdkit = env_nbdkit != nullptr && *env_nbdkit != '\0' ? env_nbdkit : "nbdkit";
  const std::string socket = machine::NbdSocketPath(dir);
  // A deep machine's socket lives outside run/ (machine/machine.h): in a folder only we may use.
  if (fs::path(socket).parent_path() != fs::path(dir) / "run") {
    fs::create_directories(fs::path(socket).parent_path(), ec);
    fs::permissions(fs::path(socket).parent_path(), fs::perms::owner_all, fs::perm_options::replace,
                    ec);
  }
  std::vector<std::string> args = {nbdkit, "--unix", socket, "--pidfile", machine::BootPidPath(dir),
                                   "--log=stderr", plugin, "machine=" + dir};

  const auto failure = [&](const std::string& fallback) {
    std::string said = WhatTheBootSaid(ReadFrom(log, log_from));
    if (said.empty()) said = WhatTheBootSaid(ReadFrom(nbdkit_log, nbdkit_from));
    *error = said.empty() ? fallback : fallback + "; the boot said:\n" + said;
    while (!error->empty() && error->back() == '\n') error->pop_back();
    return std::nullopt;
  };

  // nbdkit daemonises itself; it starts in a session of its own so that it has no terminal.
  const int out = ::open(nbdkit_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  machine::ChildLaunch launch;
  launch.argv = args;
  launch.stdout_fd = out;
  launch.new_session = true;
  std::string why;
  const pid_t child = machine::StartChild(launch, &why);
  if (out >= 0) ::close(out);
  if (child < 0) {
    *error = "cannot start nbdkit: " + why;
    return std::nullopt;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  // nbdkit returns once it has forked the serving process, or fails before that.
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) break;
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() > deadline) {
      ::kill(child, SIGTERM);
      ::waitpid(child, &status, 0);
      return failure("nbdkit did not start within " + std::to_string(timeout_seconds) + " s");
    }
    Nap();
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return failure("the boot failed (nbdkit exit status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
  }

  // The serving process: ready once it has written run/boot.ready and listens.
  const std::string ready_path = machine::BootReadyPath(dir);
  for (;;) {
    long pid = 0;
    const bool running = machine::BootRunning(dir, &pid);
    if (fs::exists(ready_path) && running && Connects(socket)) break;
    // The serving process inherited the lock from nbdkit, which has returned: a free lock means
    // that process is gone.
    if (!running) return failure("the boot ended while starting");
    if (Clock::now() > deadline) {
      return failure("the boot is not serving after " + std::to_string(timeout_seconds) +
                     " s (see " + log + ")");
    }
    Nap();
  }
  return ReadBootReady(dir, error);
}

std::optional<BootStarted> ReadBootReady(const std::string& dir, std::string* error) {
  const std::string ready_path = machine::BootReadyPath(dir);
  const std::string socket = machine::NbdSocketPath(dir);
  BootStarted started;
  try {
    std::ifstream in(ready_path);
    if (!in) throw std::runtime_error("no such file");
    const nlohmann::json ready = nlohmann::json::parse(in);
    namespace jf = win32::json_fields;
    const auto pid = jf::IntegerAt<long>(ready, "pid");
    if (!pid || *pid <= 0) throw std::runtime_error("no pid");
    started.pid = *pid;
    for (const auto& e : ready.at("exports")) {
      ServedExport x;
      x.name = e.at("name").get<std::string>();
      const auto size = jf::IntegerAt<uint64_t>(e, "size");
      if (!size) throw std::runtime_error("an export without a size");
      x.size = *size;
      x.description = e.at("description").get<std::string>();
      x.disk = jf::IntegerOr(e, "disk", 0);
      x.partition = jf::IntegerOr(e, "partition", 0);
      x.protected_area = jf::BoolOr(e, "protected_area", false);
      x.uri = NbdUri(x.name, socket);
      started.exports.push_back(x);
    }
  } catch (const std::exception& e) {
    *error = "cannot read " + ready_path + ": " + e.what();
    return std::nullopt;
  }
  return started;
}

bool StopBoot(const std::string& dir, long pid, int timeout_seconds, std::string* error) {
  if (pid <= 0) {
    *error = "the boot runs but " + machine::BootPidPath(dir) + " names no process";
    return false;
  }
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0 && errno != ESRCH) {
    *error = "cannot signal the boot (pid " + std::to_string(pid) + "): " + std::strerror(errno);
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  long ignored = 0;
  while (machine::BootRunning(dir, &ignored)) {
    if (Clock::now() > deadline) {
      *error = "the boot (pid " + std::to_string(pid) + ") has not stopped after " +
               std::to_string(timeout_seconds) + " s; it is still finishing its requests";
      return false;
    }
    Nap();
  }
  CleanRunDirectory(dir);
  return true;
}

}  // namespace host
