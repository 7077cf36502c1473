// The eight texts of the text table file that the service loads at start (null when the file or
// the key is missing): the administrator's shutdown and reboot notices shown in the warning
// window, the word shown with the countdown, and the cancel notice (loaded, never shown).
#pragma once
#include <optional>
#include <string>

#include "common/text_table.h"

namespace kvt {

struct AdminTexts {
  std::optional<std::string> shutdown_header;  // ADMINSHUTDOWNHDR:
  std::optional<std::string> shutdown;         // ADMINSHUTDOWN:
  std::optional<std::string> reboot_header;    // ADMINREBOOTHDR:
  std::optional<std::string> reboot;           // ADMINREBOOT:
  std::optional<std::string> seconds;          // SECONDSSTR:
  std::optional<std::string> cancel;           // ADMINCANCEL:
  std::optional<std::string> cancel_header;    // ADMINCANCELHDR:
  std::optional<std::string> delete_store;     // DELSTOREFILE:
};

// Each key at its first occurrence, with case; nothing for a missing or malformed entry.
inline AdminTexts LoadAdminTexts(const kor::TextTable& table) {
  AdminTexts t;
  if (!table.loaded()) return t;
  t.shutdown_header = table.Find("ADMINSHUTDOWNHDR:");
  t.shutdown = table.Find("ADMINSHUTDOWN:");
  t.reboot_header = table.Find("ADMINREBOOTHDR:");
  t.reboot = table.Find("ADMINREBOOT:");
  t.seconds = table.Find("SECONDSSTR:");
  t.cancel = table.Find("ADMINCANCEL:");
  t.cancel_header = table.Find("ADMINCANCELHDR:");
  t.delete_store = table.Find("DELSTOREFILE:");
  return t;
}

}  // namespace kvt
