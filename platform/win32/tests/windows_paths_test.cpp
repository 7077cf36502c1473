/*
 * Tests how Windows paths map onto a machine whose drives are host folders. Resolution ignores
 * case, normalises separators, dots and trailing dots, and refuses anything that would leave a
 * drive. Wildcard search returns entries in a fixed order, and host paths map back to drive paths.
 * Files opened without sharing exclude other opens, even from another process. Dispositions
 * create, open or truncate, and a drive backed by a disk partition is not ready until mounted;
 * machine facts derive version numbers and system folders from the configured version.
 */
#include "platform/win32/windows_paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/win32/machine_facts.h"
#include "platform/win32/text_table_file.h"
#include "platform/win32/windows_file.h"

namespace win32 {
namespace {
namespace fs = std::filesystem;

class WindowsPathsTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, named by process id and test name, and removed first in case an
  // earlier run left it. canonical resolves any links in the temporary path, so Host() gives the
  // same spelling the resolver returns.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("korvane-paths-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dir_ = fs::canonical(dir_);
    machine_.directory = dir_.string();
    // Three drives map to folders; E's folder is never created, which makes E not ready.
    machine_.drives = {{'C', 0, 1, (dir_ / "drives/C").string()},
                       {'D', 0, 2, (dir_ / "drives/D").string()},
                       {'E', 0, 3, (dir_ / "drives/E").string()}};  // folder never made
    for (const char* f : {"drives/C/WINDOWS/System32/drivers/Kor2kDrv.sys", "drives/C/WINDOWS/win.ini",
                          "drives/C/Program Files/Korvane Technologies/korstat.dat",
                          "drives/C/Program Files/Korvane Technologies/Protect/b.BMP",
                          "drives/C/Program Files/Korvane Technologies/Protect/A.bmp",
                          "drives/C/Program Files/Korvane Technologies/Protect/c.txt",
                          "drives/C/Docs/Caf\u00e9.txt", "drives/C/dup/Name.txt",
                          "drives/C/dup/name.TXT", "drives/D/data.bin", "outside/secret"}) {
      fs::create_directories((dir_ / f).parent_path());
      // Each file holds its own relative path as content, so its size is that path's length
      // (checked in the search test).
      std::ofstream(dir_ / f) << f;
    }
    // A folder whose name matches *.bmp, showing that searches return directories too.
    fs::create_directories(dir_ / "drives/C/Program Files/Korvane Technologies/Protect/sub.bmp");
    // Links: out leads outside every drive, in leads back inside drive C, and dangling leads
    // nowhere.
    fs::create_directory_symlink(dir_ / "outside", dir_ / "drives/C/out");
    fs::create_directory_symlink(dir_ / "drives/C/WINDOWS", dir_ / "drives/C/in");
    fs::create_symlink(dir_ / "drives/C/nothing", dir_ / "drives/C/dangling");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The host path of a file under the machine directory, in the form the resolver returns.
  std::string Host(const std::string& rel) const { return (dir_ / rel).string(); }

