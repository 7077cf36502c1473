/*
 * Provides hot keys held entirely in memory, sharing a HotKeyTable for owners and delivery. Tests
 * can mark combinations as held by another program or reserved by the server, press them, and read
 * back every registration attempt and every held combination.
 */
#include "platform/ui/memory_hot_keys.h"

#include "platform/ui/virtual_keys.h"

namespace ui {

// The release callback does nothing, because no combination is grabbed anywhere outside this
// object.
MemoryHotKeys::MemoryHotKeys(bool available)
    : available_(available), table_([](uint64_t) {}) {}

uint64_t MemoryHotKeys::Combination(uint32_t modifiers, uint32_t virtual_key) {
  // Packs the masked modifiers into the high 32 bits and the key into the low 32, so
  // kHotKeyNoRepeat does not change the key: Control|Alt with F1 gives 0x0000000300000070.
  return (uint64_t{modifiers & kHotKeyModifierMask} << 32) | virtual_key;
}

win32::ErrorCode MemoryHotKeys::Register(QObject* owner, int id, uint32_t modifiers,
                                         uint32_t virtual_key, HotKeyHandler on_press) {
  const win32::ErrorCode result = Try(owner, id, modifiers, virtual_key, std::move(on_press));
  // Every attempt is recorded, including failed ones, along with its result.
  attempts_.push_back(Attempt{id, modifiers, virtual_key, result});
  return result;
}

win32::ErrorCode MemoryHotKeys::Try(QObject* owner, int id, uint32_t modifiers,
                                    uint32_t virtual_key, HotKeyHandler on_press) {
  // Unavailability is reported before the values are checked, so bad values on an unavailable
  // provider still give kErrorHotKeysUnavailable.
  if (!available_) return kErrorHotKeysUnavailable;
  if (const win32::ErrorCode bad = CheckHotKeyValues(modifiers, virtual_key); bad != win32::kOk) {
    return bad;
  }
  const uint64_t combination = Combination(modifiers, virtual_key);
  // A combination already held in this process is taken whichever owner holds it, since the table
  // keys on the combination alone.
  if (held_elsewhere_.count(combination) != 0 || reserved_.count(combination) != 0 ||
      table_.Holds(combination)) {
    return kErrorHotKeyTaken;
  }
  table_.Add(owner,
             HotKeyPress{id, modifiers & kHotKeyModifierMask, virtual_key},
             combination, std::move(on_press));
  return win32::kOk;
}

win32::ErrorCode MemoryHotKeys::Unregister(QObject* owner, int id) {
  return table_.Remove(owner, id) ? win32::kOk : kErrorHotKeyNotRegistered;
}

void MemoryHotKeys::HoldElsewhere(uint32_t modifiers, uint32_t virtual_key) {
  held_elsewhere_.insert(Combination(modifiers, virtual_key));
}

void MemoryHotKeys::ReleaseElsewhere(uint32_t modifiers, uint32_t virtual_key) {
  held_elsewhere_.erase(Combination(modifiers, virtual_key));
}

void MemoryHotKeys::ReserveForServer(uint32_t modifiers, uint32_t virtual_key) {
  reserved_.insert(Combination(modifiers, virtual_key));
}

void MemoryHotKeys::ReserveConsoleSwitches() {
  // The twelve Control+Alt+F1 to F12 combinations, 0x70 to 0x7B.
  for (uint32_t key = kVirtualKeyF1; key < kVirtualKeyF1 + 12; ++key) {
    ReserveForServer(kHotKeyControl | kHotKeyAlt, key);
  }
}

// Returns true only when a press was queued to an owner that still exists.
bool MemoryHotKeys::Press(uint32_t modifiers, uint32_t virtual_key) {
  const uint64_t combination = Combination(modifiers, virtual_key);
  // What another program holds or the server keeps never reaches us.
  if (held_elsewhere_.count(combination) != 0 || reserved_.count(combination) != 0) return false;
  return table_.Deliver(combination);
}

std::vector<MemoryHotKeys::Registered> MemoryHotKeys::Registrations() const {
  std::vector<Registered> out;
  for (uint64_t grab : table_.Grabs()) {
    // Splits each grab back into the mask in the high half and the key in the low half, as
    // Combination packed them.
    out.push_back(Registered{static_cast<uint32_t>(grab >> 32), static_cast<uint32_t>(grab)});
  }
  return out;
}

}  // namespace ui
