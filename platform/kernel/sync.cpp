/*
 * Emulates kernel synchronization on host threads. A per-thread run level is raised by
 * SpinLock::Acquire and restored by Release, and every Wait checks it first, so waiting while a
 * spin lock is held aborts. Events and semaphores are a mutex, a condition variable and a
 * predicate, with timeouts given in 100-ns units.
 */
#include "platform/kernel/sync.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace kern {
namespace {
thread_local RunLevel g_level = RunLevel::kPassive;

// Negative timeouts become zero, so the wait only tests the predicate once; 10000 units give 1 ms.
std::chrono::nanoseconds ToDuration(int64_t t100) {
  return std::chrono::nanoseconds(t100 < 0 ? 0 : t100 * 100);
}
}  // namespace

RunLevel CurrentRunLevel() { return g_level; }

void RequireWaitableLevel(const char* what) {
  if (g_level != RunLevel::kPassive) {
    std::fprintf(stderr, "kernel: %s called at dispatch level\n", what);
    std::abort();
  }
}

// The level is raised before the mutex is taken and the old level is handed back, so nested locks
// must be released in reverse order: the inner Release restores dispatch, the outer one passive.
RunLevel SpinLock::Acquire() {
  RunLevel previous = g_level;
  g_level = RunLevel::kDispatch;
  mu_.lock();
  return previous;
}

void SpinLock::Release(RunLevel previous) {
  mu_.unlock();
  g_level = previous;
}

void Event::Set() {
  // Notify under the lock: a waiter may destroy the event as soon as it sees it set.
  std::lock_guard<std::mutex> g(mu_);
  signalled_ = true;
  if (kind_ == EventKind::kNotification) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void Event::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  signalled_ = false;
}

bool Event::IsSet() {
  std::lock_guard<std::mutex> g(mu_);
  return signalled_;
}

Status Event::Wait(std::optional<int64_t> timeout_100ns) {
  RequireWaitableLevel("Event::Wait");
  std::unique_lock<std::mutex> l(mu_);
  if (timeout_100ns) {
    if (!cv_.wait_for(l, ToDuration(*timeout_100ns), [&] { return signalled_; })) {
      return STATUS_TIMEOUT;
    }
  } else {
    cv_.wait(l, [&] { return signalled_; });
  }
  // The satisfied waiter clears it while still holding the mutex, so one Set lets one waiter
  // through; a timed-out wait leaves the state alone.
  if (kind_ == EventKind::kSynchronization) signalled_ = false;
  return STATUS_SUCCESS;
}

int32_t Semaphore::Release(int32_t adjustment) {
  std::lock_guard<std::mutex> g(mu_);
  int32_t previous = count_;
  // The sum is never formed, so it cannot overflow: count 3, limit 4 and adjustment 2 fail because
  // 3 > 4 - 2, and the count stays 3.
  if (adjustment <= 0 || count_ > limit_ - adjustment) return -1;
  count_ += adjustment;
  cv_.notify_all();
  return previous;
}

Status Semaphore::Wait(std::optional<int64_t> timeout_100ns) {
  RequireWaitableLevel("Semaphore::Wait");
  std::unique_lock<std::mutex> l(mu_);
  if (timeout_100ns) {
    if (!cv_.wait_for(l, ToDuration(*timeout_100ns), [&] { return count_ > 0; })) {
      return STATUS_TIMEOUT;
    }
  } else {
    cv_.wait(l, [&] { return count_ > 0; });
  }
  --count_;
  return STATUS_SUCCESS;
}

int32_t Semaphore::Count() {
  std::lock_guard<std::mutex> g(mu_);
  return count_;
}

uint64_t SystemTime() {
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<uint64_t>(since_1970.count() / 100) + 116444736000000000ULL;
}

}  // namespace kern
