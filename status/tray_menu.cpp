/*
 * Applies the menu rules by erasing commands from the full fixed list, so the survivors keep their
 * order and both separators always stay; DefaultCommand takes the first non-separator.
 */
#include "status/tray_menu.h"

#include <algorithm>

namespace korstat {

std::vector<int> TrayMenuItems(const TrayMenuState& state) {
  std::vector<int> items = {kCommandEnable,         kCommandDisable,  kSeparator,
                            kCommandConfigure,      kCommandChangePassword,
                            kCommandVersions,       kSeparator,       kCommandAbout};
  // std::erase removes every match, and erasing a command already gone does nothing: Enable is
  // removed twice when the next boot is protected in the second edition.
  auto remove = [&items](int command) { std::erase(items, command); };
  if (state.next_boot_unprotected) {
    remove(kCommandDisable);
  } else {
    remove(kCommandEnable);
    remove(kCommandConfigure);
    if (state.protected_now) remove(kCommandChangePassword);
  }
  if (state.second_edition) {
    remove(kCommandEnable);
    remove(kCommandDisable);
    remove(kCommandChangePassword);
  }
  return items;
}

int DefaultCommand(const std::vector<int>& items) {
  auto it = std::find_if(items.begin(), items.end(), [](int c) { return c != kSeparator; });
  return it == items.end() ? kSeparator : *it;
}

}  // namespace korstat
