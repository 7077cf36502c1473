// The tray icon's popup menu: its commands in their fixed order, and which of them a given state
// keeps. The menu is built anew each time from the full list:
//
//   Enable, Disable, separator, Configure, Change Password, File Versions, separator, About
//
// and then, in this order:
//   1. next boot not protected: Disable goes; otherwise Enable and Configure go, and Change
//      Password too when protected now;
//   2. second edition: Enable, Disable and Change Password go.
// The first command that remains is the default (shown in bold, run by a double-click); a menu
// may begin with a separator, which does not count.
#pragma once
#include <vector>

namespace korstat {

enum TrayCommand : int {
  kSeparator = 0,
  kCommandEnable = 32775,
  kCommandDisable = 32777,
  kCommandConfigure = 32783,
  kCommandChangePassword = 32780,
  kCommandVersions = 32774,
  kCommandAbout = 57664,
};

struct TrayMenuState {
  bool next_boot_unprotected = false;
  bool protected_now = true;
  bool second_edition = false;
};

// The items that remain, separators included, in menu order.
std::vector<int> TrayMenuItems(const TrayMenuState& state);

// The first command among `items`, or kSeparator when there is none.
int DefaultCommand(const std::vector<int>& items);

}  // namespace korstat
