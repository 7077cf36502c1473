/*
 * Starts, replaces and waits for other processes. StartChild builds argv, environment and
 * descriptors before fork, so the child runs only async-signal-safe calls: reset signals, move the
 * chosen descriptors onto 0 to 2, mark the rest close-on-exec, change directory, then exec. A
 * close-on-exec pipe carries back an exec failure as -errno and, for a detached launch, the middle
 * process's report of the program's id. RunProgram and SpawnDaemon each build a ChildLaunch and
 * call StartChild. ProcessAlive and WaitForExit watch a pid without needing to be its parent.
 */
#include "machine/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace machine {
namespace {

// RunProgram stops appending once the kept output reaches this size but keeps reading, so the
// child is never blocked on a full pipe. A read that crosses the limit is appended whole, so up to
// one buffer more can be kept.
constexpr size_t kMaxOutput = 64 * 1024;

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Pointers into `strings` as exec wants them (null-terminated); the strings stay owned there.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  // exec takes non-const pointers. These stay valid only while `strings` is alive and unchanged.
  for (const std::string& a : strings) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// In a child between fork and exec (async-signal-safe calls only): the empty signal mask and
// every disposition back to its default.
void ResetSignals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  // SIGKILL and SIGSTOP cannot be given a disposition, so they are skipped.
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &plain, nullptr);
  }
}

// In a child: no descriptor beyond the standard three reaches the program. They are marked
// close-on-exec rather than closed, so a report pipe stays open until exec succeeds.
void CloseOthersOnExec() {
  // close_range with CLOSE_RANGE_CLOEXEC marks every descriptor from 3 up in one call. Where that
  // call fails, the loop marks each one up to the descriptor limit, capped at 65536.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void WriteInt(int fd, int value) { (void)!::write(fd, &value, sizeof value); }

// Reads one int from a report pipe; false at its end.
bool ReadInt(int fd, int* value) {
  for (;;) {
    const ssize_t got = ::read(fd, value, sizeof *value);
    if (got == static_cast<ssize_t>(sizeof *value)) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    // An empty PATH element, as in ":/bin" or a trailing ':', means the current directory. The `at
    // <= size` condition lets a trailing one be tried.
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

std::string CommandText(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    // An empty argument is never plain, so it is written as ''. A single quote inside is written
    // as close, escaped quote, reopen: it's becomes 'it'\''s'.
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

pid_t StartChild(const ChildLaunch& launch, std::string* error, int* exec_errno) {
  int ignored_errno = 0;
  // `failure` refers either to the caller's errno slot or to a local one, so every path below can
  // set it without checking.
  int& failure = exec_errno != nullptr ? *exec_errno : ignored_errno;
  failure = 0;
  if (launch.argv.empty()) {
    failure = EINVAL;
    *error = "no program to start";
    return -1;
  }
  const std::string exe = FindProgram(launch.argv[0]);
  if (exe.empty()) {
    failure = ENOENT;
    *error = "cannot find the program '" + launch.argv[0] + "'" +
             (launch.argv[0].find('/') == std::string::npos ? " (is its package installed?)" : "");
    return -1;
  }
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<char*> args = Pointers(launch.argv);
  std::vector<std::string> own_environment;
  if (launch.environment == nullptr) {
    // With no environment given, environ is copied now, before fork, so the child's pointers refer
    // to strings this process owns.
    for (char** e = environ; *e != nullptr; ++e) own_environment.emplace_back(*e);
  }
  std::vector<char*> envp = Pointers(launch.environment != nullptr ? *launch.environment
                                                                  : own_environment);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int in = launch.stdin_fd >= 0 ? launch.stdin_fd : null_fd;
  const int out = launch.stdout_fd >= 0 ? launch.stdout_fd : null_fd;
  const int err = launch.stderr_fd >= 0 ? launch.stderr_fd : out;
  const char* cwd = launch.working_directory.empty() ? nullptr : launch.working_directory.c_str();
  const bool detached = launch.detached;
  const bool new_session = launch.new_session || launch.detached;
  // The child reports an exec failure as -errno; a middle process reports the child's id.
  int report[2];
  // The pipe is close-on-exec: a successful exec closes the program's write end, so the parent
  // reaches the pipe's end with no failure report.
  if (null_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    failure = errno;
    *error = "cannot start " + launch.argv[0] + ": " + std::strerror(errno);
    if (null_fd >= 0) ::close(null_fd);
    return -1;
  }
  const auto become_program = [&]() {
    ResetSignals();
    // Copies above the standard three first, so that moving them into place cannot overwrite
    // one still to be moved; dup2 clears close-on-exec on the result.
    const int fds[3] = {::fcntl(in, F_DUPFD_CLOEXEC, 3), ::fcntl(out, F_DUPFD_CLOEXEC, 3),
                        ::fcntl(err, F_DUPFD_CLOEXEC, 3)};
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0 || ::dup2(fds[i], i) < 0) {
        WriteInt(report[1], -errno);
        ::_exit(127);
      }
    }
    CloseOthersOnExec();
    if (cwd != nullptr && ::chdir(cwd) != 0) {
      WriteInt(report[1], -errno);
      ::_exit(127);
    }
    ::execve(exe.c_str(), args.data(), envp.data());
    WriteInt(report[1], -errno);
    ::_exit(127);
  };
  const pid_t first = ::fork();
  if (first == 0) {
    // setsid runs in the first child. For a detached launch, the middle process leads the new
    // session and the program forked after it belongs to that session.
    if (new_session) ::setsid();
    if (detached) {
      const pid_t program = ::fork();
      if (program == 0) become_program();
      // The middle process reports the program's id, or -errno when the second fork failed, and
      // exits at once, so the parent's waitpid below returns promptly.
      WriteInt(report[1], program > 0 ? program : -errno);
      ::_exit(program > 0 ? 0 : 1);
    }
    become_program();
  }
  ::close(report[1]);
  ::close(null_fd);
  if (first < 0) {
    failure = errno;
    ::close(report[0]);
    *error = "cannot start " + launch.argv[0] + ": " + std::strerror(failure);
    return -1;
  }
  pid_t child = first;
  if (detached) {
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    // For a detached launch, only the middle process's report can supply the program's id. The
    // middle process has just been reaped, and the program is not this process's child.
    child = -1;
  }
  // Up to two reports: the middle's (the program's id) and the program's exec failure. The pipe
  // ends once every copy is closed, the program's at a successful exec.
  int value = 0;
  while (ReadInt(report[0], &value)) {
    if (value > 0) child = value;
    if (value < 0) failure = -value;
  }
  ::close(report[0]);
  if (failure != 0) {
    // A non-detached child that failed has exited with 127 and is reaped here. A detached program
    // was never this process's child.
    if (!detached) {
      while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    *error = "cannot run " + exe + ": " + std::strerror(failure);
    return -1;
  }
  // Reached when a detached launch's middle process ended without reporting an id.
  if (child <= 0) {
    failure = EAGAIN;
    *error = "cannot start " + launch.argv[0];
    return -1;
  }
  return child;
}

std::string ReplaceProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return "no program to run";
  std::vector<char*> args = Pointers(argv);
  // Buffered stdio output is flushed first, since a successful exec discards it.
  std::fflush(nullptr);
  // The mask and dispositions are this process's own: reset them here, keeping the old ones to
  // put back should exec fail.
  sigset_t none, old_mask;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &old_mask);
  struct sigaction plain {}, old_actions[NSIG];
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &plain, &old_actions[s]);
  }
  // Descriptors are only marked close-on-exec, so they remain open if exec fails.
  CloseOthersOnExec();
  ::execv(args[0], args.data());
  const int e = errno;
  // On failure, the saved dispositions and mask are put back.
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &old_actions[s], nullptr);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return "cannot run " + argv[0] + ": " + std::strerror(e);
}

