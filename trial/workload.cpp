/*
 * Drives the first boot's checked workload. RunWorkload starts worker threads over one Shared
 * block; each worker claims request numbers from a shared atomic counter until plan->requests are
 * taken, makes each request with its own seeded Generator and sends it through the protected
 * stack. Writes stamp their sectors with a version unique across threads and record it in
 * WrittenSectors. Reads are checked against that record, or against the raw image for sectors
 * never written. Each thread counts into its own WorkloadStats and adds them into the shared
 * totals under the mutex when it ends.
 */
#include "trial/workload.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "platform/kernel/request.h"
#include "trial/sector_stamp.h"

namespace trial {
namespace {

constexpr size_t kMaxProblems = 10;

// The pointers are borrowed from RunWorkload's caller; they must outlive the threads, which
// RunWorkload's join ensures.
struct Shared {
  BootedImage* boot;
  const LayoutIndex* index;
  const WorkloadPlan* plan;
  WrittenSectors* written;
  const std::function<void(uint64_t)>* progress;
  std::atomic<uint64_t> next_request{0};
  std::atomic<uint32_t> next_version{1};
  std::mutex mu;  // guards stats and progress output
  WorkloadStats stats;
};

struct Request {
  bool write;
  uint64_t first;
  uint32_t count;
};

// Makes random requests for one thread, biased toward the start of the lowest protected area and
// toward ranges that cross an area's edge, and keeps every request within the disk.
class Generator {
 public:
  Generator(const Shared& shared, uint64_t seed) : rng_(seed), disk_(shared.boot->sectors()) {
    areas_ = shared.index->areas();
    if (!areas_.empty()) {
      hot_first_ = areas_[0].first;
      // The hot region is the first 4096 sectors of the lowest-starting area, or the whole area if
      // the area is smaller.
      hot_sectors_ = std::min<uint64_t>(4096, areas_[0].second - areas_[0].first + 1);
    }
    // max_ caps request length at both the plan's limit and the disk's size, so a request always
    // fits somewhere on the disk.
    max_ = static_cast<uint32_t>(std::min<uint64_t>(shared.plan->max_sectors, disk_));
  }

  Request Next() {
    Request r{};
    // About 55 in 100 requests are writes. Half the requests are 8 sectors long and the others 1
    // to max_ long; the 8 is also cut to max_ when the limit is smaller.
    r.write = Below(100) < 55;
    r.count = Below(2) == 0 ? 8 : 1 + static_cast<uint32_t>(Below(max_));
    r.count = static_cast<uint32_t>(std::min<uint64_t>(r.count, max_));
    uint64_t kind = Below(100);
    bool placed = false;
    // About a quarter go to the hot region. Kinds 25 to 32 try to cross an area's end and kinds 33
    // to 39 its start. Every other request, or a crossing that cannot be placed, gets a uniform
    // start.
    if (kind < 25 && hot_sectors_ != 0) {
      r.first = hot_first_ + Below(hot_sectors_);
      placed = true;
    } else if (kind < 40 && !areas_.empty() && r.count >= 2) {
      const auto& a = areas_[Below(areas_.size())];
      uint64_t inside = 1 + Below(r.count - 1);  // sectors of the request inside the area
      // Across the end with area [100,199], 8 sectors and 3 inside, first is 197, covering 197-199
      // inside and 200-204 outside. This case needs a sector after the area, so an area ending at
      // the disk's end falls through to the start case.
      if (kind < 33 && a.second + 1 < disk_) {   // across the end
        r.first = a.second + 1 - std::min(inside, a.second + 1);
        placed = true;
      } else if (a.first > 0) {  // across the start
        r.first = a.first - std::min(uint64_t{r.count} - inside, a.first);
        placed = true;
      }
    }
    if (!placed) r.first = Below(disk_ - r.count + 1);
    // A hot-region start near the disk's end could run past it; this clamp pulls every request
    // back so its last sector lies inside the disk.
    r.first = std::min(r.first, disk_ - r.count);
    return r;
  }

