// Map lookups: FindMapEntry gives the entry that holds a sector, else the first entry after it,
// else the last entry, whatever the coarseness of the tables and however the map is spread
// (empty stretches are crossed through the bucket summary, long buckets walked from their nearer
// end, emptied buckets left by a rollback).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "kordrv/tests/fixture.h"

namespace kor {
namespace {

using testing::MapOf;
using testing::ProtectedDisk;
using testing::Stamped;

constexpr uint32_t kSectors = 1u << 18;
constexpr uint32_t kStorageFirst = kSectors - 100000;

// The answer by definition, from the map in list order.
std::array<uint32_t, 2> Expected(const std::vector<std::array<uint32_t, 3>>& map, uint32_t s) {
  if (map.empty()) return {0, 0};
  auto after = std::upper_bound(map.begin(), map.end(), s,
                                [](uint32_t v, const auto& e) { return v < e[0]; });
  if (after != map.begin() && (after - 1)->at(1) >= s)
    return {(after - 1)->at(0), (after - 1)->at(1)};
  const auto& e = after != map.end() ? *after : map.back();
  return {e[0], e[1]};
}

void Write(ProtectedDisk* disk, uint32_t first, uint32_t count, kern::Status expect) {
  ASSERT_EQ(disk->Write(first, Stamped(first, count, 1)), expect) << count << "@" << first;
}

TEST(Lookup, FindMapEntryAnswersByDefinitionForEveryTableAndMap) {
  struct Tables {
    const char* name;
    std::optional<TableLimits> limits;
    std::optional<HostTableCaps> caps;
  };
  const Tables tables[] = {
      {"a bucket per sector",
       TableLimits{.bitmap_bytes = kSectors / 8, .bucket_bytes = kSectors * 12},
       {}},
      {"host sized", {}, HostTableCaps{}},
      {"64-sector buckets", TableLimits{.bitmap_bytes = 4096, .bucket_bytes = 4096 * 12}, {}},
      {"8192-sector buckets", TableLimits{.bitmap_bytes = 64, .bucket_bytes = 32 * 12}, {}},
  };
  struct Map {
    const char* name;
    std::function<void(ProtectedDisk*)> build;
  };
  const Map maps[] = {
      {"empty", [](ProtectedDisk*) {}},
      {"one extent", [](ProtectedDisk* d) { Write(d, 100000, 8, kern::STATUS_SUCCESS); }},
      {"low end only, the rest unreached",
       [](ProtectedDisk* d) {
         for (uint32_t s = 64; s < 3000; s += 37) Write(d, s, 5, kern::STATUS_SUCCESS);
       }},
      {"high end only",
       [](ProtectedDisk* d) {
         for (uint32_t s = kStorageFirst - 20000; s < kStorageFirst - 100; s += 1201) {
           Write(d, s, 3, kern::STATUS_SUCCESS);
         }
       }},
      {"scattered, some spanning buckets",
       [](ProtectedDisk* d) {
         std::mt19937 rng(5);
         for (int i = 0; i < 1500; ++i) {
           uint32_t n = 1 + static_cast<uint32_t>(rng() % (i % 20 == 0 ? 1200 : 16));
           Write(d, static_cast<uint32_t>(rng() % (kStorageFirst - 1200)), n, kern::STATUS_SUCCESS);
         }
       }},
      {"a rollback that empties buckets again",
       [](ProtectedDisk* d) {
         Write(d, 1002, 2, kern::STATUS_SUCCESS);
         Write(d, 1006, 2, kern::STATUS_SUCCESS);
         Write(d, 50000, 2, kern::STATUS_SUCCESS);
         // Use up the storage but for 5 sectors (from the cursor's offset in 4 KiB, so nothing
         // is skipped): the write at 1000 enters 1000-1001 and 1004-1005 (into the sectors
         // skipped for 1002 and 1006), then fails on 1008-1009 (5 of the last 5 would be
         // skipped), and both entries are taken out again.
         Write(d, 60000 + (d->drive()->next_free_sector & 7), d->drive()->sectors_left - 5,
               kern::STATUS_SUCCESS);
         Write(d, 1000, 10, kern::STATUS_MEDIA_WRITE_PROTECTED);
       }},
  };
  ProtectedDisk disk(kSectors, 0, 0);
  for (const Tables& t : tables) {
    for (const Map& m : maps) {
      HandLayout l;
      l.areas = {{0, kSectors - 1, 7}};
      l.runs = {{kStorageFirst, 100000}};
      l.table_limits = t.limits;
      l.host_tables = t.caps;
      ASSERT_TRUE(disk.Boot(l));
      m.build(&disk);
      DriveRecord* d = disk.drive();
      const auto map = MapOf(d);
      uint32_t wrong = 0, first_wrong = 0;
      for (uint32_t s = 0; s < kSectors; ++s) {
        const NodeHandle h = FindMapEntry(s, d);
        const std::array<uint32_t, 2> got =
            h == kNoNode ? std::array<uint32_t, 2>{0, 0}
                         : std::array<uint32_t, 2>{NodeOf(d, h)->first, NodeOf(d, h)->last};
        if (got != Expected(map, s) && wrong++ == 0) first_wrong = s;
      }
      EXPECT_EQ(wrong, 0u) << t.name << ", " << m.name << ": first at sector " << first_wrong
                           << " (table shift " << int{d->table_shift} << ", " << map.size()
                           << " entries)";
    }
  }
}

}  // namespace
}  // namespace kor
