// The service table on a machine without disks: services are host programs reached through the
// host drive (Z:), and the table's waits are shortened.
#include "supervisor/service_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "machine/process.h"
#include "platform/win32/event_log.h"
#include "platform/win32/service_status_json.h"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using namespace win32;

// Each test gets its own folder, named by pid and test name; remove_all clears anything left by an
// earlier run before the log folder is made.
class ServiceTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("korvane-table-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "log");
    machine_.directory = dir_.string();
    TableTimes times;
    // All four waits are cut to 500 ms so the time-out paths finish quickly.
    times.start_timeout_ms = 500;
    times.control_timeout_ms = 500;
    times.shutdown_wait_ms = 500;
    times.program_grace_ms = 500;
    table_ = std::make_unique<ServiceTable>(machine_, times);
  }
  void TearDown() override {
    // Ending everything with force first lets the watcher threads finish, since a table whose
    // watchers() is not 0 after its destructor's bounded wait must not be destroyed; with force,
    // services get half the shutdown wait and programs 1 s.
    table_->EndProcesses(ShutdownRequest{ShutdownKind::kPowerOff, true});
    table_.reset();
    fs::remove_all(dir_);
  }

  // Registers an on-demand own-process service unless told otherwise; the default of 1u makes a
  // reply without "error" fail the assertion.
  void Register(const std::string& name, const std::string& image, uint32_t type = kServiceOwnProcess,
                uint32_t start = kStartOnDemand) {
    ServiceConfig c;
    c.name = name;
    c.image_path = image;
    c.service_type = type;
    c.start_type = start;
    ASSERT_EQ(table_->Create(c).value("error", 1u), kOk);
  }
  // Reads the current state out of the "status" object of Query's reply.
  uint32_t State(const std::string& name) {
    return StatusFromJson(table_->Query(name).value("status", nlohmann::json::object())).current_state;
  }

  fs::path dir_;
  machine::Machine machine_;
  std::unique_ptr<ServiceTable> table_;
};

