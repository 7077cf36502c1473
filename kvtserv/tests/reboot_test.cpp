// CReboot and its warning window on Qt's offscreen platform: the countdown's texts and timing,
// OK only hides, cancel, 0 seconds, a second request, the texts of the table, no visible station,
// the shipped text table, a refused privilege, the fallback, the 95 family's one call, the bounded
// end, and the "Novell Login" window asked to close.
#include <gtest/gtest.h>

#include "platform/ui/tests/dialog_keys.h"
#include <stdlib.h>

#include <QCoreApplication>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include "kvtserv/gui_queue.h"
#include "kvtserv/my_app.h"
#include "kvtserv/reboot.h"
#include "kvtserv/site_actions.h"
#include "kvtserv/warning_dialog.h"
#include "platform/win32/desktops.h"
#include "platform/win32/window.h"

namespace kvt {
namespace {

using Clock = std::chrono::steady_clock;

// Runs Qt's event loop in slices of up to 10 ms until `done` holds, returning false once the
// timeout passes. The warning window and any queued calls only move forward while events are
// processed, so every wait in these tests goes through here.
bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 10000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Each test gets a fresh log in the machine directory and a RebootEnvironment whose shutdown hooks
// are fakes. The privilege hook answers privilege_, and the request hook records each (kind,
// force) pair and its time.
class RebootTest : public testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::getenv("KORVANE_MACHINE");
    log_path_ = machine_ + "/reboot-test.log";
    log_ = std::make_unique<CLog>(log_path_);
    // A console marked on the machine gives the warning a station to show on.
    // NoVisibleStationShowsNothingAndShutsNothingDown clears it to get the opposite case.
    win32::SetMachineConsole(machine_, true);
    env_.log = log_.get();
    env_.gui = &gui_;
    env_.machine_directory = machine_;
    env_.pause_before_shutdown_ms = 0;
    env_.shutdown.enable_privilege = [this] { return privilege_; };
    // This hook can run on the warning thread: the hung-request test blocks inside it while the
    // test thread keeps pumping. That is why requests_ and request_time_ are written under lock_
    // and Requests() reads under the same lock.
    env_.shutdown.request = [this](win32::ShutdownKind kind, bool force) {
      std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back({kind, force});
      request_time_ = Clock::now();
      // The front error is never popped, so one queued error fails every request until the test
      // clears the list. For example, {1722} fails both the first call and its fallback.
      return request_errors_.empty() ? win32::ErrorCode{0} : request_errors_.front();
    };
    env_.closing_steps = [this] { ++closings_; };
  }
  void TearDown() override {
    win32::SetMachineConsole(machine_, false);
    std::filesystem::remove(log_path_);
  }
  size_t Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_.size();
  }
  // Reads the whole log back in binary so the CR LF endings survive. A missing file gives an empty
  // string.
  std::string Log() {
    std::string s;
    if (FILE* f = std::fopen(log_path_.c_str(), "rb")) {
      char b[4096];
      size_t n;
      while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
      std::fclose(f);
    }
    return s;
  }

  GuiQueue gui_;
  std::string machine_;
  std::string log_path_;
  std::unique_ptr<CLog> log_;
  RebootEnvironment env_;
  win32::ErrorCode privilege_ = 0;
  std::vector<win32::ErrorCode> request_errors_;
  std::mutex lock_;
  std::vector<std::pair<win32::ShutdownKind, bool>> requests_;
  Clock::time_point request_time_;
  std::atomic<int> closings_{0};
};

TEST_F(RebootTest, ThreeSecondWarningCountsDownAndReboots) {
  CReboot reboot(&env_, kKindReboot);
  reboot.StartWarning(3);
  ASSERT_TRUE(PumpUntil([&] { return reboot.Dialog() != nullptr && reboot.Dialog()->isVisible(); }));
  const auto shown = Clock::now();
  // Started with 3, the window already shows 2. The count shown is one below the seconds asked
  // for, and StartWarning(30) likewise reports 29 remaining.
  EXPECT_EQ(reboot.Dialog()->Countdown().toStdString(), "2  Seconds");
  EXPECT_EQ(reboot.Dialog()->windowTitle().toStdString(), kDefaultRebootCaption);
  EXPECT_EQ(reboot.Dialog()->Notice().toStdString(), kDefaultRebootText);
  ASSERT_TRUE(PumpUntil([&] {
    return reboot.Dialog() != nullptr && reboot.Dialog()->Countdown() == "1  Seconds";
  }));
  ASSERT_TRUE(PumpUntil([&] { return Requests() == 1; }));
  // The request must land about three seconds after the window was first seen. The 2.5 to 4.5 s
  // bounds leave room for the loop's 10 ms slices and for the window appearing late.
  const double after = std::chrono::duration<double>(request_time_ - shown).count();
  EXPECT_GT(after, 2.5);
  EXPECT_LT(after, 4.5);
  // A reboot kind asks for kReboot with force set.
  EXPECT_EQ(requests_[0], std::make_pair(win32::ShutdownKind::kReboot, true));
  EXPECT_TRUE(PumpUntil([&] { return closings_ == 1 && reboot.Dialog() == nullptr; }));
}

