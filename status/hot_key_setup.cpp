/*
 * Registers KorStat's two hot keys, keeping their combinations as 4-byte little-endian numbers in
 * a registry key reached through the machine's registry layer. HotKeySettings opens or creates
 * that key once; if this fails, every read is absent and every write does nothing, so the built-in
 * defaults still apply. The primary loop tries one combination per pass and picks the next one
 * after each failure. A success is saved as the backup. The secondary, which defaults to the
 * primary's last combination, is then tried once.
 */
#include "status/hot_key_setup.h"

#include <string>

#include "platform/win32/registry.h"
#include "status/error_report.h"

namespace korstat {
namespace {

constexpr uint32_t kRegDword = 4;
constexpr const char* kSettingsKey = "Software\\Korvane";

class HotKeySettings {
 public:
  explicit HotKeySettings(const machine::Machine& machine) : registry_(machine) {
    opened_ = registry_.CreateKey(win32::Registry::Root(win32::Hive::kLocalMachine), kSettingsKey,
                                  win32::kKeyAllAccess, &key_) == win32::kOk;
  }

  std::optional<uint32_t> Read(const char* name) const {
    if (!opened_) return std::nullopt;
    uint32_t type = 0;
    uint8_t bytes[4] = {};
    uint32_t size = sizeof bytes;
    // Only a successful query of exactly 4 bytes counts; anything else is absent, and the caller's
    // value_or supplies the default.
    if (registry_.QueryValue(key_, name, &type, bytes, &size) != win32::kOk || size != 4) {
      return std::nullopt;
    }
    // Little-endian: bytes {121, 0, 0, 0} give 121 and {0, 1, 0, 0} give 256.
    return static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                 static_cast<uint32_t>(bytes[3]) << 24);
  }

  void Write(const char* name, uint32_t value) {
    if (!opened_) return;
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 24)};
    registry_.SetValue(key_, name, kRegDword, bytes, sizeof bytes);
  }

 private:
  win32::Registry registry_;
  win32::RegistryKey key_;
  bool opened_ = false;
};

}  // namespace

HotKeyOutcome RegisterStatusHotKeys(StatusProgram& program, QObject* owner,
                                    ui::HotKeyHandler on_press) {
  HotKeySettings settings(program.machine);
  HotKeyOutcome outcome;
  // Every try goes to the trace when one is set; the result is whether the registration returned
  // kOk.
  auto try_register = [&](int id, uint32_t modifiers, uint32_t key) {
    const bool ok =
        program.hot_keys->Register(owner, id, modifiers, key, on_press) == win32::kOk;
    if (program.trace) {
      program.trace->Line("hotkey " + std::to_string(id) + " " + std::to_string(modifiers) + " " +
                          std::to_string(key) + (ok ? " registered" : " failed"));
    }
    return ok;
  };

  uint32_t modifiers = settings.Read("KeyModifier").value_or(3);
  uint32_t key = settings.Read("VirtualKey").value_or(121);
  // The limit is checked only after a try, so passes 0 to 11 try the configured keys,
  // Control+Alt+F10, the backup, and then keys 114 to 122 set by passes 2 to 10 (a failure in pass
  // 4 sets 116, which pass 5 tries). Only a failure in pass 11 reaches the desktop list.
  for (int alternative = 0;; ++alternative) {
    if (try_register(kPrimaryHotKeyId, modifiers, key)) {
      settings.Write("BackupModifier", modifiers);
      settings.Write("BackupKey", key);
      outcome.primary_registered = true;
      break;
    }
    if (alternative > 10) {
      // Every Control+Alt+F-key is taken (an X server keeps them all for console switches): the
      // combinations a desktop leaves free, before giving up.
      for (const DesktopHotKey& spare : kDesktopHotKeys) {
        // The first spare that registers wins; it replaces modifiers and key, so the secondary's
        // defaults follow it.
        if (!try_register(kPrimaryHotKeyId, spare.modifiers, spare.key)) continue;
        modifiers = spare.modifiers;
        key = spare.key;
        settings.Write("BackupModifier", modifiers);
        settings.Write("BackupKey", key);
        outcome.primary_registered = true;
        // Level 1 writes only the log line, with no box.
        ReportError(program, "KorStat", 3,
                    std::string("Control+Alt+F3 ... F11 are kept by the desktop; the hot key is ") +
                        spare.name + "\n",
                    1);
        break;
      }
      if (!outcome.primary_registered) {
        // Level 2 shows a box as well as writing the log line.
        ReportError(program, "KorStat", 1, "KorStat cannot register HotKey\n", 2);
      }
      break;
    }
    if (alternative == 0) {
      modifiers = 3;
      key = 121;
    } else if (alternative == 1) {
      modifiers = settings.Read("BackupModifier").value_or(modifiers);
      key = settings.Read("BackupKey").value_or(key);
    } else {
      modifiers = 3;
      key = 112 + static_cast<uint32_t>(alternative);
    }
  }

  // When every primary try failed, modifiers and key still hold the last loop try, Control+Alt
  // with key 122.
  const uint32_t second_modifiers = settings.Read("SecondModifier").value_or(modifiers);
  const uint32_t second_key = settings.Read("SecondKey").value_or(key);
  outcome.secondary_registered = try_register(kSecondaryHotKeyId, second_modifiers, second_key);
  if (!outcome.secondary_registered) {
    ReportError(program, "KorStat", 2, "KorStat could not register a secondary hot-key\n", 1);
  }
  return outcome;
}

}  // namespace korstat
