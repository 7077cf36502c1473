// Where homes lie: every home has the offset in its 4 KiB of the sector it holds, whatever the
// storage runs' own offsets; sequential writes stay contiguous; the sectors skipped for that are
// counted as used and serve later small writes that fit them; and every read still returns the
// last write, aligned or not.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "kordrv/tests/fixture.h"

namespace kor {
namespace {

using testing::MapOf;
using testing::ProtectedDisk;
using testing::Stamped;
using testing::StampOf;

struct WriteOp {
  uint32_t sector, count;
};

// Checks every entry's offset in 4 KiB against its home's, that every sector of the area reads
// as the last write left it (stamped with 1 + the index of the write that last covered it, else
// with its own number) and that the data lies at the homes, the protected sectors untouched.
void ExpectAlignedAndReadable(ProtectedDisk* disk, const std::vector<WriteOp>& writes,
                              uint32_t area_first, uint32_t area_count) {
  for (const auto& e : MapOf(disk->drive())) {
    EXPECT_EQ(e[2] % 8, e[0] % 8) << "entry " << e[0] << "-" << e[1] << " at home " << e[2];
  }
  std::vector<uint32_t> expect(area_count);
  for (uint32_t s = 0; s < area_count; ++s) expect[s] = area_first + s;
  for (size_t i = 0; i < writes.size(); ++i) {
    for (uint32_t k = 0; k < writes[i].count; ++k) {
      const uint32_t s = writes[i].sector + k;
      expect[s - area_first] = s ^ static_cast<uint32_t>(i + 1);
    }
  }
  for (const auto& e : MapOf(disk->drive())) {
    for (uint32_t s = e[0]; s <= e[1]; ++s) {
      ASSERT_EQ(disk->RawStamp(e[2] + (s - e[0])), expect[s - area_first]) << "home of " << s;
      ASSERT_EQ(disk->RawStamp(s), s) << "protected sector " << s;
    }
  }
  std::vector<uint8_t> got;
  ASSERT_EQ(disk->Read(area_first, area_count, &got), kern::STATUS_SUCCESS);
  for (uint32_t s = 0; s < area_count; ++s) {
    ASSERT_EQ(StampOf(&got[size_t{s} * 512]), expect[s]) << "sector " << area_first + s;
  }
}

TEST(Alignment, HomesKeepTheOffsetOfWhatTheyHold) {
  struct Case {
    const char* name;
    std::vector<HandLayout::Run> runs;
    std::vector<WriteOp> writes;                   // in order; write i is stamped with salt i + 1
    std::vector<std::array<uint32_t, 3>> map;      // (first, last, home) in sector order
    uint32_t used;                                 // storage sectors counted as used
  };
  const Case cases[] = {
      {"4 KiB writes, storage starting 2 sectors into its 4 KiB (as on the sample disk)",
       {{5002, 200}},
       {{1000, 8}, {2048, 8}, {1008, 8}},
       {{1000, 1007, 5008}, {1008, 1015, 5024}, {2048, 2055, 5016}},
       6 + 24},
      {"a sequential stream at an odd offset is contiguous in the storage",
       {{5000, 200}},
       {{1003, 5}, {1008, 8}, {1016, 3}, {1019, 13}},
       {{1003, 1007, 5003}, {1008, 1015, 5008}, {1016, 1018, 5016}, {1019, 1031, 5019}},
       3 + 29},
      {"small writes take sectors skipped before, where their offset fits",
       {{5000, 200}},
       {{1004, 1}, {2001, 2}, {3000, 1}, {4003, 1}},
       {{1004, 1004, 5004}, {2001, 2002, 5001}, {3000, 3000, 5000}, {4003, 4003, 5003}},
       5},
      {"a write longer than any skipped stretch goes to the cursor",
       {{5000, 200}},
       {{1004, 1}, {2001, 9}},
       {{1004, 1004, 5004}, {2001, 2009, 5009}},
       4 + 1 + 4 + 9},
      {"a run too short for an aligned home is left for the next run",
       {{5000, 10}, {6003, 100}},
       {{1000, 8}, {2006, 2}, {3001, 1}},
       {{1000, 1007, 5000}, {2006, 2007, 6006}, {3001, 3001, 5009}},
       8 + 2 + 3 + 2},
      {"unaligned writes over redirected and fresh sectors",
       {{5001, 300}},
       {{1000, 16}, {996, 9}, {1013, 7}, {998, 20}},
       {{996, 999, 5004}, {1000, 1015, 5008}, {1016, 1019, 5024}},
       7 + 16 + 4},
  };
  ProtectedDisk disk(20000, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandLayout l;
    l.areas = {{100, 9999, 7}};
    l.runs = c.runs;
    ASSERT_TRUE(disk.Boot(l));
    for (size_t i = 0; i < c.writes.size(); ++i) {
      const WriteOp& w = c.writes[i];
      ASSERT_EQ(disk.Write(w.sector, Stamped(w.sector, w.count, static_cast<uint32_t>(i + 1))),
                kern::STATUS_SUCCESS)
          << w.count << "@" << w.sector;
    }
    EXPECT_EQ(MapOf(disk.drive()), c.map);
    EXPECT_EQ(disk.drive()->sectors_used, c.used);
    ExpectAlignedAndReadable(&disk, c.writes, 900, 3200);
  }
}

TEST(Alignment, AlignedRandomWritesUseTheStorageTheyWriteAndUnalignedOnesReadBack) {
  struct Case {
    const char* name;
    bool aligned;
  };
  for (const Case c : {Case{"4 KiB-aligned", true}, Case{"any offset and length", false}}) {
    SCOPED_TRACE(c.name);
    ProtectedDisk disk(60000, 2);
    HandLayout l;
    l.areas = {{0, 59999, 7}};
    l.runs = {{40002, 19990}};
    ASSERT_TRUE(disk.Boot(l));
    std::mt19937 rng(21);
    std::vector<WriteOp> writes;
    for (int i = 0; i < 600; ++i) {
      const auto n = static_cast<uint32_t>(c.aligned ? 8 * (1 + rng() % 4) : 1 + rng() % 24);
      uint32_t s = static_cast<uint32_t>(rng() % (20000 - n));
      if (c.aligned) s &= ~7u;
      writes.push_back({s, n});
      ASSERT_EQ(disk.Write(s, Stamped(s, n, static_cast<uint32_t>(writes.size()))),
                kern::STATUS_SUCCESS);
    }
    uint32_t held = 0;
    for (const auto& e : MapOf(disk.drive())) held += e[1] - e[0] + 1;
    if (c.aligned) {
      EXPECT_LE(disk.drive()->sectors_used, held + 7);  // the first skip at most
    }
    EXPECT_GE(disk.drive()->sectors_used, held);
    ExpectAlignedAndReadable(&disk, writes, 0, 20000);
  }
}

}  // namespace
}  // namespace kor
