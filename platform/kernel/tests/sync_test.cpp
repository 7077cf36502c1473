/*
 * Tests the synchronization primitives: spin locks and run levels, notification and
 * synchronization events, a bounded semaphore that wakes a system thread, interlocked counting
 * from several threads, and the system clock.
 */
#include "platform/kernel/sync.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/kernel/system_thread.h"

namespace kern {
namespace {

TEST(Sync, SpinLockRaisesToDispatchAndRestoresThePreviousLevel) {
  SpinLock a, b;
  EXPECT_EQ(CurrentRunLevel(), RunLevel::kPassive);
  // Acquire returns the level it raised from, and Release must be given that value to restore it.
  RunLevel prev_a = a.Acquire();
  EXPECT_EQ(prev_a, RunLevel::kPassive);
  // Nested inside a, so b's returned level is dispatch and releasing b leaves the level at
  // dispatch.
  RunLevel prev_b = b.Acquire();  // nested: already at dispatch
  EXPECT_EQ(prev_b, RunLevel::kDispatch);
  b.Release(prev_b);
  EXPECT_EQ(CurrentRunLevel(), RunLevel::kDispatch);
  a.Release(prev_a);
  EXPECT_EQ(CurrentRunLevel(), RunLevel::kPassive);
}

// Waiting while a spin lock holds the level at dispatch kills the process with a message that
// contains "dispatch level".
TEST(Sync, WaitingAtDispatchLevelStopsTheProcess) {
  EXPECT_DEATH(
      {
        SpinLock l;
        Event e(EventKind::kNotification, true);
        l.Acquire();
        e.Wait();
      },
      "dispatch level");
}

TEST(Sync, NotificationEventsStaySetSynchronizationEventsResetOnWake) {
  Event n(EventKind::kNotification, false);
  EXPECT_EQ(n.Wait(int64_t{1000}), STATUS_TIMEOUT);
  n.Set();
  // A notification event stays set after waking a waiter, so a second wait returns at once.
  EXPECT_EQ(n.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(n.Wait(), STATUS_SUCCESS);
  Event s(EventKind::kSynchronization, true);
  EXPECT_EQ(s.Wait(), STATUS_SUCCESS);
  // A synchronization event resets as it wakes its waiter, so the second wait times out.
  EXPECT_EQ(s.Wait(int64_t{1000}), STATUS_TIMEOUT);
}

TEST(Sync, SemaphoreCountsUpToItsLimitAndWakesWaiters) {
  Semaphore sem(0, 2);
  // Release returns the count before the release: 0, then 1.
  EXPECT_EQ(sem.Release(1), 0);
  EXPECT_EQ(sem.Release(1), 1);
  EXPECT_EQ(sem.Release(1), -1);  // past the limit: refused, unchanged
  EXPECT_EQ(sem.Count(), 2);
  EXPECT_EQ(sem.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(sem.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(sem.Wait(int64_t{1000}), STATUS_TIMEOUT);

  struct Ctx {
    Semaphore* sem;
    int woken = 0;
  } ctx{&sem};
  SystemThread* t = CreateSystemThread(
      [](void* c) {
        auto* x = static_cast<Ctx*>(c);
        // The thread raises its priority before it blocks, and the check after the wake shows that
        // waiting and waking left the priority at 16.
        SetCurrentThreadPriority(16);
        x->sem->Wait();
        x->woken = CurrentThreadPriority();
      },
      &ctx);
  ASSERT_NE(t, nullptr);
  sem.Release(1);
  JoinSystemThread(t);
  EXPECT_EQ(ctx.woken, 16);
}

TEST(Sync, InterlockedCountsFromManyThreads) {
  uint32_t count = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) InterlockedIncrement(&count);
    });
  }
  for (auto& t : ts) t.join();
  // 4 threads × 10000 increments = 40000; none are lost.
  EXPECT_EQ(count, 40000u);
  // InterlockedDecrement returns the value after the decrement.
  EXPECT_EQ(InterlockedDecrement(&count), 39999u);
}

TEST(Sync, SystemTimeCountsHundredsOfNanosecondsSince1601) {
  uint64_t t = SystemTime();
  // 2020-01-01 is 132223104000000000 in these units.
  EXPECT_GT(t, 132223104000000000ULL);
}

}  // namespace
}  // namespace kern
