/*
 * Checks that hot-key names parse into the expected modifier mask and virtual key, and that
 * malformed names are refused. Each case pairs a written name with its expected values. A key of 0
 * in the table marks a name that must not parse. Names are matched without regard to case and
 * accept "Control"/"ctrl" and "Windows"/"win"/"Super". A name is refused if it has no modifier, a
 * repeated modifier, an unknown word such as "Meta" or "Escape", text after the key, or an
 * F-number outside 1 to 24.
 */
#include "platform/ui/hot_key_names.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

TEST(HotKeyNames, WrittenCombinationsAndTheirValues) {
  struct Case {
    const char* text;
    uint32_t modifiers, key;  // 0, 0: refused
  };
  const Case cases[] = {
      {"Windows+Alt+F10", 9, 121}, {"ctrl+shift+f10", 6, 121},  {"Control+Alt+K", 3, 'K'},
      {"Super+F1", 8, 112},        {"Alt+Shift+F24", 5, 135},   {"win+ctrl+alt+shift+9", 15, '9'},
      {"F10", 0, 0},               {"Alt+F25", 0, 0},           {"Alt+F0", 0, 0},
      {"Alt+Alt+F10", 0, 0},       {"Meta+F10", 0, 0},          {"Alt+", 0, 0},
      {"Alt+F10+Shift", 0, 0},     {"Alt+Escape", 0, 0},        {"", 0, 0},
  };
  // Refused cases only check that nothing parsed; accepted ones must parse before their fields are
  // compared, hence ASSERT.
  for (const Case& c : cases) {
    const auto parsed = ParseHotKeyName(c.text);
    if (c.key == 0) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->key, c.key) << c.text;
  }
}

}  // namespace
}  // namespace ui
