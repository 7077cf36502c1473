/*
 * Finds the storage file of a FAT12, FAT16 or FAT32 volume and turns its cluster chain into a list
 * of absolute sector runs. ReadFatBootSector checks the boot sector and derives the volume's
 * geometry into a FatInfo. LocateStorage then looks the storage name up in the root directory (the
 * fixed area for FAT12/16, the root cluster chain for FAT32), walks the file's chain with the
 * matching entry reader, and converts the cluster runs to sectors. Reads are bounded to the
 * volume, FAT sectors are cached during each walk, and chains are cut on broken links, loops or
 * excess length. On failure none is returned and the FatInfo and buffers are freed.
 */
#include "kordrv/FATInit.h"

#include <cstring>

#include "kordrv/BaseFunc.h"
#include "kordrv/NTFuncs.h"
#include "kordrv/trace.h"

namespace kor {
namespace {

constexpr const char* kModule = "FATInit";
constexpr uint32_t kSector = 512;
// 16 directory entries of 32 bytes fit in one sector.
constexpr uint32_t kEntriesPerSector = kSector / 32;
constexpr uint32_t kChunkSectors = 4;  // directory reads: at most this many sectors at a time
// The most entries a directory may hold; a directory chain is never followed further.
constexpr uint32_t kMaxDirectorySectors = 65536 / kEntriesPerSector;
constexpr uint32_t kFat12Max = 4084;        // most clusters of a FAT12 volume
constexpr uint32_t kFat16Max = 65524;       // and of a FAT16 volume
constexpr uint32_t kFat32Max = 0x0FFFFFF5;  // and of a FAT32 volume
// The name as a directory entry stores it: eight name bytes padded with spaces, then three
// extension bytes.
constexpr uint8_t kStorageName[11] = {'S', 'T', 'O', 'R', 'A', 'G', 'E', ' ', 'K', 'O', 'R'};

enum FatKind { kFat12, kFat16, kFat32 };

uint16_t U16(const uint8_t* p) {
  // FAT fields are little-endian and may be unaligned, so they are assembled byte by byte.
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

KorDriver* DriverOf(const DriveRecord* drive) {
  return drive == nullptr ? nullptr : drive->driver;
}

// Reads `count` sectors at relative `sector` into `buffer`; refused when they are not all inside
// the volume or would pass absolute sector 0xFFFFFFFF.
bool ReadVolume(FatInfo* info, uint32_t sector, uint32_t count, uint8_t* buffer) {
  // 64-bit sums keep a sector near 0xFFFFFFFF from wrapping past these checks.
  if (uint64_t{sector} + count > info->total_sectors) return false;
  if (uint64_t{info->first_sector} + sector + count > 0x100000000ULL) return false;
  uint8_t ok = 0;
  // Success is judged by the flag that ReadSectorsAt sets.
  ReadSectorsAt(info->driver, sector, count, info->first_sector, buffer, &ok, info->device);
  return ok == 1;
}

bool IsCluster(const FatInfo* info, uint32_t n) {
  // In unsigned arithmetic, n - 2 < count rejects 0, 1 and anything past the last cluster: with
  // 1000 clusters, 2 through 1001 pass.
  return n >= 2 && n - 2 < info->cluster_count;
}

// What an entry's value means: a next cluster, the end of the chain, or a broken chain.
uint32_t NextOf(const FatInfo* info, uint32_t value, uint32_t end_from) {
  // Values from end_from upward end the chain. Lower values must name a real cluster, so 0 or 1
  // gives a broken chain.
  if (value >= end_from) return kFatChainEnd;
  return IsCluster(info, value) ? value : kFatChainBroken;
}

// Holds `count` FAT sectors from relative `sector` in the cache.
bool LoadFat(FatInfo* info, FatCache* cache, uint32_t sector, uint32_t count) {
  // The cache holds one read, keyed by its first sector. The key is cleared before reading, so a
  // failed read leaves no stale match.
  if (cache->key == sector) return true;
  cache->key = kFatNoSector;
  if (!ReadVolume(info, sector, count, cache->sectors)) return false;
  cache->key = sector;
  return true;
}

bool NameMatches(const uint8_t* entry, const uint8_t* name) {
  // Byte 0x0B holds the attributes; a volume label with the same name is skipped.
  return std::memcmp(entry, name, 11) == 0 && (entry[0x0B] & kFatAttrVolumeLabel) == 0;
}

// Tests `count` entries at `entries`. Returns 1 on a match (with the entry in *found), -1 at the
// directory's end mark, 0 to go on.
int ScanEntries(const uint8_t* entries, uint32_t count, const uint8_t* name,
                const uint8_t** found) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries + size_t{i} * 32;
    // A first byte of 0 marks the end of the directory; nothing after it is examined.
    if (e[0] == 0) return -1;
    if (NameMatches(e, name)) {
      *found = e;
      return 1;
    }
  }
  return 0;
}

// Allocates a directory chunk buffer: `k` sectors, or one when that fails.
uint8_t* ChunkBuffer(uint32_t* k) {
  auto* b = static_cast<uint8_t*>(AllocateZeroed(size_t{*k} * kSector));
  if (b != nullptr) return b;
  *k = 1;
  return static_cast<uint8_t*>(AllocateZeroed(kSector));
}

uint32_t ChunkFor(uint32_t sectors) {
  uint32_t k = sectors;
  while (k > kChunkSectors) k /= 2;
  return k;
}

// Detects a chain that comes back to a cluster it has passed, as it is walked, in at most about
// three times the chain's length in steps and without extra reads: each new cluster is compared
// with a remembered one, which moves forward at power-of-two step counts.
struct LoopWatch {
  uint32_t remembered;
  uint64_t power = 1;
  uint64_t steps = 1;
  explicit LoopWatch(uint32_t first) : remembered(first) {}
  // False when `next` closes a loop.
  bool Step(uint32_t next) {
    // A loop is caught once the remembered cluster lies inside it and the window reaches the
    // loop's length. For 2→3→4→3, cluster 3 becomes the remembered one after the first step, and
    // its second visit is caught two steps later.
    if (next == remembered) return false;
    if (steps == power) {
      remembered = next;
      power *= 2;
      steps = 0;
    }
    ++steps;
    return true;
  }
};

bool AppendRun(RunNode** tail, uint32_t length, uint32_t start) {
  auto* r = static_cast<RunNode*>(AllocateZeroed(sizeof(RunNode)));
  if (r == nullptr) return false;
  // The tail moves with each append, so runs stay in chain order.
  r->length = length;
  r->start = start;
  (*tail)->next = r;
  *tail = r;
  return true;
}

bool KindFits(const FatInfo* info, FatKind kind) {
  switch (kind) {
    case kFat12:
      return info->cluster_count <= kFat12Max;
    case kFat16:
      // FAT12 and FAT16 are told apart only by cluster count, so a volume of the other kind is
      // refused here.
      return info->cluster_count > kFat12Max && info->cluster_count <= kFat16Max;
    case kFat32:
      return true;  // the boot sector reader has checked it
  }
  return false;
}

RunNode* LocateStorage(DriveRecord* drive, kern::DeviceObject* lower, uint32_t first_sector,
                       FatKind kind) {
  KorDriver* driver = DriverOf(drive);
  FatInfo* info = ReadFatBootSector(lower, drive, first_sector, kind == kFat32);
  if (info == nullptr) {
    // For FAT12, any boot-sector failure, not only a failed read, marks the drive's initialisation
    // as failed.
    if (kind == kFat12 && drive != nullptr) drive->init_error = 1;
    KOR_BREAK(driver, kModule);
    return nullptr;
  }
  // Both arrays are indexed by FatKind, so their order must follow the enum.
  static const FatEntryReader kReaders[] = {ReadFat12Entry, ReadFat16Entry, ReadFat32Entry};
  static const char* const kNames[] = {"GetStorageFileInfoFAT12", "GetStorageFileInfoFAT16",
                                       "GetStorageFileInfoFAT32"};
  const char* fn = kNames[kind];
  RunNode* list = nullptr;
  if (!KindFits(info, kind)) {
    TraceIf(driver, kTraceProgress, "%s: %u clusters do not make a FAT%s volume\n", fn,
            info->cluster_count, kind == kFat12 ? "12" : "16");
  } else {
    uint8_t attribute = 0;
    // kFatNotFound selects the root cluster chain for FAT32; FAT12/16 search the fixed root area
    // instead. Both report the entry's attribute byte.
    uint32_t first = kind == kFat32
                         ? FindFatDirectoryEntry(kStorageName, info, kFatNotFound, &attribute)
                         : FindFatRootDirectoryEntry(info, &attribute);
    if (first == kFatNotFound) {
      TraceIf(driver, kTraceProgress, "%s: no storage file\n", fn);
    } else if ((attribute & kFatAttrDirectory) != 0 || first == 0) {
      TraceIf(driver, kTraceProgress, "%s: storage entry holds no file data (cluster %u)\n", fn,
              first);
    } else {
      list = GetFatChainRunList(first, kReaders[kind], info);
      // Cluster runs become absolute sector runs here; if that is refused, the list is freed and
      // none is returned.
      if (list != nullptr && !FatRunListToSectors(list, info)) {
        TraceIf(driver, kTraceProgress, "%s: storage file lies past sector 0xFFFFFFFF\n", fn);
        FreeRunList(list);
        list = nullptr;
      }
    }
  }
  FreeFatInfo(info);
  if (list == nullptr) KOR_BREAK(driver, kModule);
  return list;
}

}  // namespace

