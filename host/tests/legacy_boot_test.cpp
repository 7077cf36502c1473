// The complete driver in its legacy frame over whole disk images made by real tools: which
// partitions it attaches to by name, what partition-relative writes do across starts (also mixed
// with the plug-and-play frame over the same image), mounted volumes, the unprotected disk's
// single inactive filter, the layout codes this frame refuses, and concurrent writers.
#include "host/legacy_boot.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "host/tests/status_fixture.h"
#include "testing/shell.h"
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "common/status_record.h"
#include "host/boot.h"
#include "kordrv/BaseFunc.h"
#include "kordrv/FATInit.h"
#include "kordrv/NTFSInit.h"
#include "kordrv/control_interface.h"
#include "platform/kernel/file_backend.h"
#include "platform/kernel/pool.h"

#ifndef KORVANE_SOURCE_DIR
#error KORVANE_SOURCE_DIR must name the source tree
#endif

namespace host {
namespace {

using kern::PartitionDeviceName;
using kor::KOR_NOT_PROTECTED;
using kor::KOR_PROTECTED;

using testing_support::Shell;

const std::string& FixtureDir() {
  static const std::string dir = [] {
    std::string d = std::string(::testing::TempDir()) + "korvane-scan-disks";
    std::string out = Shell(std::string(KORVANE_SOURCE_DIR) +
                            "/kordrv/tests/fixtures/make_scan_disks.sh " + d + " 2>&1");
    if (access((d + "/done").c_str(), F_OK) != 0)
      ADD_FAILURE() << "fixture script failed:\n" << out;
    return d;
  }();
  return dir;
}

// second.img: p1 Linux (2048), extended: FAT16 (12288), FAT32 with STORAGE.KOR (55296, 81920
// sectors). Numbered by the partitioned-disk driver: 1 Linux, 2 FAT16, 3 FAT32.
const std::string P0 = PartitionDeviceName(0, 0);
const std::string P1 = PartitionDeviceName(0, 1);
const std::string P3 = PartitionDeviceName(0, 3);
constexpr uint32_t kVolumeStart = 55296;
constexpr uint32_t kVolumeSectors = 81920;
constexpr uint32_t kLinuxStart = 2048;

class LegacyDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_ = kern::PoolTotals().blocks;
    requests_ = kern::LiveRequests();
  }
  void TearDown() override {
    for (const std::string& p : paths_) unlink(p.c_str());
  }

  // A private copy of a fixture disk.
  std::string Copy(const std::string& fixture) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string path = std::string(::testing::TempDir()) + "legacy-" + info->name() + "-" +
                       fixture + "-" + std::to_string(getpid());
    Shell("cp --sparse=always " + FixtureDir() + "/" + fixture + " " + path);
    paths_.push_back(path);
    return path;
  }

  std::string SecondDisk(uint8_t code) {
    std::string path = Copy("second.img");
    WriteStatusRecord(path, false, kVolumeStart, code);
    return path;
  }

  std::unique_ptr<LegacyBoot> Boot(const std::vector<std::string>& paths,
                                   const LegacyBootOptions& options = {}) {
    std::string error;
    auto b = LegacyBoot::OverImages(paths, &error, options);
    EXPECT_NE(b, nullptr) << error;
    return b;
  }
  // A power-off leaves nothing of the boot in memory.
  template <typename Boot>
  void PowerOff(std::unique_ptr<Boot>* b) {
    b->reset();
    EXPECT_EQ(kern::PoolTotals().blocks, blocks_);
    EXPECT_EQ(kern::LiveRequests(), requests_);
  }

  static std::vector<uint8_t> Fill(uint8_t value, uint32_t sectors = 1) {
    return std::vector<uint8_t>(sectors * 512, value);
  }
  static kern::Status Write(LegacyBoot* b, const std::string& name, uint32_t sector, uint8_t value,
                            uint32_t sectors = 1) {
    auto data = Fill(value, sectors);
    return b->Transfer(name, kern::kMajorWrite, data.data(), sectors * 512, uint64_t{sector} * 512);
  }
  static std::vector<uint8_t> Read(LegacyBoot* b, const std::string& name, uint32_t sector,
                                   uint32_t sectors = 1) {
    std::vector<uint8_t> data(sectors * 512);
    EXPECT_EQ(
        b->Transfer(name, kern::kMajorRead, data.data(), sectors * 512, uint64_t{sector} * 512),
        kern::STATUS_SUCCESS)
        << name << " " << sector;
    return data;
  }
  // What the image itself holds, read past every driver.
  static std::vector<uint8_t> OnDisk(const std::string& path, uint32_t sector,
                                     uint32_t sectors = 1) {
    std::vector<uint8_t> data(sectors * 512);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, data.data(), data.size(), off_t{sector} * 512),
              static_cast<ssize_t>(data.size()));
    close(fd);
    return data;
  }
  static int16_t Result(LegacyBoot* b, const std::string& name, uint16_t command,
                        const std::string& d1 = "") {
    std::vector<uint8_t> reply;
    EXPECT_EQ(b->Command(name, command, {d1.begin(), d1.end()}, {}, &reply), kern::STATUS_SUCCESS)
        << name << " " << command;
    return kor::RecordStatus(reply);
  }

  std::vector<std::string> paths_;
  int64_t blocks_ = 0;
  int64_t requests_ = 0;
};

