// The partition scan over whole disks: images partitioned by sfdisk with volumes made by
// mkfs.fat and mkntfs (kordrv/tests/fixtures/make_scan_disks.sh); sleuthkit (mmls, fls, istat) is
// the outside word on where things lie. Hand-made tables cover what the tools will not write.
#include <gtest/gtest.h>

#include "testing/shell.h"
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "common/status_record.h"
#include "kordrv/BaseFunc.h"
#include "kordrv/FATInit.h"
#include "kordrv/NTFSInit.h"
#include "kordrv/NTFuncs.h"
#include "kordrv/enable.h"
#include "kordrv/partition_scan.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/file_backend.h"
#include "platform/kernel/memory_backend.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/request.h"

#ifndef KORVANE_SOURCE_DIR
#error KORVANE_SOURCE_DIR must name the source tree
#endif

namespace kor {
namespace {

using testing_support::Shell;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

const std::string& Disks() {
  static const std::string dir = [] {
    std::string d = std::string(::testing::TempDir()) + "korvane-scan-disks";
    std::string cmd = std::string(KORVANE_SOURCE_DIR) +
                      "/kordrv/tests/fixtures/make_scan_disks.sh " + d + " 2>&1";
    std::string out = Shell(cmd);
    if (access((d + "/done").c_str(), F_OK) != 0) ADD_FAILURE() << "fixture script failed:\n" << out;
    return d;
  }();
  return dir;
}

// One boot's worth of driver over a private copy of a fixture disk.
class ScannedDisk {
 public:
  explicit ScannedDisk(const std::string& name) {
    path_ = std::string(::testing::TempDir()) + "scan-" + name + "-" + std::to_string(getpid());
    Shell("cp --sparse=always " + Disks() + "/" + name + " " + path_);
    std::string error;
    file_ = kern::FileBackend::Open(path_, false, &error);
    EXPECT_NE(file_, nullptr) << error;
    disk_ = disks_.CreateDisk(file_.get(), 2);
    NewBoot();
  }
  ~ScannedDisk() {
    EndBoot();
    disks_.DestroyDisk(disk_);
    file_.reset();
    unlink(path_.c_str());
  }
  void NewBoot() {
    EndBoot();
    driver_ = std::make_unique<KorDriver>();
    if (getenv("KORVANE_TRACE") != nullptr) driver_->trace_flags = 0xFF;
    drive_ = NewDriveRecord(driver_.get(), disk_);
    SetDriveDefaults(drive_);
  }
  void EndBoot() {
    if (drive_ != nullptr) ReleaseDriveRecord(drive_);
    if (driver_ != nullptr) DropAllStatusRecords(driver_.get());
    drive_ = nullptr;
  }
  // Writes a status record with `code` into the first sector of the storage file `list` names.
  void WriteRecord(RunNode* list, uint8_t code) {
    ASSERT_NE(list, nullptr);
    uint8_t rec[512] = {};
    RandomState rs;
    ASSERT_TRUE(WritePasswordRecord(rec, reinterpret_cast<const uint8_t*>("password"), 8, rs, 3));
    EncodeNextBootCode(code, rec, rs, 4);
    ASSERT_EQ(file_->Write(uint64_t{list->next->start} * 512, rec, 512), kern::STATUS_SUCCESS);
    FreeRunList(list);
  }
  std::vector<std::array<uint32_t, 3>> Areas() {
    std::vector<std::array<uint32_t, 3>> v;
    for (ProtectedArea* a = drive_->area_blocks ? drive_->area_blocks->list_head : nullptr;
         a != nullptr; a = a->next) {
      v.push_back({a->start, a->end, a->type});
    }
    return v;
  }
  std::vector<std::array<uint32_t, 2>> Runs() {
    std::vector<std::array<uint32_t, 2>> v;
    if (drive_->storage_runs == nullptr) return v;
    for (RunNode* r = drive_->storage_runs->next; r != nullptr; r = r->next) v.push_back({r->start, r->length});
    return v;
  }
  std::vector<uint8_t> Bytes() { return ReadFile(path_); }

  kern::DeviceObject* disk() { return disk_; }
  DriveRecord* drive() { return drive_; }
  KorDriver* driver() { return driver_.get(); }
  const std::string& path() { return path_; }

