// The boot files of a 95-family machine, on fixture files.
#include "setup/boot_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "setup/message_box.h"
#include "setup/tests/test_machine.h"

namespace setup {
namespace {

namespace fs = std::filesystem;
using setup_test::TestMachine;

// Reads in binary so CRLF line ends compare byte for byte.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Binary too, so each fixture keeps its \r\n exactly as written.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Each test compares boxes_, taken from BoxRecordingTest, with the exact title-and-text strings of
// the message boxes it expects.
class BootFilesTest : public setup_test::BoxRecordingTest {
};

// A 98 machine is edited and then restored. The install moves CONFIG.SYS's INSTALL line to the end
// with the driver's name, turns the boot keys off, puts the driver first in [SafeList], and moves
// PagingDrive to C: at the end of [386Enh]. It also drops the program line from DOSSTART.BAT.
TEST_F(BootFilesTest, InstallAndRemovalEditEachFile) {
  TestMachine tm("98");
  const std::string c = tm.Folder('C');
  const std::string win = c + "/WINDOWS";
  // Checks that a line over 400 characters is kept whole and keeps its place.
  const std::string long_line = "REM " + std::string(400, 'x');
  Write(c + "/CONFIG.SYS", "DEVICE=HIMEM.SYS\r\nINSTALL=C:\\KOR\\kor.exe\r\n" + long_line + "\r\n");
  Write(c + "/MSDOS.SYS", "[Paths]\r\nWinDir=C:\\WINDOWS\r\n[Options]\r\nBootKeys=1\r\nLogo=1\r\nBootGUI=1\r\n");
  Write(win + "/IOS.INI", "[SafeList]\r\nMOUSE.COM\r\n");
  Write(win + "/SYSTEM.INI", "[boot]\r\nshell=Explorer.exe\r\n[386Enh]\r\nPagingDrive=D:\r\nwoafont=dosapp.fon\r\n[drivers]\r\n");
  Write(win + "/DOSSTART.BAT", "@ECHO OFF\r\nC:\\KOR\\KOR.EXE\r\nMSCDEX\r\n");
  const SetupMachine m(tm.Load());
  // The second argument picks the driver program: false gives Kor.EXE here, true gives RavLSHD.EXE
  // in the next test.
  ASSERT_TRUE(EditBootFilesForInstall(m, false));
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(Read(c + "/CONFIG.SYS"), "DEVICE=HIMEM.SYS\r\n" + long_line + "\r\nINSTALL=C:\\KOR\\Kor.EXE\r\n");
  EXPECT_EQ(Read(c + "/MSDOS.SYS"), "[Paths]\r\nWinDir=C:\\WINDOWS\r\n[Options]\r\nBootKeys=0\r\nBootMulti=0\r\n"
                                    "BootWarn=0\r\nBootSafe=0\r\nBootGUI=1\r\n");
  EXPECT_EQ(Read(win + "/IOS.INI"), "[SafeList]\r\nKOR.EXE\t\t;Korvane Guard(R) driver\r\nMOUSE.COM\r\n");
  EXPECT_EQ(Read(c + "/KOR/IOS.INI"), "[SafeList]\r\nMOUSE.COM\r\n");  // the copy as it was
  EXPECT_EQ(Read(win + "/SYSTEM.INI"), "[boot]\r\nshell=Explorer.exe\r\n[386Enh]\r\nwoafont=dosapp.fon\r\n"
                                       "PagingDrive=C:\r\n[drivers]\r\n");
  EXPECT_EQ(Read(win + "/DOSSTART.BAT"), "@ECHO OFF\r\nMSCDEX\r\n");
  EXPECT_EQ(Read(c + "/AUTOEXEC.BAT"), "");  // made when missing
  // The working copies are gone.
  EXPECT_FALSE(fs::exists(c + "/KOR/CONFIG.000"));
  EXPECT_FALSE(fs::exists(win + "/SYSTEM.KOR"));

  ASSERT_TRUE(EditBootFilesForRemoval(m, false));
  EXPECT_EQ(Read(c + "/CONFIG.SYS"), "DEVICE=HIMEM.SYS\r\n" + long_line + "\r\n");
  // Removal does not give back MSDOS.SYS's text as it was: BootMulti, BootWarn and BootSafe stay,
  // and Logo returns as LOGO=1.
  EXPECT_EQ(Read(c + "/MSDOS.SYS"), "[Paths]\r\nWinDir=C:\\WINDOWS\r\n[Options]\r\nBootKeys=1\r\nBootMulti=1\r\n"
                                    "BootWarn=0\r\nBootSafe=0\r\nLOGO=1\r\nBootGUI=1\r\n");
  EXPECT_EQ(Read(win + "/IOS.INI"), "[SafeList]\r\nMOUSE.COM\r\n");
  EXPECT_FALSE(fs::exists(c + "/KOR"));
}

// The files are an empty CONFIG.SYS, an MSDOS.SYS without [Options], an IOS.INI without
// [SafeList], and a SYSTEM.INI whose [386Enh] ends the file. Each missing section is appended.
TEST_F(BootFilesTest, SectionsThatAreMissingOrLast) {
  TestMachine tm("me");
  const std::string c = tm.Folder('C');
  const std::string win = c + "/WINDOWS";
  Write(c + "/CONFIG.SYS", "");
  Write(c + "/MSDOS.SYS", "[Paths]\r\n");
  Write(win + "/IOS.INI", "[Other]\r\n");
  Write(win + "/SYSTEM.INI", "[boot]\r\n[386Enh]\r\nPagingDrive=D:\r\n");
  const SetupMachine m(tm.Load());
  ASSERT_TRUE(EditBootFilesForInstall(m, true));
  EXPECT_EQ(Read(c + "/CONFIG.SYS"), "INSTALL=C:\\KOR\\RavLSHD.EXE\r\n");
  EXPECT_EQ(Read(c + "/MSDOS.SYS"), "[Paths]\r\n[Options]\r\nBootKeys=0\r\nBootMulti=0\r\nBootWarn=0\r\n"
                                    "BootSafe=0\r\nLOGO=0\r\n");
  EXPECT_EQ(Read(win + "/IOS.INI"), "[Other]\r\n[SafeList]\r\nRAVLSHD.EXE\t\t;Ravelin(R) driver\r\n");
  EXPECT_EQ(Read(win + "/SYSTEM.INI"), "[boot]\r\n[386Enh]\r\n");  // the last section: no line
}

TEST_F(BootFilesTest, AFileThatCannotBeReadStopsTheInstallAndNamesIt) {
  TestMachine tm("98");
  const std::string c = tm.Folder('C');
  fs::create_directories(c + "/CONFIG.SYS");  // a folder: no file to read
  const SetupMachine m(tm.Load());
  EXPECT_FALSE(EditBootFilesForInstall(m, false));
  EXPECT_EQ(boxes_, (std::vector<std::string>{"Setup Error: Error editing C:\\CONFIG.SYS (in)"}));
  EXPECT_FALSE(fs::exists(c + "/AUTOEXEC.BAT"));  // nothing after the failed file
}

// The original CONFIG.SYS must come back whole when writing the edited one fails.
TEST_F(BootFilesTest, ARewriteThatFailsPutsTheOriginalBack) {
  TestMachine tm("98");
  const std::string c = tm.Folder('C');
  // Longer than the file size the rewrite is allowed below.
  const std::string original = "DEVICE=HIMEM.SYS\r\nREM " + std::string(8000, 'x') + "\r\n";
  Write(c + "/CONFIG.SYS", original);
  const SetupMachine m(tm.Load());
  // In a child whose files cannot grow past 4 KB: the rewrite fails after the original was moved
  // aside.
  const auto install_small = [&] {
    // Ignoring SIGXFSZ makes a write past 4,096 bytes fail with an error instead of killing the
    // process. The code's own failure path then runs.
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 4096;
    ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const bool done = EditBootFilesForInstall(m, false);
    const bool said = boxes_ == std::vector<std::string>{"Setup Error: Error editing C:\\CONFIG.SYS (out)"};
    ::_exit(!done && said ? 0 : 1);
  };
  EXPECT_EXIT(install_small(), ::testing::ExitedWithCode(0), "");
  // Read in the parent after the child ended.
  EXPECT_EQ(Read(c + "/CONFIG.SYS"), original);
  EXPECT_FALSE(fs::exists(c + "/KOR/CONFIG.000"));
}

}  // namespace
}  // namespace setup
