// The machine's message bus: registered numbers, windows listed and reached across processes,
// delivery into nested loops, the thread's message loop, window timers, desktops.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/win32/bus_endpoint.h"
#include "platform/win32/desktops.h"
#include "platform/win32/registered_messages.h"
#include "platform/win32/tests/bus_test_support.h"
#include "platform/win32/window.h"
#include "platform/win32/window_directory.h"

namespace win32 {
namespace {
using test::Child;
using test::PumpUntil;
using test::TestMachine;

// One message as the window procedure received it.
struct Received {
  uint32_t message;
  uint64_t wparam;
  int64_t lparam;
};

// A window on the calling thread that keeps what it receives.
std::unique_ptr<Window> RecordingWindow(const std::string& class_name, const std::string& title,
                                        std::vector<Received>* got) {
  std::unique_ptr<Window> w;
  // Close requests go through DefaultWindowProcedure so closing still behaves as usual. Every
  // other message is recorded and answered with 0.
  EXPECT_EQ(Window::Create(class_name, title,
                           [got](Window& window, uint32_t m, uint64_t wp, int64_t lp) {
                             if (m == kMessageClose) return DefaultWindowProcedure(window, m, wp, lp);
                             got->push_back({m, wp, lp});
                             return int64_t{0};
                           },
                           &w),
            kOk);
  return w;
}

// A registered number lies in the registered range and is the same for any spelling of the name.
// This holds in this process and in a child on the same test machine.
TEST(RegisteredMessages, NumbersAreSharedByProcessesAndIgnoreCase) {
  const uint32_t alpha = RegisterWindowMessageName("Alpha Message");
  ASSERT_GE(alpha, kFirstRegisteredMessage);
  EXPECT_LE(alpha, kLastRegisteredMessage);
  EXPECT_EQ(RegisterWindowMessageName("ALPHA MESSAGE"), alpha);

  // The two lines read back are the child's numbers for the two names, in the order given.
  Child child({TestMachine(), "register", "alpha message", "Beta Message"});
  const std::string child_alpha = child.ReadLine();
  const std::string child_beta = child.ReadLine();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child_alpha, std::to_string(alpha));
  // A name the other process gave a number first has that number here too.
  EXPECT_EQ(std::to_string(RegisterWindowMessageName("beta message")), child_beta);
  EXPECT_NE(child_beta, child_alpha);

