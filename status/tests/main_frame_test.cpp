// The main window's commands: one dialog at a time, the icon timer paused around the dialogs
// that stop it, the boot state asked again after enable and disable, Configure, and the close
// message ending a dialog's loop.
#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "platform/win32/window.h"
#include "status/my_app.h"
#include "status/main_frame.h"
#include "status/tests/fixture.h"

namespace korstat {
namespace {

// Calls `inside` once a dialog of `frame` is open, then closes that dialog.
void WhileADialogIsOpen(CMainFrame& frame, const std::function<void(QDialog*)>& inside,
                        QTimer* poll) {
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, [&frame, inside, poll] {
    if (QDialog* dialog = frame.open_dialog()) {
      poll->stop();
      inside(dialog);
      dialog->reject();
    }
  });
  poll->start();
}

TEST(MainFrame, OneDialogAtATimeAndTheBootStateAfterDisable) {
  test::TestProgram t;
  CMainFrame frame(t.program);
  frame.Create();
  const int asked = t.driver.Count(kor::KOR_CMD_GET_BOOT_STATE);
  QDialog* seen = nullptr;
  QDialog* still = nullptr;
  QTimer poll;
  WhileADialogIsOpen(
      frame,
      [&](QDialog* dialog) {
        seen = dialog;
        frame.OnCommand(kCommandAbout);  // raises the open one, opens nothing
        frame.OnHotKey();
        still = frame.open_dialog();
      },
      &poll);
  frame.OnCommand(kCommandDisable);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(still, seen);
  EXPECT_EQ(frame.open_dialog(), nullptr);
  // Once by the hot key inside, once after the disable dialog closed.
  EXPECT_EQ(t.driver.Count(kor::KOR_CMD_GET_BOOT_STATE), asked + 2);
}

TEST(MainFrame, IconTimerStopsWhileTheDialogsThatPauseItAreOpen) {
  struct Case {
    bool second_edition;
    int command;
    bool paused;
  };
  const std::vector<Case> cases = {
      {false, kCommandVersions, true},  {false, kCommandChangePassword, true},
      {false, kCommandDisable, true},   {false, kCommandAbout, false},
      {true, kCommandVersions, false},  {true, kCommandDisable, true},
  };
  for (const Case& c : cases) {
    test::TestProgram t;
    t.program.second_edition = c.second_edition;
    CMainFrame frame(t.program);
    frame.Create();
    frame.OnHotKey();  // the icon is shown and its timer runs
    ASSERT_TRUE(frame.icon_timer().isActive());
    bool active_inside = true;
    QTimer poll;
    WhileADialogIsOpen(
        frame, [&](QDialog*) { active_inside = frame.icon_timer().isActive(); }, &poll);
    frame.OnCommand(c.command);
    EXPECT_EQ(active_inside, !c.paused) << c.command << " " << c.second_edition;
    EXPECT_TRUE(frame.icon_timer().isActive());
    EXPECT_EQ(frame.icon_timer().interval(), kIconTimerMs);
  }
}

TEST(MainFrame, ConfigureOpensTheDriveListForTheEdition) {
  struct Call {
    bool text1_null;
    std::string text1, text2;
    int flags;
  };
  for (bool second : {false, true}) {
    test::TestProgram t;
    t.program.second_edition = second;
    std::vector<Call> calls;
    t.program.drive_list_dialog = [&calls](const char* text1, const char* text2, int flags) {
      calls.push_back({text1 == nullptr, text1 ? text1 : "", text2 ? text2 : "", flags});
      return 0;
    };
    CMainFrame frame(t.program);
    frame.Create();
    frame.OnCommand(kCommandConfigure);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].text1_null);
    EXPECT_EQ(calls[0].text1, "");
    EXPECT_EQ(calls[0].text2, "0");
    EXPECT_EQ(calls[0].flags, second ? 2 : 1);
  }
}

// The drive-list dialog belongs to the setup library and runs its own loop: nothing of KorStat
// opens over it, neither a dialog of the hot key or the menu nor a second drive list.
TEST(MainFrame, NothingOpensWhileTheDriveListRuns) {
  test::TestProgram t;
  t.program.unprotected_now = true;  // the hot key opens the enable or disable dialog
  CMainFrame frame(t.program);
  frame.Create();
  int drive_lists = 0;
  int dialogs = 0;  // each one seen is closed again
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (QDialog* dialog = frame.open_dialog(); dialog != nullptr && dialog->isVisible()) {
      ++dialogs;
      dialog->reject();
    }
  });
  poll.start();
  t.program.drive_list_dialog = [&](const char*, const char*, int) {
    if (++drive_lists == 1) {
      frame.OnHotKey();
      frame.OnCommand(kCommandConfigure);
      frame.OnCommand(kCommandAbout);
    }
    return 0;
  };
  frame.OnCommand(kCommandConfigure);
  EXPECT_EQ(drive_lists, 1);
  EXPECT_EQ(dialogs, 0);
  // Once it has closed, the commands work again.
  frame.OnCommand(kCommandAbout);
  EXPECT_EQ(dialogs, 1);
}

TEST(MainFrame, TheCloseMessageEndsADialogsLoop) {
  test::TestProgram t;
  t.driver.Script(kor::KOR_CMD_GET_EDITION, {61});
  t.driver.Script(kor::KOR_CMD_GET_STATUS, {0x1F});
  CMyApp app(t.program);
  int exit_code = -1;
  ASSERT_EQ(app.InitInstance(&exit_code), CMyApp::Start::kRun);
  const uint32_t close = win32::RegisterWindowMessageName(kCloseMessageName);
  QTimer poll;
  bool posted = false;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (app.frame()->open_dialog() != nullptr && !posted) {
      posted = true;
      win32::PostWindowMessage(win32::kAllTopLevelWindows, close, 0, 0);
    }
  });
  poll.start();
  // Returns only because the close message ended the dialog's own loop.
  app.frame()->OnCommand(kCommandVersions);
  EXPECT_TRUE(posted);
  EXPECT_EQ(app.frame()->open_dialog(), nullptr);
  // The close message ends every loop of the thread and leaves the next ones ending at once
  // until the application's own loop has run: one short run of it, for the tests that follow.
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
}

}  // namespace
}  // namespace korstat
