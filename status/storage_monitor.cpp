/*
 * Turns each storage timer tick into at most one box: a failure box, the first 100-MB warning, or
 * a low-space warning. The failure box's close callback clears failure_box_open_, and set_period_
 * shortens the timer once.
 */
#include "status/storage_monitor.h"

#include <memory>

#include "common/result_codes.h"
#include "status/status_texts.h"

namespace korstat {

StorageMonitor::StorageMonitor(StatusProgram& program, std::function<void(int)> set_period)
    : program_(program), texts_(program.table, GlobalTexts()), set_period_(std::move(set_period)) {}

void StorageMonitor::Tick() {
  int32_t free_mb = 0;
  const int16_t answer = QueryFreeStorageMb(*program_.driver, &free_mb);
  if (answer != kor::KOR_OK) {
    if (failure_box_open_) return;
    const char* text = "STORSPACEERROR:";
    const char* caption = "STORSPACEERRORHDR:";
    if (answer == kor::KOR_DEVICE_NOT_OPEN) {
      text = "NOCDRIVE:";
      caption = "NOCDRIVEHDR:";
    } else if (answer == kor::KOR_DEVICE_CALL_FAILED) {
      text = "NODRIVER:";
      caption = "NODRIVERHDR:";
    }
    failure_box_open_ = true;
    program_.boxes->Show({texts_.Get(caption), texts_.Get(text), BoxKind::kWarning},
                         [this] { failure_box_open_ = false; });
    return;
  }
  last_free_mb_ = free_mb;
  // The first warning returns at once, so a first reading of 40 MB shows only the 100-MB box. If
  // the next tick, a second later, still reads 40, it shows the low-space box.
  if (free_mb <= 100 && first_warning_pending_) {
    first_warning_pending_ = false;
    set_period_(kStorageWarningPeriodMs);
    BoxRequest box{texts_.Get("SPACEAT100HDR:"), texts_.Get("SPACEAT100:"), BoxKind::kWarning};
    box.kept_above = true;
    program_.boxes->Show(box, {});
    return;
  }
  // Starting from 55: a reading of 50 warns and 50 becomes the level; 46 is only 4 below and is
  // skipped; 45 warns.
  if (free_mb > 50 || last_warned_mb_ - free_mb < 5) return;
  last_warned_mb_ = free_mb;
  BoxRequest box{texts_.Get("SPACEAT10HDR:"),
                 texts_.Get("SPACEAT10A:") + " " + std::to_string(free_mb) + " " +
                     texts_.Get("SPACEAT10B:"),
                 BoxKind::kWarning};
  box.kept_above = true;
  box.system_modal = true;
  program_.boxes->Show(box, {});
}

}  // namespace korstat
