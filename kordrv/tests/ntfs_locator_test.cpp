// The NTFS storage-file locator, on volumes made by mkntfs and filled through ntfs-3g (checked
// against sleuthkit's account of where the file lies, and against the sector stamps the file was
// written with), and on copies of those volumes with a few bytes changed for what the tools never
// write: broken records, sparse and over-wide mapping pairs, damaged attribute lists, index nodes
// that point at each other, boot sectors that describe no usable volume.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/kernel/recording_backend.h"
#include "testing/shell.h"
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kordrv/BaseFunc.h"
#include "kordrv/NTFSInit.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/faulty_backend.h"
#include "platform/kernel/file_backend.h"
#include "platform/kernel/memory_backend.h"
#include "platform/kernel/pool.h"

namespace kor {
namespace {

using Runs = std::vector<std::array<uint64_t, 2>>;  // {start, length}

struct Located {
  uint32_t total;
  Runs runs;
};

// Adjacent runs that continue each other become one, so lists that split a stretch differently
// (one mapping pair per extent, or merged) compare equal when they name the same sectors in order.
Runs Merged(const Runs& runs) {
  Runs out;
  for (const auto& r : runs) {
    if (!out.empty() && out.back()[0] + out.back()[1] == r[0]) {
      out.back()[1] += r[1];
    } else {
      out.push_back(r);
    }
  }
  return out;
}

Runs RunsOf(const RunNode* list) {
  Runs out;
  for (const RunNode* r = list == nullptr ? nullptr : list->next; r != nullptr; r = r->next) {
    out.push_back({r->start, r->length});
  }
  return out;
}

uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Put16(uint8_t* p, uint16_t v) {
  std::memcpy(p, &v, 2);
}
void Put32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}
void Put64(uint8_t* p, uint64_t v) {
  std::memcpy(p, &v, 8);
}

using CountingBackend = kern::RecordingBackend;

// A disk over a backend, with a driver (progress traces on) and a drive record, as the partition
// scan has them.
class Disk {
 public:
  explicit Disk(kern::BlockBackend* backend) : faulty_(backend), counting_(&faulty_) {
    disk_ = disks_.CreateDisk(&counting_, 0);
    drive_ = NewDriveRecord(&driver_, disk_);
    SetDriveDefaults(drive_);
    driver_.trace_flags |= kTraceProgress;
  }
  ~Disk() {
    ReleaseDriveRecord(drive_);
    disks_.DestroyDisk(disk_);
  }
  // What the locator finds, as a plain value; checks that the call leaves no memory behind and
  // that the head's total is the sum of the runs.
  std::optional<Located> Locate(uint32_t first_sector) {
    const int64_t before = kern::PoolTotalsForTag(kPoolTag).blocks;
    RunNode* list = GetStorageFileInfoNTFS(drive_, disk_, first_sector);
    std::optional<Located> out;
    if (list != nullptr) {
      Located l{list->length, RunsOf(list)};
      uint64_t sum = 0;
      for (const auto& r : l.runs) sum += r[1];
      EXPECT_EQ(sum, list->length) << "head total is not the sum of the runs";
      EXPECT_EQ(list->start, first_sector);
      FreeRunList(list);
      out = l;
    }
    EXPECT_EQ(kern::PoolTotalsForTag(kPoolTag).blocks, before) << "locator leaked pool memory";
    return out;
  }
  MftInfo* Mft(uint32_t first_sector) { return FindMFT(disk_, drive_, first_sector); }
  size_t Traced(const std::string& text) { return driver_.trace.Count(text); }
  std::string Trace() {
    std::string all;
    for (const auto& l : driver_.trace.Lines()) all += l;
    return all;
  }
  DriveRecord* drive() { return drive_; }
  KorDriver& driver() { return driver_; }
  kern::FaultyBackend& faults() { return faulty_; }
  CountingBackend& counting() { return counting_; }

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
  return std::string(KORVANE_KORDRV_TEST_DIR) + "/fixtures/make_ntfs_images.sh";
}

std::string BuildDir() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "/tmp";
  std::string path(exe, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// ------------------------------------------------------------------------------------------
// The volumes and what sleuthkit says about them.

struct Image {
  std::string name;
  uint32_t first_sector;
  std::string path;
};

std::vector<Image> ReadManifest(const std::string& file) {
  std::vector<Image> images;
  std::ifstream in(file);
  std::string name, path;
  uint32_t first;
  while (in >> name >> first >> path) images.push_back({name, first, path});
  return images;
}

std::string Quoted(const Image& im) {
  return "-o " + std::to_string(im.first_sector) + " '" + im.path + "'";
}

// The record number sleuthkit gives the root directory's entry `name`; kNoFileRecord if none.
uint32_t InodeOf(const Image& im, const std::string& name) {
  std::istringstream lines(Shell("fls " + Quoted(im)));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.substr(tab + 1) != name) continue;
    const size_t space = line.find(' ');
    return static_cast<uint32_t>(std::stoul(line.substr(space + 1)));
  }
  return kNoFileRecord;
}

// Sleuthkit's account of one attribute of a record: its runs in clusters (volume-relative), and
// whether the record has an attribute list. `type` is the attribute's name as istat prints it.
struct OracleAttribute {
  Runs runs;
  bool sparse = false;
  bool has_attribute_list = false;
  std::vector<uint32_t> list_records;  // records the attribute list names for this type
};
OracleAttribute Oracle(const Image& im, uint32_t inode, const std::string& type,
                       uint32_t type_number = 0) {
  std::istringstream lines(Shell("istat -r " + Quoted(im) + " " + std::to_string(inode)));
  OracleAttribute out;
  std::string line;
  bool in_wanted = false;
  while (std::getline(lines, line)) {
    unsigned t, id, record;
    if (std::sscanf(line.c_str(), "Type: %u-%u MFT Entry: %u", &t, &id, &record) == 3) {
      if (t == type_number) out.list_records.push_back(record);
      continue;
    }
    if (line.rfind("Type: ", 0) == 0) {
      if (line.find("$ATTRIBUTE_LIST") != std::string::npos) out.has_attribute_list = true;
      in_wanted = line.rfind("Type: " + type + " (", 0) == 0;
      continue;
    }
    if (!in_wanted) continue;
    unsigned long long a, b;
    if (std::sscanf(line.c_str(), " Starting address: %llu, length: %llu", &a, &b) == 2) {
      out.runs.push_back({a, b});
    } else if (line.find("Sparse") != std::string::npos) {
      out.sparse = true;
    }
  }
  return out;
}

uint32_t SectorsPerCluster(const Image& im) {
  std::ifstream f(im.path, std::ios::binary);
  f.seekg(std::streamoff{im.first_sector} * 512 + 0x0D);
  char c = 0;
  f.read(&c, 1);
  return static_cast<uint8_t>(c);
}

// The stamp make_ntfs_images.sh writes into every sector of a storage file.
uint32_t StampOf(uint32_t file_sector) {
  return 0x4B000000u | file_sector;
}

class NtfsToolVolumes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = BuildDir() + "/ntfs-images";
    script_output_ = Shell("'" + ScriptPath() + "' '" + dir_ + "' 2>&1; echo exit=$?");
  }
  void SetUp() override {
    ASSERT_NE(script_output_.find("exit=0"), std::string::npos) << script_output_;
    for (const Image& im : ReadManifest(dir_ + "/manifest")) images_[im.name] = im;
    ASSERT_GE(images_.size(), 11u);
  }
  const Image& Get(const std::string& name) {
    auto it = images_.find(name);
    if (it == images_.end()) {
      ADD_FAILURE() << "no volume " << name;
      static Image none;
      return none;
    }
    return it->second;
  }
  static std::string dir_;
  static std::string script_output_;
  std::map<std::string, Image> images_;
};
std::string NtfsToolVolumes::dir_;
std::string NtfsToolVolumes::script_output_;

