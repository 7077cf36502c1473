// Hot keys on an X display (hot_keys.h gives the contract).
//
// The provider keeps a connection of its own to the display and registers a combination as
// passive key grabs on the root window: the key code the keyboard map gives the virtual key's
// symbol, with the modifier state of the mask (Shift, Control, and the modifiers Alt and the
// Windows key sit on in the map), once for each state of Caps Lock and Num Lock, since the
// server matches the whole state. The server refuses a grab another client holds (BadAccess): the
// combination is taken, and the grabs made for it so far are given back. A grab the map reserves
// for the server (Control+Alt+F1 ... is a console switch in the standard map; the server acts on
// it and never passes the press on) would succeed and never fire: such a combination is taken
// too. The connection asks the keyboard extension for detectable auto-repeat, so a held key
// sends presses without releases between them; a press of a key that is still down within the
// repeat's pace is a repeat and is dropped (and a release and press with the same time stamp,
// which a server without the extension sends, counts as one too).
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>
// The keyboard extension's header names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/ui/desktop_session.h"
#include "platform/ui/hot_key_table.h"
#include "platform/ui/hot_keys.h"
#include "platform/ui/virtual_keys.h"

namespace ui {
namespace {

constexpr uint8_t kBadAccess = 10;
// A press of a key that is down, within this time of its last press, is an auto-repeat.
constexpr uint32_t kRepeatPaceMs = 1000;

struct KeyboardMap {
  xkb_keymap* keymap = nullptr;
  uint16_t alt = XCB_MOD_MASK_1;
  uint16_t windows = XCB_MOD_MASK_4;
  uint16_t num_lock = XCB_MOD_MASK_2;

  KeyboardMap() = default;
  KeyboardMap(const KeyboardMap&) = delete;
  KeyboardMap& operator=(const KeyboardMap&) = delete;
  ~KeyboardMap() { xkb_keymap_unref(keymap); }
};

bool KeyHasSymbol(xkb_keymap* keymap, xkb_keycode_t code, xkb_level_index_t level, uint32_t sym) {
  const xkb_keysym_t* syms = nullptr;
  const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
  for (int i = 0; i < count; ++i) {
    if (syms[i] == sym) return true;
  }
  return false;
}

// The key that gives `sym`: unshifted if any key does, else at any level.
std::optional<xkb_keycode_t> KeyOfSymbol(xkb_keymap* keymap, uint32_t sym) {
  const xkb_keycode_t first = xkb_keymap_min_keycode(keymap);
  const xkb_keycode_t last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), 255);
  for (xkb_keycode_t code = first; code <= last; ++code) {
    if (KeyHasSymbol(keymap, code, 0, sym)) return code;
  }
  for (xkb_keycode_t code = first; code <= last; ++code) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, 0);
    for (xkb_level_index_t level = 1; level < levels; ++level) {
      if (KeyHasSymbol(keymap, code, level, sym)) return code;
    }
  }
  return std::nullopt;
}

