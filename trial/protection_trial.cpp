/*
 * Runs the trial in a fixed order: boot, digest of the raw image, a multithreaded workload through
 * the protected stack, and a snapshot of the redirection state. Then come the power-off, a
 * read-only second boot, a digest read through the new stack, and the comparison that sets passed.
 * Both digests use the same LayoutIndex and block size, so they line up block by block. The
 * WrittenSectors record filled by the workload lets the second digest tell written sectors from
 * untouched ones.
 */
#include "trial/protection_trial.h"

#include <algorithm>

#include "kordrv/BaseFunc.h"
#include "platform/kernel/request.h"
#include "trial/booted_image.h"
#include "trial/image_digest.h"
#include "trial/layout_index.h"
#include "trial/sector_stamp.h"

namespace trial {
namespace {

constexpr size_t kMaxProblems = 10;

// Image and layout failures mean the caller's input is refused; a memory shortage, like any other
// kind, counts as a failed trial.
TrialOutcome BootFailureOutcome(BootFailure f) {
  return f == BootFailure::kImage || f == BootFailure::kLayout ? TrialOutcome::kRefused
                                                               : TrialOutcome::kFailed;
}

void Say(const std::function<void(const std::string&)>& progress, const std::string& line) {
  if (progress) progress(line);
}

// Adapts the line callback to DigestImage's percent callback, giving lines like "digest before
// boot: 40%". With no callback it returns an empty function, so DigestImage reports nothing.
PercentProgress PercentTo(const std::function<void(const std::string&)>& progress,
                          const std::string& what) {
  if (!progress) return {};
  return [progress, what](int percent) { progress(what + ": " + std::to_string(percent) + "%"); };
}

// Prints a single sector as "7" and a range as "0-127".
std::string SectorRange(uint64_t first, uint64_t last) {
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

TrialOutcome RunTrial(const TrialPlan& plan, const std::function<void(const std::string&)>& progress,
             TrialReport* report, std::string* error) {
  // The boot is read-only exactly when there is no workload, so a boot-only trial leaves the image
  // untouched.
  const bool workload = plan.requests > 0;
  BootFailure failure = BootFailure::kNone;
  auto boot =
      BootedImage::Boot(plan.image, !workload, plan.layout, plan.disk_workers, &failure, error);
  if (boot == nullptr) return BootFailureOutcome(failure);
  kor::DriveRecord* d = boot->drive();
  report->disk_sectors = boot->sectors();
  // Taken from the length stored at the drive's storage_runs, or 0 when that pointer is null.
  report->storage_sectors = d->storage_runs != nullptr ? d->storage_runs->length : 0;
  // The bitmap's size in bytes is its word count times 4, and the bucket table's size is the
  // bucket count times sizeof(kor::Bucket).
  report->tables.bitmap_bytes = d->bitmap_words * 4;
  report->tables.bitmap_shift = d->bitmap_shift;
  report->tables.bucket_count = d->bucket_count;
  report->tables.bucket_bytes = d->bucket_count * static_cast<uint32_t>(sizeof(kor::Bucket));
  report->tables.table_shift = d->table_shift;
  report->tables.node_block_bytes = kor::kNodeBlockBytes;
  report->tables.nodes_per_block = kor::kNodesPerBlock;
  if (!workload) {
    report->passed = true;
    return TrialOutcome::kPassed;
  }

  // The image as it is before the first request.
  const LayoutIndex index(plan.layout);
  kern::BlockBackend* raw = boot->raw();
  std::vector<uint64_t> before;
  // Reads straight from the backend, below the protection stack, turning sector numbers and counts
  // into byte offsets and lengths.
  auto read_raw = [raw](uint64_t first, uint32_t count, uint8_t* out) {
    return raw->Read(first * kSectorBytes, out, count * kSectorBytes);
  };
  // Taken before any request, so it records the image as it was before the first boot. A failure
  // here ends the trial as kFailed with DigestImage's message.
  if (!DigestImage(boot->sectors(), index, read_raw, SectorHash,
                   PercentTo(progress, "digest before boot"), &before, error)) {
    return TrialOutcome::kFailed;
  }

  Say(progress, "boot 1: protected; running " + std::to_string(plan.requests) + " requests on " +
                    std::to_string(plan.threads) + " threads");
  WrittenSectors written;
  const uint64_t total = plan.requests;
  // The workload's counts land in report->workload, and the sectors it wrote, each with its last
  // version, land in written.
  report->workload =
      RunWorkload(boot.get(), index, WorkloadPlan{plan.requests, plan.threads, plan.seed, 128},
                  &written, [&](uint64_t done) {
                    Say(progress, "workload: " + std::to_string(done) + "/" +
                                      std::to_string(total) + " requests");
                  });
  report->workload_ran = true;
  report->sectors_used = d->sectors_used;
  report->extents = d->nodes_handed_out;
  report->sectors_written = written.Count();
  // The current block, its free count and its next_block are read together under the drive's lock,
  // so the dry verdict rests on one look at the pool.
  kor::AcquireLock(d->lock);
  const kor::NodeBlockHeader* block = kor::HeaderOf(d->current_block);
  report->node_blocks = d->directory_used;
  report->nodes_free = block->free_count;
  // Dry means the current block has no free node and no next block is linked; 0 free nodes with
  // next_block set is not dry.
  report->node_pool_dry = block->free_count == 0 && kern::InterlockedRead(&block->next_block) == 0;
  kor::ReleaseLock(d->lock);

  Say(progress, "power-off");
  // Destroying the boot is the power-off; the second boot is read-only, so the checks below cannot
  // change the image.
  boot.reset();
  boot = BootedImage::Boot(plan.image, true, plan.layout, plan.disk_workers, &failure, error);
  if (boot == nullptr) {
    *error = "the restart failed: " + *error;
    return TrialOutcome::kFailed;
  }
  Say(progress, "boot 2: protected; checking every sector");
  // A fresh boot must start with an empty map; any extent here is reported as a problem below.
  report->extents_after_restart = boot->drive()->nodes_handed_out;
  kern::DeviceObject* top = boot->top();
  auto read_top = [top](uint64_t first, uint32_t count, uint8_t* out) {
    return kern::TransferAndWait(kern::kMajorRead, top, out, count * kSectorBytes,
                                 first * kSectorBytes);
  };
  // Hashes sectors for the second digest. An untouched or protected sector must read as before, so
  // its real hash is used. An unprotected written sector must hold the stamp of its last write.
  // Either way, the hash recorded before its first write is returned, so the stamp check reports a
  // lost write and the block sums do not.
  auto hash_after = [&](uint64_t sector, const uint8_t* data) -> uint64_t {
    const WrittenSectors::Entry* e = written.Find(sector);
    if (e == nullptr || index.IsProtected(sector)) return SectorHash(sector, data);
    if (!HoldsStamp(data, sector, e->version)) {
      ++report->lost_unprotected;
      // Messages are capped at kMaxProblems, but lost_unprotected still counts every case.
      if (report->verify_problems.size() < kMaxProblems) {
        report->verify_problems.push_back(
            "after the restart, unprotected sector " + std::to_string(sector) + " holds " +
            DescribeSector(data) + " instead of its last write (version " +
            std::to_string(e->version) + ")");
      }
    }
    // Stands in for the sector's hash before the boot, so the block sums can be compared.
    return e->original_hash;
  };
  std::vector<uint64_t> after;
  if (!DigestImage(boot->sectors(), index, read_top, hash_after,
                   PercentTo(progress, "digest after restart"), &after, error)) {
    *error = "after the restart, " + *error;
    return TrialOutcome::kFailed;
  }
  Say(progress, "power-off");
  boot.reset();

  // Refused writes alone are no fault; they count only when the pool was dry at the end of the
  // first boot. The message gives the storage left, so 4096 storage sectors with 1000 used gives
  // 3096.
  if (report->node_pool_dry && report->workload.refused_writes != 0) {
    report->verify_problems.push_back(
        "writes were refused because the map's node pool ran dry at " +
        std::to_string(report->extents) + " extents while " +
        std::to_string(report->storage_sectors - report->sectors_used) +
        " storage sectors were left (no next node-pool block was delivered)");
  }
  if (report->extents_after_restart != 0) {
    report->verify_problems.push_back("the map is not empty after the restart");
  }
  // before and after have the same length because both come from DigestImage over boot->sectors()
  // of plan.image.
  for (size_t b = 0; b < before.size(); ++b) {
    if (before[b] == after[b]) continue;
    ++report->changed_blocks;
    if (report->verify_problems.size() < kMaxProblems) {
      uint64_t first = b * kDigestBlockSectors;
      // The last block may be short: with 1000 sectors, block 7 runs from 896 to min(1024, 1000) -
      // 1 = 999.
      uint64_t last = std::min(first + kDigestBlockSectors, report->disk_sectors) - 1;
      report->verify_problems.push_back("after the restart, sectors " + SectorRange(first, last) +
                                        " do not read as before the first boot");
    }
  }
  const WorkloadStats& w = report->workload;
  // Passing needs every check at once: no wrong read or failed request, no refusal while the pool
  // was dry, an empty map after the restart, no changed block and no lost unprotected write.
  report->passed = w.wrong_reads == 0 && w.failed_requests == 0 &&
                   !(report->node_pool_dry && w.refused_writes != 0) &&
                   report->extents_after_restart == 0 && report->changed_blocks == 0 &&
                   report->lost_unprotected == 0;
  return report->passed ? TrialOutcome::kPassed : TrialOutcome::kFailed;
}

}  // namespace trial
