// The rules every child starts with, whatever the caller has set up for itself.
#include "machine/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace machine {
namespace {

// Runs argv through RunProgram and returns its output, failing the test if the program could not
// be run.
std::string Output(const std::vector<std::string>& argv) {
  ProgramRun run;
  std::string error;
  EXPECT_TRUE(RunProgram(argv, "", 30, &run, &error)) << error;
  return run.output;
}

TEST(Process, AChildGetsOnlyItsStandardDescriptorsAndPlainSignals) {
  // What a caller such as the supervisor holds: a descriptor without close-on-exec, signals
  // blocked and ignored.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Without close-on-exec this descriptor would be inherited, and it would show in the child's
  // list after 0, 1 and 2.
  ASSERT_GE(leaked, 3);
  sigset_t block, old_mask;
  sigemptyset(&block);
  // A blocked mask and an ignored disposition both survive fork and exec. The child's status lines
  // therefore show whether StartChild resets them.
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old_action);

  // The shell's own descriptors, listed by a program of its own.
  EXPECT_EQ(Output({"/bin/sh", "-c", "ls /proc/$$/fd"}), "0\n1\n2\n");
  // grep reports its own status. Zero masks mean the child starts with nothing blocked and nothing
  // ignored.
  const std::string status = Output({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  EXPECT_EQ(status, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  ::sigaction(SIGINT, &old_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaked);
}

// Each case must fail in StartChild with the errno of the failed start, whether the child is
// detached or not, and with a message.
TEST(Process, AProgramThatCannotRunIsReportedWithItsReason) {
  const std::filesystem::path plain =
      std::filesystem::temp_directory_path() / ("korvane-plain-" + std::to_string(::getpid()));
  std::ofstream(plain) << "not a program\n";
  // Giving the owner execute permission makes the failure ENOEXEC, for a file that is not a
  // program, rather than EACCES.
  std::filesystem::permissions(plain, std::filesystem::perms::owner_all);
  struct Case {
    std::vector<std::string> argv;
    std::string working_directory;
    int expected;
  } cases[] = {
      {{"korvane-no-such-program"}, "", ENOENT},
      {{"/no/such/program"}, "", ENOENT},
      {{plain.string()}, "", ENOEXEC},
      {{"/bin/true"}, "/no/such/folder", ENOENT},
  };
  for (const Case& c : cases) {
    for (const bool detached : {false, true}) {
      SCOPED_TRACE(c.argv[0] + (detached ? " detached" : ""));
      ChildLaunch launch;
      launch.argv = c.argv;
      launch.working_directory = c.working_directory;
      launch.detached = detached;
      std::string error;
      int exec_errno = 0;
      EXPECT_EQ(StartChild(launch, &error, &exec_errno), -1);
      EXPECT_EQ(exec_errno, c.expected);
      EXPECT_FALSE(error.empty());
    }
  }
  std::filesystem::remove(plain);
}

// A detached child cannot be reaped by us (ECHILD) and runs in a session of its own.
TEST(Process, ADetachedChildIsNotOurs) {
  ChildLaunch launch;
  launch.argv = {"/bin/sleep", "5"};
  launch.detached = true;
  std::string error;
  const pid_t pid = StartChild(launch, &error);
  ASSERT_GT(pid, 0) << error;
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // not our child: nothing to reap
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(::getsid(pid), ::getsid(0));  // a session of its own
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(WaitForExit(pid, 5000));
}

}  // namespace
}  // namespace machine