FatInfo* ReadFatBootSector(kern::DeviceObject* device, DriveRecord* drive, uint32_t first_sector,
                           bool fat32) {
  KorDriver* driver = DriverOf(drive);
  uint8_t ok = 0;
  // The boot sector comes back in a block that this function frees once its fields are copied.
  uint8_t* boot = ReadSectorsAt(driver, 0, 1, first_sector, nullptr, &ok, device);
  if (ok != 1) {
    if (drive != nullptr) drive->init_error = 1;
    KOR_BREAK(driver, kModule);
    return nullptr;
  }
  // 0xAA55 is the boot-sector signature in bytes 510 and 511.
  if (U16(boot + 0x1FE) != 0xAA55) {
    FreeBlock(boot);
    KOR_BREAK(driver, kModule);
    return nullptr;
  }
  const uint16_t bytes_per_sector = U16(boot + 0x0B);
  const uint8_t per_cluster = boot[0x0D];
  const uint16_t reserved = U16(boot + 0x0E);
  const uint8_t fats = boot[0x10];
  const uint16_t root_entries = U16(boot + 0x11);
  const uint16_t total16 = U16(boot + 0x13);
  // A 16-bit total of 0 means the 32-bit total at 0x20 applies.
  const uint32_t total = total16 != 0 ? total16 : U32(boot + 0x20);
  const uint16_t fat_size16 = U16(boot + 0x16);
  // FAT32 takes its FAT size from the 32-bit field at 0x24, FAT12/16 from the 16-bit field at
  // 0x16.
  const uint32_t fat_size = fat32 ? U32(boot + 0x24) : fat_size16;
  // Read for every kind but used only by FAT32.
  const uint32_t root_cluster = U32(boot + 0x2C);
  FreeBlock(boot);

  // A FAT32 volume has no 16-bit FAT size and no fixed root directory; a FAT12/16 one has both
  // (a root of 0 entries only holds nothing).
  bool sound = bytes_per_sector == kSector && per_cluster != 0 &&
               (per_cluster & (per_cluster - 1)) == 0 && reserved != 0 && fats != 0 &&
               fat_size != 0 && (fat32 ? fat_size16 == 0 && root_entries == 0 : true);
  uint64_t first_data = 0;
  uint64_t clusters = 0;
  uint8_t shift = 0;
  // per_cluster is a nonzero power of two here, so the shift found inside is its log2: 8 sectors
  // per cluster give 3.
  if (sound) {
    while ((per_cluster >> shift) != 1) ++shift;
    // The fixed root rounds up to whole sectors: 512 entries take 32 sectors.
    const uint64_t root_sectors =
        fat32 ? 0 : (uint64_t{root_entries} + kEntriesPerSector - 1) / kEntriesPerSector;
    // Data starts after the reserved sectors, every FAT copy and the fixed root. For example, 1
    // reserved sector, 2 FATs of 9 sectors and 224 root entries give 1 + 18 + 14 = 33.
    first_data = uint64_t{reserved} + uint64_t{fats} * fat_size + root_sectors;
    // Trailing sectors that do not fill a cluster are dropped by the shift.
    if (first_data < total) clusters = (total - first_data) >> shift;
    // FAT12/16 volumes are checked against FAT16's limit here; KindFits later decides which of the
    // two applies.
    sound = clusters != 0 && clusters <= (fat32 ? kFat32Max : kFat16Max);
  }
  if (!sound) {
    TraceIf(driver, kTraceProgress,
            "ReadFatBootSector: boot sector does not describe a %s volume\n",
            fat32 ? "FAT32" : "FAT12/16");
    KOR_BREAK(driver, kModule);
    return nullptr;
  }
  auto* info = static_cast<FatInfo*>(AllocateZeroed(sizeof(FatInfo)));
  if (info == nullptr) {
    KOR_BREAK(driver, kModule);
    return nullptr;
  }
  info->device = device;
  info->total_sectors = total;
  info->first_sector = first_sector;
  info->bytes_per_sector = bytes_per_sector;
  info->sectors_per_cluster = per_cluster;
  info->root_entries = root_entries;
  info->fat_first_sector = reserved;
  info->sectors_per_fat = fat_size;
  info->first_data_sector = static_cast<uint32_t>(first_data);
  // For FAT32 this is the root's first cluster; for FAT12/16 it is the root area's first relative
  // sector.
  info->root_position = fat32 ? root_cluster : reserved + static_cast<uint32_t>(fats) * fat_size;
  info->driver = driver;
  info->cluster_count = static_cast<uint32_t>(clusters);
  info->cluster_shift = shift;
  // This is always 512, since any other size was refused above.
  if (drive != nullptr) drive->sector_size = bytes_per_sector;
  return info;
}