TEST_F(LegacyDisks, PartitionZeroAndEveryUnmountedProtectedPartitionGetAnActiveFilter) {
  // Disk 1 is multi.img: 1 FAT32 (2048) and 4 NTFS (133120) hold storage files; 2 is the 0xD4
  // storage partition, 3 FAT16, 5 Linux; the extended container and the empty slot are unnumbered.
  std::string second = SecondDisk(21);
  std::string multi = Copy("multi.img");
  WriteStatusRecord(multi, false, 2048, 21);
  WriteStatusRecord(multi, true, 133120, 21);
  auto b = Boot({second, multi});
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->driver()->legacy_frame);
  EXPECT_EQ(b->driver()->current_status, KOR_PROTECTED);

  enum Expect { kNoDevice, kNoFilter, kActive };
  struct Row {
    uint32_t disk, partition;
    Expect expect;
    uint32_t start;
  } rows[] = {
      {0, 0, kActive, 0},   {0, 1, kNoFilter, 0},    {0, 2, kNoFilter, 0},  {0, 3, kActive, 55296},
      {0, 4, kNoDevice, 0}, {1, 0, kActive, 0},      {1, 1, kActive, 2048}, {1, 2, kNoFilter, 0},
      {1, 3, kNoFilter, 0}, {1, 4, kActive, 133120}, {1, 5, kNoFilter, 0},  {1, 6, kNoDevice, 0},
      {2, 0, kNoDevice, 0},
  };
  kor::DriveRecord* drives[2] = {};
  for (const Row& r : rows) {
    const std::string name = PartitionDeviceName(r.disk, r.partition);
    kor::LegacyExtension* ext = b->Filter(name);
    EXPECT_EQ(b->names().Find(name) != nullptr, r.expect != kNoDevice) << name;
    EXPECT_EQ(ext != nullptr, r.expect == kActive) << name;
    if (ext == nullptr) continue;
    EXPECT_EQ(ext->common.active, 1) << name;
    EXPECT_EQ(ext->common.partition_start, r.start) << name;
    EXPECT_EQ(ext->partition_number, r.partition);
    EXPECT_EQ(ext->disk_number, r.disk);
    EXPECT_EQ(ext->common.lower, b->names().Find(name)) << name;
    // One drive record per disk, whose lower device is the disk's partition 0.
    if (drives[r.disk] == nullptr) drives[r.disk] = ext->common.drive;
    EXPECT_EQ(ext->common.drive, drives[r.disk]) << name;
    EXPECT_EQ(ext->common.drive->lower, b->names().Find(PartitionDeviceName(r.disk, 0)));
  }
  EXPECT_NE(drives[0], drives[1]);
  // Every partition's area carries the attached mark; the partition-table areas do not.
  for (kor::DriveRecord* d : drives) {
    ASSERT_NE(d, nullptr);
    for (const kor::ProtectedArea* a = d->first_area; a != nullptr; a = a->next) {
      EXPECT_EQ(a->spare, a->type != 0 ? 1 : 0) << a->start;
    }
  }
  EXPECT_EQ(b->driver()->trace.Count("KorBreakPoint hit at kordrv"), 0u);
  PowerOff(&b);
}

