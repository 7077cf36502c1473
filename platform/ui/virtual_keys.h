// The programs' virtual-key codes and the key symbols of an X keyboard map.
//
// A virtual-key code names a key by what it is (0x79 F10, 0x41 the A key, 0xC0 the key left of
// 1 on a US keyboard); a key symbol names what a key of the map produces. Each code with a
// symbol of its own maps to the symbol an unshifted press gives: letters to lower case, digits
// and punctuation keys to the US layout's unshifted symbol, numeric-pad digits to KP_0 ... KP_9.
// Codes of the modifier keys themselves, mouse buttons and the keys no X map carries map to
// nothing.
#pragma once
#include <cstdint>
#include <optional>

namespace ui {

constexpr uint32_t kVirtualKeyF1 = 0x70;
constexpr uint32_t kVirtualKeyF10 = 0x79;

// The key symbol of `virtual_key`, or nothing.
std::optional<uint32_t> KeySymbolOfVirtualKey(uint32_t virtual_key);

// True for symbols whose keys the display server acts on itself and never passes to a client:
// console switches (XF86Switch_VT_1 ...), ending the server, breaking grabs, video modes, and the
// server's log dumps.
bool IsServerKeySymbol(uint32_t key_symbol);

}  // namespace ui
