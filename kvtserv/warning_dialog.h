// The warning window of a remote reboot or shutdown (dialog 129): a system-modal pop-up of
// 299 x 90 dialog units in 10-point "MS Shell Dlg", with the notice (control 1001 at 7,7,
// 285 x 47), the countdown centred below it (control 1000 at 86,56, 128 x 8) and an OK button
// (1 at 124,69, 50 x 14). OK and the close request only hide it: the countdown goes on.
//
// A Qt widget: it lives on the GUI thread, and every call below is made there.
#pragma once
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <string>

#include "kvtserv/admin_texts.h"

namespace kvt {

constexpr int kDialogCountdownId = 1000;
constexpr int kDialogTextId = 1001;
constexpr const char* kDefaultRebootCaption = "Reboot Warning";
constexpr const char* kDefaultRebootText =
    "The Administrator has requested a remote reboot of this computer system.  Please save all "
    "files and log off IMMEDIATELY!  The system will reboot in approximately:";
constexpr const char* kDefaultShutdownCaption = "Shutdown Warning";
constexpr const char* kDefaultShutdownText =
    "The Administrator has requested a remote shutdown of this computer system.  Please save "
    "all files and log off IMMEDIATELY!  The system will shutdown in approximately:";

// "SECONDSSTR  N" when the word is known, else "N  Seconds".
std::string CountdownText(const AdminTexts& texts, int seconds);

class CWarningDialog final : public QDialog {
 public:
  CWarningDialog();
  // Caption and notice for `kind` (2 reboot, else shutdown) from `texts`, built-ins where absent.
  void SetTexts(const AdminTexts& texts, int kind);
  void SetCountdown(const std::string& text);
  // Centred on the screen, clamped to it, shown and raised.
  void ShowCentred();

  QString Countdown() const { return m_countdown->text(); }
  QString Notice() const { return m_notice->text(); }
  QPushButton* OkButton() const { return m_ok; }

 protected:
  void reject() override { hide(); }
  void accept() override { hide(); }

 private:
  QLabel* m_notice;
  QLabel* m_countdown;
  QPushButton* m_ok;
};

}  // namespace kvt
