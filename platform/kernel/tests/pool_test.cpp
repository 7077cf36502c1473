/*
 * Checks the tagged pool: blocks come zero-filled, per-tag block and byte counts follow each
 * allocate and free, and a scoped fault plan fails the allocations it picks, then disarms.
 */
#include "platform/kernel/pool.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kern {
namespace {

constexpr uint32_t kTag = MakeTag('T', 'e', 's', 't');

TEST(Pool, BlocksAreZeroFilledAndAccountedPerTag) {
  // Counts are compared against a snapshot, since other blocks may exist under the same tag.
  PoolCounts before = PoolTotalsForTag(kTag);
  auto* p = static_cast<uint8_t*>(PoolAllocate(1000, kTag));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0) << i;
  std::memset(p, 0xAB, 1000);
  EXPECT_EQ(PoolTotalsForTag(kTag).blocks, before.blocks + 1);
  EXPECT_EQ(PoolTotalsForTag(kTag).bytes, before.bytes + 1000);
  PoolFree(p);
  PoolFree(nullptr);
  EXPECT_EQ(PoolTotalsForTag(kTag).blocks, before.blocks);
  EXPECT_EQ(PoolTotalsForTag(kTag).bytes, before.bytes);
  // Pins the order in which MakeTag packs its four characters.
  EXPECT_EQ(MakeTag('D', 'd', 'k', ' '), 0x206B6444u);
}

TEST(Pool, FaultPlansFailTheChosenAllocations) {
  struct Case {
    const char* name;
    PoolFaultPlan plan;
    std::vector<size_t> sizes;
    std::vector<bool> expect_ok;
  };
  // With only_size set, fail_nth counts only 64-byte requests, so in the last case the second such
  // request is the third call.
  const Case cases[] = {
      {"third", {.fail_nth = 3}, {8, 8, 8, 8}, {true, true, false, true}},
      {"third on", {.fail_nth = 3, .keep_failing = true}, {8, 8, 8, 8}, {true, true, false, false}},
      {"by size", {.only_size = 64, .fail_all = true}, {8, 64, 65, 64}, {true, false, true, false}},
      {"second of size", {.fail_nth = 2, .only_size = 64}, {64, 8, 64, 64}, {true, true, false, true}},
  };
  for (const Case& c : cases) {
    PoolFaultScope scope(c.plan);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      void* p = PoolAllocate(c.sizes[i], kTag);
      EXPECT_EQ(p != nullptr, c.expect_ok[i]) << c.name << " allocation " << i;
      PoolFree(p);
    }
  }
  void* p = PoolAllocate(64, kTag);  // disarmed again
  EXPECT_NE(p, nullptr);
  PoolFree(p);
}

}  // namespace
}  // namespace kern
