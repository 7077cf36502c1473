/*
 * Tests a named mutex backed by files under a given directory and shared by processes and threads.
 * Holder forks a child that creates the mutex, then obeys one-byte commands over a pipe, so the
 * parent can order releases and deaths at chosen moments. The fixture gives each test a fresh
 * directory. The cases cover finding an existing instance, waiting, refused releases, abandonment
 * by a killed owner, recursive ownership, case-sensitive names and name checks.
 */
#include "platform/win32/named_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace win32 {
namespace {
namespace fs = std::filesystem;

// A child process that holds the mutex as told and answers on a pipe; killed at the end.
class Holder {
 public:
  // The child creates the mutex (owned when `own`), says 'y' (or 'e' when it already existed),
  // then on each byte it reads: 'r' releases, 'q' exits.
  Holder(const std::string& dir, const std::string& name, bool own) {
    // to_ carries commands to the child and from_ carries its one-byte answers.
    if (pipe(to_) != 0 || pipe(from_) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      std::unique_ptr<NamedMutex> m;
      bool existed = false;
      // Runs only in the child, which answers once after Create and then once per 'r'.
      if (NamedMutex::Create(dir, name, own, &m, &existed) != kOk) _exit(1);
      Say(existed ? 'e' : 'y');
      char c;
      // Other bytes are ignored, and a failed read ends the child.
      while (read(to_[0], &c, 1) == 1) {
        if (c == 'r') Say(m->Release() == kOk ? 'y' : 'n');
        if (c == 'q') _exit(0);
      }
      _exit(0);
    }
  }
  // Killing in the destructor keeps a child from outliving a failing test.
  ~Holder() { Kill(); }
  char Hear() {
    char c = 0;
    return read(from_[0], &c, 1) == 1 ? c : 0;
  }
  void Tell(char c) { (void)!write(to_[1], &c, 1); }
  void Kill() {
    // pid_ of -1 marks a holder already killed, so a second Kill does nothing.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    for (int fd : {to_[0], to_[1], from_[0], from_[1]}) close(fd);
  }