void FreeFatInfo(FatInfo* info) {
  FreeBlock(info);
}

uint32_t FatClusterToSector(const FatInfo* info, uint32_t cluster) {
  // Cluster 2 is the first data cluster: with 4 sectors per cluster and data at sector 100,
  // cluster 5 starts at 112.
  return info->sectors_per_cluster * (cluster - 2) + info->first_data_sector;
}

uint32_t FindFatRootDirectoryEntry(FatInfo* info, uint8_t* attribute) {
  const uint32_t root_sectors = (info->root_entries + kEntriesPerSector - 1) / kEntriesPerSector;
  // A volume with no fixed root entries has nothing to search.
  if (root_sectors == 0) return kFatNotFound;
  uint32_t k = ChunkFor(root_sectors);
  uint8_t* chunk = ChunkBuffer(&k);
  if (chunk == nullptr) {
    KOR_BREAK(info->driver, kModule);
    return kFatNotFound;
  }
  uint32_t result = kFatNotFound;
  for (uint32_t offset = 0; offset < root_sectors; offset += k) {
    // The last chunk stops at the root directory's end: what follows is file data.
    const uint32_t n = root_sectors - offset < k ? root_sectors - offset : k;
    if (!ReadVolume(info, info->root_position + offset, n, chunk)) {
      KOR_BREAK(info->driver, kModule);
      break;
    }
    // Only root_entries entries are scanned: 20 entries in 2 sectors scan 20, not the 32 the
    // sectors hold.
    const uint32_t left = info->root_entries - offset * kEntriesPerSector;
    const uint32_t entries = n * kEntriesPerSector < left ? n * kEntriesPerSector : left;
    const uint8_t* found = nullptr;
    const int scan = ScanEntries(chunk, entries, kStorageName, &found);
    if (scan == 1) {
      // A FAT12/16 entry keeps its first cluster only in the low word at 0x1A.
      result = U16(found + 0x1A);
      if (attribute != nullptr) *attribute = found[0x0B];
    }
    // A match or the end mark ends the search; a failed read above ends it with no result.
    if (scan != 0) break;
  }
  FreeBlock(chunk);
  return result;
}