 private:
  // Returns 0 for an n of 0 instead of taking a remainder by zero.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  std::mt19937_64 rng_;
  uint64_t disk_;
  std::vector<std::pair<uint64_t, uint64_t>> areas_;
  uint64_t hot_first_ = 0;
  uint64_t hot_sectors_ = 0;
  uint32_t max_ = 1;
};

void Problem(Shared* sh, const std::string& text) {
  // Called with sh->mu held.
  if (sh->stats.problems.size() < kMaxProblems) sh->stats.problems.push_back(text);
}

// Reads [first, first + count) straight from the image.
kern::Status ReadRaw(Shared* sh, uint64_t first, uint32_t count, std::vector<uint8_t>* out) {
  out->resize(size_t{count} * kSectorBytes);
  return sh->boot->raw()->Read(first * kSectorBytes, out->data(), count * kSectorBytes);
}

// Holds a WrittenSectors::RangeGuard over the request's sectors from before the version is drawn
// until the entries are updated. The version comes from one atomic counter, so no two writes on
// any threads share a version.
void DoWrite(Shared* sh, const Request& r, WorkloadStats* local) {
  WrittenSectors::RangeGuard guard(sh->written, r.first, r.count);
  const uint32_t version = sh->next_version.fetch_add(1);
  std::vector<uint8_t> data(size_t{r.count} * kSectorBytes);
  for (uint32_t i = 0; i < r.count; ++i)
    StampSector(&data[size_t{i} * kSectorBytes], r.first + i, version);
  // Unprotected sectors written for the first time: keep the hash of what they held before.
  std::vector<uint8_t> before;
  // Unprotected writes reach the image itself, so the original contents of a first-written
  // unprotected sector must be read from the raw image before the write. One such sector is enough
  // to read the whole range once.
  bool need_before = false;
  for (uint32_t i = 0; i < r.count && !need_before; ++i) {
    uint64_t s = r.first + i;
    need_before = !sh->index->IsProtected(s) && sh->written->Find(s) == nullptr;
  }
  // If that read fails, the write is never sent, so the image keeps its old contents and no entry
  // is recorded.
  if (need_before && !kern::Succeeded(ReadRaw(sh, r.first, r.count, &before))) {
    std::lock_guard<std::mutex> g(sh->mu);
    ++local->failed_requests;
    Problem(sh, "reading sectors " + std::to_string(r.first) + " ff. of the image failed");
    return;
  }
  kern::Status s = kern::TransferAndWait(kern::kMajorWrite, sh->boot->top(), data.data(),
                                         r.count * kSectorBytes, r.first * kSectorBytes);
  // This status is counted as a write refused for want of room, not as a problem; RunTrial judges
  // it together with the node pool.
  if (s == kern::STATUS_MEDIA_WRITE_PROTECTED) {
    ++local->refused_writes;
    return;
  }
  if (!kern::Succeeded(s)) {
    ++local->failed_requests;
    std::lock_guard<std::mutex> g(sh->mu);
    Problem(sh, "write of " + std::to_string(r.count) + " sectors at " + std::to_string(r.first) +
                    " failed with " + kern::StatusName(s));
    return;
  }
  ++local->writes;
  local->sectors_written += r.count;
  // Every sector gets the new version. The hash of its earlier contents is kept only on an
  // unprotected sector's first write, so later writes keep the hash from before the trial.
  for (uint32_t i = 0; i < r.count; ++i) {
    uint64_t sector = r.first + i;
    bool added = false;
    WrittenSectors::Entry* e = sh->written->FindOrAdd(sector, &added);
    e->version = version;
    if (added && !sh->index->IsProtected(sector)) {
      e->original_hash = SectorHash(sector, &before[size_t{i} * kSectorBytes]);
    }
  }
}

void DoRead(Shared* sh, const Request& r, WorkloadStats* local) {
  WrittenSectors::RangeGuard guard(sh->written, r.first, r.count);
  // Pre-filled with 0xEE so that a sector the stack leaves unfilled cannot pass as an image sector
  // of zeros.
  std::vector<uint8_t> data(size_t{r.count} * kSectorBytes, 0xEE);
  kern::Status s = kern::TransferAndWait(kern::kMajorRead, sh->boot->top(), data.data(),
                                         r.count * kSectorBytes, r.first * kSectorBytes);
  if (!kern::Succeeded(s)) {
    ++local->failed_requests;
    std::lock_guard<std::mutex> g(sh->mu);
    Problem(sh, "read of " + std::to_string(r.count) + " sectors at " + std::to_string(r.first) +
                    " failed with " + kern::StatusName(s));
    return;
  }
  ++local->reads;
  local->sectors_read += r.count;
  std::vector<uint8_t> underneath;
  for (uint32_t i = 0; i < r.count; ++i) {
    const uint64_t sector = r.first + i;
    const uint8_t* got = &data[size_t{i} * kSectorBytes];
    std::string expected;
    // A written sector must hold its last write's stamp. An unwritten storage sector is scratch
    // and is not checked. Any other sector must equal the raw image, which no write has touched at
    // that sector.
    if (const WrittenSectors::Entry* e = sh->written->Find(sector)) {
      if (HoldsStamp(got, sector, e->version)) continue;
      expected = "the stamp of sector " + std::to_string(sector) + ", version " +
                 std::to_string(e->version) + " (its last write)";
    } else if (sh->index->InStorage(sector)) {
      continue;
    } else {
      // The raw range is read at most once per request, on the first sector that needs it.
      if (underneath.empty() && !kern::Succeeded(ReadRaw(sh, r.first, r.count, &underneath))) {
        ++local->failed_requests;
        std::lock_guard<std::mutex> g(sh->mu);
        Problem(sh, "reading sectors " + std::to_string(r.first) + " ff. of the image failed");
        return;
      }
      const uint8_t* want = &underneath[size_t{i} * kSectorBytes];
      if (std::memcmp(got, want, kSectorBytes) == 0) continue;
      expected = "what the image holds there, " + DescribeSector(want);
    }
    ++local->wrong_reads;
    std::lock_guard<std::mutex> g(sh->mu);
    Problem(sh, "read of sector " + std::to_string(sector) + " returned " + DescribeSector(got) +
                    "; expected " + expected);
  }
}

void Worker(Shared* sh, int thread) {
  // Each thread gets its own seed from the plan's seed and its thread number, so threads make
  // different streams, and a rerun with the same seed repeats each thread's sequence.
  Generator gen(*sh, sh->plan->seed * 0x9E3779B97F4A7C15ULL + static_cast<uint64_t>(thread));
  WorkloadStats local;
  const uint64_t total = sh->plan->requests;
  // Progress is reported at each tenth of the total, at 100, 200 and so on for 1000 requests;
  // below 10 requests, every request reports.
  const uint64_t tenth = std::max<uint64_t>(1, total / 10);
  for (;;) {
    // Claiming a number first means that exactly plan->requests requests run in total, however the
    // threads interleave.
    uint64_t n = sh->next_request.fetch_add(1);
    if (n >= total) break;
    Request r = gen.Next();
    // Only the first and last sectors are compared, so a request straddles when exactly one of its
    // ends is protected. It is counted before it runs, even if it is then refused or fails.
    bool inside_first = sh->index->IsProtected(r.first);
    bool inside_last = sh->index->IsProtected(r.first + r.count - 1);
    if (inside_first != inside_last) ++local.straddling;
    if (r.write) {
      DoWrite(sh, r, &local);
    } else {
      DoRead(sh, r, &local);
    }
    // The number reported is this request's claim number plus one, which can run ahead of requests
    // still in flight on other threads.
    if ((n + 1) % tenth == 0 && *sh->progress) {
      std::lock_guard<std::mutex> g(sh->mu);
      (*sh->progress)(n + 1);
    }
  }
  // The merge leaves problems alone; those were already added to the shared stats under the same
  // mutex.
  std::lock_guard<std::mutex> g(sh->mu);
  WorkloadStats& t = sh->stats;
  t.writes += local.writes;
  t.reads += local.reads;
  t.sectors_written += local.sectors_written;
  t.sectors_read += local.sectors_read;
  t.straddling += local.straddling;
  t.refused_writes += local.refused_writes;
  t.wrong_reads += local.wrong_reads;
  t.failed_requests += local.failed_requests;
}

}  // namespace

// Runs at least one thread even if plan.threads is 0 or less, and returns only after every worker
// has joined, so the Shared block in this frame outlives them all.
WorkloadStats RunWorkload(BootedImage* boot, const LayoutIndex& index, const WorkloadPlan& plan,
                          WrittenSectors* written,
                          const std::function<void(uint64_t done)>& progress) {
  Shared sh;
  sh.boot = boot;
  sh.index = &index;
  sh.plan = &plan;
  sh.written = written;
  sh.progress = &progress;
  std::vector<std::thread> threads;
  for (int t = 0; t < std::max(1, plan.threads); ++t) threads.emplace_back(Worker, &sh, t);
  for (auto& t : threads) t.join();
  return sh.stats;
}

}  // namespace trial