class X11HotKeys : public HotKeys {
 public:
  explicit X11HotKeys(const std::string& display_name)
      : table_([this](uint64_t grab) { Ungrab(grab); }) {
    if (display_name.empty()) return;
    xcb_connection_t* connection = xcb_connect(display_name.c_str(), nullptr);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      return;
    }
    uint16_t major = 0;
    uint16_t minor = 0;
    uint8_t event_base = 0;
    uint8_t error_base = 0;
    if (!xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                     XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, &major, &minor,
                                     &event_base, &error_base)) {
      xcb_disconnect(connection);
      return;
    }
    connection_ = connection;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    keyboard_ = xkb_x11_get_core_keyboard_device_id(connection_);
    const uint32_t repeat = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    free(xcb_xkb_per_client_flags_reply(
        connection_,
        xcb_xkb_per_client_flags(connection_, XCB_XKB_ID_USE_CORE_KBD, repeat, repeat, 0, 0, 0),
        nullptr));
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_),
                                                  QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &events_, [this] { ReadEvents(); });
  }

  ~X11HotKeys() override {
    notifier_.reset();
    if (connection_ == nullptr) return;
    for (uint64_t grab : table_.Grabs()) Ungrab(grab);
    xcb_flush(connection_);
    xcb_disconnect(connection_);
    xkb_context_unref(context_);
  }

  bool Available() const override { return connection_ != nullptr; }

  win32::ErrorCode Register(QObject* owner, int id, uint32_t modifiers, uint32_t virtual_key,
                            HotKeyHandler on_press) override {
    if (!Available() || xcb_connection_has_error(connection_)) return kErrorHotKeysUnavailable;
    if (const win32::ErrorCode bad = CheckHotKeyValues(modifiers, virtual_key); bad != win32::kOk) {
      return bad;
    }
    const std::optional<uint32_t> sym = KeySymbolOfVirtualKey(virtual_key);
    if (!sym) return win32::kErrorInvalidParameter;
    // The map is read anew for each registration: the user may have changed it.
    KeyboardMap map;
    if (!ReadKeyboardMap(&map)) return kErrorHotKeysUnavailable;
    const std::optional<xkb_keycode_t> code = KeyOfSymbol(map.keymap, *sym);
    if (!code) return win32::kErrorInvalidParameter;

    uint16_t state = 0;
    if (modifiers & kHotKeyShift) state |= XCB_MOD_MASK_SHIFT;
    if (modifiers & kHotKeyControl) state |= XCB_MOD_MASK_CONTROL;
    if (modifiers & kHotKeyAlt) state |= map.alt;
    if (modifiers & kHotKeyWindows) state |= map.windows;
    const uint64_t grab = (uint64_t{*code} << 16) | state;

    if (table_.Holds(grab) || ReservedForServer(map.keymap, *code, state)) return kErrorHotKeyTaken;
    std::vector<uint16_t> variants;
    for (uint16_t lock : {uint16_t{0}, uint16_t{XCB_MOD_MASK_LOCK}, map.num_lock,
                          uint16_t(XCB_MOD_MASK_LOCK | map.num_lock)}) {
      if (std::find(variants.begin(), variants.end(), lock) == variants.end() &&
          (lock & state) == 0) {
        variants.push_back(lock);
      }
    }
    std::vector<uint16_t> made;
    win32::ErrorCode result = win32::kOk;
    for (uint16_t lock : variants) {
      xcb_generic_error_t* error = xcb_request_check(
          connection_, xcb_grab_key_checked(connection_, 1, root_, uint16_t(state | lock),
                                            static_cast<xcb_keycode_t>(*code),
                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      if (error != nullptr) {
        result = error->error_code == kBadAccess ? kErrorHotKeyTaken : win32::kErrorInvalidParameter;
        free(error);
        break;
      }
      made.push_back(lock);
    }
    if (result != win32::kOk) {
      for (uint16_t lock : made) {
        xcb_ungrab_key(connection_, static_cast<xcb_keycode_t>(*code), root_, uint16_t(state | lock));
      }
      xcb_flush(connection_);
    } else {
      lock_variants_[grab] = std::move(variants);
      num_lock_ = map.num_lock;
      table_.Add(owner, HotKeyPress{id, modifiers & kHotKeyModifierMask, virtual_key}, grab,
                 std::move(on_press));
    }
    ReadEventsLater();
    return result;
  }

  win32::ErrorCode Unregister(QObject* owner, int id) override {
    if (!Available()) return kErrorHotKeysUnavailable;
    return table_.Remove(owner, id) ? win32::kOk : kErrorHotKeyNotRegistered;
  }

 private:
  bool ReadKeyboardMap(KeyboardMap* map) {
    map->keymap = xkb_x11_keymap_new_from_device(context_, connection_, keyboard_,
                                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (map->keymap == nullptr) return false;
    // Which of Mod1 ... Mod5 the Alt, Windows and Num Lock keys set.
    xcb_get_modifier_mapping_reply_t* reply = xcb_get_modifier_mapping_reply(
        connection_, xcb_get_modifier_mapping(connection_), nullptr);
    if (reply == nullptr) return true;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
    const int per = reply->keycodes_per_modifier;
    const auto find = [&](std::initializer_list<uint32_t> syms, uint16_t* mask) {
      for (int row = 3; row < 8; ++row) {
        for (int i = 0; i < per; ++i) {
          const xcb_keycode_t code = codes[row * per + i];
          if (code == 0) continue;
          for (uint32_t sym : syms) {
            if (KeyHasSymbol(map->keymap, code, 0, sym)) {
              *mask = uint16_t(1u << row);
              return;
            }
          }
        }
      }
    };
    find({XKB_KEY_Alt_L, XKB_KEY_Alt_R, XKB_KEY_Meta_L}, &map->alt);
    find({XKB_KEY_Super_L, XKB_KEY_Super_R}, &map->windows);
    find({XKB_KEY_Num_Lock}, &map->num_lock);
    free(reply);
    return true;
  }

  // What the map makes of the key with the modifiers down: a symbol the server keeps for itself?
  static bool ReservedForServer(xkb_keymap* keymap, xkb_keycode_t code, uint16_t state) {
    // The first eight modifier indices of a map read from a server are its real modifiers, in the
    // order of the core state bits.
    xkb_state* key_state = xkb_state_new(keymap);
    if (key_state == nullptr) return false;
    xkb_state_update_mask(key_state, state, 0, 0, 0, 0, 0);
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_state_key_get_syms(key_state, code, &syms);
    bool reserved = false;
    for (int i = 0; i < count; ++i) reserved = reserved || IsServerKeySymbol(syms[i]);
    xkb_state_unref(key_state);
    return reserved;
  }

  void Ungrab(uint64_t grab) {
    auto it = lock_variants_.find(grab);
    if (it == lock_variants_.end() || connection_ == nullptr) return;
    const auto code = static_cast<xcb_keycode_t>(grab >> 16);
    const auto state = static_cast<uint16_t>(grab);
    for (uint16_t lock : it->second) xcb_ungrab_key(connection_, code, root_, uint16_t(state | lock));
    xcb_flush(connection_);
    lock_variants_.erase(it);
    down_.erase(code);
  }

  // A round trip may have read events into the connection's queue, which the socket no longer
  // announces.
  void ReadEventsLater() {
    QMetaObject::invokeMethod(&events_, [this] { ReadEvents(); }, Qt::QueuedConnection);
  }

  void ReadEvents() {
    if (connection_ == nullptr) return;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      const uint8_t type = event->response_type & 0x7F;
      if (type == XCB_KEY_PRESS) {
        OnPress(*reinterpret_cast<xcb_key_press_event_t*>(event));
      } else if (type == XCB_KEY_RELEASE) {
        const auto& release = *reinterpret_cast<xcb_key_release_event_t*>(event);
        down_.erase(release.detail);
        last_release_[release.detail] = release.time;
      }
      free(event);
    }
    if (xcb_connection_has_error(connection_) && notifier_) notifier_->setEnabled(false);
  }

  void OnPress(const xcb_key_press_event_t& press) {
    const uint16_t kModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 |
                                XCB_MOD_MASK_2 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;
    const uint16_t state = press.state & kModifiers & ~num_lock_;
    const uint64_t grab = (uint64_t{press.detail} << 16) | state;
    if (!table_.Holds(grab)) return;
    auto down = down_.find(press.detail);
    const bool repeat =
        (down != down_.end() && press.time - down->second < kRepeatPaceMs) ||
        (last_release_.count(press.detail) != 0 && last_release_[press.detail] == press.time);
    down_[press.detail] = press.time;
    if (!repeat) table_.Deliver(grab);
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xkb_context* context_ = nullptr;
  int32_t keyboard_ = -1;
  uint16_t num_lock_ = XCB_MOD_MASK_2;
  QObject events_;  // context of the event reading
  std::unique_ptr<QSocketNotifier> notifier_;
  std::map<uint64_t, std::vector<uint16_t>> lock_variants_;  // by grab
  std::map<uint8_t, xcb_timestamp_t> down_;                 // key code -> last press or repeat
  std::map<uint8_t, xcb_timestamp_t> last_release_;
  HotKeyTable table_;
};

}  // namespace

std::unique_ptr<HotKeys> OpenHotKeys(const DesktopSession& session) {
  return std::make_unique<X11HotKeys>(session.has_display() ? session.display_name() : "");
}

}  // namespace ui
