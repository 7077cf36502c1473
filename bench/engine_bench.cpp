// Cost per 4 KiB request through the protection driver's filter, over a disk in memory, against
// maps of 10^3 to 10^6 extents (see prefilled_disk.h for the disk and the map), as a ratio to the
// same requests passed through.
//
// Each benchmark measures one case twice, batch by batch in turn (which of the two goes first
// alternates): through the protected stack, and through the pass-through stack (status 0x23)
// with lower transfers of the same pattern, drawn separately, so that what differs is the
// filter's mapping and not where the data lies in memory, and neither warms the other's data:
//   fresh_write      8 sectors in a gap of the map: a new extent at the storage cursor
//                    (pass-through: consecutive 4 KiB in a spare stretch of storage);
//   rewrite          a whole redirected extent, which goes to its home (pass-through: the home of
//                    another extent);
//   read_redirected  the same, read;
//   read_untouched   8 sectors in a gap no write has touched, read in place (pass-through:
//                    another such gap).
// Fresh writes only use the gaps after even-numbered extents and untouched reads those after
// odd-numbered ones. When the fresh writes have grown the map by a quarter (512 extents on small
// maps) the map is rebuilt between batches, and one batch of each is sent unmeasured after the
// rebuild, which has gone through the whole cache.
//
// Series: "inline" (the disk completes requests on the caller's thread) and "workers" (two
// completion threads per disk). Requests go through a reusable request (reusable_transfer.h);
// rewrite_twait sends each request with kern::TransferAndWait instead, to show what building a
// request costs. Every batch is 64 requests, timed by hand; the benchmark's time is the mean time
// of a protected request. Counters: pass_through_ns (the mean pass-through request), ratio
// (protected / pass-through), map_bytes_per_extent (pool bytes of the driver's tag the prefill
// took, per extent), table_bytes (what the protected stack took before it), extents_per_bucket,
// refills_rescued (see PrefilledDisk::KeepRefillGoing).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/prefilled_disk.h"
#include "bench/reusable_transfer.h"
#include "platform/kernel/request.h"

namespace {

using bench::PrefilledDisk;
using bench::ReusableTransfer;

constexpr int kBatch = 64;
// Pairs of batches per benchmark: 192000 protected requests (plus the warm-up), which a map of
// 10^6 extents takes as fresh writes without a rebuild. Fixed, because each iteration reports the
// mean time of one request of its batch, which the library's own choice of iteration counts
// would take for the whole iteration.
constexpr int kBatches = 3000;
constexpr int kWarmUpBatches = 16;  // of each, sent first, not measured
constexpr uint32_t kRequestBytes = 4096;

enum class Case { kFreshWrite, kRewrite, kReadRedirected, kReadUntouched };
enum class Path { kReusable, kTransferAndWait };

// The disk of the configuration being measured; one at a time, so memory holds only one map.
std::unique_ptr<PrefilledDisk> g_disk;

PrefilledDisk* DiskFor(int workers, uint32_t extents, std::string* error) {
  if (g_disk == nullptr || g_disk->workers() != workers || g_disk->extents() != extents) {
    g_disk.reset();
    g_disk = PrefilledDisk::Create(workers, extents, error);
  }
  return g_disk.get();
}

// Where one side of a case sends its requests, as byte offsets on its stack.
class Targets {
 public:
  Targets(PrefilledDisk* disk, Case c, bool protected_side)
      : disk_(disk), case_(c), protected_(protected_side), rng_(protected_side ? 777 : 778) {}
  // Whether the map must be rebuilt before the next two batches (protected fresh writes only).
  bool NeedRebuild() const {
    return case_ == Case::kFreshWrite && protected_ && disk_->fresh_left() < 2 * kBatch;
  }

  uint64_t Next() {
    const uint32_t n = disk_->extents();
    uint32_t sector = 0;
    switch (case_) {
      case Case::kFreshWrite: {
        sector = protected_
                     ? disk_->GapFirst(disk_->TakeFreshGap())
                     : disk_->spare_storage_first() +
                           (spare_used_++ % disk_->fresh_budget()) * PrefilledDisk::kExtentSectors;
        break;
      }
      case Case::kRewrite:
      case Case::kReadRedirected: {
        uint32_t i = static_cast<uint32_t>(rng_() % n);
        sector = protected_ ? disk_->ExtentFirst(i) : disk_->ExtentHome(i);
        break;
      }
      case Case::kReadUntouched: {
        uint32_t i = static_cast<uint32_t>(rng_() % (n / 2)) * 2 + 1;
        sector = disk_->GapFirst(i);
        break;
      }
    }
    return uint64_t{sector} * 512;
  }

 private:
  PrefilledDisk* disk_;
  Case case_;
  bool protected_;
  std::mt19937_64 rng_;
  uint32_t spare_used_ = 0;
};

// One side of a case: its stack, its targets and its way of sending.
class Side {
 public:
  Side(PrefilledDisk* disk, Case c, bool protected_side, Path path)
      : disk_(disk),
        protected_(protected_side),
        path_(path),
        targets_(disk, c, protected_side),
        major_(c == Case::kFreshWrite || c == Case::kRewrite ? kern::kMajorWrite
                                                             : kern::kMajorRead),
        buffer_(kRequestBytes, 0x5A) {
    Attach();
  }
  bool valid() const { return transfer_->valid(); }
  Targets& targets() { return targets_; }
  // After the protected stack was rebuilt.
  void Attach() {
    top_ = protected_ ? disk_->protected_top() : disk_->pass_through_top();
    transfer_ = std::make_unique<ReusableTransfer>(top_, kRequestBytes);
  }
  void Detach() { transfer_.reset(); }

