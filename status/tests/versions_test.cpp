// The versions text, file versions read from the machine's files, and the About dialog.
#include <QLabel>
#include <gtest/gtest.h>

#include <fstream>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "platform/win32/file_version.h"
#include "platform/win32/registry.h"
#include "status/info_dialogs.h"
#include "status/tests/fixture.h"
#include "status/versions_text.h"

namespace korstat {
namespace {

// Writes the record's bytes as the whole file, so the version reader finds a.b.c.d in it; 1, 10,
// 0, 3 read back as "1.A.0.3".
void WriteRecord(const std::filesystem::path& path, uint16_t a, uint16_t b, uint16_t c,
                 uint16_t d) {
  const win32::VersionRecord record = win32::MakeVersionRecord(a, b, c, d, "test file");
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&record), sizeof record);
}

TEST(VersionsText, WindowsXpFirstEditionFromTheMachinesFiles) {
  test::TestProgram t;
  // c_folder() is the host folder behind drive C:, so this is C:\WINDOWS to the machine.
  const auto windows = t.folder.c_folder() / "WINDOWS";
  // Written in upper case, yet the expected line uses the lower-case name: the listed name comes
  // from VersionsText's table, and the lookup must find the file all the same.
  WriteRecord(windows / "system32" / "drivers" / "RV2KDRV.SYS", 1, 10, 0, 3);
  WriteRecord(windows / "kvtserv.exe", 6, 6, 0, 5);
  // The Startup folder comes from the registry of a new XP machine; KorStat is not there yet.
  const std::string text =
      VersionsText("\nFile versions for ", false, MachineVersionsSource(t.program.machine));
  EXPECT_EQ(text,
            "\nFile versions for Windows 2000 or XP:\n\n"
            "rv2kdrv.sys\t\t1.A.0.3\n"
            "kvtserv.exe\t\t6.6.0.5\n"
            "korstat.exe\t\tnot installed\n");
}

TEST(VersionsText, KorStatInTheStartupFolderAndNoRegistryValue) {
  test::TestProgram t;
  win32::Registry registry(t.program.machine);
  win32::RegistryKey key;
  // Creates the Shell Folders key, which a fresh test machine lacks, so its Common Startup value
  // can be set.
  ASSERT_EQ(registry.CreateKey(win32::Registry::Root(win32::Hive::kLocalMachine),
                               "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell "
                               "Folders",
                               win32::kKeyAllAccess, &key),
            win32::kOk);
  const std::string startup = "C:\\Startup";
  // Type 1 with a size that counts the terminating NUL; MachineVersionsSource cuts at the first
  // NUL, leaving C:\Startup.
  ASSERT_EQ(registry.SetValue(key, "Common Startup", 1, startup.c_str(), startup.size() + 1),
            win32::kOk);
  std::filesystem::create_directories(t.folder.c_folder() / "Startup");
  WriteRecord(t.folder.c_folder() / "Startup" / "korstat.exe", 1, 0, 0, 0);
  std::string text = VersionsText("", false, MachineVersionsSource(t.program.machine));
  EXPECT_NE(text.find("korstat.exe\t\t1.0.0.0\n"), std::string::npos) << text;
  // With the value gone there is no startup folder, so korstat.exe is not even looked for.
  ASSERT_EQ(registry.DeleteValue(key, "Common Startup"), win32::kOk);
  text = VersionsText("", false, MachineVersionsSource(t.program.machine));
  EXPECT_NE(text.find("korstat.exe\t\tnot installed\n"), std::string::npos) << text;
}

TEST(VersionsText, SystemBlocksByVersionAndEdition) {
  // A source with no machine: every version lookup fails and records the path it was given.
  VersionsSource source;
  source.windows_directory = "C:\\WINNT";
  source.startup_folder = "C:\\S";
  std::vector<std::string> asked;
  source.version_of = [&asked](const std::string& path) -> std::optional<std::string> {
    asked.push_back(path);
    return std::nullopt;
  };
  // Every last-write lookup succeeds with time 0 except the one for kor.exe.
  source.last_write_of = [](const std::string& path) -> std::optional<int64_t> {
    if (path == "c:\\kor\\kor.exe") return std::nullopt;
    return int64_t{0};
  };
  source.system = VersionsSystem::kWindowsNt4;
  EXPECT_EQ(VersionsText("H ", true, source),
            "H NT :\n\nkorntdrv.sys\t\tnot installed\nvirovir.exe\t\tnot installed\n"
            "korstat.exe\t\tnot installed\n");
  // Four lookups for three lines: the missing korntdrv.sys makes the other edition's rvntdrv.sys
  // be tried before its line reads not installed.
  EXPECT_EQ(asked, (std::vector<std::string>{"C:\\WINNT\\system32\\drivers\\korntdrv.sys",
                                             "C:\\WINNT\\system32\\drivers\\rvntdrv.sys",
                                             "C:\\WINNT\\virovir.exe", "C:\\S\\korstat.exe"}));
  // 18 characters: "NT:" (3), two line breaks (2), "rvntdrv.sys" (11) and two tabs (2).
  EXPECT_EQ(VersionsText("", false, source).substr(0, 18), "NT:\n\nrvntdrv.sys\t\t");
  source.system = VersionsSystem::kWindows9x;
  // Under UTC time 0 prints as midnight, 1 January 1970, whatever the test machine's zone; the
  // setting stays for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  // kor.exe has no time, so its line gets a third tab from "\tnot installed".
  EXPECT_EQ(VersionsText("", true, source),
            "Windows 95/98/ME:\n\nkordrvr.vxd\t\t    01/01/1970  00:00:00\n"
            "kor.exe\t\t\tnot installed\n");
}

