// Run levels, spin locks, events, semaphores and interlocked operations of our kernel layer.
//
// Every thread runs at a level: passive (may wait) or dispatch (holds a spin lock; must not wait).
// Acquiring a spin lock raises the thread to dispatch level and returns the level it had before;
// releasing restores that level. Waiting at dispatch level is a programming error and stops the
// process, as it would stop the machine.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/kernel/status.h"

namespace kern {

enum class RunLevel : uint8_t { kPassive = 0, kDispatch = 2 };

RunLevel CurrentRunLevel();
// Stops the process with a message when the calling thread may not wait.
void RequireWaitableLevel(const char* what);

class SpinLock {
 public:
  // Raises to dispatch level, takes the lock and returns the previous level.
  RunLevel Acquire();
  // Releases the lock and returns the thread to `previous`.
  void Release(RunLevel previous);

 private:
  std::mutex mu_;
};

enum class EventKind : uint8_t {
  kNotification,     // stays signalled until cleared; wakes every waiter
  kSynchronization,  // a satisfied wait clears it; wakes one waiter
};

class Event {
 public:
  Event(EventKind kind, bool signalled) : kind_(kind), signalled_(signalled) {}
  void Set();
  void Clear();
  bool IsSet();
  // Waits until signalled; with a timeout (in 100-ns units) returns STATUS_TIMEOUT when it ends.
  Status Wait(std::optional<int64_t> timeout_100ns = std::nullopt);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  EventKind kind_;
  bool signalled_;
};

class Semaphore {
 public:
  Semaphore(int32_t count, int32_t limit) : count_(count), limit_(limit) {}
  // Adds `adjustment` to the count; returns the previous count, or -1 (nothing changed) when the
  // count would pass the limit.
  int32_t Release(int32_t adjustment = 1);
  // Waits until the count is above zero and takes one.
  Status Wait(std::optional<int64_t> timeout_100ns = std::nullopt);
  int32_t Count();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int32_t count_;
  int32_t limit_;
};

// Interlocked operations on plain integers shared between threads.
inline uint32_t InterlockedIncrement(uint32_t* v) {
  return std::atomic_ref<uint32_t>(*v).fetch_add(1, std::memory_order_acq_rel) + 1;
}
inline uint32_t InterlockedDecrement(uint32_t* v) {
  return std::atomic_ref<uint32_t>(*v).fetch_sub(1, std::memory_order_acq_rel) - 1;
}
template <typename T>
inline T InterlockedRead(T* v) {
  return std::atomic_ref<T>(*v).load(std::memory_order_acquire);
}
template <typename T>
inline void InterlockedWrite(T* v, T value) {
  std::atomic_ref<T>(*v).store(value, std::memory_order_release);
}

// System time in 100-ns units since 1 January 1601 (UTC).
uint64_t SystemTime();

}  // namespace kern
