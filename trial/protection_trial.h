// A protection trial over a disk image: boot it protected with a hand-laid layout, run a checked
// workload through the protected stack, power off, boot again and check the restart.
//
// Before the first request the trial takes a digest of the image (image_digest.h). After the
// restart it reads the whole image through the new stack and requires: the new map is empty;
// every sector outside the storage runs that the workload did not write, and every protected
// sector it did write, reads exactly as before the first boot; every unprotected sector it wrote
// holds its last write. The storage-run sectors are scratch and are not checked. Writes refused
// for want of storage are no fault, but writes refused because the map's node pool ran dry are:
// the refill thread is there to keep it from running dry while storage is left.
//
// Without requests the trial only boots (read-only: the image is not written), reports the
// layout's tables and powers off.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kordrv/hand_stack.h"
#include "trial/workload.h"

namespace trial {

struct TrialPlan {
  std::string image;
  kor::HandLayout layout;
  uint64_t requests = 0;  // 0: boot, report and power off
  int threads = 4;
  uint64_t seed = 1;
  int disk_workers = 2;
};

struct TableReport {
  uint32_t bitmap_bytes = 0;
  uint16_t bitmap_shift = 0;
  uint32_t bucket_bytes = 0;
  uint32_t bucket_count = 0;
  uint8_t table_shift = 0;
  uint32_t node_block_bytes = 0;
  uint32_t nodes_per_block = 0;
};

struct TrialReport {
  uint64_t disk_sectors = 0;
  uint32_t storage_sectors = 0;  // total of the storage runs
  TableReport tables;
  bool workload_ran = false;
  WorkloadStats workload;
  // At the end of the first boot.
  uint32_t sectors_used = 0;     // storage handed out: sectors redirected
  uint32_t extents = 0;          // map entries
  uint64_t sectors_written = 0;  // distinct sectors the workload wrote
  uint32_t node_blocks = 0;      // node-pool blocks the map has
  uint32_t nodes_free = 0;       // nodes left in the current block
  bool node_pool_dry = false;    // none left and no next block: fresh writes are refused
  // After the restart.
  uint32_t extents_after_restart = 0;
  uint64_t changed_blocks = 0;    // digest blocks that differ from before the first boot
  uint64_t lost_unprotected = 0;  // unprotected sectors that lost their last write
  std::vector<std::string> verify_problems;
  bool passed = false;
};

enum class TrialOutcome {
  kPassed,   // it passed, or only booted
  kFailed,   // a check failed, or the image could not be read or written
  kRefused,  // the image cannot be opened or the layout is refused
};

// Runs the trial. `error` says why for kRefused and for a failure to read or write; `progress`
// (may be empty) hears one line per step.
TrialOutcome RunTrial(const TrialPlan& plan, const std::function<void(const std::string&)>& progress,
             TrialReport* report, std::string* error);

}  // namespace trial
