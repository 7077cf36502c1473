/*
 * Checks the storage-size text and the two password fields of the setup dialogs, showing a message
 * box and refusing the value when a check fails.
 */
#include "setup/setup_dialogs.h"
#include "setup/storage_sizes.h"

namespace setup {

constexpr size_t kMinimumPasswordLength = 6;

std::optional<int64_t> AcceptSizeText(const std::string& text, bool windows_drive) {
  const auto value = ParseHundredths(text);
  // On the Windows drive, text that cannot be parsed counts as too small and gets the same box. On
  // other drives it fails without a box.
  if (windows_drive && (!value || *value < kWindowsDriveMinimumHundredths)) {
    ShowMessageBox("Storage area must be 350 MB or greater.", "Storage Area");
    return std::nullopt;
  }
  if (!value) return std::nullopt;
  return value;
}

// Returns 1 when accepted and 0 to ask again (a mismatch, or a short password with Yes). Returns
// -1 when the user declines to retry a short password.
int AcceptPasswords(const std::string& password, const std::string& verify) {
  if (password != verify) {
    ShowMessageBox("New Password and Verify Password DO NOT MATCH!", "Password Mis-Match");
    return 0;
  }
  if (password.size() < kMinimumPasswordLength) {
    const BoxAnswer again = ShowMessageBox("Sorry, Password must be at least " +
                                               std::to_string(kMinimumPasswordLength) +
                                               " characters long!  Do you wish to try again?",
                                           "Password Length", BoxButtons::kYesNo);
    return again == BoxAnswer::kYes ? 0 : -1;
  }
  return 1;
}

}  // namespace setup
