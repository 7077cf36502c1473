// The FAT storage-file locators, on volumes made by mkfs.fat and mtools (checked against
// sleuthkit's account of where the file lies) and on small hand-laid volumes for what the tools
// do not make on demand: FAT12 entries across two FAT sectors, long-name and label entries by the
// storage file's name, broken and looping chains, boot sectors that describe no volume.
#include <gtest/gtest.h>

#include "platform/kernel/recording_backend.h"
#include "testing/shell.h"
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kordrv/BaseFunc.h"
#include "kordrv/FATInit.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/faulty_backend.h"
#include "platform/kernel/file_backend.h"
#include "platform/kernel/memory_backend.h"
#include "platform/kernel/pool.h"

namespace kor {
namespace {

using Runs = std::vector<std::array<uint32_t, 2>>;  // {start, length} in absolute sectors

struct Located {
  uint32_t total;
  Runs runs;
  bool operator==(const Located&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Located& l) {
  os << "total " << l.total << ":";
  for (const auto& r : l.runs) os << " {" << r[0] << "+" << r[1] << "}";
  return os;
}

using CountingBackend = kern::RecordingBackend;

enum Kind { k12 = 12, k16 = 16, k32 = 32 };

RunNode* CallLocator(Kind kind, DriveRecord* drive, kern::DeviceObject* disk, uint32_t first) {
  switch (kind) {
    case k12:
      return GetStorageFileInfoFAT12(drive, disk, first);
    case k16:
      return GetStorageFileInfoFAT16(drive, disk, first);
    case k32:
      return GetStorageFileInfoFAT32(drive, disk, first);
  }
  return nullptr;
}

// A disk over a backend, with a driver and a drive record, as the partition scan has them.
// Requests complete inline unless the disk is given workers, as the host's disks have.
class Disk {
 public:
  explicit Disk(kern::BlockBackend* backend, int workers = 0)
      : faulty_(backend), counting_(&faulty_) {
    disk_ = disks_.CreateDisk(&counting_, workers);
    drive_ = NewDriveRecord(&driver_, disk_);
    SetDriveDefaults(drive_);
    driver_.trace_flags |= kTraceProgress;
  }
  ~Disk() {
    ReleaseDriveRecord(drive_);
    disks_.DestroyDisk(disk_);
  }
  // What the locator finds, as a plain value; checks that the call leaves no memory behind.
  std::optional<Located> Locate(Kind kind, uint32_t first_sector) {
    const int64_t before = kern::PoolTotalsForTag(kPoolTag).blocks;
    RunNode* list = CallLocator(kind, drive_, disk_, first_sector);
    std::optional<Located> out;
    if (list != nullptr) {
      Located l{list->length, {}};
      uint64_t sum = 0;
      for (RunNode* r = list->next; r != nullptr; r = r->next) {
        l.runs.push_back({r->start, r->length});
        sum += r->length;
      }
      EXPECT_EQ(sum, list->length) << "head total is not the sum of the runs";
      FreeRunList(list);
      out = l;
    }
    EXPECT_EQ(kern::PoolTotalsForTag(kPoolTag).blocks, before) << "locator leaked pool memory";
    return out;
  }
  FatInfo* Boot(uint32_t first_sector, bool fat32) {
    return ReadFatBootSector(disk_, drive_, first_sector, fat32);
  }
  DriveRecord* drive() { return drive_; }
  KorDriver& driver() { return driver_; }
  kern::FaultyBackend& faults() { return faulty_; }
  CountingBackend& counting() { return counting_; }
  kern::DeviceObject* device() { return disk_; }

 private:
  kern::FaultyBackend faulty_;
  CountingBackend counting_;
  kern::DiskDriver disks_;
  kern::DeviceObject* disk_ = nullptr;
  KorDriver driver_;
  DriveRecord* drive_ = nullptr;
};

using testing_support::Shell;

std::string ScriptPath() {
  return std::string(KORVANE_KORDRV_TEST_DIR) + "/fixtures/make_fat_images.sh";
}

// The build directory (the test runs from its bin/ folder).
std::string BuildDir() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "/tmp";
  std::string path(exe, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/'));
  return path.substr(0, path.rfind('/'));
}

// ------------------------------------------------------------------------------------------
// Volumes made by the tools.

struct Image {
  std::string name;
  Kind kind;
  uint32_t first_sector;
  std::string path;
};

std::vector<Image> ReadManifest(const std::string& dir) {
  std::vector<Image> images;
  std::ifstream in(dir + "/manifest");
  std::string name, path;
  int kind;
  uint32_t first;
  while (in >> name >> kind >> first >> path) {
    images.push_back({name, static_cast<Kind>(kind), first, path});
  }
  return images;
}

// The inode sleuthkit gives the file at `path` ("STORAGE.KOR", "WINDOWS/BOOTSTAT.DAT").
std::string InodeOf(const Image& im, const std::string& path) {
  std::istringstream lines(
      Shell("fls -r -p -o " + std::to_string(im.first_sector) + " '" + im.path + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.substr(tab + 1) != path) continue;
    const size_t space = line.find(' ');
    return line.substr(space + 1, line.find(':') - space - 1);
  }
  return "";
}

// Sleuthkit's runs of a file (volume sectors), and the file's size in bytes.
Runs OracleRuns(const Image& im, const std::string& inode, uint64_t* size) {
  std::istringstream lines(
      Shell("istat -r -o " + std::to_string(im.first_sector) + " '" + im.path + "' " + inode));
  Runs runs;
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long long a, b;
    if (std::sscanf(line.c_str(), " Starting address: %llu, length: %llu", &a, &b) == 2) {
      runs.push_back({static_cast<uint32_t>(a), static_cast<uint32_t>(b)});
    } else if (std::sscanf(line.c_str(), "Size: %llu", &a) == 1) {
      *size = a;
    }
  }
  return runs;
}

class ToolVolumes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = BuildDir() + "/fat-images";
    const std::string cmd = "'" + ScriptPath() + "' '" + dir_ + "' 2>&1";
    script_output_ = Shell(cmd + "; echo exit=$?");
  }
  void SetUp() override {
    ASSERT_NE(script_output_.find("exit=0"), std::string::npos) << script_output_;
    images_ = ReadManifest(dir_);
    ASSERT_GE(images_.size(), 8u);
  }
  static std::string dir_;
  static std::string script_output_;
  std::vector<Image> images_;
};
std::string ToolVolumes::dir_;
std::string ToolVolumes::script_output_;