 private:
  std::string path_;
  std::unique_ptr<kern::FileBackend> file_;
  kern::DiskDriver disks_;
  kern::DeviceObject* disk_ = nullptr;
  std::unique_ptr<KorDriver> driver_;
  DriveRecord* drive_ = nullptr;
};

// The runs of a locator's list as {start, length}, with the first two sectors taken off.
std::vector<std::array<uint32_t, 2>> WithoutRecord(RunNode* list) {
  std::vector<std::array<uint32_t, 2>> v;
  EXPECT_NE(list, nullptr);
  if (list == nullptr) return v;
  uint32_t skip = 2;
  for (RunNode* r = list->next; r != nullptr; r = r->next) {
    uint32_t cut = std::min(skip, r->length);
    skip -= cut;
    if (r->length > cut) v.push_back({r->start + cut, r->length - cut});
  }
  FreeRunList(list);
  return v;
}

// The offsets at which two images differ.
std::vector<size_t> Differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<size_t> d;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) d.push_back(i);
  }
  return d;
}

TEST(Scan, AWholeDiskWithPrimaryLogicalAndStoragePartitions) {
  ScannedDisk d("multi.img");
  // mmls knows where the extended boot records lie.
  std::string mmls = Shell("mmls " + d.path());
  ASSERT_NE(mmls.find("0000088064   0000088064   0000000001   Extended Table (#1)"),
            std::string::npos) << mmls;
  ASSERT_NE(mmls.find("0000131072   0000131072   0000000001   Extended Table (#2)"),
            std::string::npos) << mmls;
  auto fat_runs = WithoutRecord(GetStorageFileInfoFAT32(d.drive(), d.disk(), 2048));
  auto ntfs_runs = WithoutRecord(GetStorageFileInfoNTFS(d.drive(), d.disk(), 133120));
  d.WriteRecord(GetStorageFileInfoFAT32(d.drive(), d.disk(), 2048), 21);
  d.WriteRecord(GetStorageFileInfoNTFS(d.drive(), d.disk(), 133120), 22);  // the first decides
  d.NewBoot();
  auto before = d.Bytes();

  ASSERT_TRUE(GetStorageParameters(d.drive(), d.disk()));
  EXPECT_EQ(d.driver()->current_status, KOR_PROTECTED);
  EXPECT_EQ(d.Areas(), (std::vector<std::array<uint32_t, 3>>{{0, 62, 0},
                                                              {2048, 83967, 0x0C},
                                                              {88064, 88126, 0},
                                                              {131072, 131134, 0},
                                                              {133120, 215039, 7}}));
  EXPECT_EQ(d.drive()->first_area->start, 0u);
  EXPECT_EQ(d.drive()->highest_protected, 215039u);
  // Storage in scan order: the FAT32 file, the 0xD4 partition, the NTFS file.
  std::vector<std::array<uint32_t, 2>> expect = fat_runs;
  expect.push_back({83968, 4096});
  expect.insert(expect.end(), ntfs_runs.begin(), ntfs_runs.end());
  EXPECT_EQ(d.Runs(), expect);
  EXPECT_EQ(d.drive()->storage_runs->length, 2 * (2048 - 2) + 4096u);
  int records = 0;
  for (StatusRecordEntry* e = d.driver()->status_records; e != nullptr; e = e->next) ++records;
  EXPECT_EQ(records, 2);

  // The boot status files of both protected volumes: bytes 10 and 11 of their first sector, and
  // nothing else on the disk. The FAT16 volume's file is left alone.
  auto after = d.Bytes();
  auto diff = Differences(before, after);
  ASSERT_EQ(diff.size(), 4u);
  for (size_t i = 0; i < 4; i += 2) {
    EXPECT_EQ(diff[i] % 512, 10u);
    EXPECT_EQ(diff[i + 1], diff[i] + 1);
    EXPECT_EQ(after[diff[i]], 1);
    EXPECT_EQ(before[diff[i] - 10], 0xAB);  // a BOOTSTAT.DAT sector
  }
  EXPECT_LT(diff[0] / 512, 83968u);   // in the FAT32 volume
  EXPECT_GE(diff[2] / 512, 133120u);  // in the NTFS volume
}

