// Shared by the bus and socket tests: the machine they run on, event pumping, and child
// processes (the test program started again with --bus-child).
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace win32::test {

// The machine directory every test of this program uses (made by the program's main).
const std::string& TestMachine();

// Lets the calling thread's event loop run until `done` holds or `timeout_ms` passed; returns
// done().
bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 10000);

// A child: this program with --bus-child ARGS, its standard output read through a pipe.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args);
  ~Child();  // kills it if it still runs
  // The next line of its output, or "" when none came within `timeout_ms`.
  std::string ReadLine(int timeout_ms = 10000);
  // Its exit status, or -1 when it did not end within `timeout_ms` (then it is killed).
  int Wait(int timeout_ms = 10000);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// The child's side (main dispatches --bus-child to it).
int RunBusChild(const std::vector<std::string>& args);

}  // namespace win32::test
