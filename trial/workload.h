// A workload of random reads and writes sent by several threads through a booted, protected stack,
// each read checked against what it must return.
//
// Requests are 1 to max_sectors sectors (half of them 8, one 4 KiB page). About a quarter land in
// a small hot region at the start of the first protected area (so sectors are rewritten and read
// back from their storage homes), one in seven straddles the end or the start of a protected area,
// and the rest are spread over the whole disk. Every write stamps each sector with its own
// version (sector_stamp.h) and is recorded in WrittenSectors. Every read must return, per sector:
// the stamp of the last write; for a sector never written, what the image holds underneath (read
// straight from the image: protected sectors are never written in place, and unprotected ones
// only by this workload); for a never-written sector of a storage run, anything (it is scratch).
//
// A write refused with STATUS_MEDIA_WRITE_PROTECTED (no room for new extents: the storage is used
// up) changes nothing and is counted, not failed; the trial judges the reason. Any other failed
// request, and every read that returns the wrong data, is a fault; the first few are described in
// `problems`.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "trial/booted_image.h"
#include "trial/layout_index.h"
#include "trial/written_sectors.h"

namespace trial {

struct WorkloadPlan {
  uint64_t requests = 0;
  int threads = 4;
  uint64_t seed = 1;
  uint32_t max_sectors = 128;
};

struct WorkloadStats {
  uint64_t writes = 0;
  uint64_t reads = 0;
  uint64_t sectors_written = 0;
  uint64_t sectors_read = 0;
  uint64_t straddling = 0;      // requests that cross the edge of a protected area
  uint64_t refused_writes = 0;  // STATUS_MEDIA_WRITE_PROTECTED: no room for new extents
  uint64_t wrong_reads = 0;
  uint64_t failed_requests = 0;
  std::vector<std::string> problems;
};

// `progress` (may be empty) hears the number of requests done at each tenth of the way, from one
// thread at a time.
WorkloadStats RunWorkload(BootedImage* boot, const LayoutIndex& index, const WorkloadPlan& plan,
                          WrittenSectors* written,
                          const std::function<void(uint64_t done)>& progress);

}  // namespace trial
