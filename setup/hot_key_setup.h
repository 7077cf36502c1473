// Choosing the status program's hot keys and storing them under HKLM\Software\Korvane:
// KeyModifier / VirtualKey (primary) and SecondModifier / SecondKey (secondary), modifiers as
// the system's hot-key flags (1 Alt, 2 Control, 4 Shift).
//
// Mode 0 first tries Ctrl+Alt+F10 (3 / 121): when it can be registered (identifier 991, and let
// go at once) it is stored without asking. Every mode stores the secondary default 3 / 192.
// Otherwise the "Create Hot Key" dialog asks for a combination (its Cancel enabled only when mode
// is not 0) until one with a modifier and a key can be registered, which is stored; closing the
// dialog any other way stores no primary hot key.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "setup/setup_machine.h"

namespace setup {

constexpr const char* kHotKeyKey = "Software\\Korvane";
constexpr int kHotKeyProbeId = 991;
constexpr uint32_t kDefaultModifiers = 3;
constexpr uint32_t kDefaultKey = 121;        // F10
constexpr uint32_t kDefaultSecondKey = 192;  // the key of virtual-key code 0xC0

struct HotKeyChoice {
  uint32_t modifiers = 0;  // 1 Alt, 2 Control, 4 Shift
  uint32_t key = 0;
};

// Whether the combination can be registered now (it is let go at once).
using HotKeyProbe = std::function<bool(const HotKeyChoice&)>;
// The "Create Hot Key" dialog: the combination on OK, nothing when it was closed otherwise.
using HotKeyPrompt = std::function<std::optional<HotKeyChoice>(bool cancel_enabled)>;

// The probe and the dialog of this process's desktop: without a Qt application (no desktop) the
// probe refuses every combination and the dialog is closed at once.
HotKeyProbe DesktopHotKeyProbe(const SetupMachine& machine);
HotKeyPrompt DesktopHotKeyPrompt();

void ChooseHotKeys(const SetupMachine& machine, int mode, const HotKeyProbe& probe,
                   const HotKeyPrompt& prompt);

// SecondModifier = 3, SecondKey = 192: 0 or the registry's error number.
int StoreSecondaryHotKey(const SetupMachine& machine);

}  // namespace setup