// For every volume with a storage file: the locator's runs are sleuthkit's, cluster for cluster,
// moved to absolute sectors; and the sectors they name hold the file's stamps in file order.
// The table also says what each volume was made to show, and checks that it does.
TEST_F(NtfsToolVolumes, LocatorFindsTheSectorsSleuthkitGives) {
  struct Case {
    const char* volume;
    const char* file_name;
    size_t min_runs;       // the fixture really is fragmented...
    size_t min_backwards;  // ...with runs that lie before the run before them
    size_t records;        // records holding DATA extents (behind an attribute list if > 1)
  };
  const Case cases[] = {
      {"frag-c512", "STORAGE.KOR", 100, 2, 3},         // 1 sector per cluster
      {"frag-c4096", "STORAGE.KOR", 100, 2, 3},        // 8
      {"frag-c65536", "STORAGE.KOR", 50, 2, 1},        // 128; index records smaller than clusters
      {"mftfrag-c4096", "STORAGE.KOR", 50, 2, 2},      // $MFT and the root behind attribute lists
      {"frag-c4096-at63", "STORAGE.KOR", 100, 2, 3},   // partition at sector 63
      {"plain-c4096", "STORAGE.KOR", 1, 0, 1},         // one run
      {"plain-c1024", "STORAGE.KOR", 1, 0, 1},         // records sized in clusters
      {"plain-c4096-at2048", "STORAGE.KOR", 1, 0, 1},  // partition at sector 2048
      {"names-c4096", "storage.kor", 1, 0, 1},         // the name in lower case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    const Image& im = Get(c.volume);
    const uint32_t inode = InodeOf(im, c.file_name);
    ASSERT_NE(inode, kNoFileRecord);
    const OracleAttribute data = Oracle(im, inode, "$DATA", 0x80);
    ASSERT_FALSE(data.sparse);
    EXPECT_GE(data.runs.size(), c.min_runs);
    EXPECT_EQ(data.has_attribute_list, c.records > 1);
    if (c.records > 1) {
      EXPECT_GE(std::set<uint32_t>(data.list_records.begin(), data.list_records.end()).size(),
                c.records);
    }
    size_t backwards = 0;
    for (size_t i = 1; i < data.runs.size(); ++i)
      backwards += data.runs[i][0] < data.runs[i - 1][0];
    EXPECT_GE(backwards, c.min_backwards);

    const uint32_t spc = SectorsPerCluster(im);
    Runs want;
    uint64_t total = 0;
    for (const auto& r : data.runs) {
      want.push_back({im.first_sector + r[0] * spc, r[1] * spc});
      total += r[1] * spc;
    }

    std::string error;
    auto file = kern::FileBackend::Open(im.path, true, &error);
    ASSERT_NE(file, nullptr) << error;
    Disk disk(file.get());
    auto got = disk.Locate(im.first_sector);
    ASSERT_TRUE(got.has_value()) << disk.Trace();
    EXPECT_EQ(got->total, total);
    EXPECT_EQ(Merged(got->runs), Merged(want));
    EXPECT_EQ(disk.drive()->sector_size, 512);
    EXPECT_EQ(disk.Traced("KorBreakPoint"), 0u) << disk.Trace();

    uint32_t file_sector = 0;
    std::vector<uint8_t> buf;
    for (const auto& r : got->runs) {
      buf.resize(r[1] * 512);
      ASSERT_EQ(file->Read(r[0] * 512, buf.data(), static_cast<uint32_t>(buf.size())),
                kern::STATUS_SUCCESS);
      for (uint32_t s = 0; s < r[1]; ++s, ++file_sector) {
        ASSERT_EQ(Get32(&buf[size_t{s} * 512]), StampOf(file_sector))
            << "sector " << r[0] + s << " of run {" << r[0] << "+" << r[1] << "}";
      }
    }
  }
}

// Volumes that must not give a storage file, and the trace that says why.
TEST_F(NtfsToolVolumes, NoStorageFileWhereThereIsNone) {
  struct Case {
    const char* volume;
    const char* trace;
  };
  const Case cases[] = {
      // ntfs-3g leaves the truncated tail as a sparse run: no clusters on disk behind it.
      {"sparse-c4096", "sparse run"},
      {"none-c4096",
       "GetStorageRunList: FindFileRecordNumber did not find storage.kor (-1), "
       "returning NULL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    const Image& im = Get(c.volume);
    if (std::string(c.volume) == "sparse-c4096") {
      ASSERT_TRUE(Oracle(im, InodeOf(im, "STORAGE.KOR"), "$DATA").sparse);
    }
    std::string error;
    auto file = kern::FileBackend::Open(im.path, true, &error);
    ASSERT_NE(file, nullptr) << error;
    Disk disk(file.get());
    EXPECT_FALSE(disk.Locate(im.first_sector).has_value());
    EXPECT_EQ(disk.Traced(c.trace), 1u) << disk.Trace();
  }
}

// $MFT's own run list, on a volume whose $MFT grew into one-cluster holes until its DATA needed
// an attribute list with extents in records 16 and above (read through the partial run list).
// On the same volume the root directory keeps its FILE_NAME and INDEX_ROOT in extension records
// and its INDEX_ALLOCATION in two records (names are looked up there by the next test).
TEST_F(NtfsToolVolumes, MftRunListThroughItsAttributeList) {
  const Image& im = Get("mftfrag-c4096");
  ASSERT_NE(Oracle(im, 5, "$FILE_NAME", 0x30).list_records, std::vector<uint32_t>{5});
  ASSERT_NE(Oracle(im, 5, "$INDEX_ROOT", 0x90).list_records, std::vector<uint32_t>{5});
  ASSERT_GE(Oracle(im, 5, "$INDEX_ALLOCATION", 0xA0).list_records.size(), 2u);
  const OracleAttribute mft = Oracle(im, 0, "$DATA", 0x80);
  ASSERT_TRUE(mft.has_attribute_list);
  ASSERT_GE(mft.runs.size(), 100u);
  ASSERT_GE(mft.list_records.size(), 2u);
  ASSERT_GE(mft.list_records.back(), 16u);
  std::string error;
  auto file = kern::FileBackend::Open(im.path, true, &error);
  ASSERT_NE(file, nullptr) << error;
  Disk disk(file.get());
  MftInfo* info = disk.Mft(im.first_sector);
  ASSERT_NE(info, nullptr) << disk.Trace();
  // Sleuthkit stops at the data size; the run list covers the allocation, which may be longer.
  Runs got = Merged(RunsOf(info->mft_run_list));
  Runs want = Merged(mft.runs);
  ASSERT_GE(got.size(), want.size());
  got.resize(want.size());
  EXPECT_GE(got.back()[1], want.back()[1]);
  got.back()[1] = want.back()[1];
  EXPECT_EQ(got, want);
  // Record 0 itself, then every record the list names for DATA, all before the run list exists.
  EXPECT_EQ(disk.Traced("GetFileRecord1: MftInfo->MftRunList == NULL\n"),
            1 + mft.list_records.size())
      << disk.Trace();
  FreeMftInfo(info);
}

// Names in the root's index: a-z fold to A-Z and nothing else does; every entry of a large index
// (index records several levels deep) is reached.
TEST_F(NtfsToolVolumes, FindFileRecordNumberFoldsAsciiOnly) {
  struct Case {
    const char* volume;
    const char16_t* wanted;
    const char* entry;  // the entry it must find (as fls prints it), or none
  };
  const Case cases[] = {
      {"names-c4096", u"STORAGE.KOR", "storage.kor"},
      {"names-c4096", u"Storage.Kor", "storage.kor"},
      {"names-c4096", u"\u00c4pfel.txt", "\u00c4pfel.txt"},
      {"names-c4096", u"\u00c4PFEL.TXT", "\u00c4pfel.txt"},
      {"names-c4096", u"\u00e4pfel.txt", nullptr},
      {"names-c4096", u"STORAGE.KO", nullptr},
      {"names-c4096", u"STORAGE.KORE", nullptr},
      {"frag-c4096", u"A-A-RATHER-LONG-DIRECTORY-ENTRY-NAME-00000.TXT",
       "a-a-rather-long-directory-entry-name-00000.txt"},
      {"frag-c4096", u"a-a-rather-long-directory-entry-name-00299.txt",
       "a-a-rather-long-directory-entry-name-00299.txt"},
      {"frag-c4096", u"fill-00001", "fill-00001"},
      {"frag-c4096", u"filler", "filler"},
      {"mftfrag-c4096", u"STORAGE.KOR", "STORAGE.KOR"},
      {"mftfrag-c4096", u"empty-a-rather-long-directory-entry-name-00007",
       "empty-a-rather-long-directory-entry-name-00007"},
      {"frag-c65536", u"A-A-RATHER-LONG-DIRECTORY-ENTRY-NAME-00150.TXT",
       "a-a-rather-long-directory-entry-name-00150.txt"},
      {"frag-c512", u"a-a-rather-long-directory-entry-name-00150.txt",
       "a-a-rather-long-directory-entry-name-00150.txt"},
      {"frag-c4096", u"NOT-THERE.TXT", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.volume) + " " + (c.entry ? c.entry : "(absent)"));
    const Image& im = Get(c.volume);
    std::string error;
    auto file = kern::FileBackend::Open(im.path, true, &error);
    ASSERT_NE(file, nullptr) << error;
    Disk disk(file.get());
    MftInfo* info = disk.Mft(im.first_sector);
    ASSERT_NE(info, nullptr);
    const uint32_t want = c.entry == nullptr ? kNoFileRecord : InodeOf(im, c.entry);
    if (c.entry != nullptr) {
      ASSERT_NE(want, kNoFileRecord);
    }
    EXPECT_EQ(FindFileRecordNumber(c.wanted, nullptr, info), want) << disk.Trace();
    FreeMftInfo(info);
  }
}

