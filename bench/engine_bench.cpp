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
// completion threads per disk; unless --placement=free, the sending thread is kept on processor
// 0 and the completion threads on processor 1, since left to the scheduler on a machine of two
// processors the series swings by a factor of two from run to run). Requests go through a
// reusable request (reusable_transfer.h); rewrite_twait sends each request with
// kern::TransferAndWait instead, to show what building a request costs. Every batch is 64
// requests, timed by hand; the benchmark's time is the mean time of a protected request.
// Counters: pass_through_ns (the mean pass-through request), ratio (protected / pass-through),
// added_ns (protected - pass-through, per request), map_bytes_per_extent (pool bytes of the
// driver's tag the prefill took, per extent), table_bytes (what the protected stack took before
// it), table_shift, extents_per_bucket, refills_rescued (see PrefilledDisk::KeepRefillGoing), and
// in builds with KORVANE_ENGINE_STATS walk (map entries visited per lookup).
//
// lookup/sparse measures FindMapEntry alone, under the drive's lock, for sectors in a region the
// map has not reached (a map of 10^4 extents in the lowest 64th of the area, sectors drawn from
// its upper half): the walk down to the nearest non-empty bucket.
//
// Options (before the library's own): --tables=host|designed (the driver's table limits: host
// caps, the default, or the designed limits), --disk=standard|large (large: 256 GiB with 64 GiB
// of storage over a backend that keeps nothing, room for 10^7 extents), --extents=N,N,...
// (default 1000,10000,100000,1000000), --series=inline,workers, --placement=split|free,
// --batches=N.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/prefilled_disk.h"
#include "bench/reusable_transfer.h"
#include "kordrv/BaseFunc.h"
#include "kordrv/KorFunc.h"
#include "platform/kernel/request.h"

