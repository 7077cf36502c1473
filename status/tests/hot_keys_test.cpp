// KorStat's hot keys with the in-memory provider: the registration order, the values it keeps,
// its reports, and what a press does.
#include <QTimer>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "platform/win32/registry.h"
#include "status/hot_key_setup.h"
#include "status/main_frame.h"
#include "status/status_icons.h"
#include "status/tests/fixture.h"

namespace korstat {
namespace {

using Attempt = ui::MemoryHotKeys::Attempt;

// Each test gets a fresh program, hot-key provider and owner object.
class HotKeysTest : public ::testing::Test {
 protected:
  // Reads a 4-byte value under Software\Korvane as little-endian. It returns nullopt when the key
  // is missing or the data is not exactly 4 bytes, so a 2-byte value reads as absent. The top byte
  // is widened before its 24-bit shift so the result stays unsigned.
  std::optional<uint32_t> Value(const char* name) {
    win32::Registry registry(t_.program.machine);
    win32::RegistryKey key;
    if (registry.OpenKey(win32::Registry::Root(win32::Hive::kLocalMachine), "Software\\Korvane",
                         win32::kKeyRead, &key) != win32::kOk) {
      return std::nullopt;
    }
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (registry.QueryValue(key, name, &type, &data) != win32::kOk || data.size() != 4) {
      return std::nullopt;
    }
    return data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
  }
  // Stores the bytes exactly as given, with type 4, so tests can plant wrongly sized values. A
  // failed ASSERT leaves only this helper, not the test.
  void Set(const char* name, std::vector<uint8_t> bytes) {
    win32::Registry registry(t_.program.machine);
    win32::RegistryKey key;
    ASSERT_EQ(registry.CreateKey(win32::Registry::Root(win32::Hive::kLocalMachine),
                                 "Software\\Korvane", win32::kKeyAllAccess, &key),
              win32::kOk);
    ASSERT_EQ(registry.SetValue(key, name, 4, bytes.data(), bytes.size()), win32::kOk);
  }
  // A missing log reads as the empty string.
  std::string Log() {
    std::ifstream in(t_.folder.product_folder() / "korvane.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Attempts for one hot-key id, in the order the provider saw them.
  std::vector<std::pair<uint32_t, uint32_t>> Tries(int id) {
    std::vector<std::pair<uint32_t, uint32_t>> tries;
    for (const Attempt& a : t_.hot_keys.Attempts()) {
      if (a.id == id) tries.emplace_back(a.modifiers, a.virtual_key);
    }
    return tries;
  }
  test::TestProgram t_;
  QObject owner_;
};

TEST_F(HotKeysTest, NoValuesRegistersCtrlAltF10KeepsItAsBackupAndLogsTheSecondary) {
  const HotKeyOutcome outcome = RegisterStatusHotKeys(t_.program, &owner_, {});
  EXPECT_TRUE(outcome.primary_registered);
  EXPECT_FALSE(outcome.secondary_registered);
  EXPECT_EQ(Value("BackupModifier"), 3u);
  EXPECT_EQ(Value("BackupKey"), 121u);
  // The trace shows the secondary tried with the same combination the primary already holds. Its
  // failure is only logged, with no box.
  EXPECT_EQ(Log(), "KorStat (2):  KorStat could not register a secondary hot-key\n");
  EXPECT_TRUE(t_.boxes.boxes.empty());
  EXPECT_EQ(t_.trace_lines, (std::vector<std::string>{"hotkey 991 3 121 registered",
                                                      "hotkey 992 3 121 failed"}));
}

TEST_F(HotKeysTest, TakenF10WithoutBackupTriesTheSeriesInOrder) {
  t_.hot_keys.HoldElsewhere(3, 121);
  t_.hot_keys.HoldElsewhere(3, 114);
  Set("SecondModifier", {6, 0, 0, 0});
  Set("SecondKey", {'K', 0, 0, 0});
  const HotKeyOutcome outcome = RegisterStatusHotKeys(t_.program, &owner_, {});
  EXPECT_TRUE(outcome.primary_registered);
  EXPECT_TRUE(outcome.secondary_registered);
  // F10 is tried three times before the series moves on. 114 is held too, so 115 is the first free
  // key and becomes BackupKey.
  EXPECT_EQ(Tries(kPrimaryHotKeyId),
            (std::vector<std::pair<uint32_t, uint32_t>>{{3, 121}, {3, 121}, {3, 121}, {3, 114},
                                                        {3, 115}}));
  EXPECT_EQ(Tries(kSecondaryHotKeyId), (std::vector<std::pair<uint32_t, uint32_t>>{{6, 'K'}}));
  EXPECT_EQ(Value("BackupKey"), 115u);
  EXPECT_EQ(Log(), "");
}

TEST_F(HotKeysTest, BackupValuesAreTheSecondAlternativeAndShortValuesCountAsAbsent) {
  t_.hot_keys.HoldElsewhere(3, 121);
  Set("KeyModifier", {3, 0});  // two bytes: absent
  Set("BackupModifier", {4, 0, 0, 0});
  Set("BackupKey", {'B', 0, 0, 0});
  RegisterStatusHotKeys(t_.program, &owner_, {});
  // With the 2-byte modifier ignored, the expected order is the default pair twice, then the
  // backup pair.
  EXPECT_EQ(Tries(kPrimaryHotKeyId),
            (std::vector<std::pair<uint32_t, uint32_t>>{{3, 121}, {3, 121}, {4, 'B'}}));
}

// On an X display every Control+Alt+F-key is the server's: the first combination the desktop
// leaves free is taken without a box, kept as the backup and named in the log.
TEST_F(HotKeysTest, ConsoleSwitchesTakenGiveTheFirstFreeDesktopKeyWithoutABox) {
  t_.hot_keys.ReserveConsoleSwitches();
  t_.hot_keys.HoldElsewhere(9, 121);  // Windows+Alt+F10 taken by another program
  const HotKeyOutcome outcome = RegisterStatusHotKeys(t_.program, &owner_, {});
  EXPECT_TRUE(outcome.primary_registered);
  const auto tries = Tries(kPrimaryHotKeyId);
  // Twelve failed attempts come before the desktop list. Its first entry is held elsewhere and the
  // second is taken, so the taken pair is stored as the backup.
  ASSERT_EQ(tries.size(), 14u);
  EXPECT_EQ(tries[12], (std::pair<uint32_t, uint32_t>{9, 121}));
  EXPECT_EQ(tries[13], (std::pair<uint32_t, uint32_t>{7, 121}));
  EXPECT_TRUE(t_.boxes.boxes.empty());
  EXPECT_EQ(Value("BackupModifier"), 7u);
  EXPECT_EQ(Value("BackupKey"), 121u);
  EXPECT_EQ(Log(),
            "KorStat (3):  Control+Alt+F3 ... F11 are kept by the desktop; the hot key is "
            "Control+Alt+Shift+F10\n"
            "KorStat (2):  KorStat could not register a secondary hot-key\n");
}

TEST_F(HotKeysTest, AllTakenGivesOneBoxAndOneLogLineAndRunsOn) {
  t_.hot_keys.ReserveConsoleSwitches();
  for (const DesktopHotKey& spare : kDesktopHotKeys) t_.hot_keys.HoldElsewhere(spare.modifiers, spare.key);
  const HotKeyOutcome outcome = RegisterStatusHotKeys(t_.program, &owner_, {});
  EXPECT_FALSE(outcome.primary_registered);
  // Twelve attempts plus one per desktop combination, each of them failing.
  EXPECT_EQ(Tries(kPrimaryHotKeyId).size(), 12u + std::size(kDesktopHotKeys));
  ASSERT_EQ(t_.boxes.boxes.size(), 1u);
  EXPECT_EQ(t_.boxes.boxes[0].caption, "Korstat - Error");
  EXPECT_EQ(t_.boxes.boxes[0].text, "KorStat (1):  KorStat cannot register HotKey\n");
  EXPECT_EQ(Log(),
            "KorStat (1):  KorStat cannot register HotKey\n"
            "KorStat (2):  KorStat could not register a secondary hot-key\n");
}

// One case per row. The expected reaction depends on protection now, edition, whether the icon is
// already shown and the scripted boot state.
TEST(HotKeyReaction, ByProtectionEditionIconAndNextBoot) {
  struct Case {
    bool protected_now;
    bool second_edition;
    bool icon_shown;
    int16_t boot_state;
    const char* expected;  // "nothing", "icon", "enable", "disable"
  };
  const std::vector<Case> cases = {
      {false, true, false, 0x23, "nothing"},   {false, false, false, 0x23, "enable"},
      {false, false, false, 0x1F, "disable"},  {true, false, false, 0x1F, "icon"},
      {true, true, false, 0x23, "icon"},       {true, true, true, 0x1F, "nothing"},
      {true, false, true, 0x23, "enable"},     {true, false, true, 0x1F, "disable"},
  };
  for (const Case& c : cases) {
    // A fresh program per case keeps scripts, trace lines and registrations from leaking between
    // rows.
    test::TestProgram t;
    t.program.unprotected_now = !c.protected_now;
    t.program.second_edition = c.second_edition;
    t.driver.Script(kor::KOR_CMD_GET_BOOT_STATE, {c.boot_state});
    CMainFrame frame(t.program);
    frame.Create();
    // Rows with icon_shown run the handler once first, so the measured press meets the state that
    // earlier call left.
    if (c.icon_shown) frame.OnHotKey();
    // Only lines from the measured press count.
    t.trace_lines.clear();
    std::string seen = "nothing";
    // A dialog opened by the press is seen, then closed.
    QTimer closer;
    // Polling by timer keeps working while a dialog's own loop runs; it records the title and
    // rejects the dialog so the press can return.
    closer.setInterval(5);
    QObject::connect(&closer, &QTimer::timeout, [&] {
      if (QDialog* dialog = frame.open_dialog()) {
        seen = dialog->windowTitle() == "Enable Protection" ? "enable" : "disable";
        dialog->reject();
      }
    });
    closer.start();
    // This is the combination the first test names Ctrl+Alt+F10; the press must reach a registered
    // key.
    ASSERT_TRUE(t.hot_keys.Press(3, 121));
    // Rows expecting nothing wait the full 300 ms.
    test::PumpUntil([&] { return seen != "nothing" || !t.trace_lines.empty(); }, 300);
    closer.stop();
    // rfind at position 0 is a prefix test: a trace line beginning "icon " marks the icon
    // reaction.
    if (!t.trace_lines.empty() && t.trace_lines[0].rfind("icon ", 0) == 0) seen = "icon";
    EXPECT_EQ(seen, c.expected) << c.protected_now << c.second_edition << c.icon_shown
                                << c.boot_state;
    if (seen == "icon") {
      EXPECT_TRUE(frame.icon_shown());
      EXPECT_EQ(frame.icon_timer().interval(), kIconTimerMs);
      EXPECT_TRUE(frame.icon_timer().isActive());
      EXPECT_EQ(frame.tray().icon(), StateIcon(true, c.second_edition));
      // Firing the timer by hand checks that it hides the icon again.
      frame.OnIconTimer();
      EXPECT_FALSE(frame.icon_shown());
      EXPECT_EQ(frame.tray().icon(), kNoIcon);
    }
  }
}

}  // namespace
}  // namespace korstat
