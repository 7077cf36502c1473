// Driver records: table sizing, run lists, area blocks, the lock record and the status trace.
#include <gtest/gtest.h>

#include <algorithm>

#include "kordrv/BaseFunc.h"
#include "platform/kernel/pool.h"

namespace kor {
namespace {

// Tests for the driver's records: how the redirection tables are sized from the highest protected
// sector, with the designed limits or with host caps; falling back when host-sized allocations
// fail; leaving nothing allocated after a failed set-up; appending run lists; carving protected
// areas into blocks; and the status trace. DriveFixture makes each case start from a fresh record
// from NewDriveRecord with defaults set, and releases it when the fixture goes out of scope. That
// lets the pool-total checks compare block counts from before a fixture existed with counts after
// it is gone. Storage runs are given as {length, start} pairs.
struct DriveFixture {
  KorDriver driver;
  DriveRecord* d;
  DriveFixture() : d(NewDriveRecord(&driver, nullptr)) { SetDriveDefaults(d); }
  ~DriveFixture() { ReleaseDriveRecord(d); }
};

// Each case is the highest protected sector and the expected sizes, with 12 bytes per bucket. For
// 1000: 1001 sectors give 1001 bits, so 126 bitmap bytes, and 1001 buckets. For 43690: 43691
// buckets would pass the 43690 limit, so table_shift becomes 1 and 43690 >> 1 = 21845 gives 21846
// buckets.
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
    // The area starts at sector 0, so `highest` alone decides the sizing.
    ASSERT_TRUE(InsertProtectedArea(f.d, 0, c.highest, 7));
    TableSizes s{};
    // A null limits pointer sizes by the designed limits; every case expects a 0x7FFFF bitmap
    // ceiling and a 512000-byte node block.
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

// A drive protected from sector 0 to `highest` with `storage` sectors of storage in one run.
void LayDrive(DriveFixture* f, uint32_t highest, uint32_t storage) {
  ASSERT_TRUE(InsertProtectedArea(f->d, 0, highest, 7));
  // One run of `storage` sectors starting at sector 0.
  const uint32_t runs[][2] = {{storage, 0}};
  AppendRunList(f->d, NewRunList(runs, 1));
}

constexpr uint32_t kMiB = 1u << 20;

// Empty caps `{}` take the host's defaults. "caps below" expects the designed result for 2^26
// sectors: shift 5 gives 2^21 bits (262144 bytes), and shift 11 gives 32768 buckets.
TEST(Tables, HostCapsSizeTheTablesFromTheDisksLayout) {
  struct Case {
    const char* name;
    uint32_t highest, storage;
    HostTableCaps caps;
    uint16_t bitmap_shift;
    uint8_t table_shift;
    uint32_t bitmap_bytes, bucket_bytes;
  };
  const Case cases[] = {
      // 32 GiB protected, 7 GiB of storage: a bit per 8 sectors, a bucket per 16 storage sectors
      // at most (6 MiB, 128-sector buckets).
      {"32 GiB", (1u << 26) - 1, 14 * kMiB, {}, 3, 7, 1 * kMiB, 6 * kMiB},
      // 2 TiB protected and as much storage: both caps bind.
      {"2 TiB", 0xFFFFFFFE, 0xF0000000, {}, 4, 10, 32 * kMiB, 4 * kMiB * 12},
      // Caps of the host's choosing.
      {"small caps", (1u << 26) - 1, 14 * kMiB, {kMiB, 2 * kMiB}, 3, 9, kMiB, 131072 * 12},
      // Never below the designed limits: a small disk gets what it would get without caps, and
      // so do caps below those limits.
      {"small disk", 1000, 100, {}, 0, 0, 126, 1001 * 12},
      {"caps below", (1u << 26) - 1, 14 * kMiB, {1000, 1000}, 5, 11, 262144, 32768 * 12},
  };
  for (const Case& c : cases) {
    DriveFixture f;
    LayDrive(&f, c.highest, c.storage);
    const TableLimits limits = HostTableLimits(c.caps, f.d);
    // Host caps may raise a limit above 0x7FFFF, but never past the larger of the cap and 0x7FFFF.
    EXPECT_LE(limits.bitmap_bytes, std::max(c.caps.bitmap_bytes, 0x7FFFFu)) << c.name;
    EXPECT_LE(limits.bucket_bytes, std::max(c.caps.bucket_bytes, 0x7FFFFu)) << c.name;
    TableSizes s{};
    ASSERT_TRUE(SizeRedirectionTables(&s, &limits, f.d)) << c.name;
    EXPECT_EQ(f.d->bitmap_shift, c.bitmap_shift) << c.name;
    EXPECT_EQ(f.d->table_shift, c.table_shift) << c.name;
    EXPECT_EQ(s.bitmap_bytes, c.bitmap_bytes) << c.name;
    EXPECT_EQ(s.bucket_bytes, c.bucket_bytes) << c.name;
    EXPECT_EQ(s.node_block_bytes, kNodeBlockBytes) << c.name;
  }
}

// The 32 GiB layout again. A failing_size makes every allocation of that size fail. Refusing the
// host-sized table or bitmap falls back to table_shift 11 and leaves a break-point trace. Refusing
// the node block fails set-up outright and leaves no tables. With host caps, shift 7 gives 2^26 >>
// 7 = 524288 buckets, which is 6 MiB at 12 bytes each.
TEST(Tables, HostSizedTablesThatCannotBeHadGiveWayToTheDesignedOnes) {
  // The 32 GiB disk above: 6 MiB of buckets with host caps, 32768 buckets of 2048 sectors
  // without.
  struct Case {
    const char* name;
    bool caps;
    size_t failing_size;  // 0: no allocation fails
    bool ok;
    uint8_t table_shift;
    bool break_trace;
  };
  const Case cases[] = {
      {"designed", false, 0, true, 11, false},
      {"host sized", true, 0, true, 7, false},
      {"host sized table refused", true, 6 * kMiB, true, 11, true},
      {"host sized bitmap refused", true, kMiB, true, 11, true},
      {"no node block at all", true, kNodeBlockBytes, false, 0, true},
  };
  // Pool blocks under the driver's tag before any fixture exists; each case must come back to this
  // count.
  const int64_t before = kern::PoolTotalsForTag(kPoolTag).blocks;
  for (const Case& c : cases) {
    {
      DriveFixture f;
      if (c.caps) f.driver.host_tables = HostTableCaps{};
      LayDrive(&f, (1u << 26) - 1, 14 * kMiB);
      kern::PoolFaultScope fail({.only_size = c.failing_size, .fail_all = c.failing_size != 0});
      EXPECT_EQ(SetUpRedirectionTables(f.d), c.ok) << c.name;
      EXPECT_EQ(f.d->init_error, c.ok ? 0 : 1) << c.name;
      // The "BaseFunc" break-point line appears only when set-up had to fall back or fail.
      EXPECT_EQ(f.driver.trace.Count("KorBreakPoint hit at BaseFunc") != 0, c.break_trace)
          << c.name;
      if (c.ok) {
        EXPECT_EQ(f.d->table_shift, c.table_shift) << c.name;
        EXPECT_EQ(f.d->bucket_count, (1u << 26) >> c.table_shift) << c.name;
        EXPECT_NE(f.d->bucket_bits, nullptr) << c.name;
      } else {
        EXPECT_EQ(f.d->buckets, nullptr) << c.name;
        EXPECT_EQ(f.d->bucket_bits, nullptr) << c.name;
      }
    }
    EXPECT_EQ(kern::PoolTotalsForTag(kPoolTag).blocks, before) << c.name;
  }
}

// With no protected area there is no highest sector to size from: sizing fails and sets
// init_error.
TEST(Tables, SizingWithoutAProtectedAreaFailsAndFlagsTheDrive) {
  DriveFixture f;
  TableSizes s{};
  EXPECT_FALSE(SizeRedirectionTables(&s, nullptr, f.d));
  EXPECT_EQ(f.d->init_error, 1);
}

// An area from 100 to 5000 and 100 storage sectors at 200. Only node-block allocations fail, so a
// bitmap allocated before the failure must be freed, not left behind.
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

// The head node holds the summed length (60 + 40 + 50 = 150), and its chain keeps append order
// (starts 1000, 3000, 2000), not start order.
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

// Because 7 and 25 share no factor, i * 7 % 25 visits each of 0..24 once, out of order. At ten
// areas a block, 25 areas take 3 blocks, and the list comes out sorted by start. Every area takes
// the drive's tag 0x5A, not the tag passed in, and highest_protected is 24000 + 99.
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

// Null is accepted by FreeBlock, AcquireLock and ReleaseLock. With the status flag off, reading
// the status prints nothing. With it on, setting and reading each print one line, and the read
// line is prefixed with the caller's name.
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