TEST_F(LegacyDisks, ProtectedWritesThroughEitherFrameAreGoneAtTheNextStart) {
  const std::string path = SecondDisk(21);
  const uint32_t in_volume = 60000, relative = in_volume - kVolumeStart;
  const uint32_t past_volume = kVolumeStart + kVolumeSectors;
  const auto volume_before = OnDisk(path, in_volume, 8);
  const auto mbr_before = OnDisk(path, 0);
  const auto past_before = OnDisk(path, past_volume);

  auto b = Boot({path});
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Read(b.get(), P3, relative, 8), volume_before);  // relative offsets, on the way in too
  ASSERT_EQ(Write(b.get(), P3, relative, 0x77, 8), kern::STATUS_SUCCESS);
  ASSERT_EQ(Write(b.get(), P0, 0, 0x66), kern::STATUS_SUCCESS);    // the partition table
  ASSERT_EQ(Write(b.get(), P1, 100, 0x55), kern::STATUS_SUCCESS);  // Linux: no filter there
  EXPECT_EQ(Read(b.get(), P3, relative, 8), Fill(0x77, 8));
  EXPECT_EQ(Read(b.get(), P0, in_volume, 8), Fill(0x77, 8));  // one map, by absolute sector
  EXPECT_EQ(Read(b.get(), P0, 0), Fill(0x66));
  EXPECT_EQ(OnDisk(path, in_volume, 8), volume_before);  // redirected: the image is untouched
  EXPECT_EQ(OnDisk(path, 0), mbr_before);
  EXPECT_EQ(OnDisk(path, kLinuxStart + 100), Fill(0x55));
  // A write through the volume's filter that runs past the volume's end is refused whole, as
  // the partition itself would refuse it; nothing lands beyond the volume.
  EXPECT_EQ(Write(b.get(), P3, kVolumeSectors - 1, 0x11, 2), kern::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Write(b.get(), P3, kVolumeSectors, 0x11), kern::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(OnDisk(path, past_volume), past_before);
  EXPECT_EQ(Read(b.get(), P0, past_volume), past_before);
  EXPECT_GT(b->Filter(P3)->common.drive->sectors_used, 0u);
  PowerOff(&b);

  {  // The next start, in the plug-and-play frame: protected sectors are back, Linux keeps its
     // write.
    std::string error;
    auto pnp = DiskBoot::OverImage(path, false, &error);
    ASSERT_NE(pnp, nullptr) << error;
    ASSERT_TRUE(pnp->active());
    std::vector<uint8_t> data(8 * 512);
    ASSERT_EQ(kern::TransferAndWait(kern::kMajorRead, pnp->top(), data.data(), 8 * 512,
                                    uint64_t{in_volume} * 512),
              kern::STATUS_SUCCESS);
    EXPECT_EQ(data, volume_before);
    data = Fill(0x33, 8);
    ASSERT_EQ(kern::TransferAndWait(kern::kMajorWrite, pnp->top(), data.data(), 8 * 512,
                                    uint64_t{in_volume} * 512),
              kern::STATUS_SUCCESS);
    EXPECT_EQ(OnDisk(path, kLinuxStart + 100), Fill(0x55));
    PowerOff(&pnp);
  }

  b = Boot({path});  // and the start after, in the legacy frame again
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Read(b.get(), P3, relative, 8), volume_before);
  EXPECT_EQ(Read(b.get(), P0, 0), mbr_before);
  EXPECT_EQ(OnDisk(path, in_volume, 8), volume_before);
  PowerOff(&b);
}

// A write of one piece sent to `target` while every pool allocation fails: whether the filter
// needed a request of its own for it.
kern::Status WriteWithoutAllocations(kern::DeviceObject* target, uint32_t sector, uint8_t value) {
  std::vector<uint8_t> data(4096, value);
  kern::Event done(kern::EventKind::kNotification, false);
  kern::IoStatusBlock sb;
  kern::Request* r = kern::BuildSynchronousTransfer(kern::kMajorWrite, target, data.data(), 4096,
                                                    uint64_t{sector} * 512, &done, &sb);
  if (r == nullptr) return kern::STATUS_INSUFFICIENT_RESOURCES;
  kern::PoolFaultScope nothing({.fail_all = true});
  kern::CallDevice(target, r);
  done.Wait();
  return sb.status;
}