TEST(Scan, NotProtectedAtStartLeavesTheDiskAloneAndKeepsTheLists) {
  ScannedDisk d("multi.img");
  d.WriteRecord(GetStorageFileInfoFAT32(d.drive(), d.disk(), 2048), 22);
  d.WriteRecord(GetStorageFileInfoNTFS(d.drive(), d.disk(), 133120), 22);
  d.NewBoot();
  auto before = d.Bytes();
  EXPECT_FALSE(GetStorageParameters(d.drive(), d.disk()));
  EXPECT_EQ(d.driver()->current_status, KOR_NOT_PROTECTED);
  EXPECT_NE(d.drive()->storage_runs, nullptr);  // kept for the control interface
  EXPECT_EQ(d.drive()->first_area, nullptr);
  EXPECT_EQ(Differences(before, d.Bytes()).size(), 0u);
}

TEST(Scan, AStorageFileOnTheSecondLogicalDriveProtectsFourAreas) {
  ScannedDisk d("second.img");
  d.WriteRecord(GetStorageFileInfoFAT32(d.drive(), d.disk(), 55296), 21);
  d.NewBoot();
  ASSERT_TRUE(GetStorageParameters(d.drive(), d.disk()));
  EXPECT_EQ(d.Areas(), (std::vector<std::array<uint32_t, 3>>{{0, 62, 0},
                                                              {10240, 10302, 0},
                                                              {53248, 53310, 0},
                                                              {55296, 137215, 0x0C}}));
}

TEST(Scan, TheWindowsBootStatusFileWinsOverWinnt) {
  ScannedDisk d("both-dirs.img");
  d.WriteRecord(GetStorageFileInfoNTFS(d.drive(), d.disk(), 2048), 21);
  d.NewBoot();
  auto before = d.Bytes();
  ASSERT_TRUE(GetStorageParameters(d.drive(), d.disk()));
  auto diff = Differences(before, d.Bytes());
  ASSERT_EQ(diff.size(), 2u);
  // istat gives the cluster of WINDOWS\BOOTSTAT.DAT (4 KiB clusters).
  std::string fls = Shell("fls -r -p -o 2048 " + d.path());
  auto at = fls.find("WINDOWS/BOOTSTAT.DAT");
  ASSERT_NE(at, std::string::npos) << fls;
  std::string line = fls.substr(fls.rfind('\n', at) + 1, at - fls.rfind('\n', at) - 1);
  std::string inode = line.substr(line.find(' ') + 1);
  inode = inode.substr(0, inode.find('-'));
  std::string istat = Shell("istat -o 2048 " + d.path() + " " + inode);
  uint32_t cluster = static_cast<uint32_t>(std::stoul(istat.substr(istat.rfind("\n", istat.size() - 3) + 1)));
  EXPECT_EQ(diff[0], (2048 + uint64_t{cluster} * 8) * 512 + 10);
}

TEST(Scan, AProtectedFat16VolumeKeepsItsBootStatusFileAndLinuxExtendedIsNotFollowed) {
  ScannedDisk d("fat16.img");
  d.WriteRecord(GetStorageFileInfoFAT16(d.drive(), d.disk(), 2048), 21);
  d.NewBoot();
  auto before = d.Bytes();
  ASSERT_TRUE(GetStorageParameters(d.drive(), d.disk()));
  EXPECT_EQ(d.Areas(), (std::vector<std::array<uint32_t, 3>>{{0, 62, 0}, {2048, 43007, 6}}));
  EXPECT_EQ(d.drive()->storage_runs->length, 2046u);  // nothing from the 0xD4 behind 0x85
  EXPECT_EQ(Differences(before, d.Bytes()).size(), 0u);
}

TEST(Scan, AStorageFileReachingPastItsPartitionIsNotStorage) {
  ScannedDisk d("multi.img");
  d.WriteRecord(GetStorageFileInfoFAT32(d.drive(), d.disk(), 2048), 21);
  d.NewBoot();
  // The FAT32 partition's entry now ends before the storage file does; its volume still says
  // otherwise.
  std::vector<uint8_t> mbr(512);
  ASSERT_EQ(kern::TransferAndWait(kern::kMajorRead, d.disk(), mbr.data(), 512, 0), kern::STATUS_SUCCESS);
  const uint32_t short_count = 1000;
  std::memcpy(&mbr[0x1BE + 12], &short_count, 4);
  ASSERT_EQ(kern::TransferAndWait(kern::kMajorWrite, d.disk(), mbr.data(), 512, 0), kern::STATUS_SUCCESS);
  EXPECT_FALSE(GetStorageParameters(d.drive(), d.disk()));  // the NTFS record is still damaged
  for (auto [start, length] : d.Runs()) {
    EXPECT_FALSE(start >= 2048 && start < 83968) << "a run in the shortened FAT32 partition";
  }
  EXPECT_EQ(d.driver()->status_records != nullptr, true);  // the NTFS file is still registered
}

