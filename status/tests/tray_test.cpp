// The tray menu's rules, its default item and the double-click, and the icon's trace.
#include <QAction>
#include <gtest/gtest.h>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "status/status_icons.h"
#include "status/tests/fixture.h"
#include "status/tray_icon.h"

namespace korstat {
namespace {

// Every state through the icon: the boot-state answer decides the next boot; the menu's items,
// its default item and what a double-click runs.
TEST(TrayMenu, RulesOverProtectionNowNextBootAndEdition) {
  // Short names let each case's expected menu read as one row in menu order.
  const int S = kSeparator, E = kCommandEnable, D = kCommandDisable, C = kCommandConfigure,
            P = kCommandChangePassword, V = kCommandVersions, A = kCommandAbout;
  struct Case {
    bool protected_now;
    bool next_boot_unprotected;
    bool second_edition;
    std::vector<int> items;
    int default_command;  // also what the double-click runs
  };
  // For the row {true, false, true}: a protected next boot drops Enable and Configure, protected
  // now drops Change Password, and the second edition drops Disable, leaving {S, V, S, A} with
  // File Versions as the default.
  const std::vector<Case> cases = {
      {true, true, false, {E, S, C, P, V, S, A}, E},
      {true, false, false, {D, S, V, S, A}, D},
      {false, true, false, {E, S, C, P, V, S, A}, E},
      {false, false, false, {D, S, P, V, S, A}, D},
      {true, true, true, {S, C, V, S, A}, C},
      {true, false, true, {S, V, S, A}, V},
      {false, true, true, {S, C, V, S, A}, C},
      {false, false, true, {S, V, S, A}, V},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "protected now " << c.protected_now
                                      << ", next boot unprotected " << c.next_boot_unprotected
                                      << ", second edition " << c.second_edition);
    // A fresh program and scripted driver for each case, so no earlier answer carries over.
    test::TestProgram t;
    // Here 0x23 is scripted for an unprotected next boot and 0x1F for a protected one, as the
    // case's flag picks.
    t.driver.Script(kor::KOR_CMD_GET_BOOT_STATE,
                    {static_cast<int16_t>(c.next_boot_unprotected ? 0x23 : 0x1F)});
    std::vector<int> ran;
    CTrayIcon tray(t.program, [&ran](int command) { ran.push_back(command); });
    tray.SetFlags(c.second_edition, c.protected_now);
    tray.LoadMenuTexts();
    EXPECT_EQ(tray.RebuildMenu(), c.items);
    ASSERT_NE(tray.menu()->defaultAction(), nullptr);
    EXPECT_EQ(tray.menu()->defaultAction()->data().toInt(), c.default_command);
    // The double-click builds no menu, yet must run the same default the menu marked.
    tray.OnActivated(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(ran, std::vector<int>{c.default_command});
  }
}

TEST(TrayIcon, MenuAsksTheBootStateFirstAndMarksTheDefaultBold) {
  test::TestProgram t;
  std::vector<int> ran;
  CTrayIcon tray(t.program, [&ran](int command) { ran.push_back(command); });
  tray.SetFlags(false, true);
  tray.LoadMenuTexts();
  // Before any answer the next boot counts as protected; a failed answer keeps the last one.
  t.driver.Script(kor::KOR_CMD_GET_BOOT_STATE, {kor::KOR_NO_RECORD, 0x23, 0x7777});
  // The first answer carries no record, so the starting value, next boot protected, stays; first
  // edition and protected now, Disable is the default.
  tray.RebuildMenu();
  ASSERT_NE(tray.menu()->defaultAction(), nullptr);
  EXPECT_EQ(tray.menu()->defaultAction()->text().toStdString(), "Disable Ravelin(R)");
  EXPECT_TRUE(tray.menu()->defaultAction()->font().bold());
  // The second answer, 0x23, makes the next boot unprotected, so Enable becomes the default.
  tray.RebuildMenu();
  EXPECT_EQ(tray.menu()->defaultAction()->text().toStdString(), "Enable Ravelin(R)");
  // A single click runs nothing and asks nothing.
  tray.OnActivated(QSystemTrayIcon::Trigger);
  tray.OnActivated(QSystemTrayIcon::DoubleClick);  // 0x7777: still unprotected next boot
  EXPECT_EQ(ran, std::vector<int>{kCommandEnable});
  // The two rebuilds and the double-click each asked once; the single click did not.
  EXPECT_EQ(t.driver.Count(kor::KOR_CMD_GET_BOOT_STATE), 3);
}

TEST(TrayIcon, ShowsAndHidesWithTraceLines) {
  test::TestProgram t;
  CTrayIcon tray(t.program, [](int) {});
  tray.SetIcon(kNoIcon, "");  // nothing shown: nothing happens
  tray.SetIcon(kIconNotProtected, StateTooltip(false, false));
  tray.SetIcon(kIconProtectedSecond, StateTooltip(true, true));
  // An 80-character tooltip is cut to kMaxTooltipBytes, so the trace shows 63 x's.
  tray.SetIcon(kIconProtected, std::string(80, 'x'));
  // Five calls, four lines: only the first kNoIcon, with nothing shown, left no line.
  tray.SetIcon(kNoIcon, "");
  EXPECT_EQ(t.trace_lines,
            (std::vector<std::string>{"icon 129 \"Ravelin(R) Disabled\"",
                                      "icon 145 \"Korvane Guard(R) is Enabled\"",
                                      "icon 133 \"" + std::string(63, 'x') + "\"",
                                      "icon hidden"}));
}

}  // namespace
}  // namespace korstat
