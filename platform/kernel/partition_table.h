// The partitions of a disk, numbered the way the partitioned-disk driver names them.
//
// The master boot record (sector 0) holds four entries. An entry of a container type (0x05 or
// 0x0F) starts the extended chain; the first table of the chain lies at the container's first
// sector, the chain's base. Each table of the chain holds logical drives, whose first sectors
// count from the table's own sector, and a container entry linking to the next table, counted
// from the base. Partitions are numbered from 1: the master boot record's entries in slot order,
// then the logical drives in chain order. Empty entries (type 0 or no sectors) and containers get
// no number.
//
// The tables are believed only as far as they are sane: a table without the 0x55 0xAA signature
// holds nothing (in the master boot record: the disk has no partitions); only the first container
// entry of a table is followed; the chain is followed at most kMaxChainTables tables deep and
// never visits a sector twice; a partition that would reach past sector 2^32 - 1 or past the end
// of the disk gets no number, and neither does a link that points outside the disk.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace kern {

constexpr int kMaxChainTables = 128;

struct PartitionEntry {
  uint32_t first;           // first sector, counted from the start of the disk
  uint32_t sectors;         // length in sectors
  uint32_t hidden_sectors;  // the first sector as its own table gives it
  uint8_t type;
  bool bootable;  // the table's boot indicator is 0x80
};

// Reads one 512-byte sector of the disk into `out`; false when it cannot.
using SectorReader = std::function<bool(uint32_t sector, uint8_t* out)>;

// The disk's partitions in number order (element i is partition i + 1).
std::vector<PartitionEntry> ReadPartitionTables(const SectorReader& read, uint64_t disk_sectors);

bool IsContainerType(uint8_t type);
// Types that hold a file system the machine can mount (FAT and NTFS).
bool IsRecognizedType(uint8_t type);

}  // namespace kern
