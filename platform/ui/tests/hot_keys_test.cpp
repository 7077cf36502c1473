// The hot-key rules with the in-memory provider: which registrations are refused and why, and how
// presses reach their owners (the bookkeeping the display's provider shares).
#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/ui/memory_hot_keys.h"
#include "platform/ui/virtual_keys.h"

namespace ui {
namespace {

constexpr uint32_t kCtrlAlt = kHotKeyControl | kHotKeyAlt;

void Settle() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

TEST(MemoryHotKeysTest, RegistrationIsRefusedForTakenReservedDuplicateAndBadCombinations) {
  QObject window;
  QObject other_window;
  struct Case {
    const char* what;
    bool available;
    uint32_t modifiers;
    uint32_t key;
    win32::ErrorCode expected;
  };
  const std::vector<Case> cases = {
      {"a free combination", true, kCtrlAlt, 'K', win32::kOk},
      {"no-repeat flag accepted", true, kCtrlAlt | kHotKeyNoRepeat, 'J', win32::kOk},
      {"held by another program", true, kCtrlAlt, 'H', kErrorHotKeyTaken},
      {"console switch Ctrl+Alt+F10", true, kCtrlAlt, kVirtualKeyF10, kErrorHotKeyTaken},
      {"Ctrl+Alt+F3", true, kCtrlAlt, kVirtualKeyF1 + 2, kErrorHotKeyTaken},
      {"F10 with Shift is no switch", true, kCtrlAlt | kHotKeyShift, kVirtualKeyF10, win32::kOk},
      {"already registered in the process", true, kCtrlAlt, 'D', kErrorHotKeyTaken},
      {"modifier bit 0x10", true, 0x10, 'A', win32::kErrorInvalidParameter},
      {"key 0", true, kCtrlAlt, 0, win32::kErrorInvalidParameter},
      {"key 255", true, kCtrlAlt, 255, win32::kErrorInvalidParameter},
      {"no display", false, kCtrlAlt, 'K', kErrorHotKeysUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryHotKeys keys(c.available);
    keys.HoldElsewhere(kCtrlAlt, 'H');
    keys.ReserveConsoleSwitches();
    if (c.available) {
      ASSERT_EQ(keys.Register(&other_window, 7, kCtrlAlt, 'D', nullptr), win32::kOk);
    }
    EXPECT_EQ(keys.Register(&window, 991, c.modifiers, c.key, nullptr), c.expected);
    EXPECT_EQ(keys.Available(), c.available);
  }
}

TEST(MemoryHotKeysTest, PressesReachTheOwnerInItsLoopUntilUnregisteredOrDestroyed) {
  MemoryHotKeys keys;
  auto window = std::make_unique<QObject>();
  std::vector<HotKeyPress> seen;
  const auto record = [&](const HotKeyPress& p) { seen.push_back(p); };
  ASSERT_EQ(keys.Register(window.get(), 991, kCtrlAlt | kHotKeyNoRepeat, 'K', record), win32::kOk);
  ASSERT_EQ(keys.Register(window.get(), 992, kCtrlAlt, 0xC0, record), win32::kOk);

  // Queued like a posted message: nothing before the loop runs, then one call per press, also
  // from a nested loop (an open dialog's).
  EXPECT_TRUE(keys.Press(kCtrlAlt, 'K'));
  EXPECT_TRUE(seen.empty());
  QEventLoop nested;
  QTimer::singleShot(0, &nested, [&] {
    EXPECT_TRUE(keys.Press(kCtrlAlt, 0xC0));
    QTimer::singleShot(0, &nested, &QEventLoop::quit);
  });
  nested.exec();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, 991);
  EXPECT_EQ(seen[0].modifiers, kCtrlAlt);  // without the no-repeat flag
  EXPECT_EQ(seen[0].virtual_key, uint32_t{'K'});
  EXPECT_EQ(seen[1].id, 992);

  EXPECT_FALSE(keys.Press(kCtrlAlt, 'L'));  // not registered

  // Unregistering ends the combination and frees it; a second time there is nothing to end.
  EXPECT_EQ(keys.Unregister(window.get(), 992), win32::kOk);
  EXPECT_EQ(keys.Unregister(window.get(), 992), kErrorHotKeyNotRegistered);
  EXPECT_FALSE(keys.Press(kCtrlAlt, 0xC0));
  QObject setup;
  EXPECT_EQ(keys.Register(&setup, 991, kCtrlAlt, 0xC0, nullptr), win32::kOk);
  EXPECT_EQ(keys.Unregister(&setup, 991), win32::kOk);

  // A press queued before the owner goes is dropped with it, and its hot keys end: the
  // combination is free for the next program.
  EXPECT_TRUE(keys.Press(kCtrlAlt, 'K'));
  window.reset();
  Settle();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(keys.Registrations().empty());
  EXPECT_FALSE(keys.Press(kCtrlAlt, 'K'));

  // Without an owner the combination is only reserved: taken for others, its presses go nowhere.
  EXPECT_EQ(keys.Register(nullptr, 991, kCtrlAlt, 'K', record), win32::kOk);
  EXPECT_EQ(keys.Register(&setup, 1, kCtrlAlt, 'K', record), kErrorHotKeyTaken);
  EXPECT_FALSE(keys.Press(kCtrlAlt, 'K'));
  EXPECT_EQ(keys.Unregister(nullptr, 991), win32::kOk);
  Settle();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(keys.Attempts().size(), 5u);
}

}  // namespace
}  // namespace ui
