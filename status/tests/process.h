// A program started by a test, its standard error read line by line through a pipe (KorStat's
// trace), killed if it still runs when the object goes.
#pragma once
#include <string>
#include <vector>

namespace korstat::test {

class Process {
 public:
  // Starts `argv` with `env_add` ("NAME=value") added to this process's environment.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env_add = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line of its standard error, or "" when none came within `timeout_ms`.
  std::string ReadLine(int timeout_ms = 10000);
  // Reads lines until one equals `line`; false when it did not come within `timeout_ms`.
  bool WaitForLine(const std::string& line, int timeout_ms = 10000);
  // Its exit status, or -1 when it did not end within `timeout_ms` (then it is killed).
  int Wait(int timeout_ms = 10000);
  int pid() const { return pid_; }
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  int pid_ = -1;
  int err_ = -1;
  std::string buffered_;
  std::vector<std::string> lines_;
};

// Runs a command to its end (bounded by `timeout_s`) and returns its exit status; its output is
// appended to *output when given.
int RunCommand(const std::vector<std::string>& argv, int timeout_s, std::string* output = nullptr);

}  // namespace korstat::test