std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> out;
  const std::string prefix = name + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    // Every entry starting with NAME= is dropped, duplicates included, and the single new one goes
    // last.
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) out.emplace_back(*e);
  }
  out.push_back(prefix + value);
  return out;
}

bool RunProgram(const std::vector<std::string>& argv, const std::string& input,
                int timeout_seconds, ProgramRun* run, std::string* error) {
  ProgramRun local;
  ProgramRun& r = run != nullptr ? *run : local;
  r = ProgramRun{};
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
  ChildLaunch launch;
  launch.argv = argv;
  launch.stdin_fd = in_pipe[0];
  launch.stdout_fd = out_pipe[1];
  const pid_t pid = StartChild(launch, error);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (pid < 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return false;
  }
  // Feed the input and gather the output together, until the output closes or time runs out.
  int in_fd = in_pipe[1];
  size_t fed = 0;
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
    // Each round waits at most a second, so the deadline is rechecked. Once standard input is
    // closed, only the output is watched.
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
      // A write error other than EAGAIN or EINTR counts the rest of the input as fed, which closes
      // standard input below.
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
  // On timeout, the program is killed and reaped, and exit_code stays -1.
  if (r.timed_out) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    *error = argv[0] + " did not finish within " + std::to_string(timeout_seconds) + " seconds";
    return false;
  }
  // The output closed: the program has ended, or is about to.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal leaves exit_code at -1, which the message reports as killed.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (r.exit_code == 0) return true;
  // The message quotes the output without trailing newlines and spaces. Beyond 2000 characters,
  // only the last 2000 are kept, after "...".
  std::string said = r.output;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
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
  // Opened for appending, and created with mode 0644 when absent. Standard error goes to it too,
  // because a ChildLaunch's error defaults to its output.
  const int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    *error = "cannot open " + log_file + ": " + std::strerror(errno);
    return -1;
  }
  ChildLaunch launch;
  launch.argv = argv;
  launch.stdout_fd = log;
  launch.detached = true;
  const pid_t pid = StartChild(launch, error);
  ::close(log);
  return pid;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests existence. EPERM means the process exists but may not be signalled by this
  // one.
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
  const char* close_paren = std::strrchr(buf, ')');
  // The state letter follows ") " after the command name. The last ')' is used because the name
  // itself may hold parentheses. 'Z' marks an ended, unreaped process, and nothing after ')'
  // counts as alive.
  return close_paren == nullptr || close_paren[1] == '\0' || close_paren[2] != 'Z';
}

bool WaitForExit(pid_t pid, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  while (ProcessAlive(pid)) {
    // Our own child is reaped here; anyone else's by its parent.
    ::waitpid(pid, nullptr, WNOHANG);
    // Checks every 20 ms. With timeout_ms 0, it checks once and returns false if the process is
    // still there.
    if (NowMs() >= deadline) return false;
    ::usleep(20000);
  }
  return true;
}

}  // namespace machine
