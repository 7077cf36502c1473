// The storage space monitor: while the machine was protected at start-up, each tick of the
// storage timer asks the driver how many MB of the storage file are free and warns as they run
// out:
//
//   1. the request fails: a box for the failure (NOCDRIVE, NODRIVER, or STORSPACEERROR with their
//      captions); the next tick asks again;
//   2. free <= 100 the first time: the 100-MB box (SPACEAT100, kept above) and from then on a
//      tick every second;
//   3. afterwards, free <= 50 and at least 5 MB below the level last warned about (55 at first):
//      the low-space box "SPACEAT10A free SPACEAT10B" (system-modal, kept above), and that level
//      becomes the one last warned about.
//
// Boxes never stop the ticks (they are shown, not asked). Every warning of steps 2 and 3 gets its
// own box; of the failure boxes at most one is open at a time, so a lasting failure does not
// pile them up.
#pragma once
#include <cstdint>
#include <functional>

#include "common/text_table.h"
#include "status/status_program.h"

namespace korstat {

constexpr int kStoragePeriodMs = 15000;
constexpr int kStorageWarningPeriodMs = 1000;

class StorageMonitor {
 public:
  // `set_period` restarts the storage timer with a new period.
  StorageMonitor(StatusProgram& program, std::function<void(int period_ms)> set_period);

  void Tick();

  // The last free space read (MB), 0 before the first answer.
  int32_t last_free_mb() const { return last_free_mb_; }

 private:

  StatusProgram& program_;
  kor::ConsumerTexts texts_;
  std::function<void(int)> set_period_;
  bool first_warning_pending_ = true;
  int32_t last_warned_mb_ = 55;
  int32_t last_free_mb_ = 0;
  bool failure_box_open_ = false;
};

}  // namespace korstat