// Record sizes from the boot sector: stored 0xF6 is 2^10 bytes; a positive value counts clusters.
TEST_F(NtfsToolVolumes, RecordSizesFromTheBootSector) {
  struct Case {
    const char* volume;
    uint32_t file_record, index_record;
  };
  const Case cases[] = {
      {"frag-c512", 1024, 4096},    // stored as 2 and 8 clusters of 512 bytes
      {"plain-c1024", 1024, 4096},  // 1 and 4 clusters
      {"plain-c4096", 1024, 4096},  // 0xF6 and 0xF4
      {"frag-c65536", 1024, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    const Image& im = Get(c.volume);
    std::string error;
    auto file = kern::FileBackend::Open(im.path, true, &error);
    ASSERT_NE(file, nullptr) << error;
    Disk disk(file.get());
    MftInfo* info = disk.Mft(im.first_sector);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->file_record_size, c.file_record);
    EXPECT_EQ(info->sectors_per_file_record, c.file_record / 512);
    EXPECT_EQ(info->index_record_size, c.index_record);
    EXPECT_EQ(info->sectors_per_index_record, c.index_record / 512);
    EXPECT_EQ(info->sectors_per_cluster, SectorsPerCluster(im));
    FreeMftInfo(info);
  }
}

// ------------------------------------------------------------------------------------------
// Copies of tool-made volumes in memory, with bytes changed where the tools never put them.