uint32_t FindFatDirectoryEntry(const uint8_t* name, FatInfo* info, uint32_t directory,
                               uint8_t* attribute) {
  // kFatNotFound as the directory selects the root directory's chain.
  uint32_t cluster = directory == kFatNotFound ? info->root_position : directory;
  if (!IsCluster(info, cluster)) {
    TraceIf(info->driver, kTraceProgress, "FindFatDirectoryEntry: %x is no cluster\n", cluster);
    return kFatNotFound;
  }
  const uint32_t per_cluster = info->sectors_per_cluster;
  uint32_t k = ChunkFor(per_cluster);
  uint8_t* chunk = ChunkBuffer(&k);
  // Two sectors of FAT cache; the FAT32 reader loads only one of them at a time.
  auto* fat = static_cast<uint8_t*>(AllocateZeroed(2 * kSector));
  if (chunk == nullptr || fat == nullptr) {
    FreeBlock(chunk);
    FreeBlock(fat);
    KOR_BREAK(info->driver, kModule);
    return kFatNotFound;
  }
  FatCache cache{fat, kFatNoSector};
  LoopWatch watch(cluster);
  uint32_t result = kFatNotFound;
  uint32_t sectors_read = 0;
  for (;;) {
    const uint32_t first = FatClusterToSector(info, cluster);
    int scan = 0;
    // The cluster size is a power of two, so chunks of k divide it exactly and every read stays
    // inside the cluster.
    for (uint32_t offset = 0; offset < per_cluster && scan == 0; offset += k) {
      if (!ReadVolume(info, first + offset, k, chunk)) {
        KOR_BREAK(info->driver, kModule);
        scan = -1;
        break;
      }
      const uint8_t* found = nullptr;
      scan = ScanEntries(chunk, k * kEntriesPerSector, name, &found);
      if (scan == 1) {
        // FAT32 splits the first cluster into a high word at 0x14 and a low word at 0x1A.
        result = static_cast<uint32_t>(U16(found + 0x14)) << 16 | U16(found + 0x1A);
        if (attribute != nullptr) *attribute = found[0x0B];
      }
    }
    if (scan != 0) break;
    // The sector count lets a directory longer than 4096 sectors be treated as broken.
    sectors_read += per_cluster;
    const uint32_t next = ReadFat32Entry(info, cluster, &cache);
    if (next == kFatChainEnd) break;
    if (next == kFatChainBroken || !watch.Step(next) || sectors_read >= kMaxDirectorySectors) {
      TraceIf(info->driver, kTraceProgress,
              "FindFatDirectoryEntry: directory chain broken after cluster %u\n", cluster);
      KOR_BREAK(info->driver, kModule);
      break;
    }
    cluster = next;
  }
  FreeBlock(fat);
  FreeBlock(chunk);
  return result;
}

