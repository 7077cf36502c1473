// A machine's boot without the NBD server: locks, exports and their windows, requests from many
// threads at once (aligned and partial sectors), storage running out, for each driver build.
#include "host/machine_boot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/tests/status_fixture.h"
#include "testing/shell.h"

namespace host {
namespace {
namespace fs = std::filesystem;
using testing_support::Shell;

// multi.img (kordrv/tests/fixtures/make_scan_disks.sh): p1 FAT32 with STORAGE.KOR at 2048,
// p2 0xD4 storage, p3 FAT16, p4 NTFS with STORAGE.KOR at 133120, p5 Linux. Both storage files
// get a status record that protects the next start.
constexpr uint64_t kP1First = 2048, kP1Sectors = 81920;

class MachineBootTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string disks = std::string(::testing::TempDir()) + "korvane-scan-disks";
    Shell(std::string(KORVANE_SOURCE_DIR) + "/kordrv/tests/fixtures/make_scan_disks.sh " + disks);
    dir_ = fs::path(::testing::TempDir()) / ("korvane-machine-boot-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "disks");
    image_ = (dir_ / "disks/disk0.img").string();
    fs::copy_file(disks + "/multi.img", image_);
    WriteStatusRecord(image_, false, 2048, 21);
    WriteStatusRecord(image_, true, 133120, 21);
    std::ofstream(dir_ / "machine.toml") << "[[disk]]\npath = \"disks/disk0.img\"\ndriver = \""
                                         << GetParam() << "\"\n[drive.C]\ndisk = 0\npartition = 1\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  machine::Machine Load() {
    std::string error;
    auto m = machine::LoadMachine(dir_.string(), &error);
    EXPECT_TRUE(m) << error;
    return *m;
  }
  bool Protected() const { return std::string(GetParam()) != "none"; }

  fs::path dir_;
  std::string image_;
};

TEST_P(MachineBootTest, ExportsAreThePartitionsAndASecondBootIsRefused) {
  std::string error;
  auto boot = MachineBoot::Prepare(Load(), &error);
  ASSERT_NE(boot, nullptr) << error;
  std::vector<std::string> names;
  for (const BootExport& e : boot->exports()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"disk0", "disk0p1", "disk0p2", "disk0p3", "disk0p4",
                                             "disk0p5"}));
  EXPECT_EQ(boot->Find("")->name, "disk0");
  EXPECT_EQ(boot->Find("disk0p1")->size, kP1Sectors * 512);
  EXPECT_EQ(boot->Find("disk9"), nullptr);

  // The same machine, and another machine over the same image, while this one holds them.
  EXPECT_EQ(MachineBoot::Prepare(Load(), &error), nullptr);
  EXPECT_NE(error.find("already running"), std::string::npos) << error;
  machine::Machine twin = Load();
  twin.directory = (dir_ / "twin").string();
  EXPECT_EQ(MachineBoot::Prepare(twin, &error), nullptr);
  EXPECT_NE(error.find("in use"), std::string::npos) << error;

  // Partition 1 is its window of the disk: a write through it is read through disk0.
  ASSERT_TRUE(boot->Start(&error)) << error;
  const BootExport& p1 = *boot->Find("disk0p1");
  const BootExport& disk = *boot->Find("disk0");
  std::vector<uint8_t> data(4096, 0xA7), got(4096);
  ASSERT_EQ(ExportWrite(p1, data.data(), 4096, kP1Sectors * 512 - 4096, false), 0);
  ASSERT_EQ(ExportRead(disk, got.data(), 4096, (kP1First + kP1Sectors) * 512 - 4096), 0);
  EXPECT_EQ(got, data);
  // The driver protects p1 (it holds a storage file); the Linux partition is no protected area.
  EXPECT_EQ(boot->Find("disk0p1")->protected_area, Protected());
  EXPECT_FALSE(boot->Find("disk0p5")->protected_area);
  EXPECT_FALSE(boot->Find("disk0")->protected_area);

  boot.reset();  // a power-off: the locks go with it
  boot = MachineBoot::Prepare(Load(), &error);
  ASSERT_NE(boot, nullptr) << error;
  ASSERT_TRUE(boot->Start(&error)) << error;
  ASSERT_EQ(ExportRead(*boot->Find("disk0p1"), got.data(), 4096, kP1Sectors * 512 - 4096), 0);
  EXPECT_EQ(got == data, !Protected());
}

TEST_P(MachineBootTest, ADriveOnAPartitionTheDiskLacksIsRefused) {
  std::ofstream(dir_ / "machine.toml", std::ios::app) << "[drive.F]\ndisk = 0\npartition = 6\n";
  std::string error;
  EXPECT_EQ(MachineBoot::Prepare(Load(), &error), nullptr);
  EXPECT_NE(error.find("machine.toml: drive.F.partition: disk 0 has no partition 6 (it has 5)"),
            std::string::npos)
      << error;
  // Nothing stays locked.
  machine::Machine m = Load();
  m.drives.pop_back();
  EXPECT_NE(MachineBoot::Prepare(m, &error), nullptr) << error;
}