class MemoryVolume {
 public:
  explicit MemoryVolume(const Image& im) : image_(im), mem_(FileSize(im.path)) {
    std::ifstream f(im.path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (uint64_t at = 0;; at += chunk.size()) {
      f.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const auto n = static_cast<size_t>(f.gcount());
      if (n == 0) break;
      bool zero = true;
      for (size_t i = 0; i < n && zero; ++i) zero = chunk[i] == 0;
      if (!zero) mem_.Write(at, chunk.data(), static_cast<uint32_t>(n / 512 * 512));
      if (n < chunk.size()) break;
    }
    spc_ = SectorsPerCluster(im);
    mft_ = Oracle(im, 0, "$DATA").runs;
  }
  kern::MemoryBackend& backend() { return mem_; }
  const Image& image() const { return image_; }
  uint32_t spc() const { return spc_; }

  std::vector<uint8_t> Read(uint64_t sector, uint32_t count) {
    std::vector<uint8_t> v(size_t{count} * 512);
    mem_.Read((image_.first_sector + sector) * 512, v.data(), static_cast<uint32_t>(v.size()));
    return v;
  }
  void Write(uint64_t sector, const std::vector<uint8_t>& v) {
    mem_.Write((image_.first_sector + sector) * 512, v.data(), static_cast<uint32_t>(v.size()));
  }
  // Volume sector of a file-relative sector through cluster runs.
  uint64_t Through(const Runs& runs, uint64_t file_sector) const {
    uint64_t vcn = 0;
    for (const auto& r : runs) {
      if (file_sector / spc_ < vcn + r[1])
        return (r[0] + file_sector / spc_ - vcn) * spc_ + file_sector % spc_;
      vcn += r[1];
    }
    ADD_FAILURE() << "file sector " << file_sector << " past the runs";
    return 0;
  }
  // A multi-sector record (file record or index record) with its update sequence undone, and
  // written back with it redone.
  std::vector<uint8_t> LoadRecord(const Runs& runs, uint64_t file_sector, uint32_t sectors) {
    std::vector<uint8_t> r;
    for (uint32_t i = 0; i < sectors; ++i) {
      auto s = Read(Through(runs, file_sector + i), 1);
      r.insert(r.end(), s.begin(), s.end());
    }
    const uint16_t usa = Get16(&r[4]);
    for (uint32_t i = 1; i <= sectors; ++i) std::memcpy(&r[i * 512 - 2], &r[usa + 2 * i], 2);
    return r;
  }
  void StoreRecord(const Runs& runs, uint64_t file_sector, std::vector<uint8_t> r,
                   bool protect = true) {
    const auto sectors = static_cast<uint32_t>(r.size() / 512);
    if (protect) {
      const uint16_t usa = Get16(&r[4]);
      for (uint32_t i = 1; i <= sectors; ++i) {
        std::memcpy(&r[usa + 2 * i], &r[i * 512 - 2], 2);
        std::memcpy(&r[i * 512 - 2], &r[usa], 2);
      }
    }
    for (uint32_t i = 0; i < sectors; ++i) {
      Write(Through(runs, file_sector + i),
            std::vector<uint8_t>(r.begin() + i * 512, r.begin() + (i + 1) * 512));
    }
  }
  std::vector<uint8_t> FileRecord(uint32_t n) { return LoadRecord(mft_, uint64_t{n} * 2, 2); }
  std::vector<uint8_t> RawFileRecord(uint32_t n) {
    std::vector<uint8_t> r;
    for (uint32_t i = 0; i < 2; ++i) {
      auto s = Read(Through(mft_, uint64_t{n} * 2 + i), 1);
      r.insert(r.end(), s.begin(), s.end());
    }
    return r;
  }
  void PutFileRecord(uint32_t n, const std::vector<uint8_t>& r, bool protect = true) {
    StoreRecord(mft_, uint64_t{n} * 2, r, protect);
  }

 private:
  static uint64_t FileSize(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    return static_cast<uint64_t>(f.tellg());
  }
  Image image_;
  kern::MemoryBackend mem_;
  uint32_t spc_ = 1;
  Runs mft_;
};

// Offset of the first attribute of `type` in a file record (test-side walk), or 0.
uint32_t AttributeAt(const std::vector<uint8_t>& rec, uint32_t type) {
  for (uint32_t at = Get16(&rec[0x14]); at + 8 <= rec.size();) {
    const uint32_t t = Get32(&rec[at]);
    if (t == 0xFFFFFFFF) break;
    if (t == type) return at;
    const uint32_t len = Get32(&rec[at + 4]);
    if (len == 0) break;
    at += len;
  }
  return 0;
}

// Replaces the mapping pairs of the non-resident attribute at `at`, keeping its VCN range. When
// they need more room the attribute grows; it must then be the record's last.
void SetMappingPairs(std::vector<uint8_t>& rec, uint32_t at, const std::vector<uint8_t>& pairs) {
  const uint32_t start = at + Get16(&rec[at + 0x20]);
  uint32_t end = at + Get32(&rec[at + 4]);
  if (start + pairs.size() + 1 > end) {
    ASSERT_EQ(Get32(&rec[end]), 0xFFFFFFFFu) << "the attribute to grow is not the last";
    end = static_cast<uint32_t>((start + pairs.size() + 1 + 7) / 8 * 8);
    ASSERT_LE(end + 8, rec.size() - 8);
    Put32(&rec[at + 4], end - at);
    std::fill(rec.begin() + start, rec.begin() + end + 8, 0);
    Put32(&rec[end], 0xFFFFFFFF);
    Put32(&rec[0x18], end + 8);  // bytes in use
  }
  std::fill(rec.begin() + start, rec.begin() + end, 0);
  std::copy(pairs.begin(), pairs.end(), rec.begin() + start);
}

class NtfsPatchedVolumes : public NtfsToolVolumes {};

// One change to a small contiguous volume per case; each must give no storage file, say why
// where the locator has something to say, and leave no memory behind (Locate checks).
TEST_F(NtfsPatchedVolumes, DamagedStructuresGiveNoStorageFile) {
  const Image& im = Get("plain-c4096");
  const uint32_t storage = InodeOf(im, "STORAGE.KOR");
  ASSERT_NE(storage, kNoFileRecord);
  const Runs data = Oracle(im, storage, "$DATA").runs;
  ASSERT_EQ(data.size(), 1u);
  const auto lcn = static_cast<uint32_t>(data[0][0]);
  const auto clusters = static_cast<uint32_t>(data[0][1]);
  ASSERT_GT(clusters, 1u);
  ASSERT_LT(clusters, 0x8000u);

  using Edit = std::function<void(MemoryVolume&, std::vector<uint8_t> & storage_record)>;
  auto pairs = [](std::vector<uint8_t> bytes) {
    return Edit([bytes](MemoryVolume&, std::vector<uint8_t>& rec) {
      SetMappingPairs(rec, AttributeAt(rec, 0x80), bytes);
    });
  };
  auto le = [](uint32_t v, int n) {
    std::vector<uint8_t> b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
  };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto boot = [](uint32_t offset, std::vector<uint8_t> bytes) {
    return Edit([offset, bytes](MemoryVolume& v, std::vector<uint8_t>&) {
      auto b = v.Read(0, 1);
      std::copy(bytes.begin(), bytes.end(), b.begin() + offset);
      v.Write(0, b);
    });
  };
  struct Case {
    const char* what;
    Edit edit;
    const char* trace;  // must appear (empty: any reason will do)
  };
  const Case cases[] = {
      {"record without FILE",
       [](MemoryVolume&, std::vector<uint8_t>& r) { std::memcpy(&r[0], "BAAD", 4); },
       "sanity failed! (ReadResult 1)"},
      {"sparse first run (no offset bytes)", pairs(cat({{0x02}, le(clusters, 2), {0}})),
       "sparse run at VCN 0"},
      {"sparse run after a real one",
       pairs(cat({{0x31, 1}, le(lcn, 3), {0x02}, le(clusters - 1, 2), {0}})),
       "sparse run at VCN 1"},
      {"offset field of 5 bytes", pairs(cat({{0x52}, le(clusters, 2), le(lcn, 4), {0, 0}})),
       "UnpackLengthOffset: LengthFieldSize (LONIBBLE) = 2 OffsetFieldSize = 5 (*buffer = 52"},
      {"length field of 5 bytes", pairs(cat({{0x35}, le(clusters, 4), {0}, le(lcn, 3)})),
       "UnpackLengthOffset: LengthFieldSize (LONIBBLE) = 5 OffsetFieldSize = 3 (*buffer = 35"},
      {"run of length 0", pairs(cat({{0x31, 0}, le(lcn, 3), {0x32}, le(clusters, 2), le(lcn, 3)})),
       "outside the volume or the extent"},
      {"run past the volume's end", pairs(cat({{0x42}, le(clusters, 2), le(0x7FFFFFF0, 4)})),
       "outside the volume or the extent"},
      {"run before cluster 0", pairs(cat({{0x31, 1}, le(lcn, 3), {0x41, 1}, le(0x80000000u, 4)})),
       "outside the volume or the extent"},
      {"mapping pairs end early", pairs(cat({{0x31, 1}, le(lcn, 3)})), "mapping pairs end after 1"},
      {"pair cut by the attribute's end",
       [](MemoryVolume&, std::vector<uint8_t>& r) {
         const uint32_t at = AttributeAt(r, 0x80);
         const uint32_t len = Get32(&r[at + 4]);
         std::fill(r.begin() + at + Get16(&r[at + 0x20]), r.begin() + at + len, 0);
         r[at + len - 1] = 0x44;  // a pair header in the attribute's last byte
         Put16(&r[at + 0x20], static_cast<uint16_t>(len - 1));
       },
       "UnpackLengthOffset: pair runs past the attribute"},
      {"extent that does not start at VCN 0",
       [](MemoryVolume&, std::vector<uint8_t>& r) { Put64(&r[AttributeAt(r, 0x80) + 0x10], 1); },
       "extent starts at VCN 1, expected 0"},
      {"last VCN past 32-bit clusters",
       [](MemoryVolume&, std::vector<uint8_t>& r) {
         Put64(&r[AttributeAt(r, 0x80) + 0x18], uint64_t{1} << 40);
       },
       "does not fit the volume"},
      {"DATA attribute of length 0",
       [](MemoryVolume&, std::vector<uint8_t>& r) { Put32(&r[AttributeAt(r, 0x80) + 4], 0); }, ""},
      {"DATA attribute longer than the record",
       [](MemoryVolume&, std::vector<uint8_t>& r) { Put32(&r[AttributeAt(r, 0x80) + 4], 0x10000); },
       ""},
      {"first attribute past the record",
       [](MemoryVolume&, std::vector<uint8_t>& r) { Put16(&r[0x14], 0xFFF8); }, ""},
      {"mapping pairs offset past the attribute",
       [](MemoryVolume&, std::vector<uint8_t>& r) {
         const uint32_t at = AttributeAt(r, 0x80);
         Put16(&r[at + 0x20], static_cast<uint16_t>(Get32(&r[at + 4])));
       },
       ""},
      {"resident value past the attribute",
       [](MemoryVolume&, std::vector<uint8_t>& r) {
         // $STANDARD_INFORMATION, walked on the way to DATA
         Put32(&r[AttributeAt(r, 0x10) + 0x10], 0xFFFFFF00);
       },
       ""},
      {"update sequence count 0", [](MemoryVolume&, std::vector<uint8_t>& r) { Put16(&r[6], 0); },
       "ApplyUpdateSequence: array at 30 with 0 elements does not fit 400 bytes"},
      {"update sequence count past the record",
       [](MemoryVolume&, std::vector<uint8_t>& r) { Put16(&r[6], 0xFFFF); },
       "ApplyUpdateSequence: array at 30 with ffff elements"},
      {"update sequence array past the record",
       [](MemoryVolume&, std::vector<uint8_t>& r) { Put16(&r[4], 0x3FE); },
       "ApplyUpdateSequence: array at 3fe"},
      {"root directory record without FILE",
       [](MemoryVolume& v, std::vector<uint8_t>&) {
         auto root = v.FileRecord(5);
         std::memcpy(&root[0], "BAAD", 4);
         v.PutFileRecord(5, root);
       },
       "sanity failed!"},
      {"root directory without INDEX_ROOT",
       [](MemoryVolume& v, std::vector<uint8_t>&) {
         // The root's INDEX_ROOT lies in an extension record that its attribute list names.
         const auto holders = Oracle(v.image(), 5, "$INDEX_ROOT", 0x90).list_records;
         const uint32_t n = holders.empty() ? 5 : holders[0];
         auto rec = v.FileRecord(n);
         const uint32_t at = AttributeAt(rec, 0x90);
         ASSERT_NE(at, 0u);
         Put32(&rec[at], 0x91);
         v.PutFileRecord(n, rec);
       },
       "FindFileRecordNumber: DID NOT find INDEX_ROOT_TYPE in root file record\n"},
      {"no boot signature", boot(0x1FE, {0, 0}), "FindMFT: BootSector->Signature is not 0xAA55\n"},
      {"4096 bytes per sector", boot(0x0B, {0x00, 0x10}), "FindMFT: boot sector refused"},
      {"no sectors per cluster", boot(0x0D, {0}), "FindMFT: boot sector refused"},
      {"3 sectors per cluster", boot(0x0D, {3}), "FindMFT: boot sector refused"},
      {"sectors per cluster as a negative power", boot(0x0D, {0xF4}),
       "FindMFT: boot sector refused"},
      {"file record of 1 byte (2^32 mod 32)", boot(0x40, {0xE0, 0, 0, 0}),
       "FindMFT: boot sector refused"},
      {"file record of 64 clusters", boot(0x40, {0x40, 0, 0, 0}), "FindMFT: boot sector refused"},
      {"file record of 2^31 bytes", boot(0x40, {0xE1, 0xFF, 0xFF, 0xFF}),
       "FindMFT: boot sector refused"},
      {"index record of 2^17 bytes", boot(0x44, {0xEF, 0, 0, 0}), "FindMFT: boot sector refused"},
      {"total sectors past 32 bits", boot(0x2C, {1, 0, 0, 0}), "FindMFT: boot sector refused"},
      {"MFT past the volume", boot(0x30, {0xFF, 0xFF, 0xFF, 0x00}), "FindMFT: boot sector refused"},
      {"MFT cluster past 32 bits", boot(0x34, {1, 0, 0, 0}), "FindMFT: boot sector refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryVolume v(im);
    auto rec = v.FileRecord(storage);
    const auto original = rec;
    c.edit(v, rec);
    if (rec != original) {
      if (std::string(c.what).rfind("update sequence", 0) == 0) {
        // The header's array fields are changed on disk as they are, sequence numbers and all.
        auto on_disk = v.RawFileRecord(storage);
        std::copy(rec.begin(), rec.begin() + 8, on_disk.begin());
        v.PutFileRecord(storage, on_disk, false);
      } else {
        v.PutFileRecord(storage, rec);
      }
    }
    Disk disk(&v.backend());
    EXPECT_FALSE(disk.Locate(im.first_sector).has_value()) << disk.Trace();
    if (*c.trace != 0) {
      EXPECT_GE(disk.Traced(c.trace), 1u) << disk.Trace();
    }
    // Over-wide fields come with the break-point trace.
    if (std::string(c.trace).rfind("UnpackLengthOffset: LengthFieldSize", 0) == 0) {
      EXPECT_EQ(disk.Traced("KorBreakPoint hit at NTFSInit line"), 1u) << disk.Trace();
    }
  }
}

// The storage file whose DATA lies in extension records behind a non-resident attribute list:
// damage to the list or to what it names gives no storage file.
TEST_F(NtfsPatchedVolumes, DamagedAttributeListGivesNoStorageFile) {
  const Image& im = Get("frag-c4096");
  const uint32_t storage = InodeOf(im, "STORAGE.KOR");
  const OracleAttribute list = Oracle(im, storage, "$ATTRIBUTE_LIST");
  ASSERT_EQ(list.runs.size(), 1u);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>& entries)> edit;
    const char* trace;
  };
  // Entries are in type order; find the second DATA entry (an extension record's extent).
  auto second_data = [](std::vector<uint8_t>& e) -> uint8_t* {
    int seen = 0;
    for (uint32_t at = 0; at + 0x1A <= e.size() && Get16(&e[at + 4]) != 0;
         at += Get16(&e[at + 4])) {
      if (Get32(&e[at]) == 0x80 && ++seen == 2) return &e[at];
    }
    return nullptr;
  };
  const Case cases[] = {
      {"entry of length 0", [&](std::vector<uint8_t>& e) { Put16(second_data(e) + 4, 0); },
       "GetRunListGivenFileRecord: attribute list entry at"},
      {"entry longer than the list",
       [&](std::vector<uint8_t>& e) { Put16(second_data(e) + 4, 0xFFF0); },
       "GetRunListGivenFileRecord: attribute list entry at"},
      {"entry naming a record without the extent",
       [&](std::vector<uint8_t>& e) { Put32(second_data(e) + 0x10, 5); },
       "GetRunListGivenFileRecord: record 5 holds no extent of 80"},
      {"entry naming a record past 32 bits",
       [&](std::vector<uint8_t>& e) { Put16(second_data(e) + 0x14, 1); },
       "GetRunListGivenFileRecord: attribute list entry at"},
      {"entry naming a record past the MFT",
       [&](std::vector<uint8_t>& e) { Put32(second_data(e) + 0x10, 0x7FFFFFFF); },
       "GetFileRecord1: sanity failed! (ReadResult 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryVolume v(im);
    const uint64_t sector = list.runs[0][0] * v.spc();
    auto bytes = v.Read(sector, 8);
    ASSERT_NE(second_data(bytes), nullptr);
    c.edit(bytes);
    v.Write(sector, bytes);
    Disk disk(&v.backend());
    EXPECT_FALSE(disk.Locate(im.first_sector).has_value());
    EXPECT_GE(disk.Traced(c.trace), 1u) << disk.Trace();
  }
}

// The root's index records, patched: sub-node VCNs that point back at nodes already visited (or
// at themselves), outside the allocation, nodes without "INDX", entries of length 0. The scan
// ends, skips what it cannot use, and still finds names in the nodes it can.
TEST_F(NtfsPatchedVolumes, IndexScanSurvivesCyclesAndDamage) {
  const Image& im = Get("frag-c4096");
  const Runs alloc = Oracle(im, 5, "$INDEX_ALLOCATION").runs;
  ASSERT_FALSE(alloc.empty());
  uint64_t blocks = 0;
  for (const auto& r : alloc) blocks += r[1];  // 4 KiB index records in 4 KiB clusters
  ASSERT_GE(blocks, 10u);

  // Every index record's entries, as (block, entry offset) by name, test-side.
  struct Entry {
    uint64_t block;
    uint32_t offset;
  };
  auto walk = [](std::vector<uint8_t>& r, const std::function<void(uint32_t)>& each) {
    for (uint32_t at = 0x18 + Get32(&r[0x18]); at + 0x10 <= r.size();) {
      each(at);
      const uint16_t len = Get16(&r[at + 8]);
      if ((r[at + 0xC] & 2) != 0 || len == 0) break;
      at += len;
    }
  };
  auto name_at = [](const std::vector<uint8_t>& r, uint32_t at) {
    std::string s;
    for (uint32_t i = 0; i < r[at + 0x50]; ++i) s += static_cast<char>(r[at + 0x52 + 2 * i]);
    return s;
  };
  MemoryVolume pristine(im);
  std::map<std::string, Entry> entries;
  std::vector<uint64_t> leaves;
  for (uint64_t b = 0; b < blocks; ++b) {
    auto r = pristine.LoadRecord(alloc, b * 8, 8);
    if (std::memcmp(r.data(), "INDX", 4) != 0) continue;
    bool leaf = true;
    walk(r, [&](uint32_t at) {
      if ((r[at + 0xC] & 1) != 0) leaf = false;
      if ((r[at + 0xC] & 2) == 0) entries[name_at(r, at)] = {b, at};
    });
    if (leaf) leaves.push_back(b);
  }
  ASSERT_GE(leaves.size(), 4u);
  // STORAGE.KOR sorts after every other name here: it lies in the rightmost leaf, reached only
  // through the sub-node of the root's last entry.
  ASSERT_EQ(entries.count("STORAGE.KOR"), 1u);
  ASSERT_EQ(entries["STORAGE.KOR"].block, leaves.back());
  ASSERT_LT(leaves.size(), blocks) << "the index needs a level of index records above the leaves";
  // Two names in different leaves: one whose node gets damaged, one that must still be found.
  std::string lost, kept;
  for (const auto& [name, e] : entries) {
    if (e.block == leaves[1] && lost.empty()) lost = name;
    if (e.block == leaves[leaves.size() - 2] && kept.empty()) kept = name;
  }
  ASSERT_FALSE(lost.empty());
  ASSERT_FALSE(kept.empty());
  const uint32_t kept_inode = InodeOf(im, kept);
  const uint32_t lost_inode = InodeOf(im, lost);
  auto u16 = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };

  // Rewrites every sub-node pointer of every index record with `vcn_for(block, entry ordinal)`.
  auto repoint = [&](MemoryVolume& v, const std::function<uint64_t(uint64_t, int)>& vcn_for) {
    for (uint64_t b = 0; b < blocks; ++b) {
      auto r = v.LoadRecord(alloc, b * 8, 8);
      if (std::memcmp(r.data(), "INDX", 4) != 0) continue;
      int ordinal = 0;
      walk(r, [&](uint32_t at) {
        if ((r[at + 0xC] & 1) != 0) Put64(&r[at + Get16(&r[at + 8]) - 8], vcn_for(b, ordinal++));
      });
      v.StoreRecord(alloc, b * 8, r);
    }
  };
  struct Case {
    const char* what;
    std::function<void(MemoryVolume&)> edit;
    const char* trace;
    bool damages_lost;  // the node holding `lost` is damaged; the one holding `kept` is not
  };
  const Case cases[] = {
      {"every sub-node points at the node itself",
       [&](MemoryVolume& v) { repoint(v, [](uint64_t b, int) { return b; }); },
       "FindFileRecordNumber: sub-node VCN", false},
      {"sub-nodes point at one another in a ring",
       [&](MemoryVolume& v) {
         repoint(v, [&](uint64_t b, int i) { return (b + 1 + static_cast<uint64_t>(i)) % blocks; });
       },
       "met again, skipped", false},
      {"sub-node VCNs outside the allocation",
       [&](MemoryVolume& v) {
         repoint(v, [](uint64_t, int i) { return 0x100000u + static_cast<uint64_t>(i); });
       },
       "outside the index, skipped", false},
      {"a leaf without INDX",
       [&](MemoryVolume& v) {
         auto r = v.LoadRecord(alloc, entries[lost].block * 8, 8);
         std::memcpy(r.data(), "XXXX", 4);
         v.StoreRecord(alloc, entries[lost].block * 8, r);
       },
       "is not INDX, skipped", true},
      {"a leaf whose update sequence does not fit",
       [&](MemoryVolume& v) {
         auto raw = v.Read(v.Through(alloc, entries[lost].block * 8), 1);
         Put16(&raw[6], 40);
         v.Write(v.Through(alloc, entries[lost].block * 8), raw);
       },
       "ApplyUpdateSequence: array at 28 with 28 elements", true},
      {"an entry of length 0 ends its node",
       [&](MemoryVolume& v) {
         auto r = v.LoadRecord(alloc, entries[lost].block * 8, 8);
         Put16(&r[0x18 + Get32(&r[0x18]) + 8], 0);
         v.StoreRecord(alloc, entries[lost].block * 8, r);
       },
       "", true},
      {"the first entry offset past the record",
       [&](MemoryVolume& v) {
         auto r = v.LoadRecord(alloc, entries[lost].block * 8, 8);
         Put32(&r[0x18], 0xFFFFFF00);
         v.StoreRecord(alloc, entries[lost].block * 8, r);
       },
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryVolume v(im);
    c.edit(v);
    Disk disk(&v.backend());
    MftInfo* info = disk.Mft(im.first_sector);
    ASSERT_NE(info, nullptr);
    const int64_t before = kern::PoolTotalsForTag(kPoolTag).blocks;
    EXPECT_EQ(FindFileRecordNumber(u"NOT-THERE.TXT", nullptr, info), kNoFileRecord);
    const uint32_t got_lost = FindFileRecordNumber(u16(lost).c_str(), nullptr, info);
    const uint32_t got_kept = FindFileRecordNumber(u16(kept).c_str(), nullptr, info);
    if (c.damages_lost) {
      EXPECT_EQ(got_lost, kNoFileRecord);
      EXPECT_EQ(got_kept, kept_inode);
    } else {
      // Cut-off parts of the tree are not found; nothing is ever found wrongly.
      EXPECT_TRUE(got_lost == kNoFileRecord || got_lost == lost_inode) << got_lost;
      EXPECT_TRUE(got_kept == kNoFileRecord || got_kept == kept_inode) << got_kept;
    }
    EXPECT_EQ(kern::PoolTotalsForTag(kPoolTag).blocks, before);
    if (*c.trace != 0) {
      EXPECT_GE(disk.Traced(c.trace), 1u) << disk.Trace();
    }
    FreeMftInfo(info);
  }
}

// Clusters per file record stored as 1 with 8 sectors of 512 bytes per cluster: 4096-byte records
// (the volume's real 1024-byte records then lie at the start of each; record 0 still reads).
TEST_F(NtfsPatchedVolumes, OneClusterFileRecords) {
  MemoryVolume v(Get("plain-c4096"));
  auto boot = v.Read(0, 1);
  Put32(&boot[0x40], 1);
  v.Write(0, boot);
  Disk disk(&v.backend());
  MftInfo* info = disk.Mft(0);
  ASSERT_NE(info, nullptr) << disk.Trace();
  EXPECT_EQ(info->file_record_size, 4096u);
  EXPECT_EQ(info->sectors_per_file_record, 8u);
  FreeMftInfo(info);
}

// Reads and writes through a hand-made run list: one transfer per stretch of contiguous
// clusters, the right sectors in the right order, nothing past the list.
TEST_F(NtfsPatchedVolumes, ReadRunMappedSectors) {
  MemoryVolume v(Get("plain-c4096-at2048"));
  Disk disk(&v.backend());
  MftInfo* info = disk.Mft(2048);
  ASSERT_NE(info, nullptr);
  // 2 clusters at LCN 40, then 3 at LCN 30 (before it), then 1 at LCN 50.
  const uint32_t runs[][2] = {{2, 40}, {3, 30}, {1, 50}};
  RunNode* list = NewRunList(runs, 3);
  // Sectors 12 .. 43 of the file: the last 4 of cluster 1, clusters 2-4, the first 4 of 5.
  const uint64_t reads_before = disk.counting().ReadCount();
  uint8_t* got = ReadRunMappedSectors(nullptr, 12, 32, false, list, info);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(disk.counting().ReadCount() - reads_before, 3u);
  const uint32_t expected_sectors[] = {40 * 8 + 12, 30 * 8, 50 * 8};
  const uint32_t counts[] = {4, 24, 4};
  uint32_t at = 0;
  for (int i = 0; i < 3; ++i) {
    auto want = v.Read(expected_sectors[i], counts[i]);
    EXPECT_EQ(std::memcmp(got + at * 512, want.data(), want.size()), 0) << "piece " << i;
    at += counts[i];
  }
  FreeBlock(got);

  // Writing: stamp file sectors 6 .. 9 (crossing from the first run into the second).
  uint8_t stamp[4 * 512];
  for (uint32_t i = 0; i < sizeof stamp; ++i) stamp[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(ReadRunMappedSectors(stamp, 14, 4, true, list, info), stamp);
  EXPECT_EQ(std::memcmp(v.Read(40 * 8 + 14, 2).data(), stamp, 1024), 0);
  EXPECT_EQ(std::memcmp(v.Read(30 * 8, 2).data(), stamp + 1024, 1024), 0);

  // Past the list's 6 clusters: nothing, and nothing allocated is left behind.
  const int64_t blocks = kern::PoolTotalsForTag(kPoolTag).blocks;
  EXPECT_EQ(ReadRunMappedSectors(nullptr, 44, 8, false, list, info), nullptr);
  EXPECT_EQ(ReadRunMappedSectors(nullptr, 48, 1, false, list, info), nullptr);
  EXPECT_EQ(kern::PoolTotalsForTag(kPoolTag).blocks, blocks);
  FreeRunList(list);
  FreeMftInfo(info);
}

// Before $MFT's run list exists, records 0-15 are read from the MFT's start and others only
// through a partial run list.
TEST_F(NtfsPatchedVolumes, FileRecordsBeforeTheMftRunList) {
  const Image& im = Get("plain-c4096");
  MemoryVolume v(im);
  Disk disk(&v.backend());
  MftInfo* info = disk.Mft(0);
  ASSERT_NE(info, nullptr);
  const uint32_t storage = InodeOf(im, "STORAGE.KOR");
  ASSERT_GE(storage, 16u);
  uint8_t* with_list = GetFileRecord(storage, nullptr, info);
  ASSERT_NE(with_list, nullptr);

  RunNode* mft = info->mft_run_list;
  info->mft_run_list = nullptr;
  uint8_t* root = GetFileRecord(5, nullptr, info);
  EXPECT_NE(root, nullptr);
  EXPECT_EQ(GetFileRecord1(storage, nullptr, nullptr, info), nullptr);
  EXPECT_EQ(disk.Traced("GetFileRecord1: PartialMftRunList == NULL, returning NULL\n"), 1u);
  uint8_t* partial = GetFileRecord1(storage, nullptr, mft, info);
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(std::memcmp(partial, with_list, info->file_record_size), 0);
  EXPECT_EQ(GetFileRecord1(kNoFileRecord, nullptr, mft, info), nullptr);
  EXPECT_EQ(disk.Traced("GetFileRecord1: invalid FileRecordNumber returning NULL!\n"), 1u);
  info->mft_run_list = mft;
  FreeBlock(root);
  FreeBlock(partial);
  FreeBlock(with_list);
  FreeMftInfo(info);
}

// Every read failing in turn, and every allocation failing in turn: each gives no storage file or
// the right one, and leaks nothing.
TEST_F(NtfsPatchedVolumes, ReadAndAllocationFailures) {
  const Image& im = Get("frag-c4096");
  MemoryVolume v(im);
  Runs want;
  {
    Disk disk(&v.backend());
    auto got = disk.Locate(0);
    ASSERT_TRUE(got.has_value());
    want = got->runs;
  }
  for (uint64_t k = 0;; ++k) {
    Disk disk(&v.backend());
    kern::FaultRule rule;
    rule.op = kern::FaultRule::kRead;
    rule.after = k;
    disk.faults().AddRule(rule);
    auto got = disk.Locate(0);
    if (disk.faults().FaultsFired() == 0) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->runs, want);
      break;
    }
    // A failure may be got round (record 5 unreadable: the root is searched for from record 0),
    // but never gives a wrong list.
    if (got.has_value()) {
      EXPECT_EQ(got->runs, want) << "read " << k;
    }
    ASSERT_LT(k, 1000u);
  }
  for (uint64_t k = 1;; ++k) {
    Disk disk(&v.backend());
    std::optional<Located> got;
    uint64_t refused;
    {
      const int64_t failures = kern::PoolTotals().failures;
      kern::PoolFaultScope scope({.fail_nth = k, .only_tag = kPoolTag});
      got = disk.Locate(0);
      refused = static_cast<uint64_t>(kern::PoolTotals().failures - failures);
    }
    if (refused == 0) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->runs, want);
      break;
    }
    if (got.has_value()) {
      EXPECT_EQ(got->runs, want) << "allocation " << k;
    }
    ASSERT_LT(k, 100000u);
  }
}

