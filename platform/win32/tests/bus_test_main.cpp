// The test program's main: Qt on the offscreen platform, one machine directory for all tests,
// and the child processes of the bus tests (--bus-child MODE ...).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>

#include "platform/win32/bus_endpoint.h"
#include "platform/win32/tests/bus_test_support.h"
#include "platform/win32/window.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace win32::test {
namespace {
// Set once by MachineEnvironment::SetUp before the tests run, and read through TestMachine().
std::string machine_directory;
}

const std::string& TestMachine() { return machine_directory; }

// `done` is tested before each slice of at most 10 ms of event processing, so a condition that
// already holds returns at once without pumping, and the deadline is only checked after `done` was
// false.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Runs this same executable again through /proc/self/exe with --bus-child and `args`, with its
// standard output on a pipe. If the pipe fails, pid_ and out_ stay -1. If the spawn fails, only
// out_ is set, so Wait returns -1 and ReadLine gets end-of-file and returns "".
Child::Child(const std::vector<std::string>& args) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both ends out of the child; the dup2 onto descriptor 1 makes an inheritable
  // copy of the write end only.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> all = {"/proc/self/exe", "--bus-child"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, which must stay alive until posix_spawn has returned.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) == 0) {
    pid_ = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  out_ = pipe_fds[0];
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

// Returns the text before the first newline, reading 256-byte chunks until a newline arrives.
// Bytes after the newline stay in buffered_ for the next call. A partial line left at a timeout or
// end-of-file is kept but not returned.
std::string Child::ReadLine(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t eol = buffered_.find('\n');
    if (eol != std::string::npos) {
      std::string line = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return "";
    pollfd p{out_, POLLIN, 0};
    // A poll timeout or error goes back to the top, where the remaining time is checked again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    // End-of-file or a read error returns "" at once, even before the deadline.
    if (n <= 0) return "";
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

// Polls every 5 ms without blocking. A normal exit returns its status, and death by a signal
// returns 128 plus the signal number, for example 137 for SIGKILL (9). In every case pid_ becomes
// -1, so the destructor neither kills nor reaps again.
int Child::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    ::usleep(5000);
  }
}

// Child modes:
//   DIR register NAME...             prints each name's number, one line each
//   DIR listen CLASS MODAL MESSAGE   a hidden window of CLASS; with MODAL 1 a modal dialog runs
//                                    while it waits; the title becomes "ready" once waiting.
//                                    Prints "got NUMBER modal=0|1" for the registered MESSAGE
//                                    and ends with 0 (3 when nothing came within 20 s).
int RunBusChild(const std::vector<std::string>& args) {
  // args[0] is the machine directory and args[1] the mode; exit code 2 means bad usage.
  if (args.size() < 2) return 2;
  SelectBusMachine(args[0]);
  int argc = 1;
  char name[] = "bus-child";
  char* argv[] = {name, nullptr};
  // The child builds its QApplication from a fixed one-entry argv, because main has already
  // consumed its real arguments.
  QApplication app(argc, argv);
  if (args[1] == "register") {
    for (size_t i = 2; i < args.size(); ++i) {
      std::cout << RegisterWindowMessageName(args[i]) << std::endl;
    }
    return 0;
  }
  // listen needs exactly CLASS, MODAL and MESSAGE after the directory and the mode.
  if (args[1] != "listen" || args.size() != 5) return 2;
  const bool modal = args[3] == "1";
  const uint32_t wanted = RegisterWindowMessageName(args[4]);
  std::unique_ptr<Window> window;
  const ErrorCode created = Window::Create(
      args[2], "starting",
      [wanted](Window& w, uint32_t message, uint64_t wparam, int64_t lparam) -> int64_t {
        // Other messages go to the default procedure, so the window behaves normally apart from
        // the awaited message.
        if (message != wanted) return DefaultWindowProcedure(w, message, wparam, lparam);
        const bool in_modal = QApplication::activeModalWidget() != nullptr;
        std::cout << "got " << message << " modal=" << (in_modal ? 1 : 0) << std::endl;
        QCoreApplication::exit(0);  // leaves the dialog's loop too
        return 0;
      },
      &window);
  if (created != kOk) return 4;
  // Ends the run with 3 when the awaited message has not come within 20 s.
  QTimer::singleShot(20000, [] { QCoreApplication::exit(3); });
  QDialog dialog;
  // Deferred so that it runs inside app.exec(). In modal mode, dialog.exec() blocks inside this
  // callback, and the title is set from a further zero timer, so "ready" appears only once the
  // dialog's own loop dispatches events.
  QTimer::singleShot(0, [&] {
    if (!modal) {
      window->SetTitle("ready");
      return;
    }
    dialog.setModal(true);
    // Inside the dialog's own loop: only now is the window ready.
    QTimer::singleShot(0, [&] { window->SetTitle("ready"); });
    dialog.exec();
  });
  const int code = app.exec();
  // The window is destroyed while the QApplication still exists.
  window.reset();
  return code;
}

}  // namespace win32::test

namespace {

// Makes the shared machine directory and removes it at the end.
class MachineEnvironment : public testing::Environment {
 public:
  // mkdtemp fills in the XXXXXX in place, so `dir` points into `pattern`; it is copied into
  // machine_directory before `pattern` goes out of scope.
  void SetUp() override {
    char pattern[] = "/tmp/korvane-bus-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    win32::test::machine_directory = dir;
    win32::SelectBusMachine(dir);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(win32::test::machine_directory, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Set before any QApplication is made, the child's included, so neither one needs a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Child mode is dispatched before gtest parses the arguments, so gtest never sees --bus-child.
  if (argc >= 2 && std::string(argv[1]) == "--bus-child") {
    return win32::test::RunBusChild(std::vector<std::string>(argv + 2, argv + argc));
  }
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new MachineEnvironment);
  return RUN_ALL_TESTS();
}