  // Starting at 1 shows that a refused name writes 0 to the output instead of leaving it
  // untouched.
  uint32_t n = 1;
  // An empty name, one longer than kMaxMessageName by one, and one with a line break are each
  // refused with kErrorInvalidParameter.
  for (std::string bad : {std::string(), std::string(kMaxMessageName + 1, 'x'),
                          std::string("two\nlines")}) {
    EXPECT_EQ(RegisterMessageName(TestMachine(), bad, &n), kErrorInvalidParameter) << bad;
    EXPECT_EQ(n, 0u);
  }
}

// A post to kAllTopLevelWindows reaches hidden windows in other processes, including one inside a
// nested dialog loop. It also reaches this process's own window.
TEST(MessageBus, BroadcastReachesHiddenWindowsOfOtherProcessesAlsoInAModalDialog) {
  const std::string name = "Kor Close Message";
  const uint32_t close_message = RegisterWindowMessageName(name);
  ASSERT_NE(close_message, 0u);
  // Each child's reply echoes its third argument as modal=1 or modal=0, so the two replies below
  // tell the cases apart.
  Child modal({TestMachine(), "listen", "BusChildModal", "1", name});
  Child plain({TestMachine(), "listen", "BusChildPlain", "0", name});

  // Both children list their window as ready (the modal one from inside its dialog's loop).
  auto ready = [&](const std::string& cls) {
    // A child counts as ready once a window of its class titled "ready" is listed.
    for (const WindowRecord& w : EnumerateWindows(TestMachine())) {
      if (w.class_name == cls && w.title == "ready") return true;
    }
    return false;
  };
  ASSERT_TRUE(PumpUntil([&] { return ready("BusChildModal") && ready("BusChildPlain"); }));

  // This process's own window hears the broadcast as well.
  std::vector<Received> own;
  // Created before the broadcast, so this window is among its targets.
  auto window = RecordingWindow("BusParent", "parent", &own);
  EXPECT_EQ(PostWindowMessage(kAllTopLevelWindows, close_message, 0, 0), kOk);

  // Each child answers with the message number and its modal flag, then exits with 0.
  EXPECT_EQ(modal.ReadLine(), "got " + std::to_string(close_message) + " modal=1");
  EXPECT_EQ(plain.ReadLine(), "got " + std::to_string(close_message) + " modal=0");
  EXPECT_EQ(modal.Wait(), 0);
  EXPECT_EQ(plain.Wait(), 0);
  ASSERT_TRUE(PumpUntil([&] { return !own.empty(); }));
  EXPECT_EQ(own[0].message, close_message);

  // The children are gone, and so are their windows.
  for (const WindowRecord& w : EnumerateWindows(TestMachine())) {
    EXPECT_EQ(WindowProcess(w.handle), static_cast<uint32_t>(::getpid())) << w.class_name;
  }
}

// A post to a live window of another process succeeds and an unknown handle fails. After SIGKILL,
// the window, its handle and the process's lock file are all gone.
TEST(MessageBus, PostToOneWindowOfAKilledProcessFailsAndItsFilesGo) {
  Child child({TestMachine(), "listen", "BusChildKilled", "0", "Never Sent"});
  WindowHandle target = kNoWindow;
  ASSERT_TRUE(PumpUntil([&] {
    // Class and title are given in other case than created, so this lookup ignores case.
    target = FindTopLevelWindow(TestMachine(), "buschildkilled", "READY");
    return target != kNoWindow;
  }));
  EXPECT_EQ(WindowProcess(target), static_cast<uint32_t>(child.pid()));
  EXPECT_EQ(PostWindowMessage(target, kMessageUser, 1, 2), kOk);
  // target + 1000 is expected to name no window, so the post is refused.
  EXPECT_EQ(PostWindowMessage(target + 1000, kMessageUser, 1, 2), kErrorInvalidWindowHandle);
  ::kill(child.pid(), SIGKILL);
  // Wait reports a signal death as 128 plus the signal number, here SIGKILL.
  EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  EXPECT_EQ(FindTopLevelWindow(TestMachine(), "BusChildKilled", ""), kNoWindow);
  EXPECT_EQ(PostWindowMessage(target, kMessageUser, 1, 2), kErrorInvalidWindowHandle);
  // The lock file in BusDirectory is named after the pid and must not outlive the killed process.
  EXPECT_FALSE(std::filesystem::exists(BusDirectory(TestMachine()) + "/" +
                                       std::to_string(child.pid()) + ".lock"));
}

// A stopped receiver lets its queue fill. The post that meets the full queue blocks for between
// one and ten seconds, then returns kErrorQueueFull.
TEST(MessageBus, PostsToAProcessThatTakesNoneFailWithAFullQueueAfterAWhileAndItRecovers) {
  const uint32_t wanted = RegisterWindowMessageName("Bus Wake Message");
  Child child({TestMachine(), "listen", "BusChildStopped", "0", "Bus Wake Message"});
  WindowHandle target = kNoWindow;
  ASSERT_TRUE(PumpUntil([&] {
    target = FindTopLevelWindow(TestMachine(), "BusChildStopped", "ready");
    return target != kNoWindow;
  }));
  // Stopped, its queue fills; the post that finds it full waits a while, then says so.
  ::kill(child.pid(), SIGSTOP);
  // The child is stopped with SIGSTOP here, so nothing it queued gets taken until SIGCONT.
  ErrorCode result = kOk;
  int accepted = 0;
  auto started = std::chrono::steady_clock::now();
  // started is reset before each post, so waited measures only the last post, the one that failed.
  // 100000 bounds the loop if the queue never fills.
  for (; accepted < 100000; ++accepted) {
    started = std::chrono::steady_clock::now();
    result = PostWindowMessage(target, kMessageUser, 0, accepted);
    if (result != kOk) break;
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result, kErrorQueueFull);
  // At least one post went through before the queue filled.
  EXPECT_GT(accepted, 0);
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_LT(waited, std::chrono::seconds(10));
  // Going on, it takes what was queued and hears the next message.
  ::kill(child.pid(), SIGCONT);
  // After SIGCONT the child takes the queued user messages and then this registered one, which is
  // the one it waits for.
  EXPECT_EQ(PostWindowMessage(target, wanted, 0, 0), kOk);
  EXPECT_EQ(child.ReadLine(), "got " + std::to_string(wanted) + " modal=0");
  EXPECT_EQ(child.Wait(), 0);
}

// 200 posts from another thread arrive in posting order and are handled on the thread that created
// the window.
TEST(MessageBus, PostsFromOtherThreadsArriveInOrderOnTheWindowsThread) {
  std::vector<Received> got;
  std::vector<QThread*> threads;
  std::unique_ptr<Window> w;
  ASSERT_EQ(Window::Create("BusOrder", "order",
                           [&](Window&, uint32_t m, uint64_t wp, int64_t lp) {
                             got.push_back({m, wp, lp});
                             threads.push_back(QThread::currentThread());
                             return int64_t{0};
                           },
                           &w),
            kOk);
  const WindowHandle handle = w->handle();
  std::thread poster([handle] {
    // lparam -i pairs with wparam i, so both order and payload are checked.
    for (int i = 0; i < 200; ++i) PostWindowMessage(handle, kMessageUser + 1, i, -i);
  });
  // Joined before pumping, so every post has returned before the first delivery is awaited.
  poster.join();
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 200; }));
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(got[i].wparam, static_cast<uint64_t>(i));
    EXPECT_EQ(got[i].lparam, -i);
    // Each message ran on this thread, the window's own.
    EXPECT_EQ(threads[i], QThread::currentThread());
  }
  // kNoWindow is never accepted as a target.
  EXPECT_EQ(PostWindowMessage(kNoWindow, kMessageUser, 0, 0), kErrorInvalidWindowHandle);
}