// ------------------------------------------------------------------------------------------
// Decoding units.

TEST(NtfsUnits, UnpackLengthOffset) {
  struct Case {
    std::vector<uint8_t> pair;
    bool ok;
    uint32_t length;
    int32_t offset;
    size_t consumed;
  };
  const Case cases[] = {
      {{0x11, 0x05, 0x10}, true, 5, 16, 3},
      {{0x21, 0x05, 0x34, 0x12}, true, 5, 0x1234, 4},
      {{0x11, 0x05, 0xF0}, true, 5, -16, 3},  // negative
      {{0x21, 0x05, 0x00, 0x80}, true, 5, -0x8000, 4},
      {{0x31, 0x02, 0x00, 0x00, 0x80}, true, 2, -0x800000, 5},
      {{0x41, 0x02, 0xFF, 0xFF, 0xFF, 0x7F}, true, 2, 0x7FFFFFFF, 6},
      {{0x41, 0x02, 0x00, 0x00, 0x00, 0x80}, true, 2, INT32_MIN, 6},
      {{0x44, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}, true, 0xFFFFFFFF, 1, 9},
      {{0x21, 0x80, 0x00, 0x01}, true, 0x80, 0x100, 4},  // length never signed
      {{0x01, 0x08}, true, 8, 0, 2},                     // sparse: no offset
      {{0x02, 0x00, 0x01}, true, 0x100, 0, 3},
      {{0x51, 0x01, 0, 0, 0, 0, 1}, false, 0, 0, 0},  // offset of 5 bytes
      {{0x15, 0x01, 0, 0, 0, 0, 1}, false, 0, 0, 0},  // length of 5 bytes
      {{0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0, 0},
      {{0x21, 0x05, 0x34}, false, 0, 0, 0},  // cut short
      {{0x44, 0x01}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pair));
    KorDriver driver;
    driver.trace_flags |= kTraceProgress;
    uint32_t length = 99;
    int32_t offset = 99;
    const uint8_t* end = c.pair.data() + c.pair.size();
    const uint8_t* next = UnpackLengthOffset(&length, &offset, c.pair.data(), end, &driver);
    if (!c.ok) {
      EXPECT_EQ(next, nullptr);
      continue;
    }
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(static_cast<size_t>(next - c.pair.data()), c.consumed);
  }
}