  fs::path dir_;
  machine::Machine machine_;
};

TEST_F(WindowsPathsTest, PathsResolveWithoutRegardToCaseAndNeverLeaveTheirDrive) {
  WindowsPaths paths(machine_);
  struct Case {
    std::string path;
    ErrorCode error;
    const char* host;  // relative to the machine directory
    bool exists;
    bool parent_exists;
  };
  const Case cases[] = {
      {"C:\\WINDOWS\\system32\\DRIVERS\\kor2kdrv.SYS", kOk,
       "drives/C/WINDOWS/System32/drivers/Kor2kDrv.sys", true, true},
      {"c:/windows//SYSTEM32\\\\drivers\\", kOk, "drives/C/WINDOWS/System32/drivers", true, true},
      {"\\\\?\\C:\\Windows", kOk, "drives/C/WINDOWS", true, true},
      {"C:\\WINDOWS\\..\\..\\..\\windows\\.\\WIN.INI", kOk, "drives/C/WINDOWS/win.ini", true,
       true},
      {"C:\\WINDOWS. \\win.ini..", kOk, "drives/C/WINDOWS/win.ini", true, true},
      {"C:\\WINDOWS\\New.txt", kOk, "drives/C/WINDOWS/New.txt", false, true},
      {"C:\\nofolder\\new.txt", kOk, "drives/C/nofolder/new.txt", false, false},
      {"C:\\WINDOWS\\win.ini\\x", kOk, "drives/C/WINDOWS/win.ini/x", false, false},
      {"C:\\docs\\CAF\xc9.TXT", kOk, "drives/C/Docs/Caf\u00e9.txt", true, true},
      {"C:\\dup\\NAME.TXT", kOk, "drives/C/dup/Name.txt", true, true},
      {"C:\\dup\\name.TXT", kOk, "drives/C/dup/name.TXT", true, true},
      {"C:\\IN\\System32", kOk, "drives/C/WINDOWS/System32", true, true},
      {"WINDOWS\\system32", kOk, "drives/C/WINDOWS/System32", true, true},
      {"\\windows", kOk, "drives/C/WINDOWS", true, true},
      {"D:DATA.BIN", kOk, "drives/D/data.bin", true, true},
      {"C:", kOk, "drives/C", true, true},
      {"C:\\out\\secret", kErrorAccessDenied, "", false, false},
      {"C:\\OUT", kErrorAccessDenied, "", false, false},
      {"C:\\dangling", kErrorAccessDenied, "", false, false},
      {"E:\\x", kErrorNotReady, "", false, false},
      {"F:\\x", kErrorPathNotFound, "", false, false},
      {"C:\\a<b", kErrorInvalidName, "", false, false},
      {"C:\\a*b\\c", kErrorInvalidName, "", false, false},
      {"C:\\file.txt:stream", kErrorInvalidName, "", false, false},
      {"C:\\bell\a", kErrorInvalidName, "", false, false},
      {"\\\\server\\share\\x", kErrorBadNetPath, "", false, false},
      {"\\\\.\\C:", kErrorFileNotFound, "", false, false},
      {"C:\\" + std::string(256, 'n'), kErrorFilenameTooLong, "", false, false},
      {"", kErrorPathNotFound, "", false, false},
  };
  for (const Case& c : cases) {
    ResolvedPath r;
    ASSERT_EQ(paths.Resolve(c.path, &r), c.error) << c.path;
    // Refusals skip the remaining checks. A link leaving the drive, or a dangling one, is access
    // denied; a drive without its folder is not ready; an unknown letter or an empty path is path
    // not found. Reserved characters, a stream colon or a control character are an invalid name;
    // UNC is bad net path; a device path is file not found; and a 256-character component is
    // filename too long.
    if (c.error != kOk) continue;
    EXPECT_EQ(r.host_path, Host(c.host)) << c.path;
    EXPECT_EQ(r.exists, c.exists) << c.path;
    EXPECT_EQ(r.parent_exists, c.parent_exists) << c.path;
  }
  ResolvedPath r;
  ASSERT_EQ(paths.Resolve("c:\\windows\\\\SYSTEM32\\.", &r), kOk);
  // windows_path keeps the caller's spelling of each component but upper-cases the drive letter
  // and drops the doubled separator and the trailing dot.
  EXPECT_EQ(r.windows_path, "C:\\windows\\SYSTEM32");
  EXPECT_TRUE(r.is_directory);

  // The host drive reaches the host's files; its ".." stops at "/".
  ASSERT_EQ(paths.HostDriveLetter(), 'Z');
  ASSERT_EQ(paths.Resolve("Z:\\..\\" + dir_.string() + "\\DRIVES\\d\\Data.bin", &r), kOk);
  EXPECT_EQ(r.host_path, Host("drives/D/data.bin"));
  // Relative paths resolve against the current directory, ignoring case.
  EXPECT_EQ(paths.SetCurrentDirectory("C:\\Program Files"), kOk);
  ASSERT_EQ(paths.Resolve("korvane technologies\\KORSTAT.DAT", &r), kOk);
  EXPECT_EQ(r.host_path, Host("drives/C/Program Files/Korvane Technologies/korstat.dat"));
}

TEST_F(WindowsPathsTest, SearchMatchesWildcardsInAStableOrderAndMapsBack) {
  WindowsPaths paths(machine_);
  struct Case {
    const char* pattern;
    ErrorCode error;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"C:\\program files\\KORVANE TECHNOLOGIES\\protect\\*.bmp", kOk,
       {"A.bmp", "b.BMP", "sub.bmp"}},
      {"C:\\Program Files\\Korvane Technologies\\Protect\\*.*", kOk,
       {"A.bmp", "b.BMP", "c.txt", "sub.bmp"}},
      {"C:\\Program Files\\Korvane Technologies\\Protect\\?.BMP", kOk, {"A.bmp", "b.BMP"}},
      {"C:\\Program Files\\Korvane Technologies\\Protect\\C.TXT", kOk, {"c.txt"}},
      {"C:\\Program Files\\Korvane Technologies\\Protect\\*.gif", kErrorFileNotFound, {}},
      {"C:\\Program Files\\Korvane Technologies\\Not Protect\\*.bmp", kErrorPathNotFound, {}},
      {"C:\\dup\\*", kOk, {"Name.txt", "name.TXT"}},
      {"C:\\*", kOk, {"Docs", "dup", "in", "Program Files", "WINDOWS"}},  // links out are left out
      {"C:\\*\\*.txt", kErrorInvalidName, {}},
  };
  for (const Case& c : cases) {
    std::vector<FoundFile> found;
    ASSERT_EQ(paths.Find(c.pattern, &found), c.error) << c.pattern;
    std::vector<std::string> names;
    for (const FoundFile& f : found) names.push_back(f.name);
    EXPECT_EQ(names, c.names) << c.pattern;
  }
  std::vector<FoundFile> found;
  ASSERT_EQ(paths.Find("C:\\Program Files\\Korvane Technologies\\Protect\\*.bmp", &found), kOk);
  // sub.bmp is the third match and the only directory among them.
  EXPECT_FALSE(found[0].is_directory);
  EXPECT_TRUE(found[2].is_directory);
  // A.bmp holds its own relative path, so its size is that string's length.
  EXPECT_EQ(found[0].size, std::string("drives/C/Program Files/Korvane Technologies/Protect/A.bmp").size());

