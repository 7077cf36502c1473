// The node pool and its refill thread: one wake-up per block, blocks linked in order, and what
// happens when no new block can be had.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kordrv/tests/fixture.h"

namespace kor {
namespace {

using testing::ProtectedDisk;
using testing::Stamped;

HandLayout BigStorage() {
  HandLayout l;
  l.areas = {{100, 199999, 7}};
  l.runs = {{100000, 90000}};
  return l;
}

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 30000; ++i) {  // generous: sanitizer builds on a loaded machine are slow
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void Take(DriveRecord* d, uint32_t n) {
  uint32_t out_of_order = 0;
  AcquireLock(d->lock);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t before = d->nodes_handed_out;
    out_of_order += TakeMapNode(d) != before + 1;  // handles go out in order, across blocks
  }
  ReleaseLock(d->lock);
  EXPECT_EQ(out_of_order, 0u);
}

TEST(Refill, TheThreadIsWokenOncePerBlockAndLinksItAfterTheCurrentOne) {
  ProtectedDisk disk(200000, 0, 1000);
  ASSERT_TRUE(disk.Boot(BigStorage()));
  DriveRecord* d = disk.drive();
  StopRefillThread(d);  // run it by hand below, so the semaphore can be watched
  kern::Semaphore& sem = d->refill->semaphore;
  ASSERT_EQ(sem.Count(), 0);

  Take(d, kNodesPerBlock - kRefillThreshold + 1);  // 10239 free now
  EXPECT_EQ(HeaderOf(d->current_block)->free_count, kRefillThreshold - 1);
  EXPECT_EQ(d->refill_requested, 0);
  Take(d, 1);  // sees 10239 < 10240: wakes the thread
  EXPECT_EQ(d->refill_requested, 1);
  EXPECT_EQ(sem.Count(), 1);
  Take(d, 500);  // still requested: no further wake-up
  EXPECT_EQ(sem.Count(), 1);

  StartRefillThread(d);
  ASSERT_TRUE(WaitFor([&] { return kern::InterlockedRead(&d->refill_requested) == 0; }));
  EXPECT_EQ(sem.Count(), 0);
  EXPECT_EQ(d->directory_used, 2u);
  EXPECT_EQ(HeaderOf(d->first_block)->next_block, 2u);
  const NodeBlockHeader* second = HeaderOf(d->block_directory[1]);
  EXPECT_EQ(second->capacity, kNodesPerBlock);
  EXPECT_EQ(second->free_count, kNodesPerBlock);
  EXPECT_EQ(second->first_node, 20u);

  // Use up the first block: the engine moves on to the second without asking again.
  Take(d, HeaderOf(d->current_block)->free_count + 1);
  EXPECT_EQ(d->current_block, d->block_directory[1]);
  EXPECT_EQ(HeaderOf(d->current_block)->free_count, kNodesPerBlock - 1);
  EXPECT_EQ(d->directory_used, 2u);
  // The second block asks in its turn when it falls below the threshold.
  Take(d, kNodesPerBlock - kRefillThreshold);
  EXPECT_EQ(d->directory_used, 2u);
  Take(d, 1);
  ASSERT_TRUE(WaitFor([&] { return kern::InterlockedRead(&d->refill_requested) == 0; }));
  EXPECT_EQ(d->directory_used, 3u);
  EXPECT_EQ(HeaderOf(d->block_directory[1])->next_block, 3u);
}

TEST(Refill, TheRequestIsNeverLeftStandingOnceItsBlockIsLinked) {
  // Storage for 30 blocks' worth of nodes, so the block directory has room for them.
  ProtectedDisk disk(1'000'000, 0, 1000);
  HandLayout l;
  l.areas = {{100, 999'999, 7}};
  l.runs = {{100'000, 850'000}};
  ASSERT_TRUE(disk.Boot(l));
  DriveRecord* d = disk.drive();
  for (uint32_t block = 1; block <= 30; ++block) {
    // Down to the threshold, then one more take: that one wakes the thread, and the thread may
    // answer at once, on the other processor.
    Take(d, HeaderOf(d->current_block)->free_count - kRefillThreshold + 1);
    Take(d, 1);
    ASSERT_TRUE(WaitFor([&] { return kern::InterlockedRead(&d->refill_requested) == 0; }))
        << "refill request left standing after block " << block;
    ASSERT_EQ(d->directory_used, block + 1);
    Take(d, HeaderOf(d->current_block)->free_count + 1);  // use it up and move to the new one
    ASSERT_EQ(d->current_block, d->block_directory[block]);
  }
}

TEST(Refill, TakingNodesWhileTheThreadDeliversSkipsNoBlock) {
  // Nodes are taken one at a time, each under the lock, and nobody waits for the thread: its
  // link and the flag it clears can land between any two reads of a take. A block asked for
  // twice would be linked over the first one, which then stays unused: handles would jump past
  // it and it would never fill.
  constexpr uint32_t kBlocks = 60;
  ProtectedDisk disk(2'000'000, 0, 1000);
  HandLayout l;
  l.areas = {{100, 1'999'999, 7}};
  l.runs = {{100'000, 1'800'000}};  // room in the block directory for every block below
  ASSERT_TRUE(disk.Boot(l));
  DriveRecord* d = disk.drive();
  NodeHandle last = kNoNode;
  uint32_t jumps = 0;
  while (d->current_block_index + 1 < kBlocks) {
    AcquireLock(d->lock);
    NodeHandle h = TakeMapNode(d);
    ReleaseLock(d->lock);
    if (h == kNoNode) {  // the thread has not delivered yet
      std::this_thread::yield();
      continue;
    }
    jumps += h != last + 1;
    last = h;
    // About the pace of map insertions, so that the thread usually delivers while the current
    // block still has nodes (the two writes can only fall between reads of a block not yet dry).
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(100);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  EXPECT_EQ(jumps, 0u);
  AcquireLock(d->lock);
  for (uint32_t i = 0; i < d->current_block_index; ++i) {
    EXPECT_EQ(HeaderOf(d->block_directory[i])->free_count, 0u) << "block " << i << " skipped";
  }
  ReleaseLock(d->lock);
}

TEST(Refill, WithoutANewBlockFreshWritesFailAndEverythingElseGoesOn) {
  ProtectedDisk disk(200000, 0, 1000);
  ASSERT_TRUE(disk.Boot(BigStorage()));
  DriveRecord* d = disk.drive();
  kern::PoolFaultScope no_blocks({.only_size = kNodeBlockBytes, .fail_all = true});
  auto one = Stamped(0, 1, 0x55);
  // Every write at an even sector makes an entry of its own.
  for (uint32_t i = 0; i < kNodesPerBlock; ++i) {
    ASSERT_EQ(disk.Write(200 + 2 * i, one), kern::STATUS_SUCCESS) << i;
  }
  EXPECT_EQ(d->refill_requested, 1);  // woken, but its allocation failed
  EXPECT_EQ(HeaderOf(d->current_block)->free_count, 0u);
  EXPECT_EQ(disk.Write(201, one), kern::STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(disk.RawStamp(201), 201u);
  EXPECT_EQ(disk.Write(200, Stamped(200, 1, 0x66)), kern::STATUS_SUCCESS);  // a rewrite
  std::vector<uint8_t> got;
  ASSERT_EQ(disk.Read(200, 2, &got), kern::STATUS_SUCCESS);
  EXPECT_EQ(testing::StampOf(&got[0]), 200u ^ 0x66);
  EXPECT_EQ(testing::StampOf(&got[512]), 201u);
}

}  // namespace
}  // namespace kor