TEST(NtfsUnits, ApplyUpdateSequence) {
  MftInfo info{};
  info.bytes_per_sector = 512;
  KorDriver driver;
  info.driver = &driver;
  struct Case {
    uint16_t array, count;
    uint32_t size;
    bool ok;
  };
  const Case cases[] = {
      {0x30, 3, 1024, true},  {0x28, 9, 4096, true},   {0x30, 1, 1024, true},
      {0x30, 0, 1024, false}, {0x30, 4, 1024, false},  {0x3FE, 3, 1024, false},
      {0x3FA, 3, 1024, true}, {0x3FC, 3, 1024, false}, {0x04, 3, 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.array << "/" << c.count << "/" << c.size);
    std::vector<uint8_t> rec(c.size, 0xAB);
    Put16(&rec[4], c.array);
    Put16(&rec[6], c.count);
    for (uint32_t i = 1; i < c.count && c.array + 2 * i + 2 <= c.size; ++i) {
      Put16(&rec[c.array + 2 * i], static_cast<uint16_t>(0x1100 + i));
    }
    const auto before = rec;
    ASSERT_EQ(ApplyUpdateSequence(rec.data(), c.size, &info), c.ok);
    if (!c.ok) {
      EXPECT_EQ(rec, before);
      continue;
    }
    for (uint32_t i = 1; i < c.count; ++i) EXPECT_EQ(Get16(&rec[i * 512 - 2]), 0x1100 + i);
  }
}

