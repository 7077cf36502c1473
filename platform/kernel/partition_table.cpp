/*
 * Reads a master boot record and its extended chain through a caller's sector reader. The take
 * lambda decodes one 512-byte table from the shared buffer, records its data entries in found, and
 * returns the link to the next table. The loop follows those links while they stay inside the disk
 * and unvisited.
 */
#include "platform/kernel/partition_table.h"

#include <algorithm>
#include <cstring>

namespace kern {
namespace {

constexpr uint32_t kEntriesOffset = 0x1BE;
constexpr uint32_t kEntryBytes = 16;

struct RawEntry {
  uint8_t boot;
  uint8_t type;
  uint32_t relative;
  uint32_t sectors;
};

RawEntry EntryAt(const uint8_t* table, int slot) {
  // Four 16-byte entries start at byte 0x1BE. Each holds the boot flag at byte 0, the type at byte
  // 4, the first sector at 8 and the length at 12.
  const uint8_t* e = table + kEntriesOffset + kEntryBytes * static_cast<uint32_t>(slot);
  RawEntry r{};
  r.boot = e[0];
  r.type = e[4];
  std::memcpy(&r.relative, e + 8, 4);
  std::memcpy(&r.sectors, e + 12, 4);
  return r;
}

bool Signed(const uint8_t* table) {
  return table[510] == 0x55 && table[511] == 0xAA;
}

}  // namespace

bool IsContainerType(uint8_t type) {
  return type == 0x05 || type == 0x0F;
}

bool IsRecognizedType(uint8_t type) {
  switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x0E:
      return true;
    default:
      return false;
  }
}

std::vector<PartitionEntry> ReadPartitionTables(const SectorReader& read, uint64_t disk_sectors) {
  std::vector<PartitionEntry> found;
  // Sector numbers are 32-bit, so at most 2^32 sectors are considered, whatever the disk's size.
  const uint64_t limit = std::min<uint64_t>(disk_sectors, uint64_t{UINT32_MAX} + 1);
  uint8_t table[512];
  std::vector<uint64_t> visited;

  // Takes the data entries of the table at `at` and answers the first container entry's
  // sector, counted from `link_base` (0 when there is none).
  auto take = [&](uint64_t at, uint64_t link_base) -> uint64_t {
    uint64_t link = 0;
    bool linked = false;
    for (int slot = 0; slot < 4; ++slot) {
      RawEntry e = EntryAt(table, slot);
      if (e.type == 0 || e.sectors == 0) continue;
      if (IsContainerType(e.type)) {
        // Only the first container of a table sets the link; later ones are skipped.
        if (!linked) link = link_base + e.relative;
        linked = true;
        continue;
      }
      uint64_t first = at + e.relative;
      // Because of the 2^32 limit, an accepted first sector stays below 2^32 and fits the uint32_t
      // below.
      if (first + e.sectors > limit) continue;
      found.push_back(
          {static_cast<uint32_t>(first), e.sectors, e.relative, e.type, e.boot == 0x80});
    }
    return link;
  };

  if (limit == 0 || !read(0, table) || !Signed(table)) return found;
  visited.push_back(0);
  // The master boot record's container gives the base; its links count from the disk's start.
  uint64_t base = take(0, 0);
  uint64_t next = base;
  for (int depth = 0; next != 0 && depth < kMaxChainTables; ++depth) {
    // visited stops a chain that loops back to a table already read.
    if (next >= limit || std::find(visited.begin(), visited.end(), next) != visited.end()) break;
    visited.push_back(next);
    if (!read(static_cast<uint32_t>(next), table) || !Signed(table)) break;
    next = take(next, base);
  }
  return found;
}

}  // namespace kern
