// A protected disk in memory whose redirection map already holds a chosen number of extents, for
// the engine's benchmarks.
//
// Geometry (fixed by the configuration, so that the tables and their shifts do not change with
// the map's size): a sparse memory disk (32 GiB by default); one protected area from sector 2048
// to the last sector; one storage run (7 GiB by default) at the top of that area. Extent i covers
// the 8 sectors from kMapFirst + i * stride, the extents spread evenly over the part of the area
// below the storage run that the configuration's `spread` gives (all of it by default), with
// gaps of at least 16 sectors, so no two touch; they are entered in a shuffled order, as a
// machine's writes come, by the engine's own AddMapEntry under the drive's lock (the map only: no
// data is written). The 8 sectors from GapFirst(i) lie in the gap after extent i, 4 sectors away
// from either neighbour.
//
// Two stacks share the memory: the protected one, and a pass-through one booted with status
// KOR_NOT_PROTECTED (0x23) over a second disk device on the same backend, each device with
// `workers` completion threads (0: requests complete inline). The storage the prefill used, and
// the storage that fresh writes will use next, are made resident before any measurement, so no
// case pays for the memory disk allocating its chunks. With `discard`, the disk keeps nothing
// (writes dropped, reads zeros) and maps far larger than memory can be measured.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kordrv/hand_stack.h"
#include "platform/kernel/block_backend.h"
#include "platform/kernel/disk_driver.h"

namespace bench {

struct DiskConfig {
  uint64_t disk_sectors = uint64_t{1} << 26;
  uint32_t storage_sectors = 14u << 20;
  bool host_tables = true;  // the driver's host caps (else the designed table limits)
  bool discard = false;     // a backend that keeps nothing instead of memory
  double spread = 1.0;      // the share of the area below the storage that the map spreads over
  bool operator==(const DiskConfig&) const = default;
};

class PrefilledDisk {
 public:
  static constexpr uint32_t kMapFirst = 4096;
  static constexpr uint32_t kExtentSectors = 8;

  // nullptr with a message when the map cannot be built (1000 extents at least).
  static std::unique_ptr<PrefilledDisk> Create(int workers, uint32_t extents,
                                               const DiskConfig& config, std::string* error);
  ~PrefilledDisk();
  PrefilledDisk(const PrefilledDisk&) = delete;
  PrefilledDisk& operator=(const PrefilledDisk&) = delete;

  int workers() const { return workers_; }
  uint32_t extents() const { return extents_; }
  const DiskConfig& config() const { return config_; }
  uint32_t storage_first() const { return storage_first_; }
  kern::DeviceObject* protected_top() { return protected_->top(); }
  kern::DeviceObject* pass_through_top() { return pass_through_->top(); }
  kor::DriveRecord* drive() { return protected_->drive(); }

  uint32_t ExtentFirst(uint32_t i) const { return kMapFirst + i * stride_; }
  uint32_t ExtentHome(uint32_t i) const { return homes_[i]; }
  uint32_t GapFirst(uint32_t i) const { return ExtentFirst(i) + kExtentSectors + 4; }

  // Fresh writes: the map may take fresh_budget() of them (a quarter of its size, at least 512
  // but no more than there are gaps) before RebuildMap must put it back to `extents`.
  // TakeFreshGap hands out the gaps after even-numbered extents in a shuffled order, each once
  // per build of the map.
  uint32_t fresh_budget() const { return fresh_budget_; }
  uint32_t fresh_left() const { return fresh_budget_ - fresh_taken_; }
  uint32_t TakeFreshGap() { return fresh_gaps_[fresh_taken_++]; }
  // A resident stretch of storage, apart from the one fresh writes take, of room for
  // fresh_budget() extents: where pass-through writes can follow the same pattern.
  uint32_t spare_storage_first() const { return spare_storage_first_; }
  // Keeps both disks' completion threads on one processor; false when the host refuses.
  bool PinWorkers(int cpu);
  // Powers the protected stack off and boots a new one with the same prefilled map.
  bool RebuildMap(std::string* error);
  // Waits (up to 20 ms) for a node-pool block the engine has asked for (the current block is
  // below the refill threshold, the refill-requested flag is set, no next block yet). When none
  // arrives, the request the flag stands for is not being served (the engine never asks twice),
  // and the pool would run dry; then it wakes the thread itself, as the engine meant to, and
  // waits for the block. Returns whether it had to: a count above zero in refills_rescued means
  // the engine lost a request. Call between measurements, never during one.
  bool KeepRefillGoing();

  // Pool bytes of the driver's tag taken by the protected stack before the prefill (bitmap,
  // buckets, first node block, records) and per extent by the prefill.
  int64_t table_bytes() const { return table_bytes_; }
  double map_bytes_per_extent() const { return map_bytes_per_extent_; }
  // Extents per bucket of the table, on average.
  double extents_per_bucket() const { return extents_per_bucket_; }
  // How often KeepRefillGoing found the refill flag stuck, since the disk was made.
  uint64_t refills_rescued() const { return refills_rescued_; }

 private:
  PrefilledDisk(int workers, uint32_t extents, const DiskConfig& config);
  bool BootProtected(std::string* error);
  kor::HandLayout Layout(int16_t status) const;

  int workers_;
  uint32_t extents_;
  DiskConfig config_;
  uint32_t storage_first_;
  uint32_t stride_ = 0;
  uint32_t fresh_budget_ = 0;
  uint32_t spare_storage_first_ = 0;
  int64_t table_bytes_ = 0;
  double map_bytes_per_extent_ = 0;
  double extents_per_bucket_ = 0;
  uint64_t refills_rescued_ = 0;
  std::vector<uint32_t> order_;  // the prefill's order of extents
  std::vector<uint32_t> homes_;  // by extent
  std::vector<uint32_t> fresh_gaps_;
  uint32_t fresh_taken_ = 0;
  std::unique_ptr<kern::BlockBackend> backend_;
  kern::DiskDriver disks_;
  kern::DeviceObject* protected_disk_ = nullptr;
  kern::DeviceObject* pass_through_disk_ = nullptr;
  std::unique_ptr<kor::HandStack> protected_;
  std::unique_ptr<kor::HandStack> pass_through_;
};

}  // namespace bench
