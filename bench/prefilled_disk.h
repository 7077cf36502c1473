// A protected disk in memory whose redirection map already holds a chosen number of extents, for
// the engine's benchmarks.
//
// Geometry (the same for every map size, so the tables and their shifts are too): a sparse
// 32 GiB memory disk; one protected area from sector 2048 to the last sector; one storage run of
// 14 Mi sectors (7 GiB) at the top of that area. Extent i covers the 8 sectors from
// kMapFirst + i * stride, the extents spread evenly over the area below the storage run with
// gaps of at least 16 sectors, so no two touch; they are entered in a shuffled order, as a
// machine's writes come, by the engine's own AddMapEntry under the drive's lock (the map only: no
// data is written). The 8 sectors from GapFirst(i) lie in the gap after extent i, 4 sectors away
// from either neighbour.
//
// Two stacks share the memory: the protected one, and a pass-through one booted with status
// KOR_NOT_PROTECTED (0x23) over a second disk device on the same backend, each device with
// `workers` completion threads (0: requests complete inline). The storage the prefill used, and
// the storage that fresh writes will use next, are made resident before any measurement, so no
// case pays for the memory disk allocating its chunks.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kordrv/hand_stack.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/memory_backend.h"

namespace bench {

class PrefilledDisk {
 public:
  static constexpr uint64_t kDiskSectors = uint64_t{1} << 26;
  static constexpr uint32_t kStorageSectors = 14u << 20;
  static constexpr uint32_t kStorageFirst = static_cast<uint32_t>(kDiskSectors - kStorageSectors);
  static constexpr uint32_t kMapFirst = 4096;
  static constexpr uint32_t kExtentSectors = 8;

  // nullptr with a message when the map cannot be built (1000 extents at least).
  static std::unique_ptr<PrefilledDisk> Create(int workers, uint32_t extents, std::string* error);
  ~PrefilledDisk();
  PrefilledDisk(const PrefilledDisk&) = delete;
  PrefilledDisk& operator=(const PrefilledDisk&) = delete;

  int workers() const { return workers_; }
  uint32_t extents() const { return extents_; }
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
  // Powers the protected stack off and boots a new one with the same prefilled map.
  bool RebuildMap(std::string* error);
  // Waits (up to 20 ms) for a node-pool block the engine has asked for (the current block is
  // below the refill threshold, the refill-requested flag is set, no next block yet). When none
  // arrives, the flag was left set after the refill thread had already delivered the previous
  // block (the engine sets the flag after waking the thread, and the thread can run first):
  // nothing would ever wake the thread again and the pool would run dry. Then it wakes the
  // thread itself, as the engine meant to, and waits for the block. Returns whether it had to.
  // Call between measurements, never during one.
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
  PrefilledDisk(int workers, uint32_t extents);
  bool BootProtected(std::string* error);
  kor::HandLayout Layout(int16_t status) const;

  int workers_;
  uint32_t extents_;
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
  kern::MemoryBackend memory_;
  kern::DiskDriver disks_;
  kern::DeviceObject* protected_disk_ = nullptr;
  kern::DeviceObject* pass_through_disk_ = nullptr;
  std::unique_ptr<kor::HandStack> protected_;
  std::unique_ptr<kor::HandStack> pass_through_;
};

}  // namespace bench
