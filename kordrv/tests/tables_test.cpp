// Driver records: table sizing, run lists, area blocks, the lock record and the status trace.
#include <gtest/gtest.h>

#include "kordrv/BaseFunc.h"
#include "platform/kernel/pool.h"

namespace kor {
namespace {

struct DriveFixture {
  KorDriver driver;
  DriveRecord* d;
  DriveFixture() : d(NewDriveRecord(&driver, nullptr)) { SetDriveDefaults(d); }
  ~DriveFixture() { ReleaseDriveRecord(d); }
};

TEST(Tables, SizingCoversTheHighestProtectedSectorWithinTheLimits) {
  struct Case {
    uint32_t highest;
    uint16_t bitmap_shift;
    uint8_t table_shift;
    uint32_t bitmap_bytes;
    uint32_t buckets;
  };
  const Case cases[] = {
      {1000, 0, 0, 126, 1001},
      {43689, 0, 0, 5462, 43690},          // exactly the bucket limit
      {43690, 0, 1, 5462, 21846},          // one more sector halves the buckets
      {16000000, 2, 9, 500001, 31251},     // 16,000,000: shifts 2 and 9
      {0xFFFFFFFE, 11, 17, 262144, 32768},
  };
  for (const Case& c : cases) {
    DriveFixture f;
    ASSERT_TRUE(InsertProtectedArea(f.d, 0, c.highest, 7));
    TableSizes s{};
    ASSERT_TRUE(SizeRedirectionTables(&s, nullptr, f.d)) << c.highest;
    EXPECT_EQ(f.d->sector_shift, 9);
    EXPECT_EQ(f.d->bitmap_shift, c.bitmap_shift) << c.highest;
    EXPECT_EQ(f.d->table_shift, c.table_shift) << c.highest;
    EXPECT_EQ(s.bitmap_bytes, c.bitmap_bytes) << c.highest;
    EXPECT_EQ(s.bucket_bytes, c.buckets * 12) << c.highest;
    EXPECT_EQ(s.node_block_bytes, 512000u);
    EXPECT_LE(s.bitmap_bytes, 0x7FFFFu) << c.highest;
    EXPECT_LE(c.buckets, 43690u);
    // The highest sector's own cell and bucket lie inside the tables.
    EXPECT_LT(c.highest >> c.bitmap_shift, uint64_t{s.bitmap_bytes} * 8) << c.highest;
    EXPECT_LT(c.highest >> c.table_shift, c.buckets) << c.highest;
  }
}

TEST(Tables, SizingWithoutAProtectedAreaFailsAndFlagsTheDrive) {
  DriveFixture f;
  TableSizes s{};
  EXPECT_FALSE(SizeRedirectionTables(&s, nullptr, f.d));
  EXPECT_EQ(f.d->init_error, 1);
}

TEST(Tables, FailedTableAllocationFlagsTheDriveAndLeaksNothing) {
  int64_t before = kern::PoolTotalsForTag(kPoolTag).blocks;
  {
    DriveFixture f;
    ASSERT_TRUE(InsertProtectedArea(f.d, 100, 5000, 7));
    const uint32_t runs[][2] = {{100, 200}};
    AppendRunList(f.d, NewRunList(runs, 1));
    TableSizes s{};
    ASSERT_TRUE(SizeRedirectionTables(&s, nullptr, f.d));
    kern::PoolFaultScope fail_blocks({.only_size = kNodeBlockBytes, .fail_all = true});
    EXPECT_FALSE(AllocateRedirectionTables(s, f.d));
    EXPECT_EQ(f.d->init_error, 1);
    EXPECT_EQ(f.d->bitmap, nullptr);
  }
  EXPECT_EQ(kern::PoolTotalsForTag(kPoolTag).blocks, before);
}

TEST(Tables, AppendingRunListsKeepsOrderAndAddsTotals) {
  DriveFixture f;
  const uint32_t a[][2] = {{60, 1000}, {40, 3000}};
  const uint32_t b[][2] = {{50, 2000}};
  AppendRunList(f.d, NewRunList(a, 2));
  AppendRunList(f.d, NewRunList(b, 1));
  ASSERT_NE(f.d->storage_runs, nullptr);
  EXPECT_EQ(f.d->storage_runs->length, 150u);
  std::vector<uint32_t> starts;
  for (RunNode* r = f.d->storage_runs->next; r != nullptr; r = r->next) starts.push_back(r->start);
  EXPECT_EQ(starts, (std::vector<uint32_t>{1000, 3000, 2000}));
}

TEST(Tables, AreasAreCarvedTenToABlockAndKeptInOrder) {
  DriveFixture f;
  f.d->tag = 0x5A;
  for (uint32_t i = 0; i < 25; ++i) {
    uint32_t start = (i * 7 % 25) * 1000;  // out of order
    ASSERT_TRUE(InsertProtectedArea(f.d, start, start + 99, static_cast<uint8_t>(i)));
  }
  int blocks = 0;
  for (AreaBlock* b = f.d->area_blocks; b != nullptr; b = b->next_block) ++blocks;
  EXPECT_EQ(blocks, 3);
  EXPECT_EQ(f.d->area_blocks->list_head, f.d->first_area);
  uint32_t expect = 0;
  for (ProtectedArea* a = f.d->first_area; a != nullptr; a = a->next, expect += 1000) {
    EXPECT_EQ(a->start, expect);
    EXPECT_EQ(a->tag, 0x5A);
  }
  EXPECT_EQ(expect, 25000u);
  EXPECT_EQ(f.d->highest_protected, 24099u);
}

TEST(Tables, NoneIsAcceptedAndTheStatusTraceFollowsItsFlag) {
  FreeBlock(nullptr);
  AcquireLock(nullptr);
  ReleaseLock(nullptr);
  KorDriver drv;
  EXPECT_EQ(GetCurrentProtectionStatus(&drv), KOR_UNKNOWN);
  EXPECT_EQ(drv.trace.Count("protection status"), 0u);  // flag 8 is off by default
  drv.trace_flags = kTraceStatus | kTraceProgress;
  SetCurrentProtectionStatus(&drv, KOR_PROTECTED);
  EXPECT_EQ(GetCurrentProtectionStatus(&drv, "Probe"), KOR_PROTECTED);
  auto lines = drv.trace.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Setting Current Protection Status to 1f\n");
  EXPECT_EQ(lines[1], "Probe: protection status == 1f\n");
}

}  // namespace
}  // namespace kor
