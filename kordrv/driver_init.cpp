/*
 * Runs the per-disk start steps in order and stops at the first failure. Only a failed table
 * set-up sets init_error, and the refill thread starts only once the tables exist.
 */
#include "kordrv/driver_init.h"

#include "kordrv/BaseFunc.h"
#include "kordrv/partition_scan.h"
#include "kordrv/trace.h"

namespace kor {

bool InitializeDriver(DriveRecord* drive) {
  TraceIf(drive->driver, kTraceProgress, "In InitializeDriver\n");
  SetDriveDefaults(drive);
  if (drive->lock == nullptr) return false;
  if (!GetStorageParameters(drive, drive->lower)) return false;
  if (!SetUpRedirectionTables(drive)) {
    drive->init_error = 1;
    return false;
  }
  StartRefillThread(drive);
  return true;
}

}  // namespace kor
