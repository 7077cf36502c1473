// Clocks behind window timers (Window::SetTimer). A timer is periodic: it fires every period on
// its window's thread until it is set again (which starts the period anew) or killed; like the
// platform's, a firing that finds the last one still undelivered is dropped, never queued twice.
//
// The system clock runs on QTimer. When the environment variable KORVANE_TIME_SCALE holds a
// number between 0 and 1, every period is multiplied by it (at least 1 ms), so that a program
// started by a test runs its 60-second and reconnect periods fast. A ManualTimerClock put in
// place with UseTimerClock moves only when a test advances it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QObject;

namespace win32 {

class TimerClock {
 public:
  class Timer {
   public:
    virtual ~Timer() = default;  // stops it; no firing starts after the destructor returns
  };
  virtual ~TimerClock() = default;
  // Starts a periodic timer that calls `fire` on `owner`'s thread every `period_ms`. Called on
  // the owner's thread.
  virtual std::unique_ptr<Timer> StartPeriodic(QObject* owner, uint32_t period_ms,
                                               std::function<void()> fire) = 0;
};

// The clock window timers use from now on (nullptr: the system clock). Timers already running
// keep theirs.
void UseTimerClock(TimerClock* clock);
TimerClock& CurrentTimerClock();

// A clock that stands still until Advance. Each expiry reached is delivered as a posted call on
// the owner's thread (so the test lets that thread's event loop run afterwards).
class ManualTimerClock final : public TimerClock {
 public:
  ManualTimerClock();
  ~ManualTimerClock() override;
  std::unique_ptr<Timer> StartPeriodic(QObject* owner, uint32_t period_ms,
                                       std::function<void()> fire) override;
  // Moves the clock forward, firing every timer whose expiry is reached, in time order.
  void Advance(uint64_t ms);
  uint64_t Now() const;
  // Number of timers running now.
  size_t RunningTimers() const;

  struct Entry;

 private:
  mutable std::mutex lock_;
  uint64_t now_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace win32