  EXPECT_TRUE(MatchesWildcard("*a*b*c", "xxAyyBzzC"));
  EXPECT_FALSE(MatchesWildcard("*a*b*c", "xxAyyBzz"));
  // Sixty stars against 5000 letters containing no b must still finish, with no match.
  EXPECT_FALSE(MatchesWildcard(std::string(60, '*') + "b", std::string(5000, 'a')));

  // ToWindowsPath reverses the mapping. A path inside a drive folder gets the drive letter and the
  // on-disk case, é becomes the 1252 byte 0xE9, and a host path outside every drive falls under
  // Z:.
  EXPECT_EQ(paths.ToWindowsPath(Host("drives/C/WINDOWS/System32")), "C:\\WINDOWS\\System32");
  EXPECT_EQ(paths.ToWindowsPath(Host("drives/C/Docs/Caf\u00e9.txt")), "C:\\Docs\\Caf\xe9.txt");
  EXPECT_EQ(paths.ToWindowsPath("/usr/bin"), "Z:\\usr\\bin");
  const std::optional<std::string> self = paths.ModuleFileName();
  ASSERT_TRUE(self);
  ResolvedPath r;
  // The module name resolves back to the running executable through the host drive.
  ASSERT_EQ(paths.Resolve(*self, &r), kOk);
  EXPECT_EQ(r.host_path, fs::canonical("/proc/self/exe").string());
}