// ------------------------------------------------------------------------------------------
// The fuzzing seeds (fuzz/corpus/ntfs_locator_fuzz/): tiny volumes made by the script, cut down
// to the sectors the locator reads, in the fuzz target's input form (flags byte, first sector,
// then {sector, 512 bytes} for each sector that is not all zero). Written only when
// KORVANE_NTFS_SEED_DIR names the directory to write them to.

TEST(NtfsSeeds, WriteFuzzSeeds) {
  const char* out = std::getenv("KORVANE_NTFS_SEED_DIR");
  if (out == nullptr) GTEST_SKIP() << "set KORVANE_NTFS_SEED_DIR to write the fuzzing seeds";
  const std::string dir = BuildDir() + "/ntfs-seed-volumes";
  ASSERT_EQ(std::system(("'" + ScriptPath() + "' --seeds '" + dir + "'").c_str()), 0);
  for (const Image& im : ReadManifest(dir + "/seed-manifest")) {
    std::string error;
    auto file = kern::FileBackend::Open(im.path, true, &error);
    ASSERT_NE(file, nullptr) << error;
    kern::RecordingBackend recording(file.get());
    {
      Disk disk(&recording);
      ASSERT_TRUE(disk.Locate(im.first_sector).has_value()) << im.name;
      // What the fuzz target's flag 1 walks: WINDOWS, BOOTSTAT.DAT in it, its first sector.
      MftInfo* info = disk.Mft(im.first_sector);
      ASSERT_NE(info, nullptr);
      uint8_t* windows =
          GetFileRecord(FindFileRecordNumber(u"WINDOWS", nullptr, info), nullptr, info);
      if (windows != nullptr) {
        uint8_t* boot =
            GetFileRecord(FindFileRecordNumber(u"BOOTSTAT.DAT", windows, info), nullptr, info);
        ASSERT_NE(boot, nullptr);
        RunNode* runs = GetRunListGivenFileRecord(kAttrData, boot, nullptr, false, info);
        FreeBlock(ReadRunMappedSectors(nullptr, 0, 1, false, runs, info));
        FreeRunList(runs);
        FreeBlock(boot);
        FreeBlock(windows);
      }
      FreeMftInfo(info);
    }
    std::string seed = {1, static_cast<char>(im.first_sector),
                        static_cast<char>(im.first_sector >> 8)};
    size_t kept = 0;
    std::set<uint64_t> read_sectors;
    for (auto [first, count] : recording.Reads()) {
      for (uint64_t i = 0; i < count; ++i) read_sectors.insert(first + i);
    }
    for (uint64_t sector : read_sectors) {
      char bytes[512];
      ASSERT_EQ(file->Read(sector * 512, bytes, 512), kern::STATUS_SUCCESS);
      bool zero = true;
      for (char b : bytes) zero = zero && b == 0;
      if (zero) continue;
      const auto number = static_cast<uint32_t>(sector);
      seed.append(reinterpret_cast<const char*>(&number), 4);
      seed.append(bytes, 512);
      ++kept;
    }
    std::ofstream(std::string(out) + "/" + im.name, std::ios::binary) << seed;
    std::printf("%s: %zu sectors, %zu bytes\n", im.name.c_str(), kept, seed.size());
  }
}

// ------------------------------------------------------------------------------------------
// Reads and time for a large storage file on 4 KiB clusters (KORVANE_NTFS_BIG_MIB=4096 builds
// the volumes; the file's clusters are allocated, never written, so the images stay small).
// Prints one line per volume.
TEST(NtfsReads, LargeStorageFile) {
  const char* mib = std::getenv("KORVANE_NTFS_BIG_MIB");
  if (mib == nullptr) GTEST_SKIP() << "set KORVANE_NTFS_BIG_MIB to measure";
  const std::string dir = BuildDir() + "/ntfs-big-" + mib;
  ASSERT_EQ(std::system(("'" + ScriptPath() + "' --big '" + dir + "' " + mib).c_str()), 0);
  for (const Image& im : ReadManifest(dir + "/big-manifest")) {
    std::string error;
    auto file = kern::FileBackend::Open(im.path, true, &error);
    ASSERT_NE(file, nullptr) << error;
    // Once with the image out of the page cache (as at a start), once with it cached.
    const int fd = open(im.path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
    double cold_ms = 0;
    {
      Disk cold(file.get());
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_TRUE(cold.Locate(im.first_sector).has_value());
      cold_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    Disk disk(file.get());
    const auto t0 = std::chrono::steady_clock::now();
    auto got = disk.Locate(im.first_sector);
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(got.has_value()) << disk.Trace();
    const uint32_t inode = InodeOf(im, "STORAGE.KOR");
    const OracleAttribute data = Oracle(im, inode, "$DATA");
    Runs want;
    for (const auto& r : data.runs) want.push_back({r[0] * 8, r[1] * 8});
    EXPECT_EQ(Merged(got->runs), Merged(want));
    std::printf(
        "%-10s %6u MiB in %5zu runs%s: %4llu reads (%llu sectors), %.2f ms uncached, "
        "%.2f ms cached\n",
        im.name.c_str(), got->total / 2048, got->runs.size(),
        data.has_attribute_list ? " (attribute list)" : "",
        static_cast<unsigned long long>(disk.counting().ReadCount()),
        static_cast<unsigned long long>(disk.counting().SectorsRead()), cold_ms,
        std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
}

}  // namespace
}  // namespace kor
