/*
 * Checks the modifier mask and virtual-key code that every hot-key registration first passes
 * through.
 */
#include "platform/ui/hot_keys.h"

namespace ui {

win32::ErrorCode CheckHotKeyValues(uint32_t modifiers, uint32_t virtual_key) {
  // Only the four modifier bits and kHotKeyNoRepeat may be set.
  if ((modifiers & ~(kHotKeyModifierMask | kHotKeyNoRepeat)) != 0) {
    return win32::kErrorInvalidParameter;
  }
  // Accepted keys are 1 through 254 (0xFE).
  if (virtual_key == 0 || virtual_key > 0xFE) return win32::kErrorInvalidParameter;
  return win32::kOk;
}

}  // namespace ui