TEST_F(RebootTest, OkOnlyHidesAndShutdownFollows) {
  CReboot reboot(&env_, kKindShutdown);
  reboot.StartWarning(2);
  ASSERT_TRUE(PumpUntil([&] { return reboot.Dialog() != nullptr && reboot.Dialog()->isVisible(); }));
  EXPECT_EQ(reboot.Dialog()->windowTitle().toStdString(), kDefaultShutdownCaption);
  EXPECT_EQ(reboot.Dialog()->Notice().toStdString(), kDefaultShutdownText);
  // Clicking OK hides the window but leaves the countdown running, so the power-off request still
  // arrives.
  QTest::mouseClick(reboot.Dialog()->OkButton(), Qt::LeftButton);
  EXPECT_FALSE(reboot.Dialog()->isVisible());
  ASSERT_TRUE(PumpUntil([&] { return Requests() == 1; }));
  EXPECT_EQ(requests_[0].first, win32::ShutdownKind::kPowerOff);
}

// The keyboard: Enter or Space on the focused OK hides the window as a click does.
TEST_F(RebootTest, EnterOrSpaceOnOkHidesTheWindow) {
  // Sixty seconds keeps the countdown far from its end, so no request can land during the key
  // press. EndCountdown then stops it with none made.
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
    CReboot reboot(&env_, kKindShutdown);
    reboot.StartWarning(60);
    ASSERT_TRUE(PumpUntil([&] { return reboot.Dialog() != nullptr && reboot.Dialog()->isVisible(); }));
    // The dialog is made active and focus is moved to OK, so the pressed key goes to the button.
    ui::test::ShowActive(reboot.Dialog());
    ASSERT_TRUE(ui::test::TabTo(reboot.Dialog(), reboot.Dialog()->OkButton()));
    ui::test::Press(reboot.Dialog(), key);
    EXPECT_FALSE(reboot.Dialog()->isVisible()) << key;
    EXPECT_TRUE(reboot.EndCountdown(3000));
    EXPECT_EQ(Requests(), 0u);
  }
}