uint32_t ReadFat12Entry(FatInfo* info, uint32_t cluster, FatCache* cache) {
  if (!IsCluster(info, cluster)) return kFatChainBroken;
  // FAT12 entries are 12 bits wide, and cluster n starts at byte n * 3 / 2. An entry can straddle
  // two sectors, which is why two are loaded: cluster 341 starts at byte 511 of sector 0.
  const uint64_t offset = uint64_t{cluster} * 3 / 2;
  if (offset + 1 >= uint64_t{info->sectors_per_fat} * kSector) return kFatChainBroken;
  // n * 3 / 1024 equals that byte offset divided by 512, which is the sector holding the entry's
  // first byte.
  const auto index = static_cast<uint32_t>(uint64_t{cluster} * 3 / 1024);
  if (!LoadFat(info, cache, info->fat_first_sector + index, 2)) return kFatChainBroken;
  const uint16_t value = U16(cache->sectors + offset % kSector);
  // Odd clusters use the high 12 bits of the pair, even clusters the low 12.
  const uint32_t entry = (cluster & 1) != 0 ? value >> 4 : value & 0xFFFu;
  return NextOf(info, entry, 0xFF8);
}

uint32_t ReadFat16Entry(FatInfo* info, uint32_t cluster, FatCache* cache) {
  if (!IsCluster(info, cluster)) return kFatChainBroken;
  // A sector holds 256 two-byte FAT16 entries, or 128 four-byte FAT32 entries.
  const uint32_t index = cluster / 256;
  if (index >= info->sectors_per_fat) return kFatChainBroken;
  if (!LoadFat(info, cache, info->fat_first_sector + index, 1)) return kFatChainBroken;
  return NextOf(info, U16(cache->sectors + (cluster % 256) * 2), 0xFFF8);
}

uint32_t ReadFat32Entry(FatInfo* info, uint32_t cluster, FatCache* cache) {
  if (!IsCluster(info, cluster)) return kFatChainBroken;
  const uint32_t index = cluster / 128;
  if (index >= info->sectors_per_fat) return kFatChainBroken;
  if (!LoadFat(info, cache, info->fat_first_sector + index, 1)) return kFatChainBroken;
  // The top four bits of a FAT32 entry are not part of the cluster number.
  return NextOf(info, U32(cache->sectors + (cluster % 128) * 4) & 0x0FFFFFFF, 0x0FFFFFF8);
}

