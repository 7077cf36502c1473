// Ending a program that holds its single-instance mutex.
#include "setup/program_stop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/win32/named_mutex.h"
#include "setup/tests/test_machine.h"

namespace setup {
namespace {

using setup_test::TestMachine;

// A child that owns the status program's mutex for `hold_ms`, then exits without releasing it.
pid_t HoldMutex(const std::string& dir, int hold_ms, int ready_fd) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::unique_ptr<win32::NamedMutex> m;
  bool existed = false;
  win32::NamedMutex::Create(dir, kStatusProgramMutex, true, &m, &existed);
  (void)!::write(ready_fd, "x", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  ::_exit(0);
}

TEST(ProgramStop, ReturnsAtOnceWithoutTheProgramAndWaitsForItsEnd) {
  TestMachine tm;
  const SetupMachine m(tm.Load());
  EXPECT_EQ(StopProgram(m, kStatusProgramMutex, kStatusProgramCloseMessage), 0);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = HoldMutex(tm.directory(), 300, pipe_fds[1]);
  char c;
  ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(StopProgram(m, kStatusProgramMutex, kStatusProgramCloseMessage), 0x80);  // it died owning it
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ::waitpid(child, nullptr, 0);
  // Released and closed: the next look finds no program.
  EXPECT_EQ(StopProgram(m, kStatusProgramMutex, kStatusProgramCloseMessage), 0);

  // A program that does not end: the bounded wait fails.
  const pid_t stubborn = HoldMutex(tm.directory(), 2000, pipe_fds[1]);
  ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1);
  EXPECT_EQ(StopProgram(m, kStatusProgramMutex, kStatusProgramCloseMessage, 200), 0x102);
  ::kill(stubborn, SIGKILL);
  ::waitpid(stubborn, nullptr, 0);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace setup
