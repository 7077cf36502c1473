// The settings file, hot keys, Novell adjustment and daylight value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "setup/hot_key_setup.h"
#include "setup/message_box.h"
#include "setup/network_settings_file.h"
#include "setup/novell_logon.h"
#include "setup/registry_values.h"
#include "setup/text_table_copy.h"
#include "setup/tests/test_machine.h"

namespace setup {
namespace {

using setup_test::TestMachine;

class InstallerEditsTest : public setup_test::BoxRecordingTest {
};

// A valid settings file is five CRLF lines. The last three carry a space before the CRLF.
TEST_F(InstallerEditsTest, SettingsFileIsFiveCrLfLinesOrAWarning) {
  EXPECT_EQ(NetworkSettingsText("10.1.2.3", "25010"),
            "SERVER:  \"10.1.2.3\"\r\nPORT:  \"25010\"\r\nTRANSPORT:  \"TCP\" \r\n"
            "NETWORKCONTROL:  \"YES\" \r\nRECONNECTTIME:  \"5\" \r\n");
  // The port is read up to its first non-digit, so "25100abc" gives 25100. 25792 is still
  // accepted.
  EXPECT_NE(NetworkSettingsText("host", "25100abc")->find("PORT:  \"25100\"\r\n"), std::string::npos);
  EXPECT_TRUE(NetworkSettingsText("host", "25792").has_value());
  // Refused: ports just outside 25010 to 25792, an empty or null server or port, a quote or line
  // break in the server, a port that starts with a non-digit, and a digit run far past the range.
  for (auto [server, port] : std::initializer_list<std::pair<const char*, const char*>>{
           {"host", "25009"}, {"host", "25793"}, {"", "25010"}, {nullptr, "25010"}, {"host", nullptr},
           {"a\"b", "25010"}, {"a\r\nPORT:  \"1\"", "25010"}, {"host", "x25010"},
           {"host", "99999999999999999999925010"}}) {
    EXPECT_FALSE(NetworkSettingsText(server, port).has_value()) << (server ? server : "null") << " " << (port ? port : "null");
  }
  // A server text longer than the copy is cut at 255 bytes.
  const std::string long_server(400, 's');
  EXPECT_NE(NetworkSettingsText(long_server.c_str(), "25010")->find("\"" + std::string(255, 's') + "\"\r\n"),
            std::string::npos);

  TestMachine tm;
  const SetupMachine m(tm.Load());
  const std::string file = tm.Folder('C') + "/WINDOWS/VEDivura.ini";
  EXPECT_TRUE(WriteNetworkSettingsFile(m, "manager", "25010"));
  // The refused port shows exactly one box, titled "IP NULL", and returns false.
  EXPECT_FALSE(WriteNetworkSettingsFile(m, "manager", "25009"));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].rfind("IP NULL: IP address cannot be empty and port must be valid.", 0), 0u) << boxes_[0];
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().substr(0, 20), "SERVER:  \"manager\"\r\n");  // the refused one changed nothing
}

TEST_F(InstallerEditsTest, HotKeysTakeTheDefaultWhenFreeAndAskWhenTaken) {
  TestMachine tm;
  const SetupMachine m(tm.Load());
  auto value = [&](const char* name) { return MachineDword(m, kHotKeyKey, name); };
  int asked = 0;
  bool cancel_was_enabled = true;
  std::vector<HotKeyChoice> answers;
  // Hands out the queued answers in order and returns nothing once they run out, which the hot-key
  // code takes as a closed dialog. It also counts each call and records whether Cancel was
  // enabled.
  auto prompt = [&](bool cancel_enabled) -> std::optional<HotKeyChoice> {
    ++asked;
    cancel_was_enabled = cancel_enabled;
    if (answers.empty()) return std::nullopt;
    const HotKeyChoice c = answers.front();
    answers.erase(answers.begin());
    return c;
  };
  // Reports every combination as free, so mode 0 stores its defaults without asking.
  const auto free_probe = [](const HotKeyChoice&) { return true; };
  ChooseHotKeys(m, 0, free_probe, prompt);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(value("KeyModifier"), 3u);
  EXPECT_EQ(value("VirtualKey"), 121u);
  EXPECT_EQ(value("SecondModifier"), 3u);
  EXPECT_EQ(value("SecondKey"), 192u);

  // Taken: the dialog, with Cancel disabled in mode 0; a combination without a modifier, then
  // a taken one, are asked again; the free one is stored.
  const auto taken_probe = [](const HotKeyChoice& c) { return !(c.modifiers == 3 && (c.key == 121 || c.key == 0x70)); };
  // In order: 0x71 without a modifier is asked again, 3 with 0x70 is taken, and 6 with 0x72 is
  // free and stored. That makes three prompts.
  answers = {{0, 0x71}, {3, 0x70}, {6, 0x72}};
  ChooseHotKeys(m, 0, taken_probe, prompt);
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(cancel_was_enabled);
  EXPECT_EQ(value("KeyModifier"), 6u);
  EXPECT_EQ(value("VirtualKey"), 0x72u);

  // Mode 1 always asks, with Cancel; closing keeps the primary key as it was.
  asked = 0;
  // The queue is empty, so the one prompt is closed and the stored primary key stays 0x72.
  ChooseHotKeys(m, 1, free_probe, prompt);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(cancel_was_enabled);
  EXPECT_EQ(value("VirtualKey"), 0x72u);
  EXPECT_EQ(StoreSecondaryHotKey(m), 0);
}