TEST_P(MachineBootTest, ParallelRequestsPartialSectorsAndFullStorage) {
  std::string error;
  auto boot = MachineBoot::Prepare(Load(), &error);
  ASSERT_NE(boot, nullptr) << error;
  ASSERT_TRUE(boot->Start(&error)) << error;
  const BootExport& p1 = *boot->Find("disk0p1");
  constexpr uint64_t kBase = 30ull << 20;  // past the storage file, inside the protected area
  constexpr int kThreads = 4, kWrites = 48;
  // Each thread writes whole blocks of its own and 100-byte pieces of sectors it shares with
  // the others; nothing any of them wrote may be lost.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> block(4096), got(4096);
      for (int i = 0; i < kWrites; ++i) {
        const uint64_t at = kBase + uint64_t(i * kThreads + t) * 4096;
        std::fill(block.begin(), block.end(), static_cast<uint8_t>(t * 50 + i));
        if (ExportWrite(p1, block.data(), 4096, at, i % 8 == 0) != 0) ++failures;
        if (ExportRead(p1, got.data(), 4096, at) != 0 || got != block) ++failures;
        const uint8_t piece[100] = {static_cast<uint8_t>(0xC0 + t)};
        if (ExportWrite(p1, piece, 100, kBase + (1 << 20) + i * 512 + t * 100, false) != 0) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<uint8_t> shared(kWrites * 512);
  ASSERT_EQ(ExportRead(p1, shared.data(), static_cast<uint32_t>(shared.size()), kBase + (1 << 20)),
            0);
  for (int i = 0; i < kWrites; ++i) {
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(shared[i * 512 + t * 100], 0xC0 + t) << "sector " << i << " thread " << t;
    }
  }
  // Write-zeroes with ragged ends, then a flush.
  ASSERT_EQ(ExportWriteZeroes(p1, 3 * 4096 + 300, kBase + 100, true), 0);
  std::vector<uint8_t> got(4 * 4096);
  ASSERT_EQ(ExportRead(p1, got.data(), static_cast<uint32_t>(got.size()), kBase), 0);
  EXPECT_EQ(got[99], static_cast<uint8_t>(0));  // block 0 of thread 0 was written with 0
  EXPECT_EQ(std::count(got.begin() + 100, got.begin() + 100 + 3 * 4096 + 300, 0),
            3 * 4096 + 300);
  EXPECT_EQ(got[100 + 3 * 4096 + 300], static_cast<uint8_t>(3 * 50 + 0));

  // Fresh writes until the storage (about 4 MiB) is gone: ENOSPC, and the rest still works.
  std::vector<uint8_t> mib(1 << 20, 0x3C);
  int err = 0;
  for (int i = 0; i < 8 && err == 0; ++i) {
    err = ExportWrite(p1, mib.data(), 1 << 20, (10ull + i) << 20, false);
  }
  EXPECT_EQ(err, Protected() ? ENOSPC : 0);
  EXPECT_EQ(ExportWrite(p1, mib.data(), 4096, kBase, false), 0);  // a rewrite
  EXPECT_EQ(ExportRead(p1, mib.data(), 1 << 20, 18ull << 20), 0);
  EXPECT_EQ(ExportFlush(p1), 0);
  boot.reset();
  EXPECT_EQ(kern::LiveRequests(), 0);
}

// A test disk that fails below the driver (machine.toml faults): exactly the requests that reach
// a failing sector fail, as EIO, and the rest of the disk reads and writes as before. The
// stretch lies at the end of the Linux partition, which no driver redirects.
TEST_P(MachineBootTest, FaultsOfATestDiskReachTheExportsAsErrors) {
  std::string error;
  machine::Machine m = Load();
  uint64_t bad = 0;  // p5's sector where the failing stretch begins
  {
    // Mark that sector through the export, then find the mark on the image: its disk sector.
    auto probe = MachineBoot::Prepare(m, &error);
    ASSERT_TRUE(probe && probe->Start(&error)) << error;
    bad = probe->Find("disk0p5")->size / 512 - 16;
    const std::vector<uint8_t> mark(512, 0x5A);
    ASSERT_EQ(ExportWrite(*probe->Find("disk0p5"), mark.data(), 512, bad * 512, true), 0);
  }
  std::ifstream image(image_, std::ios::binary);
  image.seekg(static_cast<std::streamoff>(bad * 512));
  uint64_t disk_sector = bad;
  for (std::vector<char> sector(512); image.read(sector.data(), 512); ++disk_sector) {
    if (std::all_of(sector.begin(), sector.end(), [](char c) { return c == 0x5A; })) break;
  }
  ASSERT_TRUE(image) << "the mark is not on the image";
  m.disks[0].faults = {{machine::DiskFault::Op::kWrite, disk_sector, disk_sector + 3, 0, false},
                       {machine::DiskFault::Op::kRead, disk_sector + 8, disk_sector + 8, 0, false}};
  auto boot = MachineBoot::Prepare(m, &error);
  ASSERT_NE(boot, nullptr) << error;
  ASSERT_TRUE(boot->Start(&error)) << error;
  const BootExport& e = *boot->Find("disk0p5");
  std::vector<uint8_t> data(8192, 0xC3), got(8192);
  EXPECT_EQ(ExportWrite(e, data.data(), 4096, (bad - 4) * 512, false), EIO);  // into the stretch
  EXPECT_EQ(ExportWrite(e, data.data(), 512, (bad + 3) * 512, true), EIO);    // its last sector
  EXPECT_EQ(ExportWrite(e, data.data(), 2048, (bad + 4) * 512, false), 0);    // just past it
  EXPECT_EQ(ExportRead(e, got.data(), 4096, (bad + 4) * 512), EIO);  // reaches the read fault
  EXPECT_EQ(ExportRead(e, got.data(), 2048, (bad + 4) * 512), 0);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 2048, data.begin()));
  EXPECT_EQ(ExportRead(e, got.data(), 4096, bad * 512), 0);  // reads of the write stretch work
  EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 512, [](uint8_t c) { return c == 0x5A; }))
      << "a failed write changed the sector";
  bool said = false;
  for (const std::string& line : boot->TakeEvents()) {
    said = said || line.find("failing on purpose: write sectors") != std::string::npos;
  }
  EXPECT_TRUE(said);
}

INSTANTIATE_TEST_SUITE_P(Builds, MachineBootTest, ::testing::Values("pnp", "legacy", "none"));

}  // namespace
}  // namespace host
