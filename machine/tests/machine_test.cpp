/*
 * Tests machine configuration. Each fixture test gets its own empty temporary directory and writes
 * machine.toml there. It loads the file with LoadMachine and usually writes the result back with
 * MachineToToml and loads it again, so defaults, values and error messages are checked across a
 * round trip. Other tests cover directory resolution, export URIs, mount records, and
 * partition-table probing on a disk image built in memory.
 */
#include "machine/machine.h"
#include "machine/mount_record.h"
#include "machine/partition_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace machine {
namespace {
namespace fs = std::filesystem;

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep concurrent runs of the binary, and the tests of one run, out
    // of each other's directories.
    dir_ = fs::temp_directory_path() /
           ("korvane-machine-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier crashed run with the same pid and test name left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream truncates the file on each call, so every case in a loop sees only its own text.
  void Write(const std::string& text) { std::ofstream(dir_ / "machine.toml") << text; }
  fs::path dir_;
};

// The disk path is relative, so it must come back resolved against the machine directory. A disk
// without driver gets kPnp.
TEST_F(MachineTest, ReadsDisksDrivesAndDefaultsAndWritesThemBack) {
  Write(R"(
[[disk]]
path = "disks/disk0.img"
[[disk]]
path = "/dev/null"
driver = "legacy"
[drive.d]
disk = 1
partition = 5
folder = "/mnt/d"
[drive.C]
disk = 0
partition = 1
)");
  std::string error;
  auto m = LoadMachine(dir_.string(), &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->windows_directory, "C:\\WINDOWS");
  ASSERT_EQ(m->disks.size(), 2u);
  EXPECT_EQ(m->disks[0].path, (dir_ / "disks/disk0.img").string());
  EXPECT_EQ(m->disks[0].driver, DriverBuild::kPnp);
  EXPECT_EQ(m->disks[1].driver, DriverBuild::kLegacy);
  ASSERT_EQ(m->drives.size(), 2u);
  // The text lists [drive.d] before [drive.C], yet C comes first and d is stored as D. Lookups by
  // either case find it.
  EXPECT_EQ(m->drives[0].letter, 'C');
  // A drive without folder gets drives/<letter> under the machine directory.
  EXPECT_EQ(m->drives[0].folder, (dir_ / "drives/C").string());
  ASSERT_NE(m->Drive('d'), nullptr);
  EXPECT_EQ(m->Drive('D')->partition, 5);
  EXPECT_EQ(m->Drive('D')->folder, "/mnt/d");
  EXPECT_EQ(m->Drive('E'), nullptr);
  // The socket name upper-cases the letter it is given.
  EXPECT_EQ(ControlSocketPath(m->directory, 'c'), m->directory + "/run/control-C.sock");

  // Writing the loaded machine back and reloading must keep every value, including the defaults
  // that were filled in.
  Write(MachineToToml(*m));
  auto again = LoadMachine(dir_.string(), &error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->disks[0].path, m->disks[0].path);
  EXPECT_EQ(again->disks[1].driver, DriverBuild::kLegacy);
  EXPECT_EQ(again->drives[1].folder, "/mnt/d");
  EXPECT_EQ(again->windows_directory, m->windows_directory);
  // mount_drives defaults to true. Setting it false checks that a false value is written out, not
  // dropped as a default.
  EXPECT_TRUE(again->mount_drives);
  m->mount_drives = false;
  Write(MachineToToml(*m));
  again = LoadMachine(dir_.string(), &error);
  ASSERT_TRUE(again) << error;
  EXPECT_FALSE(again->mount_drives);
}

TEST_F(MachineTest, BadConfigurationNamesFileKeyAndWhatWasExpected) {
  struct Case {
    const char* text;
    const char* key;
    const char* expected;
  };
  // Each case gives the text, the key path the message must name, and part of what was expected.
  // Array indexes in key paths count from 0. With a single disk the valid disk range is "from 0 to
  // 0".
  const Case cases[] = {
      {"", "disk", "at least one [[disk]]"},
      {"[[disk]]\ndriver = \"pnp\"\n", "disk[0].path", "expected the path"},
      {"[[disk]]\npath = \"a\"\ndriver = \"wdm\"\n", "disk[0].driver", "\"pnp\", \"legacy\""},
      {"[[disk]]\npath = \"a\"\nsize = 3\n", "disk[0].size", "unknown key"},
      {"colour = 1\n[[disk]]\npath = \"a\"\n", "colour", "unknown key"},
      {"windows_directory = \"WINDOWS\"\n[[disk]]\npath = \"a\"\n", "windows_directory",
       "Windows path"},
      {"[[disk]]\npath = \"a\"\n[drive.CC]\ndisk = 0\npartition = 1\n", "drive.CC", "A to Z"},
      {"[[disk]]\npath = \"a\"\n[drive.C]\ndisk = 1\npartition = 1\n", "drive.C.disk",
       "from 0 to 0"},
      {"[[disk]]\npath = \"a\"\n[drive.C]\ndisk = 0\npartition = 0\n", "drive.C.partition",
       "from 1 to 128"},
      {"[[disk]]\npath = \"a\"\n[drive.C]\ndisk = 0\npartition = 1\n[drive.c]\ndisk = 0\n"
       "partition = 2\n",
       "drive.c", "twice"},
      {"windows_version = \"vista\"\n[[disk]]\npath = \"a\"\n", "windows_version", "\"nt4\""},
      {"computer_name = \"SIXTEEN-LETTERS1\"\n[[disk]]\npath = \"a\"\n", "computer_name",
       "at most 15"},
      {"computer_name = \"LAB 1\"\n[[disk]]\npath = \"a\"\n", "computer_name", "digits"},
      {"mount_drives = \"no\"\n[[disk]]\npath = \"a\"\n", "mount_drives", "true or false"},
      {"[[disk]\n", "machine.toml:1", ""},
      {"[[disk]]\npath = \"a\"\nfaults = 3\n", "disk[0].faults", "a list of tables"},
      {"[[disk]]\npath = \"a\"\nfaults = [{ first_sector = 1 }]\n", "disk[0].faults[0].op",
       "\"read\", \"write\""},
      {"[[disk]]\npath = \"a\"\nfaults = [{ op = \"erase\" }]\n", "faults[0].op", "\"any\""},
      {"[[disk]]\npath = \"a\"\nfaults = [{ op = \"read\", first_sector = -1 }]\n",
       "faults[0].first_sector", "0 or more"},
      {"[[disk]]\npath = \"a\"\nfaults = [{ op = \"read\", after = 1.5 }]\n", "faults[0].after",
       "whole number"},
      {"[[disk]]\npath = \"a\"\nfaults = [{ op = \"read\", once = 1 }]\n", "faults[0].once",
       "true or false"},
      {"[[disk]]\npath = \"a\"\nfaults = [{ op = \"read\", sector = 1 }]\n",
       "faults[0].sector", "unknown key"},
      {"[[disk]]\npath = \"a\"\nfaults = [{ op = \"read\", first_sector = 9, last_sector = 8 }]\n",
       "faults[0]", "past last_sector"},
  };
  for (const Case& c : cases) {
    Write(c.text);
    std::string error;
    EXPECT_FALSE(LoadMachine(dir_.string(), &error)) << c.text;
    // Every message names the file, whichever check failed.
    EXPECT_NE(error.find("machine.toml"), std::string::npos) << error;
    EXPECT_NE(error.find(c.key), std::string::npos) << error;
    // An empty expected text is found at position 0, so the syntax-error case checks only the file
    // and line.
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
  // With no machine.toml at all, the message must point the user at the init command.
  fs::remove(dir_ / "machine.toml");
  std::string error;
  EXPECT_FALSE(LoadMachine(dir_.string(), &error));
  EXPECT_NE(error.find("korvane machine init"), std::string::npos) << error;
}

// Fault fields left out take defaults: first_sector 0, last_sector UINT64_MAX, after 0, once
// false. The second disk has no faults key and must get an empty list.
TEST_F(MachineTest, DiskFaultsOfATestMachineAreReadAndWrittenBack) {
  Write(R"(
[[disk]]
path = "disks/disk0.img"
faults = [{ op = "write", first_sector = 2048, last_sector = 2055 },
          { op = "any", after = 3, once = true }]
[[disk]]
path = "disks/disk1.img"
)");
  std::string error;
  auto m = LoadMachine(dir_.string(), &error);
  ASSERT_TRUE(m) << error;
  Write(MachineToToml(*m));
  auto again = LoadMachine(dir_.string(), &error);
  ASSERT_TRUE(again) << error;
  // The same checks run on the first load and on the reloaded copy, so parsing and writing are
  // both covered.
  for (const Machine& read : {*m, *again}) {
    ASSERT_EQ(read.disks[0].faults.size(), 2u) << MachineToToml(*m);
    const DiskFault& w = read.disks[0].faults[0];
    EXPECT_EQ(w.op, DiskFault::Op::kWrite);
    EXPECT_EQ(w.first_sector, 2048u);
    EXPECT_EQ(w.last_sector, 2055u);
    EXPECT_EQ(w.after, 0u);
    EXPECT_FALSE(w.once);
    const DiskFault& a = read.disks[0].faults[1];
    EXPECT_EQ(a.op, DiskFault::Op::kAny);
    EXPECT_EQ(a.first_sector, 0u);
    EXPECT_EQ(a.last_sector, UINT64_MAX);
    EXPECT_EQ(a.after, 3u);
    EXPECT_TRUE(a.once);
    EXPECT_TRUE(read.disks[1].faults.empty());
  }
}

TEST_F(MachineTest, WindowsVersionAndComputerNameWithTheirDefaults) {
  struct Case {
    const char* keys;
    WindowsVersion version;
    const char* windows_directory;
    const char* computer_name;
  };
  // Only nt4 defaults the Windows directory to C:\WINNT; the others get C:\WINDOWS. An empty
  // computer_name is kept empty rather than replaced by the default name.
  const Case cases[] = {
      {"", WindowsVersion::kXp, "C:\\WINDOWS", "KORVANE-MACHINE"},
      {"windows_version = \"nt4\"\n", WindowsVersion::kNt4, "C:\\WINNT", "KORVANE-MACHINE"},
      {"windows_version = \"2000\"\nwindows_directory = 'D:\\W2K'\n", WindowsVersion::k2000,
       "D:\\W2K", "KORVANE-MACHINE"},
      {"windows_version = \"98\"\ncomputer_name = \"lab-1\"\n", WindowsVersion::k98,
       "C:\\WINDOWS", "lab-1"},
      {"windows_version = \"me\"\ncomputer_name = \"\"\n", WindowsVersion::kMe, "C:\\WINDOWS",
       ""},
  };
  for (const Case& c : cases) {
    // The keys go before [[disk]], because after a table header TOML would make them keys of that
    // table.
    Write(std::string(c.keys) + "[[disk]]\npath = \"a\"\n");
    std::string error;
    auto m = LoadMachine(dir_.string(), &error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->windows_version, c.version) << c.keys;
    EXPECT_EQ(m->windows_directory, c.windows_directory) << c.keys;
    EXPECT_EQ(m->computer_name, c.computer_name) << c.keys;
    Write(MachineToToml(*m));
    auto again = LoadMachine(dir_.string(), &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->windows_version, c.version);
    EXPECT_EQ(again->windows_directory, c.windows_directory);
    EXPECT_EQ(again->computer_name, c.computer_name);
  }
}

// An explicit option wins and loses its trailing slash. Without one, KORVANE_MACHINE wins, then a
// path under HOME.
TEST_F(MachineTest, DirectoryComesFromOptionThenEnvironmentThenHome) {
  setenv("KORVANE_MACHINE", "/srv/m1", 1);
  EXPECT_EQ(ResolveMachineDirectory("/srv/m2/"), "/srv/m2");
  EXPECT_EQ(ResolveMachineDirectory(""), "/srv/m1");
  unsetenv("KORVANE_MACHINE");
  setenv("HOME", "/home/lab", 1);
  EXPECT_EQ(ResolveMachineDirectory(""), "/home/lab/.local/share/korvane/machine");
}

// The URI is what a client is handed as it stands: a socket path with characters that mean
// something in a URI must come through percent-encoded.
TEST(ExportUriTest, NamesTheExportAndEncodesTheSocketPath) {
  // Partition 0 names the whole disk, so its export has no "p" suffix.
  struct Case {
    std::string dir;
    int disk, partition;
    std::string uri;
  } cases[] = {
      {"/m", 0, 1, "nbd+unix:///disk0p1?socket=/m/run/nbd.sock"},
      {"/m", 2, 0, "nbd+unix:///disk2?socket=/m/run/nbd.sock"},
      {"/a b/x?y&z%", 0, 3, "nbd+unix:///disk0p3?socket=/a%20b/x%3Fy%26z%25/run/nbd.sock"},
      {"/v_1.2-~", 1, 12, "nbd+unix:///disk1p12?socket=/v_1.2-~/run/nbd.sock"},
  };
  // Space, '?', '&' and '%' in the socket path must be percent-encoded. '_', '.', '-' and '~' pass
  // through unchanged.
  for (const Case& c : cases) EXPECT_EQ(ExportUri(c.dir, c.disk, c.partition), c.uri) << c.dir;
}

// A letter counts as mounted only when its record file exists. Letters come back upper-cased and
// sorted.
TEST_F(MachineTest, MountedDrivesAreTheLettersWithARecord) {
  fs::create_directories(dir_ / "run");
  EXPECT_TRUE(MountedDrives(dir_.string()).empty());
  for (char letter : {'d', 'C'}) std::ofstream(MountRecordPath(dir_.string(), letter)) << "{}";
  // A ".new" file is a record still being written, so it must not count as a mount.
  std::ofstream(dir_ / "run" / "mount-C.json.new") << "{}";  // a record being written
  EXPECT_EQ(MountedDrives(dir_.string()), (std::vector<char>{'C', 'D'}));
  // The device file name upper-cases the letter too.
  EXPECT_EQ(MountDeviceFilePath("/m", 'e'), "/m/run/drive-E.nbd");
}

// Partition tables as sfdisk writes them: four entries in the boot record, logical partitions
// chained from the extended one (each link relative to the extended partition's start).
TEST_F(MachineTest, DiskHoldsThePartitionsItsTableNames) {
  // Each 16-byte slot starts at byte 446 of the sector, so slot 1 starts at 462. The type goes at
  // byte 4 and the start sector little-endian at bytes 8 to 11.
  const auto entry = [](std::vector<uint8_t>& sector, int slot, uint8_t type, uint32_t start) {
    sector[446 + slot * 16 + 4] = type;
    for (int b = 0; b < 4; ++b) sector[446 + slot * 16 + 8 + b] = static_cast<uint8_t>(start >> (8 * b));
  };
  // Bytes 510 and 511 carry the boot signature, without which no table is read.
  const auto sign = [](std::vector<uint8_t>& sector) {
    sector[510] = 0x55;
    sector[511] = 0xAA;
  };
  std::vector<uint8_t> disk(512 * 200, 0);
  std::vector<uint8_t> mbr(512, 0), first(512, 0), second(512, 0);
  // Slot 0 starts at 2048, past the 200-sector image, and still counts as partition 1. Only the
  // table entries are checked, not the image size.
  entry(mbr, 0, 0x07, 2048);
  entry(mbr, 1, 0x05, 100);  // extended, at sector 100
  sign(mbr);
  entry(first, 0, 0x0C, 1);    // partition 5
  // The link is relative to the extended start: 100 + 50 = sector 150.
  entry(first, 1, 0x05, 50);   // next link: sector 150
  sign(first);
  // There is no link in slot 1, so the chain ends with partition 6.
  entry(second, 0, 0x83, 1);   // partition 6, the last
  sign(second);
  std::copy(mbr.begin(), mbr.end(), disk.begin());
  std::copy(first.begin(), first.end(), disk.begin() + 100 * 512);
  std::copy(second.begin(), second.end(), disk.begin() + 150 * 512);
  const std::string path = (dir_ / "disk.img").string();
  const auto write = [&](const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  write(disk);
  for (const auto& [partition, held] :
       std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {3, false}, {4, false},
                                         {5, true}, {6, true}, {7, false}, {0, false}}) {
    EXPECT_EQ(DiskHoldsPartition(path, partition), held) << "partition " << partition;
  }
  // A link that points back at itself ends the chain rather than looping.
  entry(second, 1, 0x05, 50);
  std::copy(second.begin(), second.end(), disk.begin() + 150 * 512);
  write(disk);
  EXPECT_FALSE(DiskHoldsPartition(path, 200));
  // No signature: no table. A protective record of a GUID table: every partition.
  disk[510] = 0;
  write(disk);
  EXPECT_FALSE(DiskHoldsPartition(path, 1));
  disk[510] = 0x55;
  // Type 0xEE in slot 0 makes the record protective, so any partition number, such as 3, is held.
  disk[446 + 4] = 0xEE;
  write(disk);
  EXPECT_TRUE(DiskHoldsPartition(path, 3));
  // An image that cannot be opened holds nothing.
  EXPECT_FALSE(DiskHoldsPartition((dir_ / "missing.img").string(), 1));
}

}  // namespace
}  // namespace machine
