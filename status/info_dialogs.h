// The two informational dialogs of the tray menu.
//
// Versions dialog: caption FILEVERHDR, the versions text (versions_text.h) and OK.
//
// About dialog: caption ABOUTHDR, the product, STORAGEFILEREMAIN and its value, OK. While the
// machine is not protected the value is DISABLED and the driver is never asked. While protected
// it starts as the storage monitor's last free space ("0 MB" before its first answer) and a
// 1000 ms timer asks the driver again on each tick: the free space, or -1 when the request fails,
// followed by " MB". The timer ends with the dialog.
#pragma once
#include <QDialog>
#include <QTimer>
#include <string>

#include "status/status_program.h"

class QLabel;
class QPushButton;

namespace korstat {

constexpr int kAboutRefreshMs = 1000;

class VersionsDialog final : public QDialog {
 public:
  VersionsDialog(StatusProgram& program, const std::string& versions_text);
  QLabel* text_label() const { return text_; }

 private:
  QLabel* text_;
};

class AboutDialog final : public QDialog {
 public:
  AboutDialog(StatusProgram& program, int32_t last_free_mb);
  QLabel* value_label() const { return value_; }
  const QTimer& refresh_timer() const { return refresh_; }
  // One refresh, as the timer does it.
  void Refresh();

 private:
  StatusProgram& program_;
  QLabel* value_;
  QTimer refresh_;
};

}  // namespace korstat
