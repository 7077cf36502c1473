// The FAT storage-file locators: find STORAGE.KOR in the root directory of a FAT12, FAT16 or
// FAT32 volume by reading raw sectors, and return its cluster chain as a sector run list in
// absolute 512-byte sectors.
//
// Every read goes through ReadSectorsAt at the partition's first sector and must lie inside the
// volume the boot sector describes (and inside 32-bit absolute sectors); a read that would not
// is refused like a failed one. Only 512-byte sectors are accepted.
//
// Walks are bounded: a cluster chain (a file's or a directory's) may not hold more clusters than
// the volume has, may not come back to a cluster it has already passed (detected as it is
// walked, without extra reads), and may not lead to a free, reserved or bad cluster or past the
// last cluster. Such a chain yields no storage file. A directory is read at most 65536 entries
// far, and a search stops at the first never-used entry (first name byte 0), as the file system
// does. Entries with the volume-label bit (labels and long-name pieces, attribute 0x0F) never
// match.
//
// Directory reads are batched in chunks of at most 4 sectors; each entry reader keeps its last
// FAT sector in its cache, so consecutive clusters in one FAT sector cost no further reads.
//
// All memory comes from AllocateZeroed; a FatInfo lives for one locator call. The returned run
// list belongs to the caller. These run at passive level at device start, without locks.
#pragma once
#include <cstdint>

#include "kordrv/records.h"

namespace kor {

// Directory searches: no such entry. Entry readers: the chain ends here.
constexpr uint32_t kFatNotFound = 0xFFFFFFFF;
constexpr uint32_t kFatChainEnd = 0xFFFFFFFF;
// Entry readers: the FAT sector could not be read, or the entry is free (0), reserved (1), the
// bad-cluster mark or past the last cluster, or the cluster asked about is not in the volume.
constexpr uint32_t kFatChainBroken = 0xFFFFFFFE;

// Entry attribute bits the locators look at.
constexpr uint8_t kFatAttrVolumeLabel = 0x08;  // set in labels and in long-name entries (0x0F)
constexpr uint8_t kFatAttrDirectory = 0x10;
constexpr uint8_t kFatAttrLongName = 0x0F;

// What the boot sector says about one volume.
struct FatInfo {
  kern::DeviceObject* device;  // the lower device
  uint32_t total_sectors;
  uint32_t first_sector;  // partition first sector, absolute
  uint16_t bytes_per_sector;
  uint8_t sectors_per_cluster;
  uint16_t root_entries;
  // FAT12/16: relative first sector of the root directory; FAT32: the root directory's cluster.
  uint32_t root_position;
  uint32_t fat_first_sector;   // relative (= reserved sectors)
  uint32_t first_data_sector;  // relative
  // This build's additions.
  KorDriver* driver;
  uint32_t sectors_per_fat;
  uint32_t cluster_count;  // data clusters, numbered 2 .. cluster_count + 1
  uint8_t cluster_shift;   // log2(sectors per cluster)
};

// An entry reader's cache: two sectors of room (FAT12 entries may straddle two FAT sectors) and
// the relative FAT sector they hold, kFatNoSector while empty.
constexpr uint32_t kFatNoSector = 0xFFFFFFFF;
struct FatCache {
  uint8_t* sectors;
  uint32_t key;
};

// (info, cluster, cache) -> the next cluster of the chain, kFatChainEnd or kFatChainBroken.
using FatEntryReader = uint32_t (*)(FatInfo* info, uint32_t cluster, FatCache* cache);

// Reads relative sector 0 of the partition. An unreadable sector sets the drive's
// initialisation-error flag; a missing 0xAA55 signature, a FAT32 volume asked for as FAT12/16 or
// the other way round, or values that do not describe a volume (sector size other than 512,
// cluster size 0 or not a power of two, no reserved sector, no FAT, a FAT of 0 sectors,
// structures that reach past the volume's end or past 32 bits, no data cluster, more clusters
// than FAT32 can number) give none with the flag untouched. On success the drive's sector size
// becomes the volume's (512).
FatInfo* ReadFatBootSector(kern::DeviceObject* device, DriveRecord* drive, uint32_t first_sector,
                           bool fat32);
void FreeFatInfo(FatInfo* info);

// FAT12/16: the first cluster (low half) of the root directory's "STORAGE KOR" entry, or
// kFatNotFound. `attribute`, when given, receives the entry's attribute byte.
uint32_t FindFatRootDirectoryEntry(FatInfo* info, uint8_t* attribute = nullptr);

// FAT32: the first cluster of the entry named by the 11 bytes of `name` (8.3, space padded) in
// the directory whose chain starts at `directory` (kFatNotFound: the root directory), or
// kFatNotFound, also for a failed read or a broken directory chain.
uint32_t FindFatDirectoryEntry(const uint8_t* name, FatInfo* info, uint32_t directory,
                               uint8_t* attribute = nullptr);

uint32_t ReadFat12Entry(FatInfo* info, uint32_t cluster, FatCache* cache);
uint32_t ReadFat16Entry(FatInfo* info, uint32_t cluster, FatCache* cache);
uint32_t ReadFat32Entry(FatInfo* info, uint32_t cluster, FatCache* cache);

// The chain from `first_cluster` in cluster units: runs {length in clusters, first cluster - 2},
// head {clusters in the chain, 0}. None for a broken, looping or over-long chain, or when memory
// is short.
RunNode* GetFatChainRunList(uint32_t first_cluster, FatEntryReader reader, FatInfo* info);

// Relative first sector of cluster n (n must be a cluster of the volume).
uint32_t FatClusterToSector(const FatInfo* info, uint32_t cluster);

// Turns a cluster-unit list into absolute sectors, head included. False (list unchanged) when a
// run would end past sector 0xFFFFFFFF.
bool FatRunListToSectors(RunNode* list, const FatInfo* info);

// The locators: (drive record, lower device, partition first sector) -> the storage file's
// sectors, or none. FAT12 is partition type 0x01, FAT16 0x04/0x06/0x0E, FAT32 0x0B/0x0C. A
// FAT12/16 locator refuses a volume whose cluster count makes it the other kind. A storage file
// without clusters, or a directory by that name, is no storage file.
RunNode* GetStorageFileInfoFAT12(DriveRecord* drive, kern::DeviceObject* lower,
                                 uint32_t first_sector);
RunNode* GetStorageFileInfoFAT16(DriveRecord* drive, kern::DeviceObject* lower,
                                 uint32_t first_sector);
RunNode* GetStorageFileInfoFAT32(DriveRecord* drive, kern::DeviceObject* lower,
                                 uint32_t first_sector);

}  // namespace kor