TEST_F(RebootTest, CancelClosesWithinASecondAndZeroCountsFromNinety) {
  CReboot reboot(&env_, kKindReboot);
  // Zero seconds asks for the default count of 90.
  reboot.StartWarning(0);
  EXPECT_EQ(reboot.SecondsRemaining(), 90);
  ASSERT_TRUE(PumpUntil([&] { return reboot.Dialog() != nullptr && reboot.Dialog()->isVisible(); }));
  EXPECT_EQ(reboot.Dialog()->Countdown().toStdString(), "90  Seconds");
  // A second request reuses the window with the new seconds and kind.
  CWarningDialog* first = reboot.Dialog();
  reboot.SetKind(kKindShutdown);
  reboot.StartWarning(30);
  // The second request restarts the count from its own seconds, 30 shown as 29, and switches the
  // kind without opening a new window.
  EXPECT_EQ(reboot.SecondsRemaining(), 29);
  ASSERT_TRUE(PumpUntil([&] { return reboot.Dialog() && reboot.Dialog()->Countdown() == "28  Seconds"; }));
  EXPECT_EQ(reboot.Dialog(), first);

  const auto cancelled = Clock::now();
  reboot.Cancel();
  ASSERT_TRUE(PumpUntil([&] { return reboot.Dialog() == nullptr; }, 3000));
  // The timeout allows 3 s, but the window must be gone within 1.5 s of the cancel.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - cancelled).count(), 1.5);
  EXPECT_EQ(Requests(), 0u);
  // After the cancel, a request of 0 seconds keeps it: the first tick closes the window.
  reboot.StartWarning(0);
  // After a cancel, StartWarning(0) does not start a fresh 90 s count. The countdown simply stops
  // on its first tick with no request.
  ASSERT_TRUE(PumpUntil([&] { return !reboot.CountdownRunning(); }, 3000));
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(RebootTest, TextsOfTheTableAndBuiltInsForMissingKeys) {
  env_.texts.reboot_header = "Neustart";
  env_.texts.reboot = "Bitte speichern";
  env_.texts.seconds = "Sekunden";
  CReboot reboot(&env_, kKindReboot);
  reboot.StartWarning(10);
  ASSERT_TRUE(PumpUntil([&] { return reboot.Dialog() != nullptr && reboot.Dialog()->isVisible(); }));
  EXPECT_EQ(reboot.Dialog()->windowTitle().toStdString(), "Neustart");
  EXPECT_EQ(reboot.Dialog()->Notice().toStdString(), "Bitte speichern");
  // With a seconds word from the table, the word comes before the number. The built-in text below
  // puts the number first, as in "5  Seconds".
  EXPECT_EQ(reboot.Dialog()->Countdown().toStdString(), "Sekunden  9");
  reboot.Cancel();
  ASSERT_TRUE(PumpUntil([&] { return reboot.Dialog() == nullptr; }));
  AdminTexts none;
  EXPECT_EQ(CountdownText(none, 5), "5  Seconds");
}

// The window reaches only the service's own display: a session logged on to another one is told
// about in the log and the event log, never claimed as shown to; the same display says nothing.
TEST_F(RebootTest, ASessionOnAnotherDisplayIsSaidNotToSeeTheWarning) {
  struct Case {
    const char* session;
    const char* service;
    bool unseen;
  };
  // A session on a different display, including one side empty, is unseen. Matching displays,
  // including both empty, are seen.
  const Case cases[] = {{":57", "", true}, {":57", ":3", true}, {"", ":3", true},
                        {":57", ":57", false}, {"", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.session) + " / " + c.service);
    // The log is recreated for each case, so a line written in an earlier case cannot satisfy this
    // one.
    std::filesystem::remove(log_path_);
    log_ = std::make_unique<CLog>(log_path_);
    env_.log = log_.get();
    win32::SetMachineConsole(machine_, true, c.session);
    EXPECT_EQ(win32::ConsoleDisplay(machine_), c.session);
    env_.display = c.service;
    std::mutex reported_lock;  // the report comes from the warning thread
    std::vector<std::string> reported;
    env_.report_unseen = [&](const std::string& m) {
      std::lock_guard<std::mutex> hold(reported_lock);
      reported.push_back(m);
    };
    CReboot reboot(&env_, kKindReboot);
    reboot.StartWarning(30);
    // The "countdown of" line shows the warning has started, and only then is the presence or
    // absence of the unseen line meaningful.
    ASSERT_TRUE(PumpUntil([&] { return Log().find("countdown of") != std::string::npos; }));
    const bool said = Log().find("cannot be shown to the session on display") != std::string::npos;
    EXPECT_EQ(said, c.unseen) << Log();
    EXPECT_TRUE(reboot.EndCountdown(3000));
    {
      std::lock_guard<std::mutex> hold(reported_lock);
      EXPECT_EQ(reported.size(), c.unseen ? 1u : 0u);
    }
    // Lets the window close before the next case. The result is ignored.
    PumpUntil([&] { return reboot.Dialog() == nullptr; }, 2000);
  }
  // The hook captured the loop's locals by reference, so it is cleared once they are gone.
  env_.display.clear();
  env_.report_unseen = nullptr;
}

TEST_F(RebootTest, NoVisibleStationShowsNothingAndShutsNothingDown) {
  // With no console marked there is no visible station: the countdown ends without a window or a
  // request. The extra 1.5 s pump gives a late window or request time to show up.
  win32::SetMachineConsole(machine_, false);
  CReboot reboot(&env_, kKindReboot);
  reboot.StartWarning(1);
  ASSERT_TRUE(PumpUntil([&] { return !reboot.CountdownRunning(); }));
  // An always-false predicate makes this a plain timed pump.
  PumpUntil([] { return false; }, 1500);
  EXPECT_EQ(reboot.Dialog(), nullptr);
  EXPECT_EQ(Requests(), 0u);
  EXPECT_NE(Log().find("no visible window station"), std::string::npos);
}