TEST_F(ServiceTableTest, StartRefusalsAndFailuresGiveThePlatformsCodes) {
  fs::path not_executable = dir_ / "plain.txt";
  std::FILE* f = std::fopen(not_executable.c_str(), "w");
  std::fclose(f);
  // The host drive prefix lets the table find a file that exists but is not executable.
  const std::string plain = "Z:" + not_executable.string();
  struct Case {
    const char* name;
    std::string image;
    uint32_t type;
    uint32_t start;
    ErrorCode expected;
  } cases[] = {
      {"Driver", "Z:\\usr\\bin\\true", kServiceKernelDriver, kStartOnDemand, kErrorNotSupported},
      {"Off", "Z:\\usr\\bin\\true", kServiceOwnProcess, kStartDisabled, kErrorServiceDisabled},
      {"Missing", "Z:\\no\\such\\program.exe", kServiceOwnProcess, kStartOnDemand, kErrorFileNotFound},
      {"Plain", plain, kServiceOwnProcess, kStartOnDemand, kErrorBadExeFormat},
      // Ends before it connects a dispatcher.
      {"Quick", "Z:\\usr\\bin\\true", kServiceOwnProcess, kStartOnDemand, kErrorProcessAborted},
      // Never connects one: killed when the start wait runs out.
      {"Mute", "Z:\\usr\\bin\\sleep 30", kServiceOwnProcess, kStartOnDemand,
       kErrorServiceRequestTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Register(c.name, c.image, c.type, c.start);
    EXPECT_EQ(table_->Start(c.name, {}), c.expected);
    // A process killed at the time-out counts as stopped once it has been reaped.
    for (int i = 0; i < 250 && State(c.name) != kServiceStopped; ++i) {
      // Polls up to 250 times 20 ms, about 5 s, for the reaped process to show as stopped.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(State(c.name), kServiceStopped);
  }
  EXPECT_EQ(table_->Start("NoSuchService", {}), kErrorServiceDoesNotExist);
  // The two that ended on their own count as crashes (7034); every process was reaped.
  int crashes = 0;
  // Counts the 7034 records written to the machine's event log.
  for (const EventRecord& r : ReadEventLog(dir_.string())) crashes += r.id == 7034;
  EXPECT_EQ(crashes, 2);
  // The watcher threads end only after they reap their process, so this waits up to 5 s for all of
  // them.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (table_->watchers() != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(table_->watchers(), 0);
}

TEST_F(ServiceTableTest, ADispatcherFromAnotherProcessIsRefused) {
  Register("Mute", "Z:\\usr\\bin\\sleep 30");
  // Start blocks awaiting a dispatcher for up to the 500 ms start wait, so it runs on its own
  // thread; the sleep lets it launch the service process first.
  std::thread start([&] { table_->Start("Mute", {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int fds[2];
  // A socket pair gives a channel end without any real service process behind it.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto channel = std::make_shared<ManagerChannel>(fds[0]);
  // This test process did not start the service: 1063, whatever names it gives.
  EXPECT_EQ(table_->TakeDispatcher(channel, ::getpid(), nlohmann::json::array({"Mute"})),
            kErrorFailedServiceControllerConnect);
  // With no dispatcher taken, Start returns once its wait runs out.
  start.join();
  ::close(fds[1]);
}

TEST_F(ServiceTableTest, ProgramsHoldTheShutdownPrivilegeAndEndWithALogOff) {
  Register("Mute", "Z:\\usr\\bin\\sleep 30");
  const int fds[3] = {-1, -1, -1};
  int error = 0;
  bool refused = false;
  // A shell whose child is still running when it is asked: privileged through its parent.
  const pid_t pid = table_->StartProgram({"/bin/sh", "-c", "sleep 30 & wait"}, nullptr, fds, "",
                                         &error, &refused);
  ASSERT_GT(pid, 0) << error;
  // The shell was started here, so it holds the privilege; this test process does not.
  EXPECT_TRUE(table_->Privileged(pid));
  EXPECT_FALSE(table_->Privileged(::getpid()));
  pid_t grandchild = 0;
  // Scans /proc for up to 100 times 20 ms for a process whose parent is the shell, which is the
  // backgrounded sleep; the stat fields read are pid, name, state and parent pid.
  for (int i = 0; i < 100 && grandchild == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::FILE* s = std::fopen((e.path() / "stat").c_str(), "r");
      if (s == nullptr) continue;
      int p = 0, parent = 0;
      char comm[64], state;
      if (std::fscanf(s, "%d %63s %c %d", &p, comm, &state, &parent) == 4 && parent == pid) {
        grandchild = p;
      }
      std::fclose(s);
    }
  }
  ASSERT_GT(grandchild, 0);
  // The grandchild is privileged only through its parent shell.
  EXPECT_TRUE(table_->Privileged(grandchild));

  // A log off ends the programs, their children with them; the machine is not going down.
  table_->EndProcesses(ShutdownRequest{ShutdownKind::kLogOff, false});
  int code = 0;
  // The shell died of SIGTERM within the grace, so its shell-style status is 128 + SIGTERM.
  EXPECT_TRUE(table_->ProgramEnded(pid, &code));
  EXPECT_EQ(code, 128 + SIGTERM);
  // The grandchild may take a moment to vanish after the shell's status is known, so this polls up
  // to 2 s.
  for (int i = 0; i < 100 && machine::ProcessAlive(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(machine::ProcessAlive(grandchild));
  // A log off ends the programs but does not mark the table as going down.
  EXPECT_FALSE(table_->shutting_down());

  // A power-off refuses what comes after it.
  table_->EndProcesses(ShutdownRequest{ShutdownKind::kPowerOff, false});
  EXPECT_TRUE(table_->shutting_down());
  // After a power-off the program is refused rather than failing, so 0 comes back with refused
  // set.
  EXPECT_EQ(table_->StartProgram({"/usr/bin/true"}, nullptr, fds, "", &error, &refused), 0);
  EXPECT_TRUE(refused);
  EXPECT_EQ(table_->Start("Mute", {}), kErrorShutdownInProgress);
}

TEST_F(ServiceTableTest, DeletingAServiceThatRunsMarksItUntilItStops) {
  Register("Mute", "Z:\\usr\\bin\\sleep 30");
  std::thread start([&] { table_->Start("Mute", {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A service that is still starting can be deleted; it is only marked, so a second delete reports
  // the mark.
  EXPECT_EQ(table_->Delete("Mute").value("error", 1u), kOk);
  EXPECT_EQ(table_->Delete("Mute").value("error", 1u), kErrorServiceMarkedForDelete);
  ServiceConfig again;
  again.name = "mute";
  again.image_path = "Z:\\usr\\bin\\true";
  // Names are kept upper-case, so "mute" collides with the marked "Mute" and cannot be created
  // again yet.
  EXPECT_EQ(table_->Create(again).value("error", 1u), kErrorServiceMarkedForDelete);
  start.join();  // the start wait ran out: the process was killed, and the registration goes
  // The registration is removed only once the killed process is seen to stop, so this polls up to
  // 5 s.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (table_->Query("Mute").value("error", 0u) != kErrorServiceDoesNotExist &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(table_->Query("Mute").value("error", 0u), kErrorServiceDoesNotExist);
}

}  // namespace
}  // namespace supervisor