 private:
  void Say(char c) { (void)!write(from_[1], &c, 1); }
  int to_[2], from_[2];
  pid_t pid_ = -1;
};

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name make the directory distinct per run and per test.
    dir_ = (fs::temp_directory_path() /
            ("korvane-mutex-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(NamedMutexTest, ASecondInstanceSeesTheMutexAndWaitsUntilItIsFree) {
  Holder first(dir_, "KorStatPreventSecondInstance", true);
  ASSERT_EQ(first.Hear(), 'y');
  std::unique_ptr<NamedMutex> m;
  bool existed = false;
  ASSERT_EQ(NamedMutex::Create(dir_, "KorStatPreventSecondInstance", true, &m, &existed), kOk);
  EXPECT_TRUE(existed);
  EXPECT_EQ(m->Release(), kErrorNotOwner);  // "owned" is granted only to the maker
  EXPECT_EQ(m->Wait(50), kWaitTimeout);
  first.Tell('r');
  ASSERT_EQ(first.Hear(), 'y');
  // Once the holder has released, this handle's wait succeeds within 5 s.
  EXPECT_EQ(m->Wait(5000), kWaitObject0);
  EXPECT_EQ(m->Release(), kOk);
  // Names are kept with their case: another case is another mutex.
  std::unique_ptr<NamedMutex> other;
  ASSERT_EQ(NamedMutex::Create(dir_, "korstatpreventsecondinstance", false, &other, &existed), kOk);
  EXPECT_FALSE(existed);
}

// Killing the owner hands the mutex to a waiter with kWaitAbandoned. Later, a Create finds nothing
// in the files left by a dead sole holder and makes a new, owned mutex.
TEST_F(NamedMutexTest, AKilledOwnerAbandonsAndAStaleFileDoesNotCount) {
  {
    Holder owner(dir_, "VirOvirPreventSecondInstance", true);
    ASSERT_EQ(owner.Hear(), 'y');
    std::unique_ptr<NamedMutex> m;
    bool existed = false;
    ASSERT_EQ(NamedMutex::Create(dir_, "VirOvirPreventSecondInstance", false, &m, &existed), kOk);
    EXPECT_TRUE(existed);
    std::atomic<uint32_t> result{0};
    std::thread waiter([&] {
      result = m->Wait(kInfinite);
      EXPECT_EQ(m->Release(), kOk);
    });
    // Killing the holder is what ends the waiter's infinite wait.
    owner.Kill();
    waiter.join();
    EXPECT_EQ(result.load(), kWaitAbandoned);
    EXPECT_EQ(m->Wait(0), kWaitObject0);  // no longer abandoned
    EXPECT_EQ(m->Release(), kOk);
  }
  // The killed owner was the only handle: its files are left, and mean nothing.
  Holder killed(dir_, "VirOvirPreventSecondInstance", true);
  ASSERT_EQ(killed.Hear(), 'y');
  killed.Kill();
  ASSERT_TRUE(fs::exists(dir_ + "/run/mutex/VirOvirPreventSecondInstance.owner"));
  std::unique_ptr<NamedMutex> m;
  bool existed = true;
  ASSERT_EQ(NamedMutex::Create(dir_, "VirOvirPreventSecondInstance", true, &m, &existed), kOk);
  EXPECT_FALSE(existed);
  // Created owned, so this wait takes it a second time. Two releases are needed, and a third finds
  // no ownership left.
  EXPECT_EQ(m->Wait(0), kWaitObject0);  // owned already: counts up
  EXPECT_EQ(m->Release(), kOk);
  EXPECT_EQ(m->Release(), kOk);
  EXPECT_EQ(m->Release(), kErrorNotOwner);
  std::unique_ptr<NamedMutex> opened;
  EXPECT_EQ(NamedMutex::Open(dir_, "VirOvirPreventSecondInstance", &opened), kOk);
  // With both handles closed the name is gone, so Open fails with kErrorFileNotFound.
  m.reset();
  opened.reset();
  EXPECT_EQ(NamedMutex::Open(dir_, "VirOvirPreventSecondInstance", &opened), kErrorFileNotFound);
}

// Four threads each take and release the mutex 50 times. most staying 1 shows no two were inside
// together, and total reaching 200 shows no turn was lost.
TEST_F(NamedMutexTest, ThreadsOfOneProcessTakeTurnsThroughOneHandle) {
  std::unique_ptr<NamedMutex> m;
  bool existed = false;
  ASSERT_EQ(NamedMutex::Create(dir_, "Global\\Turns", false, &m, &existed), kOk);
  int inside = 0;
  int most = 0;
  int total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(m->Wait(10000), kWaitObject0);
        ++inside;
        most = std::max(most, inside);
        ++total;
        --inside;
        ASSERT_EQ(m->Release(), kOk);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(total, 200);

  // Another thread cannot release what this one owns, and waits for it.
  ASSERT_EQ(m->Wait(0), kWaitObject0);
  // Runs on a thread that does not own the mutex, so its release is refused and its short wait
  // times out.
  std::thread other([&] {
    EXPECT_EQ(m->Release(), kErrorNotOwner);
    EXPECT_EQ(m->Wait(20), kWaitTimeout);
  });
  other.join();
  EXPECT_EQ(m->Release(), kOk);

  std::unique_ptr<NamedMutex> bad;
  // An empty name is invalid and a backslash is a bad path. 261 characters is too long while 260
  // is accepted. MutexFileName percent-encodes a space as %20 and '/' as %2F.
  EXPECT_EQ(NamedMutex::Create(dir_, "", false, &bad, &existed), kErrorInvalidName);
  EXPECT_EQ(NamedMutex::Create(dir_, "a\\b", false, &bad, &existed), kErrorBadPathName);
  EXPECT_EQ(NamedMutex::Create(dir_, std::string(261, 'm'), false, &bad, &existed),
            kErrorFilenameTooLong);
  ASSERT_EQ(NamedMutex::Create(dir_, std::string(260, '/'), false, &bad, &existed), kOk);
  EXPECT_EQ(MutexFileName("Kor Restart/Icon"), "Kor%20Restart%2FIcon");
}

}  // namespace
}  // namespace win32
