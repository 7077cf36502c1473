// The library's windows: the storage dialogs (1000 drive list, 1002 size, 1005 password, 1003
// wait window) and message boxes, in Qt Widgets. They need a Qt application in the process (the
// status program has one; an installer without a desktop has none): MakeQtStorageDialogs gives
// nullptr and ShowQtMessageBox nothing when there is none and no display to make one on.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "setup/message_box.h"

namespace setup {

// What the size dialog shows for one drive, in hundredths of a megabyte.
struct SizeDialogFacts {
  char letter = 'C';
  bool windows_drive = false;
  int64_t current = 0;
  int64_t capacity = 0;
  int64_t available = 0;
  int64_t minimum = 0;
  int64_t maximum = 0;
  int64_t preset = 0;
};

class StorageDialogs {
 public:
  virtual ~StorageDialogs() = default;
  // Dialog 1000: the indices of the chosen names, in list order; nothing when cancelled.
  virtual std::optional<std::vector<size_t>> ChooseDrives(const std::vector<std::string>& names,
                                                          bool all_selected) = 0;
  // Dialog 1002: the chosen size; nothing when cancelled.
  virtual std::optional<int64_t> ChooseSize(const SizeDialogFacts& facts) = 0;
  // Dialog 1005: the password; nothing when cancelled.
  virtual std::optional<std::string> AskPassword() = 0;
  // Window 1003, shown while the files are made; `percent` of the work done.
  virtual void ShowWait() = 0;
  virtual void ShowProgress(int percent) = 0;
  virtual void CloseWait() = 0;
  // Whether these dialogs are windows on a screen (message boxes are then shown, not printed).
  virtual bool OnScreen() const { return true; }
};

std::unique_ptr<StorageDialogs> MakeQtStorageDialogs();
std::optional<BoxAnswer> ShowQtMessageBox(const std::string& text, const std::string& caption,
                                          BoxButtons buttons);

// The checks the dialogs make before they close, with their message boxes. The size text as
// typed: its hundredths, or nothing (with "Storage area must be 350 MB or greater." on the
// Windows drive for 349.99 MB or less) when the dialog stays open.
std::optional<int64_t> AcceptSizeText(const std::string& text, bool windows_drive);
// The two password entries: 1 taken, 0 try again (a box said why), -1 the person gave up.
int AcceptPasswords(const std::string& password, const std::string& verify);

}  // namespace setup
