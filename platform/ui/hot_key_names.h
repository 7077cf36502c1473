// Hot keys as people write them ("Windows+Alt+F10") and as the hot-key values hold them:
// modifier mask (1 Alt, 2 Control, 4 Shift, 8 the Windows key) and virtual-key code. Without Qt
// or X, so the command line can take a hot key.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ui {

struct HotKeyCombination {
  uint32_t modifiers = 0;
  uint32_t key = 0;
};

// "Windows+Alt+F10", "ctrl+shift+f10", "Control+Alt+K": modifiers (Alt, Control or Ctrl, Shift,
// Windows or Super or Win, in any case and order, each once) joined by '+' to one key (F1 ... F24,
// A ... Z, 0 ... 9). Nothing for anything else, or for a key without a modifier.
std::optional<HotKeyCombination> ParseHotKeyName(const std::string& text);

}  // namespace ui
