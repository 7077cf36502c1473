/*
 * Starts helper programs for the tests and reads what they write. Spawn forks, puts the child in
 * its own process group and runs the program with extra environment entries, and WaitPid polls for
 * its end against a deadline, killing the whole group once that passes. Process keeps the read end
 * of a pipe on the child's standard error and splits the incoming bytes into lines in buffered_,
 * keeping each returned line in lines_. Its destructor kills and reaps the group unless Wait
 * already did. RunCommand sends both output streams to an unlinked temporary file and reads it
 * back after the wait.
 */
#include "status/tests/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

// Spawn copies this process's environment from here before adding the test's entries.
extern char** environ;

namespace korstat::test {
namespace {

// Uses the steady clock, so a change of wall-clock time does not move the deadlines.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_add,
            int out_fd, int err_fd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& add : env_add) env.push_back(add);
  // The parent gets the child's pid back, or -1 if fork failed; only the child runs past this
  // line.
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child leads its own process group, so kill(-pid) also reaches any programs it starts.
  setpgid(0, 0);
  if (out_fd >= 0) dup2(out_fd, 1);
  if (err_fd >= 0) dup2(err_fd, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // execve does no PATH search, so argv[0] must be a full path; if it fails, the child exits with
  // 127.
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

int WaitPid(pid_t pid, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // Gives the exit status, or 128 plus the signal: a child ended by SIGKILL (9) gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (NowMs() > deadline) {
      // After the deadline, the whole group is killed and the child is reaped so no zombie stays;
      // -1 marks the timeout.
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env_add) {
  int fds[2];
  // If the pipe cannot be made, pid_ and err_ stay -1: Wait then returns -1 and ReadLine returns
  // "".
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = Spawn(argv, env_add, -1, fds[1]);
  // The parent drops its write end, so read sees end-of-file once the child and its descendants
  // close standard error.
  close(fds[1]);
  err_ = fds[0];
}

Process::~Process() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (err_ >= 0) close(err_);
}

std::string Process::ReadLine(int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    const size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      lines_.push_back(line);
      return line;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0 || err_ < 0) return "";
    pollfd p{err_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
    char buf[4096];
    const ssize_t n = read(err_, buf, sizeof buf);
    // On end-of-file or an error, a partial last line is closed with '\n' and returned on the next
    // pass; once nothing is left, every call returns "".
    if (n <= 0) {
      if (buffered_.empty()) return "";
      buffered_ += '\n';
      continue;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

bool Process::WaitForLine(const std::string& line, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    const std::string got = ReadLine(static_cast<int>(left));
    if (got == line) return true;
    // An empty line from the child also reads as "", so only the deadline ends the wait.
    if (got.empty() && NowMs() >= deadline) return false;
  }
}

int Process::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const int status = WaitPid(pid_, timeout_ms);
  // Clearing pid_ keeps the destructor from killing or waiting again; after a timeout WaitPid has
  // already reaped the child.
  pid_ = -1;
  return status;
}

int RunCommand(const std::vector<std::string>& argv, int timeout_s, std::string* output) {
  // Output goes to a file: daemons a command leaves behind may hold a pipe open.
  char path[] = "/tmp/korstat-command-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  // The file leaves the directory at once, but the open descriptor still reads it, and nothing
  // stays after close.
  unlink(path);
  // Standard output and standard error share one descriptor and one offset, so their text lands in
  // the order it was written.
  const pid_t pid = Spawn(argv, {}, fd, fd);
  const int status = WaitPid(pid, timeout_s * 1000);
  if (output != nullptr) {
    // The child's writes moved the shared offset to the end, so reading starts from the beginning
    // again.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) output->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return status;
}

}  // namespace korstat::test
