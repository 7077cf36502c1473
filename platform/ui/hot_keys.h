// System-wide hot keys: a combination of modifiers and one key that reaches its owner whichever
// window has the keyboard.
//
// A hot key is registered for an owner (a QObject, the program's window) under an identifier of
// the owner's choosing, with the modifier mask and virtual-key code the programs keep in the
// registry (kHotKeyAlt ... below; virtual_keys.h lists the keys). Each press of a registered
// combination calls the handler given at registration with the identifier, the mask and the
// key, on the owner's thread, from its event loop (queued, as a posted message: nested loops of
// open dialogs deliver it too). Holding the keys down gives one press; releasing and pressing
// again gives the next. An owner may be null: the combination is then only reserved, and its
// presses go nowhere. When the owner is destroyed its hot keys end with it; when the provider is
// destroyed every hot key it holds ends.
//
// Registering fails with
//   kErrorHotKeyTaken          the combination is held by another program, already registered
//                              in this process (by any owner), or reserved by the keyboard
//                              map for the display server itself (its presses would never
//                              arrive)
//   kErrorInvalidParameter     a modifier bit outside kHotKeyModifierMask (kHotKeyNoRepeat is
//                              accepted and changes nothing), a key outside 1..254, or a key
//                              this keyboard cannot produce
//   kErrorHotKeysUnavailable   the session has no display (Qt's offscreen platform)
// An owner may hold several combinations under one identifier; unregistering the identifier
// ends all of them (kErrorHotKeyNotRegistered when there were none).
//
// A provider is used from the thread that made it, which must run a Qt event loop for presses
// to arrive.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/win32/error_codes.h"

class QObject;

namespace ui {

class DesktopSession;

constexpr uint32_t kHotKeyAlt = 1;
constexpr uint32_t kHotKeyControl = 2;
constexpr uint32_t kHotKeyShift = 4;
constexpr uint32_t kHotKeyWindows = 8;
constexpr uint32_t kHotKeyModifierMask = 0xF;
constexpr uint32_t kHotKeyNoRepeat = 0x4000;

constexpr win32::ErrorCode kErrorHotKeysUnavailable = 50;  // the request is not supported
constexpr win32::ErrorCode kErrorHotKeyTaken = 1409;
constexpr win32::ErrorCode kErrorHotKeyNotRegistered = 1419;

struct HotKeyPress {
  int id = 0;
  uint32_t modifiers = 0;  // as registered, without kHotKeyNoRepeat
  uint32_t virtual_key = 0;
};

using HotKeyHandler = std::function<void(const HotKeyPress&)>;

class HotKeys {
 public:
  virtual ~HotKeys() = default;

  // False when presses can never arrive (no display); every Register then fails.
  virtual bool Available() const = 0;
  virtual win32::ErrorCode Register(QObject* owner, int id, uint32_t modifiers,
                                    uint32_t virtual_key, HotKeyHandler on_press) = 0;
  virtual win32::ErrorCode Unregister(QObject* owner, int id) = 0;
};

// The hot keys of `session`: key grabs on its display, or, without one, a provider that is
// unavailable.
std::unique_ptr<HotKeys> OpenHotKeys(const DesktopSession& session);

// The checks every provider makes before anything else: kOk or kErrorInvalidParameter.
win32::ErrorCode CheckHotKeyValues(uint32_t modifiers, uint32_t virtual_key);

}  // namespace ui