// The text table the product ships, found where the service looks for it (the product folder,
// without regard to case): its reboot caption, notice and countdown word replace the built-ins.
TEST_F(RebootTest, ShippedTextTableAsTheServiceLoadsIt) {
  machine::Machine machine;
  machine.directory = machine_;
  const std::string drive = machine_ + "/shipped/C";
  machine.drives = {{'C', 0, 1, drive}};
  // The drive folder is still empty here, so no header comes back.
  EXPECT_FALSE(LoadServiceTexts(machine).reboot_header.has_value());
  const std::string folder = drive + "/PROGRAM FILES/Korvane Technologies";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(KORSTAT_DAT, folder + "/KORSTAT.DAT");
  // The texts are loaded into env_ before the folder is removed, so the window uses the copy held
  // in memory.
  env_.texts = LoadServiceTexts(machine);
  std::filesystem::remove_all(machine_ + "/shipped");

  CReboot reboot(&env_, kKindReboot);
  reboot.StartWarning(3);
  ASSERT_TRUE(PumpUntil([&] { return reboot.Dialog() != nullptr && reboot.Dialog()->isVisible(); }));
  EXPECT_EQ(reboot.Dialog()->windowTitle().toStdString(), "Administrator Forced Reboot");
  EXPECT_EQ(reboot.Dialog()->Notice().toStdString(),
            "The Network Administrator is rebooting this machine.\tSave your work immediately and "
            "logoff or you will lose all of your current work.   Thank You.    Time remaining: ");
  // The table's seconds word comes first, as in the table test above.
  EXPECT_EQ(reboot.Dialog()->Countdown().toStdString(), "Seconds  2");
  reboot.Cancel();
  ASSERT_TRUE(PumpUntil([&] { return reboot.Dialog() == nullptr; }));
  EXPECT_EQ(Requests(), 0u);
}

// The log of a reboot that went through, time stamps aside.
TEST_F(RebootTest, RebootLogsItsStepsInOrder) {
  // Reboot() is called directly on a temporary, without any warning window.
  CReboot(&env_, kKindReboot).Reboot();
  std::string lines;
  const std::string log = Log();
  // Splits the log on CR LF and keeps each line's text after its "(stamp) - " prefix.
  for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines += log.substr(at, end - at).substr(log.find(") - ", at) - at + 4) + "\n";
  }
  EXPECT_EQ(lines,
            "Calling InitiateSystemShutdown\n"
            "Opened WinSta0\\Winlogon, hDesktop=1\n"
            "SetThreadDesktop=1\n"
            "EnumDesktopWindows returned: 1\n"
            "Ok - got to the shutdown code\n"
            "Leaving reboot code\n");
  EXPECT_EQ(closings_, 1);
}

TEST_F(RebootTest, RefusedPrivilegeEndsTheServiceWithoutAShutdownCall) {
  // The privilege hook now fails, so Reboot makes no request but still runs the closing steps
  // once.
  privilege_ = 1300;
  CReboot(&env_, kKindReboot).Reboot();
  EXPECT_EQ(Requests(), 0u);
  EXPECT_EQ(closings_, 1);
}

TEST_F(RebootTest, RebootFallsBackOnceAndStaysUpWhenBothFail) {
  // The single queued error fails both the first call and its fallback. That gives two requests,
  // and the closing steps do not run.
  request_errors_ = {1722};
  CReboot(&env_, kKindReboot).Reboot();
  EXPECT_EQ(Requests(), 2u);
  EXPECT_EQ(closings_, 0);
  EXPECT_NE(Log().find("ERROR: Returned From InitiateSystemShutdown, trying ExitWIndowsEx: 1722 "),
            std::string::npos);
  EXPECT_NE(Log().find("ERROR: Returned From ExitWindowsEx"), std::string::npos);
  request_errors_.clear();
  // With requests succeeding again, kind 7 is sent as a reboot and the closing steps run.
  CReboot(&env_, 7).Reboot();  // a kind above 4 is a reboot
  EXPECT_EQ(requests_.back().first, win32::ShutdownKind::kReboot);
  EXPECT_EQ(closings_, 1);
  EXPECT_EQ(RebootFlagOfKind(1), 8u);
  EXPECT_EQ(RebootFlagOfKind(3), 1u);
  EXPECT_EQ(RebootFlagOfKind(0), 0u);
}