TEST_F(ToolVolumes, LocatorFindsTheSectorsSleuthkitGives) {
  for (const Image& im : images_) {
    SCOPED_TRACE(im.name);
    std::string error;
    auto file = kern::FileBackend::Open(im.path, true, &error);
    ASSERT_NE(file, nullptr) << error;
    Disk disk(file.get());
    FatInfo* info = disk.Boot(im.first_sector, im.kind == k32);
    ASSERT_NE(info, nullptr);
    const uint32_t cluster = info->sectors_per_cluster;
    FreeFatInfo(info);

    const std::string inode = InodeOf(im, "STORAGE.KOR");
    ASSERT_FALSE(inode.empty());
    uint64_t size = 0;
    Runs expected = OracleRuns(im, inode, &size);
    ASSERT_FALSE(expected.empty());
    // Sleuthkit stops at the file's size; the storage file owns its last cluster whole.
    expected.back()[1] = (expected.back()[1] + cluster - 1) / cluster * cluster;
    Located want{0, {}};
    for (auto r : expected) {
      want.runs.push_back({r[0] + im.first_sector, r[1]});
      want.total += r[1];
    }
    EXPECT_EQ(want.total, (size + cluster * 512 - 1) / (cluster * 512) * cluster);

    auto got = disk.Locate(im.kind, im.first_sector);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
    EXPECT_EQ(disk.drive()->init_error, 0);
    if (im.name.find("-s1") != std::string::npos || im.name.find("-s8") != std::string::npos ||
        im.name.find("floppy") != std::string::npos) {
      EXPECT_GT(want.runs.size(), 20u) << "the storage file should be fragmented";
    }

    // The other locators refuse the volume: a FAT32 one is no FAT12/16 volume and the other way
    // round, and the cluster count tells FAT12 from FAT16.
    for (Kind other : {k12, k16, k32}) {
      if (other != im.kind) {
        EXPECT_FALSE(disk.Locate(other, im.first_sector).has_value()) << "as FAT" << other;
      }
    }
  }
}

TEST_F(ToolVolumes, Fat32SubdirectorySearchFindsTheBootStatusFile) {
  const uint8_t windows[] = "WINDOWS    ";
  const uint8_t bootstat[] = "BOOTSTATDAT";
  const uint8_t missing[] = "WINNT      ";
  int seen = 0;
  for (const Image& im : images_) {
    if (im.kind != k32) continue;
    SCOPED_TRACE(im.name);
    ++seen;
    std::string error;
    auto file = kern::FileBackend::Open(im.path, true, &error);
    ASSERT_NE(file, nullptr) << error;
    Disk disk(file.get());
    FatInfo* info = disk.Boot(im.first_sector, true);
    ASSERT_NE(info, nullptr);
    uint8_t attribute = 0;
    const uint32_t dir = FindFatDirectoryEntry(windows, info, kFatNotFound, &attribute);
    ASSERT_NE(dir, kFatNotFound);
    EXPECT_NE(attribute & kFatAttrDirectory, 0);
    EXPECT_EQ(FindFatDirectoryEntry(missing, info, kFatNotFound), kFatNotFound);
    const uint32_t file_cluster = FindFatDirectoryEntry(bootstat, info, dir);
    ASSERT_NE(file_cluster, kFatNotFound);
    uint64_t size = 0;
    Runs runs = OracleRuns(im, InodeOf(im, "WINDOWS/BOOTSTAT.DAT"), &size);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(FatClusterToSector(info, file_cluster), runs[0][0]);
    FreeFatInfo(info);
  }
  EXPECT_GE(seen, 3);
}

// ------------------------------------------------------------------------------------------
// Hand-laid volumes.

struct Geometry {
  Kind kind = k16;
  uint8_t per_cluster = 1;
  uint16_t reserved = 1;
  uint8_t fats = 2;
  uint32_t fat_sectors = 16;
  uint16_t root_entries = 512;
  uint32_t total = 20000;
  uint32_t root_cluster = 2;  // FAT32
};

// A volume laid out byte by byte in memory, placed on a memory disk at `first_sector`.
class HandVolume {
 public:
  explicit HandVolume(const Geometry& g) : g_(g), bytes_(size_t{g.total} * 512) {
    uint8_t* b = bytes_.data();
    b[0] = 0xEB;
    Put16(b + 0x0B, 512);
    b[0x0D] = g.per_cluster;
    Put16(b + 0x0E, g.reserved);
    b[0x10] = g.fats;
    if (g.kind == k32) {
      Put16(b + 0x13, 0);
      Put32(b + 0x20, g.total);
      Put32(b + 0x24, g.fat_sectors);
      Put32(b + 0x2C, g.root_cluster);
    } else {
      Put16(b + 0x11, g.root_entries);
      if (g.total < 0x10000) {
        Put16(b + 0x13, static_cast<uint16_t>(g.total));
      } else {
        Put32(b + 0x20, g.total);
      }
      Put16(b + 0x16, static_cast<uint16_t>(g.fat_sectors));
    }
    Put16(b + 0x1FE, 0xAA55);
    SetFat(0, 0x0FFFFFF8);
    SetFat(1, 0x0FFFFFFF);
    if (g.kind == k32) SetFat(g.root_cluster, 0x0FFFFFFF);
  }
  uint8_t* boot() { return bytes_.data(); }
  uint32_t FirstData() const {
    return g_.reserved + g_.fats * g_.fat_sectors +
           (g_.kind == k32 ? 0 : (g_.root_entries + 15u) / 16);
  }
  uint32_t ClusterCount() const { return (g_.total - FirstData()) / g_.per_cluster; }
  uint32_t RootSector() const { return g_.reserved + g_.fats * g_.fat_sectors; }
  uint32_t SectorOf(uint32_t cluster) const { return FirstData() + (cluster - 2) * g_.per_cluster; }
  uint8_t* Sector(uint32_t s) { return bytes_.data() + size_t{s} * 512; }
  // Entry n of the root directory (FAT12/16) or of the directory starting at cluster `c`
  // (FAT32; entries run on in the cluster's sectors only).
  uint8_t* RootEntry(uint32_t n) { return Sector(RootSector()) + size_t{n} * 32; }
  uint8_t* ClusterEntry(uint32_t c, uint32_t n) { return Sector(SectorOf(c)) + size_t{n} * 32; }