// Hand-made tables on a disk in memory.
class HandTables : public ::testing::Test {
 protected:
  HandTables() : mem_(uint64_t{64} << 20) { disk_ = disks_.CreateDisk(&mem_, 0); }
  ~HandTables() override {
    if (drive_ != nullptr) ReleaseDriveRecord(drive_);
    DropAllStatusRecords(&driver_);
    disks_.DestroyDisk(disk_);
  }
  void Table(uint32_t sector, std::vector<std::array<uint32_t, 3>> entries) {
    uint8_t s[512] = {};
    for (size_t i = 0; i < entries.size(); ++i) {
      uint8_t* e = s + 0x1BE + 16 * i;
      e[4] = static_cast<uint8_t>(entries[i][0]);
      std::memcpy(e + 8, &entries[i][1], 4);
      std::memcpy(e + 12, &entries[i][2], 4);
    }
    s[0x1FE] = 0x55;
    s[0x1FF] = 0xAA;
    mem_.Write(uint64_t{sector} * 512, s, 512);
  }
  bool Scan() {
    drive_ = NewDriveRecord(&driver_, disk_);
    SetDriveDefaults(drive_);
    return GetStorageParameters(drive_, disk_);
  }
  std::vector<std::array<uint32_t, 2>> Runs() {
    std::vector<std::array<uint32_t, 2>> v;
    if (drive_->storage_runs == nullptr) return v;
    for (RunNode* r = drive_->storage_runs->next; r != nullptr; r = r->next) v.push_back({r->start, r->length});
    return v;
  }
  kern::MemoryBackend mem_;
  kern::DiskDriver disks_;
  kern::DeviceObject* disk_;
  KorDriver driver_;
  DriveRecord* drive_ = nullptr;
};

TEST_F(HandTables, ExtendedChainsThatLoopOrRunDeepEnd) {
  // An extended partition whose table links back to itself, and one that links to the MBR.
  Table(0, {{0x05, 1000, 5000}, {0xD4, 20000, 100}});
  Table(1000, {{0x06, 10, 100}, {0x05, 0, 5000}});
  EXPECT_FALSE(Scan());
  EXPECT_EQ(Runs(), (std::vector<std::array<uint32_t, 2>>{{20000, 100}}));
  ReleaseDriveRecord(drive_);
  drive_ = nullptr;
  // A chain of 300 extended boot records, each linking to the next.
  Table(0, {{0x05, 1000, 60000}});
  for (uint32_t i = 0; i < 300; ++i) Table(1000 + i * 100, {{0x83, 10, 10}, {0x05, (i + 1) * 100, 100}});
  EXPECT_FALSE(Scan());
}

TEST_F(HandTables, PartitionsPastTheDiskOrOverlappingAreIgnored) {
  const uint32_t disk_sectors = (64 << 20) / 512;
  Table(0, {{0xD4, 2048, 1000},                  // kept
            {0xD4, 2500, 1000},                  // overlaps the first: ignored
            {0xD4, disk_sectors - 10, 20},       // past the end of the disk
            {0xD4, 0xFFFFFFF0u, 0x20}});         // wraps past sector 2^32 - 1
  EXPECT_FALSE(Scan());
  EXPECT_EQ(Runs(), (std::vector<std::array<uint32_t, 2>>{{2048, 1000}}));
  EXPECT_EQ(drive_->storage_runs->length, 1000u);
}

TEST_F(HandTables, AnUnreadableOrUnsignedTableContributesNothing) {
  uint8_t zero[512] = {};
  mem_.Write(0, zero, 512);
  EXPECT_FALSE(Scan());
  EXPECT_EQ(drive_->init_error, 1);
  EXPECT_EQ(drive_->storage_runs, nullptr);
}

}  // namespace
}  // namespace kor
