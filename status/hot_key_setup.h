// KorStat's hot keys: a primary (id 991) and a secondary (id 992) combination registered for the
// main window, from values under HKEY_LOCAL_MACHINE "Software\Korvane" (each a 4-byte number; a
// value that is missing, shorter or longer than 4 bytes, or unreadable counts as absent):
//
//   KeyModifier / VirtualKey       the primary (default 3 = Control+Alt, 121 = F10)
//   BackupModifier / BackupKey     the last primary that registered (written by KorStat)
//   SecondModifier / SecondKey     the secondary (default: the primary's last try)
//
// Primary: the configured combination, then, as long as registration fails, the alternatives in
// order: 0 Control+Alt+F10; 1 the backup values (each left as it was when absent); 2 to 10
// Control+Alt+F3 ... F11; then, since a desktop may keep every Control+Alt+F-key (an X server
// does, for console switches), the combinations of kDesktopHotKeys, the one taken named in a log
// line "KorStat (3):  ... the hot key is Windows+Alt+F10". A combination that registers is
// written as the backup. When all fail: the error report "KorStat (1):  KorStat cannot register
// HotKey" (box and log line). Secondary:
// one try; on failure the report "KorStat (2):  KorStat could not register a secondary hot-key"
// (log line only). Each try is traced ("hotkey 991 3 121 registered" / "failed").
#pragma once
#include <QObject>
#include <cstdint>
#include <optional>

#include "platform/ui/hot_keys.h"
#include "status/status_program.h"

namespace korstat {

constexpr int kPrimaryHotKeyId = 991;
constexpr int kSecondaryHotKeyId = 992;

// What a desktop that keeps Control+Alt+F-keys leaves free, in the order they are tried: the
// Windows key (Super) with Alt, Control+Alt with Shift, Control+Shift, the Windows key alone.
struct DesktopHotKey {
  uint32_t modifiers;
  uint32_t key;
  const char* name;
};
constexpr DesktopHotKey kDesktopHotKeys[] = {
    {9, 121, "Windows+Alt+F10"},
    {7, 121, "Control+Alt+Shift+F10"},
    {6, 121, "Control+Shift+F10"},
    {8, 121, "Windows+F10"},
};

struct HotKeyOutcome {
  bool primary_registered = false;
  bool secondary_registered = false;
};

HotKeyOutcome RegisterStatusHotKeys(StatusProgram& program, QObject* owner,
                                    ui::HotKeyHandler on_press);

}  // namespace korstat
