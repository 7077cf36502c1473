/*
 * Runs the status program's hidden main window. It owns the tray icon, whose menu commands come
 * back to OnCommand, and the storage monitor, whose requested period restarts the storage timer.
 * Create sets up each window: it registers the hot keys, sets the tray flags and texts and chooses
 * the first icon. The protected icon is shown briefly and then hidden by the icon timer, which
 * OnHotKey, OnRestartMessage and some dialogs restart or pause. Only one of its own dialogs runs
 * at a time; a command that arrives while one is open raises that dialog instead.
 */
#include "status/main_frame.h"

#include <QCloseEvent>
#include <QDialog>
#include <cstdio>

#include "status/hot_key_setup.h"
#include "status/info_dialogs.h"
#include "status/protection_dialogs.h"
#include "status/status_icons.h"
#include "status/status_texts.h"
#include "status/versions_text.h"

namespace korstat {
namespace {

// The icon goes at once on the first creation of the process only.
bool g_created_before = false;

}  // namespace

CMainFrame::CMainFrame(StatusProgram& program)
    : program_(program),
      tray_(std::make_unique<CTrayIcon>(program, [this](int command) { OnCommand(command); })),
      storage_monitor_(program, [this](int period_ms) { storage_timer_.start(period_ms); }) {
  setWindowTitle("KorStat");
  icon_timer_.setInterval(kIconTimerMs);
  connect(&icon_timer_, &QTimer::timeout, this, [this] { OnIconTimer(); });
  storage_timer_.setInterval(kStoragePeriodMs);
  connect(&storage_timer_, &QTimer::timeout, this, [this] { storage_monitor_.Tick(); });
}

CMainFrame::~CMainFrame() = default;

void CMainFrame::Create() {
  const bool protected_now = !program_.unprotected_now;
  if (program_.hot_keys != nullptr && program_.hot_keys->Available()) {
    RegisterStatusHotKeys(program_, this, [this](const ui::HotKeyPress&) { OnHotKey(); });
  } else {
    std::fprintf(stderr, "korstat: this session has no display; the hot keys are not available\n");
  }
  tray_->SetFlags(program_.second_edition, protected_now);
  tray_->LoadMenuTexts();
  // The storage timer runs only while protected, so an unprotected machine's free space is never
  // polled.
  if (protected_now) storage_timer_.start(kStoragePeriodMs);
  tray_->UpdateNextBoot();
  if (!protected_now) {
    tray_->SetIcon(StateIcon(false, program_.second_edition),
                   StateTooltip(false, program_.second_edition));
  } else if (!program_.second_edition) {
    tray_->SetIcon(kIconProtected, StateTooltip(true, false));
    // On the process's first creation, the protected icon is set and at once replaced by no icon;
    // later creations leave it shown until the icon timer fires.
    if (!g_created_before) {
      tray_->SetIcon(kNoIcon, "");
    } else {
      icon_timer_.start(kIconTimerMs);
    }
  }
  g_created_before = true;
}

void CMainFrame::ShowProtectedIcon() {
  tray_->SetIcon(StateIcon(true, program_.second_edition),
                 StateTooltip(true, program_.second_edition));
  icon_shown_ = true;
  icon_timer_.start(kIconTimerMs);
}

void CMainFrame::OnRestartMessage() {
  if (program_.unprotected_now) {
    tray_->SetIcon(StateIcon(false, program_.second_edition),
                   StateTooltip(false, program_.second_edition));
  } else if (!program_.second_edition) {
    tray_->SetIcon(kIconProtected, StateTooltip(true, false));
    icon_timer_.start(kIconTimerMs);
  }
}

// The timer works as a one-shot: it stops itself, hides the icon and clears icon_shown_, so the
// next hot key shows the icon again.
void CMainFrame::OnIconTimer() {
  icon_timer_.stop();
  icon_shown_ = false;
  tray_->SetIcon(kNoIcon, "");
}

bool CMainFrame::OpenDialogRaised() {
  if (!open_dialog_) return false;
  open_dialog_->raise();
  open_dialog_->activateWindow();
  return true;
}

// The dialog is owned here and deleted after exec returns. exec runs a nested event loop, so tray
// commands and hot keys still arrive; open_dialog_ lets OnCommand raise this dialog instead of
// stacking another.
void CMainFrame::RunDialog(QDialog* dialog, bool pause_icon_timer) {
  std::unique_ptr<QDialog> owned(dialog);
  if (pause_icon_timer) icon_timer_.stop();
  open_dialog_ = dialog;
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  dialog->exec();
  open_dialog_ = nullptr;
  owned.reset();
  // After the dialog, the timer restarts with the full kIconTimerMs whether or not it was running
  // before.
  if (pause_icon_timer) icon_timer_.start(kIconTimerMs);
}

// Text 1 is empty rather than null: the library reads it as a string.
void CMainFrame::OpenDriveList() {
  if (!program_.drive_list_dialog) return;
  // The library call blocks until its dialog closes, and OnCommand drops any command that arrives
  // meanwhile.
  drive_list_open_ = true;
  program_.drive_list_dialog("", "0", program_.second_edition ? 2 : 1);
  drive_list_open_ = false;
}

void CMainFrame::OnCommand(int command) {
  // The drive-list dialog is the library's: there is nothing of ours to raise.
  if (drive_list_open_) return;
  if (OpenDialogRaised()) return;
  const bool protected_now = !program_.unprotected_now;
  const bool first_edition = !program_.second_edition;
  switch (command) {
    case kCommandEnable:
      RunDialog(new EnableDialog(program_, {}), false);
      // The dialog may change the next-boot state, so the tray reads it again once the dialog
      // closes.
      tray_->UpdateNextBoot();
      break;
    case kCommandDisable:
      RunDialog(new DisableDialog(program_, {}), protected_now);
      tray_->UpdateNextBoot();
      break;
    case kCommandChangePassword:
      // The icon timer is paused only while protected in the first edition; otherwise it keeps
      // running under the dialog.
      RunDialog(new ChangePasswordDialog(program_), protected_now && first_edition);
      break;
    case kCommandVersions: {
      kor::ConsumerTexts texts(program_.table, GlobalTexts());
      const std::string text = VersionsText(texts.Get("VERSIONS:"), program_.second_edition,
                                            MachineVersionsSource(program_.machine));
      RunDialog(new VersionsDialog(program_, text), protected_now && first_edition);
      break;
    }
    case kCommandAbout:
      RunDialog(new AboutDialog(program_, storage_monitor_.last_free_mb()), false);
      break;
    case kCommandConfigure:
      OpenDriveList();
      break;
    default:
      break;
  }
}

// The hot-key reaction:
//   protected now  edition  icon shown  next boot    action
//   no             second   -           any          nothing
//   no             first    -           unprotected  enable dialog
//   no             first    -           protected    disable dialog
//   yes            any      no          any          show the protected icon for 16 s
//   yes            second   yes         any          nothing
//   yes            first    yes         unprotected  enable dialog
//   yes            first    yes         protected    disable dialog
void CMainFrame::OnHotKey() {
  tray_->UpdateNextBoot();
  const bool protected_now = !program_.unprotected_now;
  if (protected_now && !icon_shown_) {
    ShowProtectedIcon();
    return;
  }
  if (program_.second_edition) return;
  // The next-boot state, just refreshed above, decides which dialog opens.
  OnCommand(tray_->next_boot_unprotected() ? kCommandEnable : kCommandDisable);
}

// A close hides the window and keeps it, unless exiting_ is set.
void CMainFrame::closeEvent(QCloseEvent* event) {
  if (exiting_) {
    event->accept();
    return;
  }
  event->ignore();
  hide();
}

}  // namespace korstat