TEST_F(LegacyDisks, HostTableCapsReachBothFramesAndOnlyThePlugAndPlayFrameSendsRequestsWhole) {
  const std::string path = SecondDisk(21);
  const uint32_t in_volume = 60000;
  LegacyBootOptions options;
  options.host_tables = kor::HostTableCaps{};
  auto b = Boot({path}, options);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->driver()->host_tables.has_value());
  kor::DriveRecord* d = b->Filter(P3)->common.drive;
  ASSERT_NE(d->bucket_bits, nullptr);
  // The legacy frame sends what it maps to partition 0: even one piece is a request of its own.
  EXPECT_EQ(WriteWithoutAllocations(b->Target(P3), in_volume - kVolumeStart, 0x21),
            kern::STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(d->lowest_entry, kor::kNoNode);  // taken out again
  ASSERT_EQ(Write(b.get(), P3, in_volume - kVolumeStart, 0x22, 8), kern::STATUS_SUCCESS);
  EXPECT_EQ(Read(b.get(), P0, in_volume, 8), Fill(0x22, 8));
  PowerOff(&b);

  std::string error;
  auto pnp = DiskBoot::OverImage(path, false, &error, 2, kor::HostTableCaps{});
  ASSERT_NE(pnp, nullptr) << error;
  ASSERT_TRUE(pnp->active());
  ASSERT_TRUE(pnp->driver()->host_tables.has_value());
  EXPECT_EQ(WriteWithoutAllocations(pnp->top(), in_volume, 0x23), kern::STATUS_SUCCESS);
  std::vector<uint8_t> data(8 * 512);
  ASSERT_EQ(kern::TransferAndWait(kern::kMajorRead, pnp->top(), data.data(), 8 * 512,
                                  uint64_t{in_volume} * 512),
            kern::STATUS_SUCCESS);
  EXPECT_EQ(data, Fill(0x23, 8));
  EXPECT_NE(OnDisk(path, in_volume, 8), Fill(0x23, 8));  // redirected
  PowerOff(&pnp);
}

TEST_F(LegacyDisks, AVolumeMountedBeforeTheDriverLoadsIsNotProtected) {
  // The FAT32 volume is mounted when the driver comes: it gets no filter, so its file system
  // talks to the partition directly. Its writes reach the disk and survive the restart, and it
  // never sees what protection redirected for the same sectors through partition 0's filter.
  const std::string path = SecondDisk(21);
  const uint32_t in_volume = 60000, relative = in_volume - kVolumeStart;
  const auto before = OnDisk(path, in_volume, 2);
  LegacyBootOptions mounted;
  mounted.mounted_before_load = {P3};
  auto b = Boot({path}, mounted);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->Filter(P0), nullptr);
  EXPECT_EQ(b->Filter(P3), nullptr);
  EXPECT_EQ(b->Target(P3), b->names().Find(P3));
  // The area still matched (and is marked); the missing filter is a break-point trace.
  const kor::ProtectedArea* area = b->Filter(P0)->common.drive->first_area;
  while (area != nullptr && area->start != kVolumeStart) area = area->next;
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->spare, 1);
  EXPECT_EQ(b->driver()->trace.Count("KorBreakPoint hit at kordrv"), 1u);

  ASSERT_EQ(Write(b.get(), P0, in_volume, 0x77), kern::STATUS_SUCCESS);     // redirected
  ASSERT_EQ(Write(b.get(), P3, relative + 1, 0x44), kern::STATUS_SUCCESS);  // straight down
  EXPECT_EQ(Read(b.get(), P3, relative, 2)[0], before[0]);
  EXPECT_EQ(OnDisk(path, in_volume + 1), Fill(0x44));
  PowerOff(&b);

  b = Boot({path});  // not mounted this time: protected, also when mounted after the driver came
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->Filter(P3), nullptr);
  EXPECT_EQ(Read(b.get(), P3, relative, 2)[512], 0x44);  // the mounted volume's write stayed
  ASSERT_TRUE(b->Mount(P3));
  ASSERT_EQ(Write(b.get(), P3, relative, 0x22), kern::STATUS_SUCCESS);
  EXPECT_EQ(Read(b.get(), P3, relative), Fill(0x22));
  EXPECT_EQ(OnDisk(path, in_volume), std::vector<uint8_t>(before.begin(), before.begin() + 512));
  PowerOff(&b);
}

