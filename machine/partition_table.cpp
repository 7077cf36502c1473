/*
 * Answers whether a disk image or device holds a partition number, using only its partition table.
 * DiskHoldsPartition opens the path read-only and hands the descriptor to Holds, which reads
 * 512-byte sectors with pread. Any sector that cannot be read whole, or lacks the 55 AA signature,
 * makes the answer false.
 */
#include "machine/partition_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace machine {
namespace {

constexpr int kMaxLogical = 128;
constexpr uint8_t kGptProtective = 0xEE;

bool ReadSector(int fd, uint64_t lba, uint8_t* sector) {
  return ::pread(fd, sector, 512, static_cast<off_t>(lba * 512)) == 512 && sector[510] == 0x55 &&
         sector[511] == 0xAA;
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool Holds(int fd, int partition) {
  uint8_t mbr[512];
  if (!ReadSector(fd, 0, mbr)) return false;
  const uint8_t* entries = mbr + 446;
  // Only the first entry's type is checked for the protective GPT type.
  if (entries[4] == kGptProtective) return true;
  if (partition >= 1 && partition <= 4) return entries[(partition - 1) * 16 + 4] != 0;
  uint64_t extended = 0;
  for (int i = 0; i < 4 && extended == 0; ++i) {
    if (IsExtended(entries[i * 16 + 4])) extended = Le32(entries + i * 16 + 8);
  }
  if (extended == 0) return false;
  uint64_t next = extended;
  // Each extended boot record's link is relative to the extended partition's start: with the
  // extended partition at 2048 and a link of 100, the next record is read at sector 2148.
  for (int logical = 5; logical < 5 + kMaxLogical; ++logical) {
    uint8_t ebr[512];
    if (!ReadSector(fd, next, ebr)) return false;
    if (ebr[446 + 4] == 0) return false;
    if (logical == partition) return true;
    const uint32_t link = Le32(ebr + 446 + 16 + 8);
    if (!IsExtended(ebr[446 + 16 + 4]) || link == 0) return false;
    next = extended + link;
  }
  return false;
}

}  // namespace

bool DiskHoldsPartition(const std::string& disk_path, int partition) {
  const int fd = ::open(disk_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool holds = Holds(fd, partition);
  ::close(fd);
  return holds;
}

}  // namespace machine