TEST_F(InstallerEditsTest, NovellClientOnlyWithTheExactLibraryName) {
  TestMachine tm;
  SetupMachine m(tm.Load());
  // Writes GinaDLL as a REG_SZ under kWinLogonKey, creating the key when needed.
  auto set_gina = [&](const char* text) {
    win32::RegistryKey key;
    ASSERT_EQ(m.registry.CreateKey(win32::Registry::Root(win32::Hive::kLocalMachine), kWinLogonKey,
                                   win32::kKeyAllAccess, &key),
              win32::kOk);
    const auto bytes = win32::StringBytes(text);
    ASSERT_EQ(m.registry.SetValue(key, "GinaDLL", win32::kRegString, bytes.data(), bytes.size()), win32::kOk);
  };
  const std::string marker = tm.Folder('C') + "/WINDOWS/NWCAD.kor";
  // The library name is matched case-sensitively: lowercase changes nothing and answers 0.
  set_gina("nwgina.dll");
  EXPECT_EQ(AdjustNovellLogon(m, true), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));

  set_gina("NWGINA.DLL");
  SetMachineDword(m, kWinLogonKey, "DisableCAD", 1);
  // With NWGINA.DLL, the install sets DisableCAD to 0 in both keys, answers 1 and leaves the
  // NWCAD.kor marker.
  EXPECT_EQ(AdjustNovellLogon(m, true), 1);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(MachineDword(m, kWinLogonKey, "DisableCAD"), 0u);
  EXPECT_EQ(MachineDword(m, kPoliciesSystemKey, "DisableCAD"), 0u);

  // Removal sets DisableCAD back to 1 in both keys and deletes the marker.
  EXPECT_EQ(AdjustNovellLogon(m, false), 1);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(MachineDword(m, kWinLogonKey, "DisableCAD"), 1u);
  EXPECT_EQ(MachineDword(m, kPoliciesSystemKey, "DisableCAD"), 1u);

  // Without the marker removal changes nothing.
  SetMachineDword(m, kWinLogonKey, "DisableCAD", 0);
  EXPECT_EQ(AdjustNovellLogon(m, false), 1);
  EXPECT_EQ(MachineDword(m, kWinLogonKey, "DisableCAD"), 0u);
}

TEST_F(InstallerEditsTest, TextTableIsCopiedIntoTheProductFolderReplacingAnOlderOne) {
  TestMachine tm;
  const SetupMachine m(tm.Load());
  const std::string source = tm.directory() + "/installer";
  std::filesystem::create_directories(source);
  // A source folder without korstat.dat makes the copy answer false.
  EXPECT_FALSE(CopyTextTableFile(m, source));  // nothing to copy
  std::ofstream(source + "/korstat.dat") << "1=first\r\n";
  ASSERT_TRUE(CopyTextTableFile(m, source));
  // The second copy overwrites the first in the product folder.
  std::ofstream(source + "/korstat.dat") << "1=second\r\n";
  ASSERT_TRUE(CopyTextTableFile(m, source));
  std::ifstream in(tm.Folder('C') + "/Program Files/Korvane Technologies/korstat.dat", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "1=second\r\n");
}

TEST_F(InstallerEditsTest, DaylightSwitchIsSet) {
  TestMachine tm;
  const SetupMachine m(tm.Load());
  // The switch answers 0 and leaves DisableAutoDaylightTimeSet at 1.
  EXPECT_EQ(SwitchOffAutomaticDaylight(m), 0);
  EXPECT_EQ(MachineDword(m, kTimeZoneKey, "DisableAutoDaylightTimeSet"), 1u);
}

}  // namespace
}  // namespace setup