RunNode* GetFatChainRunList(uint32_t first_cluster, FatEntryReader reader, FatInfo* info) {
  if (!IsCluster(info, first_cluster)) {
    TraceIf(info->driver, kTraceProgress, "GetFatChainRunList: %x is no cluster\n", first_cluster);
    return nullptr;
  }
  auto* fat = static_cast<uint8_t*>(AllocateZeroed(2 * kSector));
  auto* head = static_cast<RunNode*>(AllocateZeroed(sizeof(RunNode)));
  if (fat == nullptr || head == nullptr) {
    FreeBlock(fat);
    FreeBlock(head);
    KOR_BREAK(info->driver, kModule);
    return nullptr;
  }
  FatCache cache{fat, kFatNoSector};
  LoopWatch watch(first_cluster);
  RunNode* tail = head;
  uint32_t run_start = first_cluster;
  // Consecutive clusters merge into runs: 5, 6, 7, 10 gives a run of 3 at 5 and a run of 1 at 10,
  // stored with starts 3 and 8, relative to cluster 2.
  uint32_t run_length = 1;
  uint32_t clusters = 1;
  uint32_t prev = first_cluster;
  uint32_t next = reader(info, prev, &cache);
  bool sound = true;
  while (sound && next != kFatChainEnd) {
    // clusters >= cluster_count cuts a chain longer than the volume could hold, even before any
    // loop is found.
    if (next == kFatChainBroken || !watch.Step(next) || clusters >= info->cluster_count) {
      TraceIf(info->driver, kTraceProgress,
              "GetFatChainRunList: chain from cluster %u broken after cluster %u\n", first_cluster,
              prev);
      sound = false;
      break;
    }
    ++clusters;
    if (next == prev + 1) {
      ++run_length;
    } else {
      // A failed append sets sound to false, which ends the loop and frees the partial list.
      sound = AppendRun(&tail, run_length, run_start - 2);
      run_start = next;
      run_length = 1;
    }
    prev = next;
    next = reader(info, prev, &cache);
  }
  if (sound) sound = AppendRun(&tail, run_length, run_start - 2);
  FreeBlock(fat);
  if (!sound) {
    FreeRunList(head);
    KOR_BREAK(info->driver, kModule);
    return nullptr;
  }
  // The head holds the cluster total and start 0, the same layout NewRunList gives.
  head->length = clusters;
  head->start = 0;
  return head;
}

bool FatRunListToSectors(RunNode* list, const FatInfo* info) {
  const uint8_t s = info->cluster_shift;
  const uint64_t base = uint64_t{info->first_sector} + info->first_data_sector;
  for (const RunNode* n = list->next; n != nullptr; n = n->next) {
    // Every run is checked before any is changed, so a refused list is left in clusters.
    const uint64_t end = base + ((uint64_t{n->start} + n->length) << s);
    // One run of length 0, or one ending past sector 0xFFFFFFFF, refuses the whole list.
    if (n->length == 0 || end > 0x100000000ULL) return false;
  }
  // The total in sectors and the base of the data area must also fit in 32 bits.
  if ((uint64_t{list->length} << s) > 0xFFFFFFFFULL || base > 0xFFFFFFFFULL) return false;
  for (RunNode* n = list; n != nullptr; n = n->next) {
    n->length <<= s;
    // Starts become absolute: with shift 3, the volume at 2048 and data at 100, a run start of 3
    // becomes 2048 + 100 + 24 = 2172.
    n->start = static_cast<uint32_t>(base + (uint64_t{n->start} << s));
  }
  return true;
}

RunNode* GetStorageFileInfoFAT12(DriveRecord* drive, kern::DeviceObject* lower,
                                 uint32_t first_sector) {
  // The three entry points differ only in the kind they pass.
  return LocateStorage(drive, lower, first_sector, kFat12);
}

RunNode* GetStorageFileInfoFAT16(DriveRecord* drive, kern::DeviceObject* lower,
                                 uint32_t first_sector) {
  return LocateStorage(drive, lower, first_sector, kFat16);
}

RunNode* GetStorageFileInfoFAT32(DriveRecord* drive, kern::DeviceObject* lower,
                                 uint32_t first_sector) {
  return LocateStorage(drive, lower, first_sector, kFat32);
}

}  // namespace kor