// The worker creates a window and waits until the main thread has tried its timers, then runs its
// loop. The main thread then posts kMessageUser with wparam 7. The procedure turns that into a
// quit with 7, which becomes the loop's result.
TEST(MessageBus, WindowThreadRunsItsLoopUntilQuitAndOwnsItsTimers) {
  std::atomic<WindowHandle> handle{kNoWindow};
  std::atomic<Window*> window{nullptr};
  std::atomic<int> loop_result{-1};
  std::atomic<bool> timer_refused{false};
  std::thread worker([&] {
    std::unique_ptr<Window> w;
    if (Window::Create("BusWorker", "worker",
                       [](Window& self, uint32_t m, uint64_t wp, int64_t lp) -> int64_t {
                         if (m == kMessageUser) PostQuitMessage(static_cast<int>(wp));
                         return DefaultWindowProcedure(self, m, wp, lp);
                       },
                       &w) != kOk) {
      return;
    }
    window = w.get();
    handle = w->handle();
    while (!timer_refused) std::this_thread::yield();
    // Reached only after timer_refused is set, so the refused calls happen before the loop starts.
    loop_result = RunMessageLoop();
  });
  ASSERT_TRUE(PumpUntil([&] { return handle.load() != kNoWindow; }));
  // Another thread may not set or kill the window's timers.
  EXPECT_EQ(window.load()->SetTimer(1, 100), kErrorAccessDenied);
  EXPECT_EQ(window.load()->KillTimer(1), kErrorAccessDenied);
  timer_refused = true;
  EXPECT_EQ(PostWindowMessage(handle, kMessageUser, 7, 0), kOk);
  worker.join();
  EXPECT_EQ(loop_result, 7);

  // A quit posted before the loop runs ends it at once.
  PostQuitMessage(3);
  // The quit posted just above survives this event pass and ends the loop below at once with 3.
  QCoreApplication::processEvents();
  EXPECT_EQ(RunMessageLoop(), 3);
}