// A 95-family machine: one exit call without force or privilege; taken, the service is left to
// the machine going down; refused, the closing steps run.
TEST_F(RebootTest, NinetyFiveFamilyMakesOneExitCall) {
  env_.nt_family = false;
  privilege_ = 1300;  // there is none to enable
  struct Case {
    int kind;
    win32::ErrorCode answer;
    win32::ShutdownKind request;
    int closings;
  };
  // Kind 0 is sent as a log-off on this family. Only a refused request, in the last case, runs the
  // closing steps.
  for (const Case& c : {Case{kKindShutdown, 0, win32::ShutdownKind::kPowerOff, 0},
                        Case{kKindReboot, 0, win32::ShutdownKind::kReboot, 0},
                        Case{0, 0, win32::ShutdownKind::kLogOff, 0},
                        Case{kKindReboot, 1722, win32::ShutdownKind::kReboot, 1}}) {
    SCOPED_TRACE(c.kind);
    request_errors_ = c.answer == 0 ? std::vector<win32::ErrorCode>{}
                                    : std::vector<win32::ErrorCode>{c.answer};
    // Both counters are reset for each case, so every case counts only its own single Reboot call.
    requests_.clear();
    closings_ = 0;
    CReboot(&env_, c.kind).Reboot();
    ASSERT_EQ(Requests(), 1u);
    EXPECT_EQ(requests_[0], std::make_pair(c.request, false));
    EXPECT_EQ(closings_, c.closings);
  }
  // The log holds no line from the call used on the other family.
  EXPECT_EQ(Log().find("Calling InitiateSystemShutdown"), std::string::npos);
}

// The end waits a bounded time for a warning thread whose Reboot hangs, and waits for it once it
// is through.
TEST_F(RebootTest, EndCountdownIsBoundedWhileARebootHangs) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inside{false};
  env_.tick_ms = 50;
  // The fake request blocks the warning thread until released is set, so the end can be timed
  // against a reboot that hangs.
  env_.shutdown.request = [&](win32::ShutdownKind, bool) {
    inside = true;
    released.wait();
    return win32::ErrorCode{0};
  };
  CReboot reboot(&env_, kKindReboot);
  reboot.StartWarning(1);
  ASSERT_TRUE(PumpUntil([&] { return inside.load(); }));
  const auto asked = Clock::now();
  // With the thread stuck, EndCountdown(300) gives up and returns false. The measured wait shows
  // it stopped near its bound instead of waiting on the thread.
  EXPECT_FALSE(reboot.EndCountdown(300));
  const double waited = std::chrono::duration<double>(Clock::now() - asked).count();
  EXPECT_GT(waited, 0.25);
  EXPECT_LT(waited, 2.0);
  release.set_value();
  // Once released, the thread finishes within the longer bound and the closing steps have run
  // exactly once.
  EXPECT_TRUE(reboot.EndCountdown(5000));
  EXPECT_EQ(closings_, 1);
  // Once ended, a new request starts nothing.
  reboot.StartWarning(1);
  EXPECT_FALSE(reboot.CountdownRunning());
}

TEST_F(RebootTest, NovellLoginWindowOnTheLogonDesktopIsAskedToClose) {
  const std::string desktop = win32::ThreadDesktop();
  // The window is created on the logon desktop and the thread then returns to its own. TryNovelFix
  // therefore has to reach that desktop itself to find the window.
  ASSERT_EQ(win32::SetThreadDesktop(win32::kLogonDesktop), 0u);
  bool closed = false;
  std::unique_ptr<win32::Window> novell, other;
  win32::Window::Create("NWLOGIN", "Novell Login - Tree",
                        [&](win32::Window&, uint32_t m, uint64_t, int64_t) {
                          // The window only records whether it was sent a close message.
                          if (m == win32::kMessageClose) closed = true;
                          return int64_t{0};
                        },
                        &novell);
  win32::SetThreadDesktop(desktop);
  ASSERT_TRUE(novell);
  CReboot(&env_, kKindReboot).TryNovelFix();
  EXPECT_TRUE(PumpUntil([&] { return closed; }));
  EXPECT_NE(Log().find("GetWindowText returned Novell Login - Tree"), std::string::npos);
  EXPECT_NE(Log().find("Posting Quit Message to this window"), std::string::npos);
}

}  // namespace
}  // namespace kvt