  // Sends a batch; its time in seconds, or a negative value with `failed` set.
  double Batch(kern::Status* failed) {
    uint64_t offsets[kBatch];
    for (uint64_t& o : offsets) o = targets_.Next();
    *failed = kern::STATUS_SUCCESS;
    auto start = std::chrono::steady_clock::now();
    if (path_ == Path::kReusable) {
      for (uint64_t o : offsets) {
        kern::Status s = transfer_->Send(major_, o);
        if (!kern::Succeeded(s)) *failed = s;
      }
    } else {
      for (uint64_t o : offsets) {
        kern::Status s = kern::TransferAndWait(major_, top_, buffer_.data(), kRequestBytes, o);
        if (!kern::Succeeded(s)) *failed = s;
      }
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    return *failed == kern::STATUS_SUCCESS ? std::chrono::duration<double>(elapsed).count() : -1;
  }

 private:
  PrefilledDisk* disk_;
  bool protected_;
  Path path_;
  Targets targets_;
  uint8_t major_;
  std::vector<uint8_t> buffer_;
  kern::DeviceObject* top_ = nullptr;
  std::unique_ptr<ReusableTransfer> transfer_;
};

void RunCase(benchmark::State& state, int workers, uint32_t extents, Case c, Path path) {
  std::string error;
  PrefilledDisk* disk = DiskFor(workers, extents, &error);
  if (disk == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  Side prot(disk, c, true, path);
  Side pass(disk, c, false, path);
  if (!prot.valid() || !pass.valid()) {
    state.SkipWithError("out of memory");
    return;
  }
  kern::Status failed = kern::STATUS_SUCCESS;
  auto fail = [&](const char* side) {
    state.SkipWithError(
        (std::string(side) + " request failed: " + kern::StatusName(failed)).c_str());
  };
  // Both sides' batches, protected first or not; false when one failed.
  double prot_seconds = 0, pass_seconds = 0;
  auto pair = [&](bool protected_first) {
    if (prot.targets().NeedRebuild()) {
      prot.Detach();
      if (!disk->RebuildMap(&error)) {
        state.SkipWithError(error.c_str());
        return false;
      }
      prot.Attach();
      if (prot.Batch(&failed) < 0) return fail("protected"), false;
      if (pass.Batch(&failed) < 0) return fail("pass-through"), false;
    }
    if (c == Case::kFreshWrite) disk->KeepRefillGoing();
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == protected_first) {
        prot_seconds = prot.Batch(&failed);
        if (prot_seconds < 0) return fail("protected"), false;
      } else {
        pass_seconds = pass.Batch(&failed);
        if (pass_seconds < 0) return fail("pass-through"), false;
      }
    }
    return true;
  };
  for (int i = 0; i < kWarmUpBatches; ++i) {
    if (!pair(i % 2 == 0)) return;
  }
  double pass_total = 0, prot_total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    if (!pair(n % 2 == 0)) return;
    ++n;
    prot_total += prot_seconds;
    pass_total += pass_seconds;
    state.SetIterationTime(prot_seconds / kBatch);
  }
  const double requests = static_cast<double>(n) * kBatch;
  state.counters["pass_through_ns"] = pass_total / requests * 1e9;
  state.counters["ratio"] = pass_total > 0 ? prot_total / pass_total : 0;
  state.counters["extents"] = extents;
  state.counters["map_bytes_per_extent"] = disk->map_bytes_per_extent();
  state.counters["table_bytes"] = static_cast<double>(disk->table_bytes());
  state.counters["extents_per_bucket"] = disk->extents_per_bucket();
  state.counters["refills_rescued"] = static_cast<double>(disk->refills_rescued());
}

void RegisterAll() {
  struct Variant {
    Case c;
    Path path;
    std::string name;
  };
  const Variant variants[] = {
      {Case::kReadUntouched, Path::kReusable, "read_untouched"},
      {Case::kReadRedirected, Path::kReusable, "read_redirected"},
      {Case::kRewrite, Path::kReusable, "rewrite"},
      {Case::kRewrite, Path::kTransferAndWait, "rewrite_twait"},
      {Case::kFreshWrite, Path::kReusable, "fresh_write"},  // last: it grows the map
  };
  for (int workers : {0, 2}) {
    const char* series = workers == 0 ? "inline" : "workers";
    for (uint32_t extents : {1000u, 10000u, 100000u, 1000000u}) {
      for (const Variant& v : variants) {
        std::string name =
            std::string("engine/") + series + "/" + v.name + "/extents:" + std::to_string(extents);
        benchmark::RegisterBenchmark(name.c_str(), RunCase, workers, extents, v.c, v.path)
            ->UseManualTime()
            ->Iterations(kBatches)
            ->Unit(benchmark::kNanosecond);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  g_disk.reset();
  benchmark::Shutdown();
  return 0;
}
