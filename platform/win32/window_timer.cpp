/*
 * Supplies the two clocks behind window timers and the switch between them. The system clock wraps
 * one QTimer per timer, with its period scaled by a factor that is read once from the environment.
 * The manual clock keeps a due time per timer and, on Advance, posts each expiry to the owner's
 * thread in time order. An Entry is shared by the clock's list, the Timer handle and each posted
 * call, so a call that arrives after the timer stopped sees the flag and does nothing.
 */
#include "platform/win32/window_timer.h"

#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

namespace win32 {
namespace {

double TimeScale() {
  // Read once and kept; text that is not a number, or a value outside (0, 1], leaves the scale at
  // 1.
  static const double scale = [] {
    const char* text = std::getenv("KORVANE_TIME_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return (end != text && v > 0 && v <= 1) ? v : 1.0;
  }();
  return scale;
}

class SystemTimer final : public TimerClock::Timer {
 public:
  SystemTimer(QObject* owner, uint32_t period_ms, std::function<void()> fire) {
    // Example: 60000 ms at scale 0.001 gives 60 ms, while 100 ms at that scale rounds to 0 and is
    // raised to 1 ms; the cap keeps the value within QTimer's int interval.
    const double scaled = std::max(1.0, std::round(period_ms * TimeScale()));
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(static_cast<int>(std::min(scaled, 2147483647.0)));
    // With owner as the context object, Qt runs fire on owner's thread and drops the connection
    // when owner is destroyed.
    QObject::connect(&timer_, &QTimer::timeout, owner, std::move(fire));
    timer_.start();
  }

 private:
  QTimer timer_;
};

class SystemTimerClock final : public TimerClock {
 public:
  std::unique_ptr<Timer> StartPeriodic(QObject* owner, uint32_t period_ms,
                                       std::function<void()> fire) override {
    return std::make_unique<SystemTimer>(owner, period_ms, std::move(fire));
  }
};

std::atomic<TimerClock*> current_clock{nullptr};

}  // namespace

void UseTimerClock(TimerClock* clock) { current_clock.store(clock); }

TimerClock& CurrentTimerClock() {
  static SystemTimerClock system;
  TimerClock* clock = current_clock.load();
  return clock != nullptr ? *clock : system;
}

struct ManualTimerClock::Entry {
  QObject* owner = nullptr;  // valid while not stopped (the owner stops its timers first)
  uint64_t period = 0;
  uint64_t due = 0;
  std::function<void()> fire;
  std::atomic<bool> stopped{false};
  std::atomic<bool> pending{false};  // a firing is posted and not yet delivered
};

namespace {

class ManualTimer final : public TimerClock::Timer {
 public:
  ManualTimer(std::shared_ptr<ManualTimerClock::Entry> entry, std::mutex* lock)
      : entry_(std::move(entry)), lock_(lock) {}
  // Because it takes the clock's lock, the clock must outlive its timers; Advance erases the
  // stopped entry on its next pass.
  ~ManualTimer() override {
    std::lock_guard<std::mutex> hold(*lock_);
    entry_->stopped = true;
  }

 private:
  std::shared_ptr<ManualTimerClock::Entry> entry_;
  std::mutex* lock_;
};

}  // namespace

ManualTimerClock::ManualTimerClock() = default;
ManualTimerClock::~ManualTimerClock() = default;

std::unique_ptr<TimerClock::Timer> ManualTimerClock::StartPeriodic(QObject* owner,
                                                                   uint32_t period_ms,
                                                                   std::function<void()> fire) {
  auto entry = std::make_shared<Entry>();
  entry->owner = owner;
  // A zero period becomes 1 so that every pass of Advance moves a due time forward and its loop
  // ends.
  entry->period = std::max<uint64_t>(1, period_ms);
  entry->fire = std::move(fire);
  std::lock_guard<std::mutex> hold(lock_);
  entry->due = now_ + entry->period;
  entries_.push_back(entry);
  return std::make_unique<ManualTimer>(entry, &lock_);
}

void ManualTimerClock::Advance(uint64_t ms) {
  std::lock_guard<std::mutex> hold(lock_);
  const uint64_t target = now_ + ms;
  for (;;) {
    std::erase_if(entries_, [](const auto& e) { return e->stopped.load(); });
    auto next = std::min_element(entries_.begin(), entries_.end(),
                                 [](const auto& a, const auto& b) { return a->due < b->due; });
    if (next == entries_.end() || (*next)->due > target) break;
    std::shared_ptr<Entry> e = *next;
    now_ = e->due;
    e->due += e->period;
    // Example: a timer with period 10 started at 0, then Advance(25) with no event loop run in
    // between. The expiry at 10 is posted, the one at 20 finds it still pending and is dropped,
    // and the clock ends at 25 with the next expiry due at 30.
    if (e->pending.exchange(true)) continue;  // the last firing is still on its way
    QMetaObject::invokeMethod(
        e->owner,
        [e] {
          e->pending = false;
          if (!e->stopped) e->fire();
        },
        Qt::QueuedConnection);
  }
  now_ = target;
}

uint64_t ManualTimerClock::Now() const {
  std::lock_guard<std::mutex> hold(lock_);
  return now_;
}

size_t ManualTimerClock::RunningTimers() const {
  std::lock_guard<std::mutex> hold(lock_);
  return std::count_if(entries_.begin(), entries_.end(),
                       [](const auto& e) { return !e->stopped.load(); });
}

}  // namespace win32