// A retitled window is found under its new title, ignoring case, and no longer under the old one.
// A window is listed on the desktop its creating thread was on. A close request destroys it, after
// which its handle fails.
TEST(MessageBus, WindowsAreListedWithTheirDesktopAndTheCloseRequestDestroysThem) {
  std::vector<Received> got;
  auto plain = RecordingWindow("BusListed", "First Title", &got);
  ASSERT_EQ(plain->SetTitle("Second Title"), kOk);
  EXPECT_EQ(FindTopLevelWindow(TestMachine(), "BUSLISTED", "second title"), plain->handle());
  EXPECT_EQ(FindTopLevelWindow(TestMachine(), "BusListed", "First Title"), kNoWindow);

  // A window made by a thread on the logon desktop belongs there.
  ASSERT_EQ(SetThreadDesktop("winlogon"), kOk);
  // The thread was switched to the logon desktop with a lower-case name; it switches back to
  // Default before any other window is made.
  std::unique_ptr<Window> logon;
  ASSERT_EQ(Window::Create("LogonClass", "Novell Login", DefaultWindowProcedure, &logon), kOk);
  ASSERT_EQ(SetThreadDesktop("Default"), kOk);
  EXPECT_EQ(logon->Desktop(), "Winlogon");

  // Collects the titles of windows on the given desktop of station winsta0.
  auto on = [&](const char* desktop) {
    std::vector<std::string> titles;
    for (const WindowRecord& w : EnumerateDesktopWindows(TestMachine(), "winsta0", desktop)) {
      titles.push_back(w.title);
    }
    return titles;
  };
  EXPECT_EQ(on("Winlogon"), std::vector<std::string>{"Novell Login"});
  EXPECT_EQ(on("Default"), std::vector<std::string>{"Second Title"});

  const WindowHandle logon_handle = logon->handle();
  ASSERT_EQ(PostWindowMessage(logon_handle, kMessageClose, 0, 0), kOk);
  // Its procedure is DefaultWindowProcedure, so the close request destroys the window once this
  // thread handles it.
  ASSERT_TRUE(PumpUntil([&] { return !logon->IsAlive(); }));
  EXPECT_TRUE(on("Winlogon").empty());
  EXPECT_EQ(PostWindowMessage(logon_handle, kMessageUser, 0, 0), kErrorInvalidWindowHandle);
  // The Window object still exists but its handle is dead, so timer calls report
  // kErrorInvalidWindowHandle.
  EXPECT_EQ(logon->SetTimer(1, 10), kErrorInvalidWindowHandle);
}

// The interactive station is listed as not visible until the machine has a console, and the input
// desktop switches from Winlogon to Default with it. Open calls match names without case and
// return the stored spelling.
TEST(Desktops, StationVisibleOnlyWithAConsoleAndTheInputDesktopFollows) {
  const std::string& dir = TestMachine();
  ASSERT_EQ(SetMachineConsole(dir, false), kOk);
  auto stations = ListWindowStations(dir);
  ASSERT_EQ(stations.size(), 1u);
  EXPECT_EQ(stations[0].name, "WinSta0");
  EXPECT_FALSE(stations[0].visible);
  EXPECT_EQ(InputDesktop(dir), "Winlogon");

  ASSERT_EQ(SetMachineConsole(dir, true), kOk);
  EXPECT_TRUE(ListWindowStations(dir)[0].visible);
  EXPECT_EQ(InputDesktop(dir), "Default");
  // Resets the console, so later tests start without one.
  ASSERT_EQ(SetMachineConsole(dir, false), kOk);

  std::string name;
  EXPECT_EQ(OpenWindowStation("winsta0", &name), kOk);
  EXPECT_EQ(name, "WinSta0");
  EXPECT_EQ(OpenWindowStation("Service-0", &name), kErrorFileNotFound);
  EXPECT_EQ(OpenDesktop("WinSta0", "DEFAULT", &name), kOk);
  EXPECT_EQ(name, "Default");
  EXPECT_EQ(OpenDesktop("WinSta0", "Screen-saver", &name), kErrorFileNotFound);
  EXPECT_EQ(SetThreadDesktop("Nowhere"), kErrorFileNotFound);
  // The failed switch leaves the thread on Default.
  EXPECT_EQ(ThreadDesktop(), "Default");
}

// Window timers on the test clock: a minute passes in no time.
class WindowTimers : public testing::Test {
 protected:
  // The manual clock is installed before the window exists, so its timers run on it. TearDown
  // removes the clock only after the window is gone.
  void SetUp() override {
    UseTimerClock(&clock_);
    window_ = RecordingWindow("BusTimers", "timers", &got_);
  }
  void TearDown() override {
    window_.reset();
    UseTimerClock(nullptr);
  }
  // Advances the clock and delivers what fired; returns the ids in order.
  std::vector<uint64_t> Advance(uint64_t ms) {
    // Only timer messages are expected, so each wparam is a timer id.
    got_.clear();
    clock_.Advance(ms);
    QCoreApplication::processEvents();
    std::vector<uint64_t> ids;
    for (const Received& r : got_) {
      EXPECT_EQ(r.message, kMessageTimer);
      ids.push_back(r.wparam);
    }
    return ids;
  }

