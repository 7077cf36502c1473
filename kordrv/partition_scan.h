// The partition scan: at start, the disk's partition tables (the master boot record and the
// whole extended chain) are read; every FAT or NTFS partition whose root holds STORAGE.KOR
// becomes a protected area and its file's sectors become storage; a 0xD4 partition is storage
// as a whole; each partition-table sector on the path to a protected partition protects itself
// and the 62 sectors after it. Each storage file found registers its status record, which decides
// the current status, and on a protected volume the boot status file is repaired.
//
// What the tables say is checked before it is believed, so that no redirected write can land
// outside the storage: the extended chain is walked at most kMaxPartitionTables tables deep and
// never visits a table sector twice; a partition that is empty, wraps past sector 2^32 - 1,
// reaches past the end of the disk or overlaps a partition already seen is ignored; a storage
// file whose runs are not all inside its own partition is not storage; and after the scan, storage
// runs that overlap each other, a partition-table sector, or a protected partition other than the
// one holding them are dropped (traced), keeping the first of any overlapping pair.
#pragma once
#include <cstdint>

#include "kordrv/records.h"

namespace kor {

constexpr int kMaxPartitionTables = 128;
constexpr int kMaxPartitions = 4 * kMaxPartitionTables;

// What the scan has seen so far of one disk.
struct ScanContext {
  uint64_t disk_sectors = 0;
  int depth = 0;
  int table_count = 0;
  uint32_t tables[kMaxPartitionTables] = {};
  int partition_count = 0;
  struct Extent {
    uint32_t first, last;
    uint8_t type;
    bool holds_storage;  // a protected partition (its storage file was found)
  } partitions[kMaxPartitions] = {};
  // Every non-empty entry of every table read, in scan order, for those who want to show the
  // disk: extended entries with the table they lead to, others with their absolute extent.
  int entry_count = 0;
  struct Entry {
    uint32_t table;  // the table sector holding the entry
    uint8_t type;
    uint32_t first;  // absolute first sector (for an extended entry: of the table it leads to)
    uint32_t count;
    int depth;       // 0 in the master boot record, +1 for every extended table followed
  } entries[kMaxPartitions] = {};
};

// With `report`, a copy of what the scan saw is left there.
bool GetStorageParameters(DriveRecord* drive, kern::DeviceObject* lower,
                          ScanContext* report = nullptr);
bool FindProtectionSectors(uint32_t link_start, uint32_t extended_base, DriveRecord* drive,
                           kern::DeviceObject* lower, ScanContext* scan);
bool IsProtectionPartition(uint32_t first, uint32_t count, uint8_t type, DriveRecord* drive,
                           kern::DeviceObject* lower, ScanContext* scan);
// The disk's size in sectors, asked of the device; 0 when it cannot tell.
uint64_t DiskSectors(kern::DeviceObject* device);

}  // namespace kor