  void SetFat(uint32_t n, uint32_t value) {
    for (uint32_t f = 0; f < g_.fats; ++f) {
      uint8_t* fat = Sector(g_.reserved + f * g_.fat_sectors);
      switch (g_.kind) {
        case k12: {
          uint8_t* p = fat + n * 3 / 2;
          uint16_t v = static_cast<uint16_t>(p[0] | p[1] << 8);
          v = (n & 1) != 0 ? static_cast<uint16_t>((v & 0x000F) | (value & 0xFFF) << 4)
                           : static_cast<uint16_t>((v & 0xF000) | (value & 0xFFF));
          Put16(p, v);
          break;
        }
        case k16:
          Put16(fat + n * 2, static_cast<uint16_t>(value));
          break;
        case k32:
          Put32(fat + n * 4, value);
          break;
      }
    }
  }
  // Links the clusters in order and ends the chain after the last.
  void Chain(const std::vector<uint32_t>& clusters) {
    for (size_t i = 0; i + 1 < clusters.size(); ++i) SetFat(clusters[i], clusters[i + 1]);
    SetFat(clusters.back(), 0x0FFFFFFF);
  }
  static void Entry(uint8_t* at, const char* name11, uint8_t attribute, uint32_t cluster) {
    std::memcpy(at, name11, 11);
    at[0x0B] = attribute;
    Put16(at + 0x14, static_cast<uint16_t>(cluster >> 16));
    Put16(at + 0x1A, static_cast<uint16_t>(cluster));
  }
  // A few ordinary entries before the ones a test places.
  void Neighbours(uint8_t* first, int count) {
    for (int i = 0; i < count; ++i) {
      char name[12];
      std::snprintf(name, sizeof name, "FILE%04dTXT", i % 10000);
      Entry(first + i * 32, name, 0x20, 0);
    }
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const Geometry& geometry() const { return g_; }

  static void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
  static void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }

 private:
  Geometry g_;
  std::vector<uint8_t> bytes_;
};

// A memory disk holding a hand-laid volume at `first_sector`.
class HandDisk {
 public:
  HandDisk(const HandVolume& v, uint32_t first_sector)
      : mem_((uint64_t{first_sector} + v.geometry().total + 64) * 512), disk_(&mem_) {
    mem_.Write(uint64_t{first_sector} * 512, v.bytes().data(),
               static_cast<uint32_t>(v.bytes().size()));
  }
  Disk& disk() { return disk_; }

 private:
  kern::MemoryBackend mem_;
  Disk disk_;
};

const char kStorage[] = "STORAGE KOR";

// FAT16, 4 sectors per cluster, first data sector 600: reserved 4 + 2 FATs of 250 + 1536 root
// entries (96 sectors). 5000 clusters.
Geometry WorkedFat16() {
  Geometry g;
  g.kind = k16;
  g.per_cluster = 4;
  g.reserved = 4;
  g.fat_sectors = 250;
  g.root_entries = 1536;
  g.total = 600 + 4 * 5000;
  return g;
}