TEST_F(WindowsPathsTest, FilesOpenedWithoutSharingExcludeEveryOtherOpenAcrossProcesses) {
  WindowsPaths paths(machine_);
  const std::string dat = "C:\\PROGRAM FILES\\Korvane Technologies\\KORSTAT.DAT";
  WindowsFile held, other;
  // While the file is held without sharing, an open asking for any sharing is refused, and so is a
  // create-always that would truncate, so the held file keeps its content.
  ASSERT_EQ(WindowsFile::Open(paths, dat, kAccessRead, kShareNone, Disposition::kOpenExisting,
                              &held),
            kOk);
  EXPECT_EQ(WindowsFile::Open(paths, dat, kAccessRead, kShareRead | kShareWrite,
                              Disposition::kOpenExisting, &other),
            kErrorSharingViolation);
  // Truncation waits for the lock: the held file keeps its content.
  EXPECT_EQ(WindowsFile::Open(paths, dat, kAccessWrite, kShareNone, Disposition::kCreateAlways,
                              &other),
            kErrorSharingViolation);
  EXPECT_GT(held.Size(), 0u);
  held.Close();
  // Two opens that both share reading coexist; a third asking for exclusive use is refused while
  // they are open.
  ASSERT_EQ(WindowsFile::Open(paths, dat, kAccessRead, kShareRead, Disposition::kOpenExisting,
                              &held),
            kOk);
  EXPECT_EQ(WindowsFile::Open(paths, dat, kAccessRead, kShareRead, Disposition::kOpenExisting,
                              &other),
            kOk);
  EXPECT_EQ(WindowsFile::Open(paths, dat, kAccessRead, kShareNone, Disposition::kOpenExisting,
                              &other),
            kErrorSharingViolation);
  held.Close();
  other.Close();

  // Another process holds the file without sharing until it is killed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child opens the file read-write without sharing, reports the result over the pipe, then
  // waits for a signal. The parent's blocking read makes its own check come after the child's
  // open.
  const pid_t child = fork();
  if (child == 0) {
    WindowsFile f;
    const ErrorCode e = WindowsFile::Open(paths, dat, kAccessRead | kAccessWrite, kShareNone,
                                          Disposition::kOpenExisting, &f);
    const char answer = e == kOk ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    pause();
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  EXPECT_EQ(WindowsFile::Open(paths, dat, kAccessRead, kShareRead | kShareWrite,
                              Disposition::kOpenExisting, &other),
            kErrorSharingViolation);
  kill(child, SIGKILL);
  // Reaping the killed child before reopening ensures its hold on the file is gone.
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(WindowsFile::Open(paths, dat, kAccessRead, kShareNone, Disposition::kOpenExisting,
                              &other),
            kOk);
}

TEST_F(WindowsPathsTest, DispositionsAndRefusals) {
  WindowsPaths paths(machine_);
  struct Case {
    const char* path;
    Disposition disposition;
    ErrorCode error;
    bool existed;
  };
  // The cases run in order and share state: fresh.log is created by the second case and found
  // existing by the third. Opening a folder is access denied, and create-always on win.ini reports
  // that it existed and empties it.
  const Case cases[] = {
      {"C:\\WINDOWS\\WIN.INI", Disposition::kCreateNew, kErrorFileExists, true},
      {"C:\\WINDOWS\\fresh.log", Disposition::kCreateNew, kOk, false},
      {"C:\\WINDOWS\\fresh.log", Disposition::kOpenAlways, kOk, true},
      {"C:\\WINDOWS\\other.log", Disposition::kOpenAlways, kOk, false},
      {"C:\\WINDOWS\\missing.log", Disposition::kOpenExisting, kErrorFileNotFound, false},
      {"C:\\WINDOWS\\missing.log", Disposition::kTruncateExisting, kErrorFileNotFound, false},
      {"C:\\NoFolder\\x.log", Disposition::kOpenAlways, kErrorPathNotFound, false},
      {"C:\\WINDOWS\\System32", Disposition::kOpenExisting, kErrorAccessDenied, true},
      {"C:\\WINDOWS\\win.ini", Disposition::kCreateAlways, kOk, true},
  };
  for (const Case& c : cases) {
    WindowsFile f;
    // Starts as the opposite of the expected value, so a match shows that Open really wrote it.
    bool existed = !c.existed;
    EXPECT_EQ(WindowsFile::Open(paths, c.path, kAccessRead | kAccessWrite, kShareRead,
                                c.disposition, &f, &existed),
              c.error)
        << c.path;
    EXPECT_EQ(existed, c.existed) << c.path;
  }
  EXPECT_EQ(fs::file_size(Host("drives/C/WINDOWS/win.ini")), 0u);  // create-always truncated it

  WindowsFile log;
  ASSERT_EQ(WindowsFile::Open(paths, "c:\\windows\\FRESH.LOG", kAccessWrite, kShareNone,
                              Disposition::kOpenAlways, &log),
            kOk);
  // fresh.log is still empty here, so seeking to its end and writing six bytes gives a size of 6.
  ASSERT_EQ(log.SeekToEnd(), kOk);
  ASSERT_EQ(log.Write("line\r\n", 6), kOk);
  ASSERT_EQ(log.Flush(), kOk);
  EXPECT_EQ(log.Size(), 6u);
}

// A drive that is a partition of its disk is reached only while its volume is mounted on the
// folder; what lies in the bare folder is not the drive's.
TEST_F(WindowsPathsTest, APartitionDriveIsNotReadyUntilMounted) {
  // A disk whose partition table holds partition 1 (C:) and no partition 2 (D: stays a folder).
  std::vector<char> mbr(512, 0);
  // The first entry of the MBR partition table begins at byte 446. It gets a nonzero type (offset
  // 4) and start sector (offset 8), bytes 510–511 hold the standard boot signature, and the second
  // entry stays zero.
  mbr[446 + 4] = 0x07;
  mbr[446 + 8] = 0x01;
  mbr[510] = 0x55;
  mbr[511] = static_cast<char>(0xAA);
  std::ofstream(dir_ / "disk0.img", std::ios::binary).write(mbr.data(), 512);
  machine_.disks = {{(dir_ / "disk0.img").string(), machine::DriverBuild::kPnp}};
  // Constructed only after machine_.disks is set.
  WindowsPaths paths(machine_);
  ResolvedPath r;
  EXPECT_EQ(paths.Resolve("C:\\WINDOWS\\win.ini", &r), kErrorNotReady);
  std::vector<FoundFile> found;
  EXPECT_EQ(paths.Find("C:\\WINDOWS\\*.*", &found), kErrorNotReady);
  WindowsFile f;
  EXPECT_EQ(WindowsFile::Open(paths, "C:\\new.log", kAccessWrite, kShareNone,
                              Disposition::kCreateAlways, &f),
            kErrorNotReady);
  // The refused create left nothing in the bare folder.
  EXPECT_FALSE(fs::exists(Host("drives/C/new.log")));
  ASSERT_EQ(paths.Resolve("D:\\data.bin", &r), kOk);
  EXPECT_TRUE(r.exists);
}

TEST_F(WindowsPathsTest, TextTableFileIsReadWholeWhileHeldWithoutSharing) {
  WindowsPaths paths(machine_);
  // ProductFolder keeps the drive spelling it is given (c:) and ends with a separator, so the file
  // name is appended directly.
  const std::string dat = ProductFolder("c:\\windows") + "KORSTAT.DAT";
  EXPECT_EQ(dat, "c:\\Program Files\\Korvane Technologies\\KORSTAT.DAT");
  std::ofstream(Host("drives/C/Program Files/Korvane Technologies/korstat.dat"))
      << "OKTEXT: \"Fine\"\r\n";
  kor::TextTable table = LoadTextTableFile(paths, dat, kAccessRead);
  ASSERT_TRUE(table.loaded());
  // The key, colon included, maps to the quoted text without its quotes.
  EXPECT_EQ(table.Lookup("OKTEXT:"), "Fine");
  // Held by another program (the service reads it without sharing too): not loaded.
  WindowsFile held;
  ASSERT_EQ(WindowsFile::Open(paths, dat, kAccessRead | kAccessWrite, kShareNone,
                              Disposition::kOpenExisting, &held),
            kOk);
  EXPECT_FALSE(LoadTextTableFile(paths, dat, kAccessRead).loaded());
  held.Close();
  EXPECT_FALSE(LoadTextTableFile(paths, "C:\\nothing\\korstat.dat", kAccessRead).loaded());
}

TEST(MachineFacts, VersionsDirectoriesAndComputerName) {
  struct Case {
    machine::WindowsVersion version;
    const char* windows_directory;
    uint32_t platform, major, minor, build, word;
    const char* system_directory;
  };
  // The version word packs major into the low byte and minor into the next byte; for platform 2
  // the build fills the high word. For example, XP's 0x0A280105 is build 2600 (0x0A28), minor 1,
  // major 5. The platform 1 entries (95, 98, Me) have the top bit set, as checked below, and use
  // SYSTEM as their system folder.
  const Case cases[] = {
      {machine::WindowsVersion::kXp, "C:\\WINDOWS", 2, 5, 1, 2600, 0x0A280105, "C:\\WINDOWS\\system32"},
      {machine::WindowsVersion::k2000, "C:\\WINNT", 2, 5, 0, 2195, 0x08930005, "C:\\WINNT\\system32"},
      {machine::WindowsVersion::kNt4, "C:\\WINNT", 2, 4, 0, 1381, 0x05650004, "C:\\WINNT\\system32"},
      {machine::WindowsVersion::k95, "C:\\WINDOWS", 1, 4, 0, 0x040003B6, 0xC3B60004, "C:\\WINDOWS\\SYSTEM"},
      {machine::WindowsVersion::k98, "C:\\WINDOWS", 1, 4, 10, 0x040A07CE, 0xC7CE0A04, "C:\\WINDOWS\\SYSTEM"},
      {machine::WindowsVersion::kMe, "C:\\WINDOWS", 1, 4, 90, 0x045A0BB8, 0xCBB85A04, "C:\\WINDOWS\\SYSTEM"},
  };
  for (const Case& c : cases) {
    machine::Machine m;
    m.windows_version = c.version;
    m.windows_directory = c.windows_directory;
    m.computer_name = "LAB1";
    const MachineFacts facts(m);
    const VersionReport v = facts.Version();
    EXPECT_EQ(v.platform_id, c.platform);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.build, c.build);
    EXPECT_EQ(facts.VersionWord(), c.word) << machine::WindowsVersionName(c.version);
    EXPECT_EQ((facts.VersionWord() & 0x80000000u) != 0, c.platform == 1);
    EXPECT_EQ(facts.SystemDirectory(), c.system_directory);
    EXPECT_EQ(facts.ComputerName(), "LAB1");
  }
  machine::Machine nameless;
  nameless.computer_name = "";
  // An empty computer name yields no value rather than an empty string.
  EXPECT_FALSE(MachineFacts(nameless).ComputerName());
}

}  // namespace
}  // namespace win32
