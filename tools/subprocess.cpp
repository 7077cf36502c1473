/*
 * Runs external programs either to completion or as detached daemons, and checks on processes by
 * id. RunProgram finds the executable with FindProgram and forks it with pipes for input and
 * combined output. One poll loop, bounded by a deadline, feeds the input and collects the output.
 * SpawnDaemon forks twice so the daemon is not our child, and reads back its id or its exec error
 * through a close-on-exec pipe. ProcessAlive and WaitForExit read /proc, so they work for
 * processes that are not our children.
 */
#include "tools/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvane {
namespace {

// Appending stops once output reaches this size. Later chunks are still read and discarded, so the
// child never blocks on a full pipe.
constexpr size_t kMaxOutput = 64 * 1024;

// Monotonic milliseconds, used for deadlines.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// argv as the exec call wants it; the strings stay owned by `argv`.
std::vector<char*> ExecArgs(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  // exec requires the array to end with a null pointer.
  out.push_back(nullptr);
  return out;
}

// Closes every descriptor above the standard three (in the child, before exec).
void CloseOthers() {
  // The loop covers at most 65536 descriptors when the limit is unknown or larger.
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) ::close(fd);
}

}  // namespace

// A name containing '/' is used as a path directly. Otherwise each $PATH entry is tried in order,
// an empty entry meaning the current directory, e.g. "/usr/bin::/bin" tries /usr/bin, then ., then
// /bin. Only regular files we may execute count, so executable directories are skipped.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  // The <= lets a trailing empty entry after a final ':' be tried as well.
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st{};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) {
      return full;
    }
    at = end + 1;
  }
  return "";
}

// An argument made only of the listed characters goes out as is. Any other argument, including an
// empty one, is single-quoted with each ' written as '\'', e.g. it's becomes 'it'\''s'.
std::string CommandText(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    const bool plain = !a.empty() && a.find_first_not_of(
                                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789_./:=,+-@%") == std::string::npos;
    if (plain) {
      out += a;
    } else {
      out += '\'';
      for (char c : a) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
      out += '\'';
    }
  }
  return out;
}

bool RunProgram(const std::vector<std::string>& argv, const std::string& input,
                int timeout_seconds, ProgramRun* run, std::string* error) {
  ProgramRun local;
  ProgramRun& r = run != nullptr ? *run : local;
  r = ProgramRun{};
  const std::string exe = FindProgram(argv.at(0));
  if (exe.empty()) {
    *error = "cannot find the program '" + argv[0] + "' (is its package installed?)";
    return false;
  }
  // Both pipes are close-on-exec. dup2 clears that flag on the copies at 0, 1 and 2, so the
  // program keeps only its standard three descriptors.
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return false;
  }
  std::vector<char*> args = ExecArgs(argv);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(out_pipe[1], 2);
    CloseOthers();
    ::execv(exe.c_str(), args.data());
    // 127 reports an exec failure to the parent, which turns it into "could not be run".
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (pid < 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    *error = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
    return false;
  }
  // Feed the input and gather the output together, until the output closes or time runs out.
  int in_fd = in_pipe[1];
  size_t fed = 0;
  // Empty input closes stdin at once, so the program sees end of file. Otherwise stdin is made
  // non-blocking, so a write never stalls output reading and the two pipes cannot deadlock.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  const int64_t deadline = NowMs() + int64_t{timeout_seconds} * 1000;
  char buf[8192];
  bool out_open = true;
  while (out_open) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    // Poll waits at most one second at a time so the deadline is rechecked, and stdin is polled
    // only while it is still open.
    int n = ::poll(fds, in_fd >= 0 ? 2 : 1, static_cast<int>(left > 1000 ? 1000 : left));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      ssize_t got = ::read(out_pipe[0], buf, sizeof buf);
      if (got > 0) {
        if (r.output.size() < kMaxOutput) r.output.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        out_open = false;
      }
    }
    if (in_fd >= 0 && fds[1].revents != 0) {
      ssize_t put = ::write(in_fd, input.data() + fed, input.size() - fed);
      if (put > 0) fed += static_cast<size_t>(put);
      // A write error other than EAGAIN or EINTR counts as fully fed, so stdin is closed and
      // output is still read.
      if (put < 0 && errno != EAGAIN && errno != EINTR) fed = input.size();
      if (fed == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  int status = 0;
  // On timeout the program is killed and reaped, so no zombie is left behind.
  if (r.timed_out) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    *error = argv[0] + " did not finish within " + std::to_string(timeout_seconds) + " seconds";
    return false;
  }
  // The output closed: the program has ended, or is about to.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal keeps exit_code -1, which is reported as killed.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (r.exit_code == 0) return true;
  std::string said = r.output;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  // Only the last 2000 characters of the trimmed output go into the message.
  if (said.size() > 2000) said = "..." + said.substr(said.size() - 2000);
  *error = CommandText(argv) +
           (r.exit_code == 127 ? " could not be run"
            : r.exit_code < 0  ? " was killed"
                               : " failed (exit status " + std::to_string(r.exit_code) + ")") +
           (said.empty() ? "" : ":\n" + said);
  return false;
}

