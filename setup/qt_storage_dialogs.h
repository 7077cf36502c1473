// The storage dialogs as Qt widgets (numbers as the library's resources have them), for
// setup_dialogs.h and for the tests that drive them. Each is modal except the wait window.
#pragma once
#include <QDialog>
#include <cstdint>
#include <string>
#include <vector>

#include "setup/setup_dialogs.h"

class QLineEdit;
class QListWidget;
class QProgressBar;
class QSlider;

namespace setup {

// 1000 "Create Storage Files": the drives in a list of several choices.
class DriveListWindow : public QDialog {
 public:
  DriveListWindow(const std::vector<std::string>& names, bool all_selected);
  // The selected rows, in list order.
  std::vector<size_t> Chosen() const;

 private:
  QListWidget* list_;
};

// 1002 "Configure Storage Area": the drive's figures, the slider in hundredths of a megabyte
// and the field it writes into. "Create Storage Area" takes the field's text.
class SizeWindow : public QDialog {
 public:
  explicit SizeWindow(const SizeDialogFacts& facts);
  int64_t Chosen() const { return chosen_; }

 private:
  void Create();
  SizeDialogFacts facts_;
  QSlider* slider_;
  QLineEdit* field_;
  int64_t chosen_ = 0;
};

// 1005 "Enter Password".
class PasswordWindow : public QDialog {
 public:
  PasswordWindow();
  std::string Password() const;

 private:
  void Check();
  QLineEdit* password_;
  QLineEdit* verify_;
};

// 1003: the wait window, with the work's progress.
class WaitWindow : public QDialog {
 public:
  WaitWindow();
  void SetPercent(int percent);

 private:
  QProgressBar* bar_;
};

// A Qt application for the library's windows: the process's own, or one made now when there is
// a desktop to show them on ($DISPLAY, or a platform chosen in $QT_QPA_PLATFORM). False when
// there is none.
bool EnsureWidgetApplication();

}  // namespace setup