TEST_F(LegacyDisks, UnprotectedDiskHasOnlyAnInactivePartitionOneFilterThatAnswersCommands) {
  const std::string path = SecondDisk(22);
  auto b = Boot({path});
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->Filter(P1), nullptr);
  EXPECT_EQ(b->Filter(P1)->common.active, 0);
  EXPECT_EQ(b->Filter(P0), nullptr);
  EXPECT_EQ(b->Filter(P3), nullptr);
  EXPECT_EQ(Result(b.get(), P1, kor::KOR_CMD_GET_STATUS), KOR_NOT_PROTECTED);
  EXPECT_EQ(Result(b.get(), P1, kor::KOR_CMD_GET_NEXT_BOOT_STATUS), KOR_NOT_PROTECTED);
  std::vector<uint8_t> reply;
  EXPECT_EQ(b->Command(P1, 99, {}, {}, &reply), kern::STATUS_INVALID_PARAMETER);
  ASSERT_EQ(Write(b.get(), P1, 100, 0x55), kern::STATUS_SUCCESS);  // inactive: passed down
  EXPECT_EQ(OnDisk(path, kLinuxStart + 100), Fill(0x55));
  ASSERT_EQ(Write(b.get(), P3, 4704, 0x44), kern::STATUS_SUCCESS);
  EXPECT_EQ(OnDisk(path, 60000), Fill(0x44));
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(b->Control(P1, 0x7C008, &buf, 64, 64), kern::STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Result(b.get(), P1, kor::KOR_CMD_ENABLE_NEXT_BOOT), kor::KOR_OK);
  PowerOff(&b);

  {  // With partition 1 mounted, the one way to the driver on this disk is closed.
    LegacyBootOptions mounted;
    WriteStatusRecord(path, false, kVolumeStart, 22);
    mounted.mounted_before_load = {P1};
    auto m = Boot({path}, mounted);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Filter(P1), nullptr);
    EXPECT_EQ(m->Command(P1, kor::KOR_CMD_GET_STATUS, {}, {}, &reply),
              kern::STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(m->driver()->drives.size(), 1u);  // the disk's record is kept all the same
    PowerOff(&m);
    WriteStatusRecord(path, false, kVolumeStart, 21);
  }

  b = Boot({path});  // enabled: protected from this start
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Filter(P1), nullptr);
  ASSERT_NE(b->Filter(P3), nullptr);
  EXPECT_EQ(Result(b.get(), P3, kor::KOR_CMD_GET_STATUS), KOR_PROTECTED);
  // While active this frame refuses the first five layout codes and passes the rest down (to the
  // disk, which knows none of them).
  int index = 0;
  for (uint32_t code : kor::kLayoutCodes) {
    const kern::Status expect = index++ < kor::kLegacyRefusedCodes
                                    ? kern::STATUS_MEDIA_WRITE_PROTECTED
                                    : kern::STATUS_INVALID_DEVICE_REQUEST;
    for (const std::string& name : {P0, P3}) {
      EXPECT_EQ(b->Control(name, code, &buf, 64, 64), expect) << name << " " << std::hex << code;
    }
  }
  PowerOff(&b);
}

TEST_F(LegacyDisks, ConcurrentWritersThroughTwoFiltersOfOneDisk) {
  // Four threads rewrite their own sectors of the protected volume, two through the volume's
  // filter (relative offsets) and two through partition 0's (absolute); every sector ends with
  // its thread's last write, seen through the other filter, and the image is untouched.
  const std::string path = SecondDisk(21);
  const uint32_t base = 60000;
  const auto before = OnDisk(path, base, 4 * 64);
  auto b = Boot({path});
  ASSERT_NE(b, nullptr);
  auto sector_of = [&](int t, int slot) { return base + uint32_t(t) * 64 + uint32_t(slot) * 4; };
  auto route = [](int t, bool other) { return ((t % 2 == 0) != other) ? P3 : P0; };
  auto offset = [](const std::string& name, uint32_t sector) {
    return name == P3 ? sector - kVolumeStart : sector;
  };
  constexpr int kRounds = 10, kSlots = 16;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = route(t, false);
      for (int r = 0; r < kRounds; ++r) {
        // Odd rounds write two slots at once, across the extents earlier rounds made.
        const int step = r % 2 == 0 ? 1 : 2;
        for (int slot = 0; slot < kSlots; slot += step) {
          const auto value = static_cast<uint8_t>(1 + t * kRounds + r);
          ASSERT_EQ(Write(b.get(), name, offset(name, sector_of(t, slot)), value,
                          4 * static_cast<uint32_t>(step)),
                    kern::STATUS_SUCCESS);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    const std::string name = route(t, true);
    for (int slot = 0; slot < kSlots; ++slot) {
      EXPECT_EQ(Read(b.get(), name, offset(name, sector_of(t, slot)), 4),
                Fill(static_cast<uint8_t>(t * kRounds + kRounds), 4))
          << t << " " << slot;
    }
  }
  EXPECT_EQ(OnDisk(path, base, 4 * 64), before);
  PowerOff(&b);
}

}  // namespace
}  // namespace host