pid_t SpawnDaemon(const std::vector<std::string>& argv, const std::string& log_file,
                  std::string* error) {
  const std::string exe = FindProgram(argv.at(0));
  if (exe.empty()) {
    *error = "cannot find the program '" + argv[0] + "' (is its package installed?)";
    return -1;
  }
  // The log is opened before forking and becomes the daemon's stdout and stderr.
  int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    *error = "cannot open " + log_file + ": " + std::strerror(errno);
    return -1;
  }
  // The middle process starts the daemon and ends at once, so the daemon is nobody's child but
  // init's; it reports the daemon's id (or the exec failure) through `report`.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::close(log);
    return -1;
  }
  std::vector<char*> args = ExecArgs(argv);
  pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    pid_t daemon = ::fork();
    if (daemon == 0) {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      int keep = report[1];
      // Close everything but the report pipe (close-on-exec tells the parent exec worked).
      long max = sysconf(_SC_OPEN_MAX);
      if (max < 0 || max > 65536) max = 65536;
      for (int fd = 3; fd < max; ++fd) {
        if (fd != keep) ::close(fd);
      }
      ::execv(exe.c_str(), args.data());
      int failed = -errno;  // negative: an exec failure; the middle sends the positive id
      (void)!::write(keep, &failed, sizeof failed);
      _exit(127);
    }
    int sent = daemon;
    (void)!::write(report[1], &sent, sizeof sent);
    // The middle process exits right after reporting, so the waitpid below returns promptly and
    // the daemon is reparented.
    _exit(daemon < 0 ? 1 : 0);
  }
  ::close(report[1]);
  ::close(log);
  if (middle < 0) {
    ::close(report[0]);
    *error = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
    return -1;
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Two writers: the middle sends the daemon's id, the daemon its exec failure (negative); the
  // pipe ends when both have closed it (the daemon's copy closes at exec).
  pid_t daemon = -1;
  int exec_errno = 0;
  // A short read means the writers closed without sending more. An exec error takes precedence
  // over a received id.
  for (int i = 0; i < 2; ++i) {
    int v = 0;
    ssize_t got = ::read(report[0], &v, sizeof v);
    if (got != sizeof v) break;
    if (v > 0) daemon = v;
    if (v < 0) exec_errno = -v;
  }
  ::close(report[0]);
  if (exec_errno != 0) {
    *error = std::string("cannot run ") + exe + ": " + std::strerror(exec_errno);
    return -1;
  }
  if (daemon <= 0) {
    *error = std::string("cannot start ") + argv[0];
    return -1;
  }
  return daemon;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only checks that the process exists; EPERM means it exists but cannot be signalled by
  // us.
  if (::kill(pid, 0) != 0) return errno == EPERM;
  // A process that has ended but is not yet reaped is not alive: read its state.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The state field follows the last ')', because the command name in parentheses may itself
  // contain ')'. For example, "123 (a) b) Z ..." reads Z, a zombie. A stat text without a closing
  // parenthesis, or ending right after it, counts as alive.
  const char* close_paren = std::strrchr(buf, ')');
  return close_paren == nullptr || close_paren[1] == '\0' || close_paren[2] != 'Z';
}

// Polls every 20 ms. It returns true as soon as ProcessAlive reports the process gone, which
// includes an unreaped zombie, and false once the deadline passes.
bool WaitForExit(pid_t pid, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  while (ProcessAlive(pid)) {
    // Our own child is reaped here; anyone else's by its parent.
    ::waitpid(pid, nullptr, WNOHANG);
    if (NowMs() >= deadline) return false;
    ::usleep(20000);
  }
  return true;
}

}  // namespace korvane