  // Declared first, so it is destroyed after window_ and got_.
  ManualTimerClock clock_;
  std::vector<Received> got_;
  std::unique_ptr<Window> window_;
};

// Timers fire after their whole period, repeat, and restart their period when set again. Missed
// expiries collapse into one, and KillTimer or window destruction stops them.
TEST_F(WindowTimers, PeriodicSettingAgainRestartsKillStops) {
  // For example, 1029 fires at 30000 ms. After it is killed, 1030 fires at 60000 ms and again at
  // 120000 ms.
  ASSERT_EQ(window_->SetTimer(1030, 60000), kOk);
  ASSERT_EQ(window_->SetTimer(1029, 30000), kOk);
  EXPECT_EQ(Advance(29999), std::vector<uint64_t>{});
  EXPECT_EQ(Advance(1), std::vector<uint64_t>{1029});
  EXPECT_EQ(window_->KillTimer(1029), kOk);
  EXPECT_EQ(Advance(29999), std::vector<uint64_t>{});
  EXPECT_EQ(Advance(1), std::vector<uint64_t>{1030});
  EXPECT_EQ(Advance(60000), std::vector<uint64_t>{1030});  // periodic

  // Set again half-way through: the period starts anew.
  EXPECT_EQ(Advance(30000), std::vector<uint64_t>{});
  ASSERT_EQ(window_->SetTimer(1030, 60000), kOk);
  EXPECT_EQ(Advance(59999), std::vector<uint64_t>{});
  EXPECT_EQ(Advance(1), std::vector<uint64_t>{1030});

  // Expiries the thread has not taken yet count once, as on the platform.
  EXPECT_EQ(Advance(600000), std::vector<uint64_t>{1030});

  EXPECT_EQ(window_->KillTimer(1030), kOk);
  EXPECT_EQ(window_->KillTimer(4242), kOk);  // not set: nothing happens
  EXPECT_EQ(Advance(600000), std::vector<uint64_t>{});
  // Both kills leave the clock with no running timer.
  EXPECT_EQ(clock_.RunningTimers(), 0u);

  // A destroyed window's timers are gone with it.
  ASSERT_EQ(window_->SetTimer(5, 10), kOk);
  // Destroy drops the pending timer with the window, so nothing fires 100 ms later.
  window_->Destroy();
  EXPECT_EQ(Advance(100), std::vector<uint64_t>{});
}

// LiveBusProcesses leaves out a pid with no running process and deletes that pid's files as it
// goes.
TEST(WindowDirectory, FilesOfADeadProcessAreRemovedWhenFound) {
  const std::string base = BusDirectory(TestMachine()) + "/999999999";
  std::filesystem::create_directories(BusDirectory(TestMachine()));
  // Each file holds "[]", so the stale entry looks like an empty window list.
  for (const char* suffix : {".lock", ".sock", ".windows"}) std::ofstream(base + suffix) << "[]";
  for (uint32_t pid : LiveBusProcesses(TestMachine())) EXPECT_NE(pid, 999999999u);
  EXPECT_FALSE(std::filesystem::exists(base + ".lock"));
  EXPECT_FALSE(std::filesystem::exists(base + ".windows"));
}

// Processes joining the bus while another keeps looking at it (and so clears dead entries) are
// all listed: the look must never take away the lock file of one that is still opening it.
TEST(WindowDirectory, ProcessesJoiningWhileOthersLookAreAllListed) {
  // Six children join the bus at once while this process keeps listing windows.
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 6; ++i) {
    children.push_back(std::make_unique<Child>(std::vector<std::string>{
        TestMachine(), "listen", "BusJoiner" + std::to_string(i), "0", "Never Sent"}));
  }
  // rfind at position 0 is a prefix test: it counts ready windows whose class starts with
  // BusJoiner.
  auto all_ready = [&] {
    int ready = 0;
    for (const WindowRecord& w : EnumerateWindows(TestMachine())) {
      if (w.class_name.rfind("BusJoiner", 0) == 0 && w.title == "ready") ++ready;
    }
    return ready == 6;
  };
  // Looks as fast as it can, as a program polling for a window would.
  EXPECT_TRUE(PumpUntil(all_ready));
  // The children never receive their awaited message, so they are killed here.
  for (auto& child : children) ::kill(child->pid(), SIGKILL);
}

}  // namespace
}  // namespace win32