TEST(FatChains, RunsFollowTheChainInClusterOrder) {
  struct Case {
    const char* what;
    std::vector<uint32_t> chain;
    Located want;  // with the worked volume at partition sector 63: data at 663
  };
  const Case cases[] = {
      {"3 contiguous clusters from 2", {2, 3, 4}, {12, {{663, 12}}}},
      {"5 6 9 10", {5, 6, 9, 10}, {16, {{663 + 12, 8}, {663 + 28, 8}}}},
      {"single cluster", {7}, {4, {{663 + 20, 4}}}},
      {"backwards runs",
       {40, 41, 42, 10, 11, 3},
       {24, {{663 + 152, 12}, {663 + 32, 8}, {663 + 4, 4}}}},
      {"last cluster of the volume", {5000, 5001}, {8, {{663 + 4 * 4998, 8}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandVolume v(WorkedFat16());
    ASSERT_EQ(v.FirstData(), 600u);
    v.Neighbours(v.RootEntry(0), 5);
    HandVolume::Entry(v.RootEntry(5), kStorage, 0x20, c.chain[0]);
    v.Chain(c.chain);
    HandDisk hd(v, 63);
    EXPECT_EQ(hd.disk().Locate(k16, 63), c.want);
  }
}

// Each reader on the entries of its own FAT, through its cache, including the FAT12 entries that
// straddle two FAT sectors (cluster 341 at byte 511, cluster 682 at byte 1023).
TEST(FatChains, EntryReadersDecodeEveryWidth) {
  struct Case {
    Kind kind;
    uint32_t cluster;
    uint32_t value;
    uint32_t want;
  };
  const Case cases[] = {
      {k12, 341, 0xABC, 0xABC},
      {k12, 682, 0x9DE, 0x9DE},
      {k12, 340, 0x123, 0x123},
      {k12, 343, 0xFF8, kFatChainEnd},
      {k12, 344, 0xFFF, kFatChainEnd},
      {k12, 345, 0xFF7, kFatChainBroken},
      {k12, 346, 0, kFatChainBroken},
      {k12, 347, 1, kFatChainBroken},
      {k12, 348, 3500, kFatChainBroken},  // past the last
      {k16, 255, 0x1000, 0x1000},
      {k16, 256, 0xFFF8, kFatChainEnd},
      {k16, 257, 0xFFF7, kFatChainBroken},
      {k16, 258, 0, kFatChainBroken},
      {k32, 127, 0x0000ABCD, 0xABCD},
      {k32, 128, 0xF0000099, 0x99},  // the top 4 bits are not the entry's
      {k32, 129, 0x0FFFFFF8, kFatChainEnd},
      {k32, 130, 0x0FFFFFF7, kFatChainBroken},
      {k32, 131, 1, kFatChainBroken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "FAT" << c.kind << " cluster " << c.cluster);
    Geometry g;
    g.kind = c.kind;
    g.total = c.kind == k12 ? 3000 : 70000;
    g.fat_sectors = c.kind == k12 ? 9 : c.kind == k16 ? 280 : 560;
    g.root_entries = c.kind == k32 ? 0 : 512;
    if (c.kind == k16) g.per_cluster = 16;  // 4085+ clusters
    HandVolume v(g);
    // the neighbours' entries must survive the straddling writes
    v.SetFat(c.cluster - 1, 0x0FFFFFFF);
    v.SetFat(c.cluster + 1, 0x0FFFFFFF);
    v.SetFat(c.cluster, c.value);
    HandDisk hd(v, 0);
    FatInfo* info = hd.disk().Boot(0, c.kind == k32);
    ASSERT_NE(info, nullptr);
    uint8_t room[1024];
    FatCache cache{room, kFatNoSector};
    FatEntryReader reader = c.kind == k12   ? ReadFat12Entry
                            : c.kind == k16 ? ReadFat16Entry
                                            : ReadFat32Entry;
    EXPECT_EQ(reader(info, c.cluster, &cache), c.want);
    EXPECT_EQ(reader(info, c.cluster - 1, &cache), kFatChainEnd);
    EXPECT_EQ(reader(info, c.cluster + 1, &cache), kFatChainEnd);
    EXPECT_EQ(reader(info, 0, &cache), kFatChainBroken);
    EXPECT_EQ(reader(info, info->cluster_count + 2, &cache), kFatChainBroken);
    FreeFatInfo(info);
  }
}

TEST(FatChains, Fat12ChainAcrossFatSectorsIsWhole) {
  Geometry g;
  g.kind = k12;
  g.total = 3000;
  g.fat_sectors = 9;
  g.root_entries = 224;
  HandVolume v(g);
  HandVolume::Entry(v.RootEntry(0), kStorage, 0x20, 339);
  v.Chain({339, 340, 341, 342, 681, 682, 683, 1000});
  HandDisk hd(v, 0);
  const uint32_t data = v.FirstData();
  EXPECT_EQ(hd.disk().Locate(k12, 0),
            (Located{8, {{data + 337, 4}, {data + 679, 3}, {data + 998, 1}}}));
}

// Chains that must not become storage: each is refused, quickly, without leaving memory behind.
TEST(FatChains, BrokenAndLoopingChainsAreNoStorage) {
  struct Case {
    const char* what;
    std::vector<std::array<uint32_t, 2>> links;  // {cluster, entry}
    uint32_t first;
  };
  constexpr uint32_t kPastEnd = 0xEEEEEEEE;  // the volume's last cluster + 1
  const Case cases[] = {
      {"points to itself", {{10, 10}}, 10},
      {"two-cluster loop", {{10, 11}, {11, 10}}, 10},
      {"loop back to the middle", {{10, 11}, {11, 12}, {12, 13}, {13, 11}}, 10},
      {"long loop across FAT sectors", {}, 20},  // 20 -> 27 -> ... -> 2995 -> 300 (passed)
      {"into free cluster 0", {{10, 11}, {11, 0}}, 10},
      {"into reserved cluster 1", {{10, 1}}, 10},
      {"past the last cluster", {{10, kPastEnd}}, 10},
      {"bad-cluster mark", {{10, 11}, {11, 0x0FFFFFF7}}, 10},
      {"storage file without clusters", {}, 0},
      {"first cluster 1", {}, 1},
      {"first cluster past the end", {}, kPastEnd},
  };
  for (Kind kind : {k12, k16, k32}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "FAT" << kind << ": " << c.what);
      Geometry g;
      g.kind = kind;
      g.total = kind == k16 ? 5000 * 4 + 200 : kind == k12 ? 4000 : 5200;
      g.per_cluster = kind == k16 ? 4 : 1;
      g.fat_sectors = kind == k12 ? 15 : kind == k16 ? 20 : 40;
      g.root_entries = kind == k32 ? 0 : 64;
      HandVolume v(g);
      uint8_t* dir = kind == k32 ? v.ClusterEntry(2, 0) : v.RootEntry(0);
      const uint32_t past = v.ClusterCount() + 2;
      HandVolume::Entry(dir, kStorage, 0x20, c.first == kPastEnd ? past : c.first);
      for (auto [n, e] : c.links) {
        const uint32_t mask = kind == k12 ? 0xFFF : kind == k16 ? 0xFFFF : 0x0FFFFFFF;
        v.SetFat(n, e == 0x0FFFFFF7 ? mask - 8 : e == kPastEnd ? past : e);
      }
      if (c.links.empty() && c.first == 20) {
        for (uint32_t n = 20; n < 2995; n += 7) v.SetFat(n, n + 7);
        v.SetFat(2995, 300);
      }
      HandDisk hd(v, 0);
      EXPECT_FALSE(hd.disk().Locate(kind, 0).has_value());
      // refused for its chain, after a walk no longer than about three times the chain
      EXPECT_TRUE(hd.disk().driver().trace.Count("GetFatChainRunList: ") == 1 ||
                  hd.disk().driver().trace.Count("storage entry holds no file data") == 1);
      EXPECT_LT(hd.disk().counting().Reads().size(), 100u);
      EXPECT_GT(hd.disk().driver().trace.Count("KorBreakPoint hit at FATInit line "), 0u);
    }
  }
}

// The root directory of FAT12/16: which entry counts, and how it is read.
TEST(FatDirectories, RootSearchTakesOnlyTheRealStorageEntry) {
  struct Case {
    const char* what;
    uint16_t root_entries;
    void (*lay)(HandVolume& v);
    uint32_t want;  // first cluster, 0 for none
  };
  const Case cases[] = {
      {"long-name entry spelling the name is skipped", 224,
       [](HandVolume& v) {
         HandVolume::Entry(v.RootEntry(3), kStorage, kFatAttrLongName, 40);
         HandVolume::Entry(v.RootEntry(4), kStorage, 0x20, 50);
       },
       50},
      {"volume label by that name is skipped", 224,
       [](HandVolume& v) {
         HandVolume::Entry(v.RootEntry(0), kStorage, kFatAttrVolumeLabel, 40);
         HandVolume::Entry(v.RootEntry(9), kStorage, 0x21, 60);
       },
       60},
      {"deleted entry is no file", 224,
       [](HandVolume& v) { HandVolume::Entry(v.RootEntry(6), "\xE5TORAGE KOR", 0x20, 40); }, 0},
      {"last entry of the root", 224,
       [](HandVolume& v) {
         v.Neighbours(v.RootEntry(0), 223);
         HandVolume::Entry(v.RootEntry(223), kStorage, 0x20, 70);
       },
       70},
      {"root of 17 entries: the partly used second sector", 17,
       [](HandVolume& v) {
         v.Neighbours(v.RootEntry(0), 16);
         HandVolume::Entry(v.RootEntry(16), kStorage, 0x20, 71);
       },
       71},
      {"entries past the end mark do not count", 224,
       [](HandVolume& v) {
         std::memset(v.RootEntry(5), 0, 32);
         HandVolume::Entry(v.RootEntry(6), kStorage, 0x20, 40);
       },
       0},
      {"file data after the root is not the root", 224,
       [](HandVolume& v) {
         // a chunk of 3 sectors from sector 12 would run one sector into cluster 2
         std::memset(v.RootEntry(0), 0, 224 * 32);
         v.Neighbours(v.RootEntry(0), 224);
         HandVolume::Entry(v.Sector(v.FirstData()), kStorage, 0x20, 40);
       },
       0},
      {"a directory by that name is no storage file", 224,
       [](HandVolume& v) { HandVolume::Entry(v.RootEntry(2), kStorage, kFatAttrDirectory, 40); },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Geometry g;
    g.kind = k12;
    g.total = 2880;
    g.fat_sectors = 9;
    g.root_entries = c.root_entries;
    HandVolume v(g);
    v.Neighbours(v.RootEntry(0), 10);
    for (uint32_t n = 40; n <= 71; ++n) v.SetFat(n, 0xFFF);
    c.lay(v);
    HandDisk hd(v, 0);
    auto got = hd.disk().Locate(k12, 0);
    if (c.want == 0) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->runs, (Runs{{v.SectorOf(c.want), 1}}));
    }
  }
}

