// Storage files made on FAT and NTFS volumes, checked by the driver's own locator (`korvane disk
// locate`), fsck.fat, mtools and sleuthkit.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/status_record.h"
#include "platform/win32/fat_root_files.h"
#include "platform/win32/fixed_drives.h"
#include "setup/drive_table.h"
#include "setup/message_box.h"
#include "setup/storage_file.h"
#include "setup/storage_setup.h"
#include "setup/tests/test_machine.h"

namespace setup {
namespace {

using setup_test::Shell;
using setup_test::TestMachine;

// The locator binary from the build tree; `KORVANE_BIN_DIR` is defined at build time.
const std::string kKorvane = std::string(KORVANE_BIN_DIR) + "/korvane";

// The storage sectors the driver's locator finds in the volume file (0 for none).
uint64_t LocatedSectors(const std::string& device, const std::string& type) {
  // Runs the locator on the raw volume image, scanning from sector 0 for the given file system
  // type.
  const std::string out = Shell(kKorvane + " disk locate " + device + " --first-sector 0 --type " + type);
  const size_t at = out.find("total ");
  // The count is the number right after the 6 characters of "total "; no such text in the output
  // counts as 0.
  return at == std::string::npos ? 0 : std::stoull(out.substr(at + 6));
}

// Reads `size` bytes at `offset` from a root file of the drive lettered `letter`, through the same
// root-file access the setup code uses; failures are recorded and the buffer is still returned.
std::vector<uint8_t> ReadRoot(const SetupMachine& m, char letter, const char* name, uint64_t offset,
                              size_t size) {
  std::unique_ptr<win32::DriveRootFiles> files;
  EXPECT_EQ(win32::DriveRootFiles::Open(*win32::FindFixedDrive(m.machine, letter), &files), win32::kOk);
  std::vector<uint8_t> bytes(size);
  EXPECT_EQ(files->ReadAt(name, offset, bytes.data(), size), win32::kOk);
  return bytes;
}

// Checks that a 512-byte first sector decodes to boot code `code` and that `password` matches its
// password record.
void ExpectRecord(std::vector<uint8_t> sector, const std::string& password, uint8_t code) {
  ASSERT_EQ(sector.size(), 512u);
  EXPECT_EQ(kor::DecodeNextBootCode(sector.data()), code);
  kor::RandomState random;
  EXPECT_EQ(kor::CheckPasswordRecord(sector.data(), reinterpret_cast<const uint8_t*>(password.data()),
                                     static_cast<uint32_t>(password.size()), random),
            kor::kPasswordMatch);
}

// On a volume with no room for 200000 sectors: a new file of that size is refused as a full disk,
// and an existing 2048-sector file asked to grow to it stays byte for byte (its root name: `name`).
void ExpectAFileThatCannotGrowStaysAsItWas(const SetupMachine& m, char letter, const char* name) {
  std::string error;
  // 200000 sectors is more than the test volumes hold.
  StorageRequest r{letter, 200000, "password", 21, false};
  EXPECT_EQ(WriteStorageFile(m, r, nullptr, &error), win32::kErrorDiskFull);
  // The error text must say why: no room.
  EXPECT_NE(error.find("no room"), std::string::npos) << error;
  r.sectors = 2048;
  ASSERT_EQ(WriteStorageFile(m, r, nullptr, &error), win32::kOk) << error;
  // 2048 sectors × 512 = 1048576 bytes, the whole file.
  const std::vector<uint8_t> before = ReadRoot(m, letter, name, 0, 2048 * 512);
  r.sectors = 200000;
  r.password = "another-password";
  // Even with a new password the refused grow must leave the file, first sector included,
  // unchanged.
  EXPECT_EQ(WriteStorageFile(m, r, nullptr, &error), win32::kErrorDiskFull);
  EXPECT_EQ(ReadRoot(m, letter, name, 0, 2048 * 512), before);
}

// Records message boxes into `boxes_`, checked at the end of the tests.
class StorageFileTest : public setup_test::BoxRecordingTest {};

TEST_F(StorageFileTest, RecreationMakesEveryFixedDrivesFileWhichTheLocatorFinds) {
  TestMachine tm;
  ASSERT_TRUE(tm.AddFatDrive('D', 48));
  ASSERT_TRUE(tm.AddFatDrive('E', 40, "16"));
  const SetupMachine m(tm.Load());
  // Entries are indexed by letter - 'A'.
  const DriveTable table = BuildDriveTable(m);
  EXPECT_FALSE(table.entries['C' - 'A'].IsFixed());  // a folder that is not mounted is no drive
  ASSERT_TRUE(table.entries['D' - 'A'].IsFixed());
  EXPECT_EQ(table.entries['D' - 'A'].display_name, "Drive D:\\  ");
  EXPECT_EQ(table.entries['D' - 'A'].file_system, "FAT32");
  EXPECT_EQ(table.entries['E' - 'A'].file_system, "FAT16");
  const uint64_t d_sectors = table.entries['D' - 'A'].sizes.preset;
  const uint64_t e_sectors = table.entries['E' - 'A'].sizes.preset;

  // `nullptr` means no dialogs: each fixed drive gets its preset size; 1 is the result when all
  // were done.
  EXPECT_EQ(SetUpStorageFiles(m, "secret1", "1", kFlagDoNotProtect, nullptr), 1);
  for (auto [letter, sectors, type] : {std::tuple{'D', d_sectors, "fat32"}, std::tuple{'E', e_sectors, "fat16"}}) {
    SCOPED_TRACE(letter);
    const std::string device = tm.DeviceFile(letter);
    int status = 0;
    // `-n` only checks and repairs nothing; exit status 0 means no errors found.
    const std::string fsck = Shell("fsck.fat -n " + device, &status);
    EXPECT_EQ(status, 0) << fsck;
    const std::string attributes = Shell("mattrib -i " + device + " ::STORAGE.KOR");
    EXPECT_NE(attributes.find("R"), std::string::npos) << attributes;
    EXPECT_NE(attributes.find("H"), std::string::npos) << attributes;
    EXPECT_NE(attributes.find("S"), std::string::npos) << attributes;
    // The driver takes whole clusters: the last one's slack is storage too.
    const uint64_t located = LocatedSectors(device, type);
    EXPECT_GE(located, sectors);
    // The slack added by the last cluster is bounded by 64 sectors here.
    EXPECT_LT(located, sectors + 64);
    ExpectRecord(ReadRoot(m, letter, "STORAGE.KOR", 0, 512), "secret1", 22);
    // A new file's second sector is all zeros.
    EXPECT_EQ(ReadRoot(m, letter, "STORAGE.KOR", 512, 512), std::vector<uint8_t>(512, 0));
  }
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(StorageFileTest, RewritingKeepsTheSecondSectorAndSizeZeroDeletesOnADataDrive) {
  TestMachine tm;
  ASSERT_TRUE(tm.AddFatDrive('D', 40));
  const SetupMachine m(tm.Load());
  std::string error;
  StorageRequest r{'D', 4096, "first-password", 21, false};
  ASSERT_EQ(WriteStorageFile(m, r, nullptr, &error), win32::kOk) << error;
  {
    win32::FatRootFiles fat;
    ASSERT_EQ(win32::FatRootFiles::Open(tm.DeviceFile('D'), &fat), win32::kOk);
    // Fills the second sector with a mark, to tell whether the rewrite below keeps it.
    const std::vector<uint8_t> marks(512, 0x5A);
    ASSERT_EQ(fat.WriteAt("STORAGE.KOR", 512, marks.data(), marks.size()), win32::kOk);
  }
  r.password = "second-password";
  r.sectors = 8192;  // grows in place
  ASSERT_EQ(WriteStorageFile(m, r, nullptr, &error), win32::kOk) << error;
  EXPECT_EQ(ReadRoot(m, 'D', "STORAGE.KOR", 512, 512), std::vector<uint8_t>(512, 0x5A));
  ExpectRecord(ReadRoot(m, 'D', "STORAGE.KOR", 0, 512), "second-password", 21);
  // The locator finds exactly the 8192 sectors asked for.
  EXPECT_EQ(LocatedSectors(tm.DeviceFile('D'), "fat32"), 8192u);

  // Zero sectors on a data drive deletes the file.
  r.sectors = 0;
  ASSERT_EQ(WriteStorageFile(m, r, nullptr, &error), win32::kOk) << error;
  EXPECT_EQ(LocatedSectors(tm.DeviceFile('D'), "fat32"), 0u);
  int status = 0;
  // The comma runs the check first, then compares its exit status.
  EXPECT_EQ((Shell("fsck.fat -n " + tm.DeviceFile('D'), &status), status), 0);

  // Sizes no file may have, and passwords that cannot be stored.
  for (uint64_t sectors : {uint64_t{1}, uint64_t{2}, uint64_t{1} << 32}) {
    // 1, 2 and 2^32 sectors are refused before anything is written.
    r.sectors = sectors;
    EXPECT_EQ(WriteStorageFile(m, r, nullptr, &error), win32::kErrorInvalidParameter) << sectors;
  }
  // A valid size, so only the password is at fault in the next two requests.
  r.sectors = 100;
  r.password = "";
  EXPECT_EQ(WriteStorageFile(m, r, nullptr, &error), win32::kErrorInvalidParameter);
  r.password = std::string(300, 'x');
  EXPECT_EQ(WriteStorageFile(m, r, nullptr, &error), win32::kErrorInvalidParameter);
  // None of the refused requests left a file.
  EXPECT_EQ(LocatedSectors(tm.DeviceFile('D'), "fat32"), 0u);
}

TEST_F(StorageFileTest, AFullVolumeKeepsWhatWasThereAndTheOtherDrivesAreStillDone) {
  TestMachine tm;
  ASSERT_TRUE(tm.AddFatDrive('D', 40));
  // E: has a small root (mkfs.fat makes it 64 entries), all taken.
  ASSERT_TRUE(tm.AddFatDrive('E', 32, "16", "-r 16"));
  // 64 copies fill every root entry of E:, as the comment above says.
  for (int i = 0; i < 64; ++i) Shell("mcopy -i " + tm.DeviceFile('E') + " /etc/hostname ::F" + std::to_string(i));
  const SetupMachine m(tm.Load());

  // A new file that does not fit leaves nothing, not even the build file.
  StorageRequest r{'D', 200000, "password", 21, false};
  std::string error;
  EXPECT_EQ(WriteStorageFile(m, r, nullptr, &error), win32::kErrorDiskFull);
  win32::FatRootFiles fat;
  ASSERT_EQ(win32::FatRootFiles::Open(tm.DeviceFile('D'), &fat), win32::kOk);
  // Neither the final name nor the temporary build name remains after the failure.
  EXPECT_EQ(fat.Stat("STORAGE.KOR", nullptr, nullptr), win32::kErrorFileNotFound);
  EXPECT_EQ(fat.Stat("STORKOR.TMP", nullptr, nullptr), win32::kErrorFileNotFound);

  ExpectAFileThatCannotGrowStaysAsItWas(m, 'D', "STORAGE.KOR");
  int status = 0;
  // The volume's FAT must still be consistent after the refused grow.
  EXPECT_EQ((Shell("fsck.fat -n " + tm.DeviceFile('D'), &status), status), 0);

  // Re-creation: E: fails, D: is done, the result says so.
  EXPECT_EQ(SetUpStorageFiles(m, "password", "1", 0, nullptr), -1);
  // D: is rewritten with the new password even though E: failed.
  ExpectRecord(ReadRoot(m, 'D', "STORAGE.KOR", 0, 512), "password", 21);
  // More than the 2048 sectors the helper left: D: got its full preset size.
  EXPECT_GT(LocatedSectors(tm.DeviceFile('D'), "fat32"), 2048u);
  EXPECT_EQ(LocatedSectors(tm.DeviceFile('E'), "fat16"), 0u);
}

TEST_F(StorageFileTest, AFullNtfsVolumeKeepsWhatWasThere) {
  TestMachine tm;
  // Skipped where the NTFS volume cannot be mounted.
  if (!tm.AddNtfsDrive('C', 48)) GTEST_SKIP() << "ntfs-3g cannot mount here";
  const SetupMachine m(tm.Load());
  const std::string root = tm.Folder('C');

  // A new file that does not fit leaves nothing, not even the build file.
  StorageRequest r{'C', 200000, "password", 21, false};
  std::string error;
  EXPECT_EQ(WriteStorageFile(m, r, nullptr, &error), win32::kErrorDiskFull);
  // On NTFS the file is named "Storage.kor"; the temporary name is the same as on FAT.
  EXPECT_FALSE(std::filesystem::exists(root + "/Storage.kor"));
  EXPECT_FALSE(std::filesystem::exists(root + "/STORKOR.TMP"));

  ExpectAFileThatCannotGrowStaysAsItWas(m, 'C', "Storage.kor");
  // Unmounted so the locator reads a settled image.
  tm.UnmountNtfs('C');
  EXPECT_EQ(LocatedSectors(tm.DeviceFile('C'), "ntfs"), 2048u);
}

TEST_F(StorageFileTest, AHalfMadeFileIsNoStorageAndTheNextRunTakesItAway) {
  TestMachine tm;
  ASSERT_TRUE(tm.AddFatDrive('D', 40));
  {
    // What a creation killed while it wrote leaves.
    win32::FatRootFiles fat;
    ASSERT_EQ(win32::FatRootFiles::Open(tm.DeviceFile('D'), &fat), win32::kOk);
    ASSERT_EQ(fat.Create("STORKOR.TMP", win32::kFatHidden | win32::kFatSystem), win32::kOk);
    ASSERT_EQ(fat.Resize("STORKOR.TMP", 1 << 20), win32::kOk);
  }
  // The locator does not take the leftover for storage.
  EXPECT_EQ(LocatedSectors(tm.DeviceFile('D'), "fat32"), 0u);
  // Loaded after the leftover exists, so setup sees it.
  const SetupMachine m(tm.Load());
  EXPECT_EQ(SetUpStorageFiles(m, "password", "1", 0, nullptr), 1);
  win32::FatRootFiles fat;
  ASSERT_EQ(win32::FatRootFiles::Open(tm.DeviceFile('D'), &fat), win32::kOk);
  // The run removed the leftover and made the real file.
  EXPECT_EQ(fat.Stat("STORKOR.TMP", nullptr, nullptr), win32::kErrorFileNotFound);
  EXPECT_GT(LocatedSectors(tm.DeviceFile('D'), "fat32"), 0u);
}

TEST_F(StorageFileTest, AHalfMadeFileOnNtfsIsTakenAwayByTheNextRun) {
  TestMachine tm;
  if (!tm.AddNtfsDrive('C', 48)) GTEST_SKIP() << "ntfs-3g cannot mount here";
  const std::string leftover = tm.Folder('C') + "/STORKOR.TMP";
  std::ofstream(leftover).close();
  // The leftover is 1 MiB, as a killed creation leaves it.
  std::filesystem::resize_file(leftover, 1 << 20);  // what a creation killed while it wrote leaves
  const SetupMachine m(tm.Load());
  EXPECT_EQ(SetUpStorageFiles(m, "password", "1", 0, nullptr), 1);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  tm.UnmountNtfs('C');
  EXPECT_GT(LocatedSectors(tm.DeviceFile('C'), "ntfs"), 0u);
  // `-u` lists only allocated entries, so no live entry for the temporary name may remain.
  EXPECT_EQ(Shell("fls -u -f ntfs " + tm.DeviceFile('C')).find("STORKOR.TMP"), std::string::npos);
}

TEST_F(StorageFileTest, NtfsFileIsWrittenOutHiddenSystemReadOnlyAndFound) {
  TestMachine tm;
  if (!tm.AddNtfsDrive('C', 48)) GTEST_SKIP() << "ntfs-3g cannot mount here";
  const SetupMachine m(tm.Load());
  const DriveTable table = BuildDriveTable(m);
  ASSERT_TRUE(table.entries['C' - 'A'].IsFixed());
  EXPECT_EQ(table.entries['C' - 'A'].file_system, "NTFS");
  // The size the table offers by default, which the run without dialogs uses.
  const uint64_t sectors = table.entries['C' - 'A'].sizes.preset;
  ASSERT_EQ(SetUpStorageFiles(m, "password", "1", 0, nullptr), 1);
  ExpectRecord(ReadRoot(m, 'C', "Storage.kor", 0, 512), "password", 21);
  tm.UnmountNtfs('C');

  const std::string device = tm.DeviceFile('C');
  // On NTFS the locator finds exactly the preset, with no cluster slack counted.
  EXPECT_EQ(LocatedSectors(device, "ntfs"), sectors);
  const std::string listing = Shell("fls -f ntfs " + device);
  const size_t at = listing.find("Storage.kor");
  ASSERT_NE(at, std::string::npos) << listing;
  // An fls line looks like "r/r 64-128-1:\tStorage.kor": find the ':' before the name, then the
  // space before it; the inode number runs up to the first '-', here "64".
  const size_t start = listing.rfind(' ', listing.rfind(':', at)) + 1;
  const std::string inode = listing.substr(start, listing.find('-', start) - start);
  const std::string stat = Shell("istat -f ntfs " + device + " " + inode);
  EXPECT_NE(stat.find("Read Only"), std::string::npos) << stat;
  EXPECT_NE(stat.find("Hidden"), std::string::npos) << stat;
  EXPECT_NE(stat.find("System"), std::string::npos) << stat;
  // The file is not sparse, so all of its clusters are allocated.
  EXPECT_EQ(stat.find("Sparse"), std::string::npos) << stat;
  // No temporary file is listed after a successful run.
  EXPECT_EQ(listing.find("STORKOR.TMP"), std::string::npos) << listing;
}

}  // namespace
}  // namespace setup
