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
// Control+Alt+F3 ... F11. A combination that registers is written as the backup. When all fail:
// the error report "KorStat (1):  KorStat cannot register HotKey" (box and log line). Secondary:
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

struct HotKeyOutcome {
  bool primary_registered = false;
  bool secondary_registered = false;
};

HotKeyOutcome RegisterStatusHotKeys(StatusProgram& program, QObject* owner,
                                    ui::HotKeyHandler on_press);

}  // namespace korstat
