// CMainFrame: KorStat's hidden main window (titled "KorStat"). It owns the tray icon, the icon
// timer (16000 ms: the protected icon brought back by the hot key or a restart message goes
// again), the storage timer (15000 ms, 1000 ms after the first warning; only while protected),
// the hot keys, and it runs the menu commands.
//
// Creation (Create), in order: hot keys; the tray icon with the start-up flags and menu texts;
// the storage timer when protected now; one boot-state query; the icon:
//   not protected now: the edition's not-protected icon and "Disabled" tooltip, for good;
//   protected now, first edition: icon 133 "Ravelin(R) is Enabled", removed at once on the
//     process's first creation, otherwise kept for the icon timer;
//   protected now, second edition: no icon.
//
// One KorStat dialog is open at a time: a command or hot key while one is open raises it; while
// the setup library's drive-list dialog (Configure) runs, they open nothing. The versions,
// change-password and disable commands stop the icon timer while their dialog is open when
// protected now (versions and change password only for the first edition) and start it again
// afterwards. After the enable and disable dialogs the boot state is asked again.
//
// Closing the window only hides it, unless the program is exiting (SetExiting).
#pragma once
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "status/status_program.h"
#include "status/storage_monitor.h"
#include "status/tray_icon.h"



namespace korstat {

constexpr int kIconTimerMs = 16000;

class CMainFrame final : public QWidget {
 public:
  explicit CMainFrame(StatusProgram& program);
  ~CMainFrame() override;

  void Create();

  // "Kor Restart Icon".
  void OnRestartMessage();
  // A menu command (tray_menu.h's numbers).
  void OnCommand(int command);
  // Either hot key.
  void OnHotKey();
  // The icon timer's expiry.
  void OnIconTimer();

  void SetExiting() { exiting_ = true; }

  CTrayIcon& tray() { return *tray_; }
  StorageMonitor& storage_monitor() { return storage_monitor_; }
  const QTimer& icon_timer() const { return icon_timer_; }
  const QTimer& storage_timer() const { return storage_timer_; }
  bool icon_shown() const { return icon_shown_; }
  // The KorStat dialog open now, or null.
  QDialog* open_dialog() const { return open_dialog_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ShowProtectedIcon();
  // Runs `dialog` modally unless another is open (that one is raised instead).
  void RunDialog(QDialog* dialog, bool pause_icon_timer);
  bool OpenDialogRaised();
  // The setup library's drive-list dialog for the edition; it runs its own loop.
  void OpenDriveList();

  StatusProgram& program_;
  std::unique_ptr<CTrayIcon> tray_;
  StorageMonitor storage_monitor_;
  QTimer icon_timer_;
  QTimer storage_timer_;
  bool icon_shown_ = false;
  bool exiting_ = false;
  QPointer<QDialog> open_dialog_;
  bool drive_list_open_ = false;
};

}  // namespace korstat