// The driver answers the first edition's code for both; the driver file the installer placed is
// the one listed, for either edition.
TEST(VersionsText, TheInstalledDriverOfEitherEditionIsListed) {
  struct Case {
    const char* installed;  // the one driver file there
    bool second_edition;    // as the driver's answer makes KorStat believe
    const char* line;
  } cases[] = {
      {"kor2kdrv.sys", false, "kor2kdrv.sys\t\t1.0.0.7\n"},
      {"rv2kdrv.sys", true, "rv2kdrv.sys\t\t1.0.0.7\n"},
      {"rv2kdrv.sys", false, "rv2kdrv.sys\t\t1.0.0.7\n"},
      {"kor2kdrv.sys", true, "kor2kdrv.sys\t\t1.0.0.7\n"},
      {nullptr, false, "rv2kdrv.sys\t\tnot installed\n"},
  };
  // The believed edition's driver is tried first and, when missing, the other's: kor2kdrv.sys
  // installed with the first edition believed is listed as kor2kdrv.sys. With none installed the
  // believed name stays.
  for (const Case& c : cases) {
    VersionsSource source;
    source.windows_directory = "C:\\WINDOWS";
    // Only the installed driver's full path has a version; korstat.exe, with no startup folder, is
    // never looked up.
    source.version_of = [&c](const std::string& path) -> std::optional<std::string> {
      if (c.installed != nullptr && path == std::string("C:\\WINDOWS\\system32\\drivers\\") + c.installed) {
        return "1.0.0.7";
      }
      return std::nullopt;
    };
    const std::string text = VersionsText("", c.second_edition, source);
    // The header "Windows 2000 or XP:\n\n" is 21 characters, so searching from position 23 finds
    // the end of the first file line, the driver's.
    EXPECT_EQ(text.substr(0, text.find('\n', 23) + 1), std::string("Windows 2000 or XP:\n\n") + c.line)
        << (c.installed ? c.installed : "none") << " " << c.second_edition;
  }
}

TEST(AboutDialog, NotProtectedShowsDisabledAndNeverAsks) {
  test::TestProgram t;
  t.program.unprotected_now = true;
  // Not protected now: the label must read Disabled, the refresh timer stay off and no command
  // reach the driver.
  AboutDialog dialog(t.program, 0);
  EXPECT_EQ(dialog.value_label()->text().toStdString(), "Disabled");
  EXPECT_FALSE(dialog.refresh_timer().isActive());
  EXPECT_TRUE(t.driver.sent.empty());
}

TEST(AboutDialog, ProtectedStartsFromTheMonitorThenRefreshesEverySecond) {
  test::TestProgram t;
  // 77 is the value shown before any driver request.
  AboutDialog dialog(t.program, 77);
  EXPECT_EQ(dialog.value_label()->text().toStdString(), "77 MB");
  EXPECT_EQ(dialog.refresh_timer().interval(), kAboutRefreshMs);
  EXPECT_TRUE(dialog.refresh_timer().isActive());
  t.driver.ScriptFreeSpace({1019});
  dialog.Refresh();
  EXPECT_EQ(dialog.value_label()->text().toStdString(), "1019 MB");
  // A storage-info answer with no record shows -1 MB rather than a message box, as the empty box
  // list checks.
  t.driver.Script(kor::KOR_CMD_GET_STORAGE_INFO, {kor::KOR_NO_RECORD});
  dialog.Refresh();
  EXPECT_EQ(dialog.value_label()->text().toStdString(), "-1 MB");
  EXPECT_TRUE(t.boxes.boxes.empty());
}

}  // namespace
}  // namespace korstat