// Reads of the root region: 224 entries (14 sectors) go in chunks of 3, 512 (32 sectors) in
// chunks of 4, never past the root; a chunk buffer that cannot be had falls back to one sector.
TEST(FatDirectories, RootIsReadInSmallChunks) {
  struct Case {
    uint16_t root_entries;
    uint32_t refused_chunk;  // sectors of a chunk buffer allocation that fails, 0: none
    std::vector<uint64_t> chunks;
  };
  const Case cases[] = {
      {224, 0, {3, 3, 3, 3, 2}},
      {512, 0, std::vector<uint64_t>(8, 4)},
      {64, 0, {4}},
      {224, 3, std::vector<uint64_t>(14, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.root_entries << " entries");
    Geometry g;
    g.kind = k16;
    g.per_cluster = 4;
    g.total = 20000;
    g.root_entries = c.root_entries;
    g.fat_sectors = 20;
    HandVolume v(g);
    v.Neighbours(v.RootEntry(0), c.root_entries - 1);
    HandVolume::Entry(v.RootEntry(c.root_entries - 1u), kStorage, 0x20, 2);
    v.Chain({2});
    HandDisk hd(v, 100);
    std::optional<Located> got;
    {
      kern::PoolFaultPlan plan;
      plan.only_size = size_t{c.refused_chunk} * 512;
      plan.only_tag = kPoolTag;
      plan.fail_all = c.refused_chunk != 0;
      kern::PoolFaultScope scope(plan);
      got = hd.disk().Locate(k16, 100);
    }
    ASSERT_TRUE(got.has_value());
    std::vector<uint64_t> root_reads;
    const uint64_t root = 100 + v.RootSector();
    for (auto [s, n] : hd.disk().counting().Reads()) {
      if (s >= root && s < 100 + v.FirstData()) {
        EXPECT_EQ(s, root + std::accumulate(root_reads.begin(), root_reads.end(), uint64_t{0}));
        root_reads.push_back(n);
      }
      EXPECT_LE(s + n, 100u + v.FirstData()) << "read reaches into the file data";
    }
    EXPECT_EQ(root_reads, c.chunks);
  }
}

// A FAT32 root directory over three scattered clusters, with the entry in the third; and
// directory chains that are broken or loop.
TEST(FatDirectories, Fat32DirectoryChains) {
  struct Case {
    const char* what;
    std::vector<std::array<uint32_t, 2>> links;
    bool found;
  };
  const Case cases[] = {
      {"three clusters", {{2, 9}, {9, 5}, {5, 0x0FFFFFFF}}, true},
      {"loop before the entry", {{2, 9}, {9, 2}}, false},
      {"chain into a free cluster", {{2, 9}, {9, 0}}, false},
      {"chain past the volume", {{2, 9}, {9, 900000}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Geometry g;
    g.kind = k32;
    g.per_cluster = 8;
    g.reserved = 32;
    g.fat_sectors = 16;
    g.total = 32 + 32 + 8 * 500;
    HandVolume v(g);
    for (auto [n, e] : c.links) v.SetFat(n, e);
    for (uint32_t cl : {2u, 9u}) v.Neighbours(v.ClusterEntry(cl, 0), 128);
    v.Neighbours(v.ClusterEntry(5, 0), 100);  // the entry is in the cluster's second chunk
    HandVolume::Entry(v.ClusterEntry(5, 100), kStorage, 0x20, 300);
    v.Chain({300, 301, 302});
    HandDisk hd(v, 0);
    auto got = hd.disk().Locate(k32, 0);
    EXPECT_EQ(got.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*got, (Located{24, {{v.SectorOf(300), 24}}}));
      // boot; 2 chunks of 4 per directory cluster; one FAT sector (cached) for the root's chain
      // and one for the file's
      EXPECT_EQ(hd.disk().counting().Reads().size(), 1u + 6u + 1u + 1u);
    }
  }
}

TEST(FatDirectories, Fat32HighClusterHalfCounts) {
  Geometry g;
  g.kind = k32;
  g.total = 70000 + 600;
  g.fat_sectors = 560;
  g.reserved = 32;
  HandVolume v(g);
  HandVolume::Entry(v.ClusterEntry(2, 0), kStorage, 0x20, 0x10005);
  v.Chain({0x10005, 0x10006});
  HandDisk hd(v, 0);
  EXPECT_EQ(hd.disk().Locate(k32, 0), (Located{2, {{v.SectorOf(0x10005), 2}}}));
}

// Boot sectors that describe no volume give none; an unreadable one sets the drive's
// initialisation-error flag, and so does any refusal of the FAT12 locator's boot sector.
TEST(FatBootSector, ValuesThatDescribeNoVolumeAreRefused) {
  struct Case {
    const char* what;
    Kind volume;
    Kind asked;
    void (*spoil)(uint8_t* boot);
  };
  using V = HandVolume;
  const Case cases[] = {
      {"no signature", k16, k16, [](uint8_t* b) { b[0x1FE] = 0; }},
      {"no signature", k12, k12, [](uint8_t* b) { b[0x1FF] = 0; }},
      {"0 bytes per sector", k16, k16, [](uint8_t* b) { V::Put16(b + 0x0B, 0); }},
      {"4096 bytes per sector", k32, k32, [](uint8_t* b) { V::Put16(b + 0x0B, 4096); }},
      {"0 sectors per cluster", k16, k16, [](uint8_t* b) { b[0x0D] = 0; }},
      {"3 sectors per cluster", k12, k12, [](uint8_t* b) { b[0x0D] = 3; }},
      {"96 sectors per cluster", k32, k32, [](uint8_t* b) { b[0x0D] = 96; }},
      {"no reserved sector", k16, k16, [](uint8_t* b) { V::Put16(b + 0x0E, 0); }},
      {"no FAT", k32, k32, [](uint8_t* b) { b[0x10] = 0; }},
      {"FAT of 0 sectors", k16, k16, [](uint8_t* b) { V::Put16(b + 0x16, 0); }},
      {"FAT32 FAT of 0 sectors", k32, k32, [](uint8_t* b) { V::Put32(b + 0x24, 0); }},
      {"total of 0 sectors", k16, k16,
       [](uint8_t* b) {
         V::Put16(b + 0x13, 0);
         V::Put32(b + 0x20, 0);
       }},
      {"FATs past the volume", k16, k16, [](uint8_t* b) { V::Put16(b + 0x16, 0xFFFF); }},
      {"root past the volume", k12, k12,
       [](uint8_t* b) {
         V::Put16(b + 0x11, 0xFFF0);
         V::Put16(b + 0x13, 2000);
       }},
      {"FATs past 32 bits", k32, k32,
       [](uint8_t* b) {
         b[0x10] = 255;
         V::Put32(b + 0x24, 0xFFFFFFFF);
       }},
      {"nothing left for data", k32, k32, [](uint8_t* b) { V::Put32(b + 0x20, 32 + 2 * 40); }},
      {"more clusters than FAT32 numbers", k32, k32,
       [](uint8_t* b) { V::Put32(b + 0x20, 0xFFFFFFFF); }},
      {"more clusters than FAT16 numbers", k16, k16,
       [](uint8_t* b) {
         b[0x0D] = 1;
         V::Put16(b + 0x13, 0);
         V::Put32(b + 0x20, 70000);
       }},
      {"16-bit FAT size on a FAT32 volume", k32, k32, [](uint8_t* b) { V::Put16(b + 0x16, 9); }},
      {"FAT32 volume with a fixed root", k32, k32, [](uint8_t* b) { V::Put16(b + 0x11, 512); }},
      {"FAT32 root cluster 0", k32, k32, [](uint8_t* b) { V::Put32(b + 0x2C, 0); }},
      {"FAT32 root cluster past the end", k32, k32,
       [](uint8_t* b) { V::Put32(b + 0x2C, 1u << 27); }},
      {"FAT32 volume asked for as FAT16", k32, k16, nullptr},
      {"FAT16 volume asked for as FAT32", k16, k32, nullptr},
      {"FAT16 volume asked for as FAT12", k16, k12, nullptr},
      {"FAT12 volume asked for as FAT16", k12, k16, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Geometry g;
    g.kind = c.volume;
    g.per_cluster = g.kind == k16 ? 4 : 1;
    g.reserved = g.kind == k32 ? 32 : 1;
    g.fat_sectors = g.kind == k12 ? 9 : 40;
    g.root_entries = g.kind == k32 ? 0 : 224;
    g.total = g.kind == k16 ? 20000 : 2880;
    HandVolume v(g);
    uint8_t* dir = g.kind == k32 ? v.ClusterEntry(2, 0) : v.RootEntry(0);
    HandVolume::Entry(dir, kStorage, 0x20, 3);
    v.Chain({3, 4});
    {
      HandDisk plain(v, 0);
      ASSERT_TRUE(plain.disk().Locate(g.kind, 0).has_value()) << "the unspoilt volume";
    }
    if (c.spoil != nullptr) c.spoil(v.boot());
    HandDisk hd(v, 0);
    EXPECT_FALSE(hd.disk().Locate(c.asked, 0).has_value());
    // the FAT12 locator marks every boot sector its reader refuses (here: the spoilt ones); the
    // others only unreadable ones, and a volume of the other FAT kind is no read failure
    EXPECT_EQ(hd.disk().drive()->init_error, c.asked == k12 && c.spoil != nullptr ? 1 : 0);
    EXPECT_EQ(hd.disk().drive()->sector_size, 512);
    EXPECT_GT(hd.disk().driver().trace.Count("KorBreakPoint hit at FATInit line "), 0u);
  }
}

TEST(FatBootSector, UnreadableBootSectorSetsTheErrorFlag) {
  for (Kind kind : {k12, k16, k32}) {
    SCOPED_TRACE(testing::Message() << "FAT" << kind);
    kern::MemoryBackend mem(1 << 20);
    Disk disk(&mem);
    kern::FaultRule rule;
    rule.op = kern::FaultRule::kRead;
    rule.first_sector = rule.last_sector = 63;
    disk.faults().AddRule(rule);
    EXPECT_FALSE(disk.Locate(kind, 63).has_value());
    EXPECT_EQ(disk.drive()->init_error, 1);
    // a sector past the end of the disk cannot be read either
    disk.drive()->init_error = 0;
    EXPECT_FALSE(disk.Locate(kind, 5000).has_value());
    EXPECT_EQ(disk.drive()->init_error, 1);
  }
}

// Failed reads of the FAT or the directory, and allocations that fail at every step.
TEST(FatFailures, FailedReadsAndShortMemoryGiveNoneAndLeakNothing) {
  Geometry g = WorkedFat16();
  HandVolume v(g);
  v.Neighbours(v.RootEntry(0), 100);
  HandVolume::Entry(v.RootEntry(100), kStorage, 0x20, 300);
  std::vector<uint32_t> chain;
  for (uint32_t n = 300; n < 700; n += 2) chain.push_back(n);
  v.Chain(chain);
  const Located want = [&] {
    HandDisk hd(v, 63);
    auto got = hd.disk().Locate(k16, 63);
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(got->runs.size(), 200u);
    return *got;
  }();
  struct Where {
    const char* what;
    uint64_t first, last;
  };
  const Where places[] = {
      {"root directory", 63 + v.RootSector() + 4, 63 + v.RootSector() + 8},
      {"FAT", 63 + 4 + 2, 63 + 4 + 2},  // holds the entries of clusters 512..767
  };
  for (const Where& w : places) {
    SCOPED_TRACE(w.what);
    HandDisk hd(v, 63);
    kern::FaultRule rule;
    rule.op = kern::FaultRule::kRead;
    rule.first_sector = w.first;
    rule.last_sector = w.last;
    hd.disk().faults().AddRule(rule);
    EXPECT_FALSE(hd.disk().Locate(k16, 63).has_value());
    EXPECT_EQ(hd.disk().drive()->init_error, 0);
  }
  // The Nth allocation of the driver's tag fails, for every N the call makes.
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
    HandDisk hd(v, 63);
    std::optional<Located> got;
    kern::PoolFaultPlan plan;
    plan.fail_nth = nth;
    plan.only_tag = kPoolTag;
    const int64_t failures = kern::PoolTotalsForTag(kPoolTag).failures;
    {
      kern::PoolFaultScope scope(plan);
      got = hd.disk().Locate(k16, 63);
    }
    if (kern::PoolTotalsForTag(kPoolTag).failures == failures) {
      EXPECT_EQ(got, want);  // the call made fewer allocations: all of them have been tried
      break;
    }
    // a chunk buffer that cannot be had falls back to one sector; anything else gives none
    if (got.has_value()) {
      EXPECT_EQ(*got, want);
    }
    ASSERT_LT(nth, 1000u);
  }
}

// A partition near the end of 32-bit sectors: a storage file there is refused when its sectors
// would pass 0xFFFFFFFF, and found when they do not.
TEST(FatFailures, SectorsPast32BitsAreRefused) {
  Geometry g;
  g.kind = k32;
  g.reserved = 32;
  g.fat_sectors = 40;
  g.total = 5000;
  HandVolume v(g);
  HandVolume::Entry(v.ClusterEntry(2, 0), kStorage, 0x20, 4000);
  HandVolume::Entry(v.ClusterEntry(2, 1), "LOWFILE KOR", 0x20, 10);
  v.Chain({4000, 4001, 4002});
  v.Chain({10});
  const uint32_t first = 0xFFFFFFFFu - v.SectorOf(4001);  // cluster 4001 ends at sector 2^32
  HandDisk hd(v, first);
  EXPECT_FALSE(hd.disk().Locate(k32, first).has_value());
  // one cluster less, and the file fits
  FatInfo* info = hd.disk().Boot(first, true);
  ASSERT_NE(info, nullptr);
  RunNode* list = GetFatChainRunList(4000, ReadFat32Entry, info);
  ASSERT_NE(list, nullptr);
  EXPECT_FALSE(FatRunListToSectors(list, info));
  EXPECT_EQ(list->next->start, 3998u);  // left as it was
  list->next->length = 2;
  list->length = 2;
  ASSERT_TRUE(FatRunListToSectors(list, info));
  EXPECT_EQ(uint64_t{list->next->start} + list->next->length, 0x100000000ULL);
  FreeRunList(list);
  FreeFatInfo(info);
}

// Consecutive clusters cost no reads beyond one per FAT sector.
TEST(FatReads, ContiguousChainReadsEachFatSectorOnce) {
  for (Kind kind : {k12, k16, k32}) {
    SCOPED_TRACE(testing::Message() << "FAT" << kind);
    Geometry g;
    g.kind = kind;
    g.per_cluster = kind == k16 ? 2 : 1;
    g.total = kind == k12 ? 4000 : 20000;
    g.fat_sectors = kind == k12 ? 12 : kind == k16 ? 40 : 160;
    g.reserved = kind == k32 ? 32 : 1;
    g.root_entries = kind == k32 ? 0 : 64;
    HandVolume v(g);
    const uint32_t n = kind == k12 ? 3900 : 9000;
    std::vector<uint32_t> chain;
    for (uint32_t c = 3; c < 3 + n; ++c) chain.push_back(c);
    v.Chain(chain);
    HandVolume::Entry(kind == k32 ? v.ClusterEntry(2, 0) : v.RootEntry(0), kStorage, 0x20, 3);
    HandDisk hd(v, 0);
    auto got = hd.disk().Locate(kind, 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->runs, (Runs{{v.SectorOf(3), n * g.per_cluster}}));
    const uint32_t per_sector = kind == k16 ? 256 : 128;
    const uint32_t fat_reads = kind == k12 ? (3 + n - 1) * 3 / 1024 + 1  // sectors 0 .. last
                                           : (3 + n - 1) / per_sector + 1;
    // the boot sector, one directory chunk, and each FAT sector the chain passes through once
    EXPECT_EQ(hd.disk().counting().Reads().size(), 1 + 1 + fat_reads);
  }
}

// ------------------------------------------------------------------------------------------
// Reads and time for a large storage file on FAT32, printed one line per volume; only with
// KORVANE_FAT_BIG_MIB set. The volumes made by the tools hold a file of that many MiB (4096: the
// largest file FAT32 holds, 4 GiB - 512 bytes; writing them takes a few GiB of disk for a
// while), contiguous or after 1000 holes. The volumes laid out in memory hold the same file in
// single clusters: every other cluster of the volume, or alternately from its two halves, so
// that no two clusters in a row share a FAT sector (the one-sector cache's worst case). Each is
// measured with reads completing inline and on two worker threads, as the host's disks do.

double Millis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

// Locates the storage file on `backend` with reads completing inline and on two workers.
void Measure(const std::string& name, kern::BlockBackend* backend, uint64_t want_sectors) {
  for (int workers : {0, 2}) {
    Disk disk(backend, workers);
    const auto t0 = std::chrono::steady_clock::now();
    auto got = disk.Locate(k32, 0);
    const double ms = Millis(t0);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(got->total, want_sectors) << name;
    std::printf("%-22s %5u MiB in %7zu runs: %8zu reads, %9.1f ms (%d workers)\n", name.c_str(),
                got->total / 2048, got->runs.size(), disk.counting().Reads().size(), ms, workers);
  }
}

TEST(FatReads, LargeStorageFileOnFat32) {
  const char* mib_text = std::getenv("KORVANE_FAT_BIG_MIB");
  if (mib_text == nullptr) GTEST_SKIP() << "set KORVANE_FAT_BIG_MIB to measure";
  const uint64_t mib = std::strtoull(mib_text, nullptr, 10);
  const uint64_t bytes = mib >= 4096 ? (uint64_t{4} << 30) - 512 : mib << 20;

  const std::string dir = BuildDir() + "/fat-big-" + mib_text;
  ASSERT_EQ(std::system(("'" + ScriptPath() + "' --big '" + dir + "' " + mib_text).c_str()), 0);
  for (const Image& im : ReadManifest(dir)) {
    std::string error;
    auto file = kern::FileBackend::Open(im.path, true, &error);
    ASSERT_NE(file, nullptr) << error;
    const uint32_t per_cluster = im.name.find("-s64") != std::string::npos ? 64 : 8;
    const uint64_t cluster_bytes = per_cluster * 512;
    Measure(im.name, file.get(), (bytes + cluster_bytes - 1) / cluster_bytes * per_cluster);
  }

  for (uint32_t per_cluster : {8u, 64u}) {
    for (bool halves : {false, true}) {
      const uint32_t clusters =
          static_cast<uint32_t>((bytes + per_cluster * 512 - 1) / (per_cluster * 512));
      const uint32_t count = 2 * clusters + 16;
      const uint32_t fat_sectors = (count + 2 + 127) / 128;
      const uint32_t first_data = 32 + 2 * fat_sectors;
      const uint64_t total = first_data + uint64_t{count} * per_cluster;
      kern::MemoryBackend mem(total * 512);
      std::vector<uint32_t> fat(size_t{fat_sectors} * 128);
      fat[0] = 0x0FFFFFF8;
      fat[1] = 0x0FFFFFFF;
      fat[2] = 0x0FFFFFFF;  // the root directory
      auto nth = [&](uint32_t i) {
        return halves ? (i % 2 == 0 ? 3 + i / 2 : 3 + clusters + i / 2) : 3 + 2 * i;
      };
      for (uint32_t i = 0; i + 1 < clusters; ++i) fat[nth(i)] = nth(i + 1);
      fat[nth(clusters - 1)] = 0x0FFFFFFF;
      for (size_t at = 0; at < fat.size() * 4; at += 1 << 20) {
        const size_t n = std::min<size_t>(1 << 20, fat.size() * 4 - at);
        mem.Write(32 * 512 + at, reinterpret_cast<uint8_t*>(fat.data()) + at,
                  static_cast<uint32_t>(n));
      }
      Geometry g;
      g.kind = k32;
      g.per_cluster = static_cast<uint8_t>(per_cluster);
      g.reserved = 32;
      g.fat_sectors = fat_sectors;
      g.total = static_cast<uint32_t>(total);
      std::vector<uint8_t> boot(512);
      {
        Geometry small = g;
        small.total = first_data + 1;  // only the boot sector is taken from it
        HandVolume v(small);
        std::memcpy(boot.data(), v.boot(), 512);
        HandVolume::Put32(boot.data() + 0x20, g.total);
      }
      mem.Write(0, boot.data(), 512);
      std::vector<uint8_t> root(512);
      HandVolume::Entry(root.data(), kStorage, 0x20, nth(0));
      mem.Write(uint64_t{first_data} * 512, root.data(), 512);
      Measure(std::string("memory-s") + std::to_string(per_cluster) +
                  (halves ? "-halves" : "-every-other"),
              &mem, uint64_t{clusters} * per_cluster);
    }
  }
}

}  // namespace
}  // namespace kor