namespace {

using bench::PrefilledDisk;
using bench::ReusableTransfer;

constexpr int kBatch = 64;
// Pairs of batches per benchmark (--batches=N): by default 192000 protected requests (plus the
// warm-up), which a map of 10^6 extents takes as fresh writes without a rebuild. Fixed, because
// each iteration reports the mean time of one request of its batch, which the library's own
// choice of iteration counts would take for the whole iteration.
constexpr int kBatches = 3000;
constexpr int kWarmUpBatches = 16;  // of each, sent first, not measured
constexpr uint32_t kRequestBytes = 4096;

enum class Case { kFreshWrite, kRewrite, kReadRedirected, kReadUntouched };
enum class Path { kReusable, kTransferAndWait };

struct Options {
  bench::DiskConfig disk;
  std::vector<uint32_t> extents = {1000, 10000, 100000, 1000000};
  std::vector<int> series = {0, 2};  // completion threads per disk
  bool split = true;                 // sender and completion threads on processors of their own
  int batches = kBatches;
};
Options g_options;

// The disk of the configuration being measured; one at a time, so memory holds only one map.
std::unique_ptr<PrefilledDisk> g_disk;

PrefilledDisk* DiskFor(int workers, uint32_t extents, const bench::DiskConfig& config,
                       std::string* error) {
  if (g_disk == nullptr || g_disk->workers() != workers || g_disk->extents() != extents ||
      !(g_disk->config() == config)) {
    g_disk.reset();
    g_disk = PrefilledDisk::Create(workers, extents, config, error);
    if (g_disk != nullptr && workers > 0 && g_options.split) g_disk->PinWorkers(1);
  }
  return g_disk.get();
}

// Map lookups and the entries they visited so far on the protected stack (zero unless counted).
std::pair<uint64_t, uint64_t> Walked(PrefilledDisk* disk) {
  const kor::DriveRecord* d = disk->drive();
  return {d->lookups, d->entries_visited};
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
  PrefilledDisk* disk = DiskFor(workers, extents, g_options.disk, &error);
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
  uint64_t lookups = 0, visited = 0;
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
        const auto before = Walked(disk);
        prot_seconds = prot.Batch(&failed);
        if (prot_seconds < 0) return fail("protected"), false;
        const auto after = Walked(disk);
        lookups += after.first - before.first;
        visited += after.second - before.second;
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
  lookups = visited = 0;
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
  state.counters["added_ns"] = (prot_total - pass_total) / requests * 1e9;
  state.counters["table_shift"] = disk->drive()->table_shift;
  if (lookups > 0)
    state.counters["walk"] = static_cast<double>(visited) / static_cast<double>(lookups);
  state.counters["extents"] = extents;
  state.counters["map_bytes_per_extent"] = disk->map_bytes_per_extent();
  state.counters["table_bytes"] = static_cast<double>(disk->table_bytes());
  state.counters["extents_per_bucket"] = disk->extents_per_bucket();
  state.counters["refills_rescued"] = static_cast<double>(disk->refills_rescued());
}

// FindMapEntry in a region the map has not reached.
void SparseLookup(benchmark::State& state) {
  bench::DiskConfig config = g_options.disk;
  config.spread = 1.0 / 64;
  std::string error;
  g_disk.reset();
  auto disk = PrefilledDisk::Create(0, 10000, config, &error);
  if (disk == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  kor::DriveRecord* d = disk->drive();
  const uint32_t low = disk->storage_first() / 2, high = disk->storage_first() - 1;
  std::mt19937 rng(3);
  uint32_t sectors[kBatch];
  uint64_t sink = 0;
  for (auto _ : state) {
    for (uint32_t& s : sectors) s = low + static_cast<uint32_t>(rng() % (high - low));
    auto start = std::chrono::steady_clock::now();
    for (uint32_t s : sectors) {
      kor::AcquireLock(d->lock);
      sink += kor::FindMapEntry(s, d);
      kor::ReleaseLock(d->lock);
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count() / kBatch);
  }
  benchmark::DoNotOptimize(sink);
  state.counters["table_shift"] = d->table_shift;
  state.counters["table_bytes"] = static_cast<double>(disk->table_bytes());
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
  benchmark::RegisterBenchmark("lookup/sparse/extents:10000", SparseLookup)
      ->UseManualTime()
      ->Iterations(g_options.batches)
      ->Unit(benchmark::kNanosecond);
  for (int workers : g_options.series) {
    const char* series = workers == 0 ? "inline" : "workers";
    for (uint32_t extents : g_options.extents) {
      for (const Variant& v : variants) {
        std::string name =
            std::string("engine/") + series + "/" + v.name + "/extents:" + std::to_string(extents);
        benchmark::RegisterBenchmark(name.c_str(), RunCase, workers, extents, v.c, v.path)
            ->UseManualTime()
            ->Iterations(g_options.batches)
            ->Unit(benchmark::kNanosecond);
      }
    }
  }
}

// Takes this program's own options out of argv; false with a message on a bad one.
bool ParseOwnOptions(int* argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      const std::string prefix = std::string("--") + name + "=";
      if (a.rfind(prefix, 0) != 0) return std::nullopt;
      return a.substr(prefix.size());
    };
    auto list = [](const std::string& text) {
      std::vector<std::string> items;
      std::stringstream ss(text);
      for (std::string item; std::getline(ss, item, ',');) items.push_back(item);
      return items;
    };
    if (auto tables = value("tables")) {
      if (*tables != "host" && *tables != "designed") return false;
      g_options.disk.host_tables = *tables == "host";
    } else if (auto disk = value("disk")) {
      if (*disk == "large") {
        g_options.disk.disk_sectors = uint64_t{1} << 29;
        g_options.disk.storage_sectors = 1u << 27;
        g_options.disk.discard = true;
      } else if (*disk != "standard") {
        return false;
      }
    } else if (auto extents = value("extents")) {
      g_options.extents.clear();
      for (const std::string& item : list(*extents)) {
        char* end = nullptr;
        unsigned long n = std::strtoul(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || n < 1000 || n > 100'000'000) return false;
        g_options.extents.push_back(static_cast<uint32_t>(n));
      }
    } else if (auto series = value("series")) {
      g_options.series.clear();
      for (const std::string& item : list(*series)) {
        if (item != "inline" && item != "workers") return false;
        g_options.series.push_back(item == "inline" ? 0 : 2);
      }
    } else if (auto batches = value("batches")) {
      g_options.batches = std::atoi(batches->c_str());
      if (g_options.batches < 1 || g_options.batches > 1'000'000) return false;
    } else if (auto placement = value("placement")) {
      if (*placement != "split" && *placement != "free") return false;
      g_options.split = *placement == "split";
    } else {
      argv[kept++] = argv[i];
      continue;
    }
  }
  *argc = kept;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ParseOwnOptions(&argc, argv)) {
    std::fprintf(stderr,
                 "engine_bench: bad option; see the comment at the top of engine_bench.cpp\n");
    return 2;
  }
  if (g_options.split && std::thread::hardware_concurrency() >= 2) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) g_options.split = false;
  }
  if (std::thread::hardware_concurrency() < 2) g_options.split = false;
  benchmark::AddCustomContext("tables", g_options.disk.host_tables ? "host" : "designed");
  benchmark::AddCustomContext("disk", g_options.disk.discard ? "large, discarding" : "standard");
  benchmark::AddCustomContext("placement", g_options.split ? "split" : "free");
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  g_disk.reset();
  benchmark::Shutdown();
  return 0;
}
