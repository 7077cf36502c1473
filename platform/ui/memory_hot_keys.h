// Hot keys kept in memory, for tests of the programs that use them: the same rules as on a
// display (hot_keys.h), with the rest of the desktop played by the test. A combination is named by
// its modifier mask (without kHotKeyNoRepeat) and virtual key; every key exists on this keyboard.
#pragma once
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "platform/ui/hot_key_table.h"
#include "platform/ui/hot_keys.h"

namespace ui {

class MemoryHotKeys : public HotKeys {
 public:
  explicit MemoryHotKeys(bool available = true);

  bool Available() const override { return available_; }
  win32::ErrorCode Register(QObject* owner, int id, uint32_t modifiers, uint32_t virtual_key,
                            HotKeyHandler on_press) override;
  win32::ErrorCode Unregister(QObject* owner, int id) override;

  // Another program holds the combination (until Release).
  void HoldElsewhere(uint32_t modifiers, uint32_t virtual_key);
  void ReleaseElsewhere(uint32_t modifiers, uint32_t virtual_key);
  // The keyboard map gives the combination to the display server; ReserveConsoleSwitches()
  // reserves Control+Alt+F1 ... F12, as the standard map of an X server does.
  void ReserveForServer(uint32_t modifiers, uint32_t virtual_key);
  void ReserveConsoleSwitches();

  // The user presses the combination: true when it is registered to an owner, whose handler is
  // then queued.
  bool Press(uint32_t modifiers, uint32_t virtual_key);

  struct Registered {
    uint32_t modifiers;
    uint32_t virtual_key;
  };
  // What is registered now, in registration order.
  std::vector<Registered> Registrations() const;
  // Every registration attempt so far with its result, in order (a program's tries).
  struct Attempt {
    int id;
    uint32_t modifiers;
    uint32_t virtual_key;
    win32::ErrorCode result;
  };
  const std::vector<Attempt>& Attempts() const { return attempts_; }

 private:
  static uint64_t Combination(uint32_t modifiers, uint32_t virtual_key);
  win32::ErrorCode Try(QObject* owner, int id, uint32_t modifiers, uint32_t virtual_key,
                       HotKeyHandler on_press);

  bool available_;
  std::set<uint64_t> held_elsewhere_;
  std::set<uint64_t> reserved_;
  std::vector<Attempt> attempts_;
  HotKeyTable table_;
};

}  // namespace ui
