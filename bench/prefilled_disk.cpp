#include "bench/prefilled_disk.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <thread>

#include "bench/discard_backend.h"
#include "kordrv/BaseFunc.h"
#include "kordrv/KorFunc.h"
#include "platform/kernel/memory_backend.h"
#include "platform/kernel/pool.h"

namespace bench {
namespace {

int64_t DriverPoolBytes() {
  return kern::PoolTotalsForTag(kor::kPoolTag).bytes;
}

// Touches every page of a pool block, as the pool's first zero-filled pages are only mapped on
// first use: non-paged memory is resident, and no request should pay for mapping it.
void MakeResident(void* block, size_t bytes) {
  auto* p = static_cast<volatile uint8_t*>(block);
  for (size_t i = 0; i < bytes; i += 4096) p[i] = p[i];
}

}  // namespace

PrefilledDisk::PrefilledDisk(int workers, uint32_t extents, const DiskConfig& config)
    : workers_(workers),
      extents_(extents),
      config_(config),
      storage_first_(static_cast<uint32_t>(config.disk_sectors - config.storage_sectors)) {
  if (config.discard) {
    backend_ = std::make_unique<DiscardBackend>(config.disk_sectors * 512);
  } else {
    backend_ = std::make_unique<kern::MemoryBackend>(config.disk_sectors * 512);
  }
}

PrefilledDisk::~PrefilledDisk() {
  protected_.reset();
  pass_through_.reset();
  disks_.DestroyDisk(protected_disk_);
  disks_.DestroyDisk(pass_through_disk_);
}

kor::HandLayout PrefilledDisk::Layout(int16_t status) const {
  kor::HandLayout layout;
  layout.areas = {{2048, static_cast<uint32_t>(config_.disk_sectors - 1), 7}};
  layout.runs = {{storage_first_, config_.storage_sectors}};
  layout.status = status;
  if (config_.host_tables) layout.host_tables = kor::HostTableCaps{};
  return layout;
}

std::unique_ptr<PrefilledDisk> PrefilledDisk::Create(int workers, uint32_t extents,
                                                     const DiskConfig& config, std::string* error) {
  std::unique_ptr<PrefilledDisk> p(new PrefilledDisk(workers, extents, config));
  const double span = (p->storage_first_ - kMapFirst) * std::min(1.0, config.spread);
  p->stride_ = extents == 0 ? 0 : static_cast<uint32_t>(span / extents);
  p->fresh_budget_ = std::min(extents / 2, std::max(extents / 4, 512u));
  uint64_t storage_needed =
      uint64_t{kExtentSectors} * (uint64_t{extents} + 2 * uint64_t{p->fresh_budget_}) + (1u << 20);
  if (extents < 1000 || p->stride_ < 2 * kExtentSectors + 8 ||
      storage_needed > config.storage_sectors) {
    *error = "no room for " + std::to_string(extents) + " extents";
    return nullptr;
  }
  p->order_.resize(extents);
  std::iota(p->order_.begin(), p->order_.end(), 0u);
  std::shuffle(p->order_.begin(), p->order_.end(), std::mt19937(12345));
  p->homes_.assign(extents, 0);
  for (uint32_t i = 0; i < extents; i += 2) p->fresh_gaps_.push_back(i);
  std::shuffle(p->fresh_gaps_.begin(), p->fresh_gaps_.end(), std::mt19937(99));

  p->protected_disk_ = p->disks_.CreateDisk(p->backend_.get(), workers);
  p->pass_through_disk_ = p->disks_.CreateDisk(p->backend_.get(), workers);
  if (p->protected_disk_ == nullptr || p->pass_through_disk_ == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  p->pass_through_ =
      kor::HandStack::Create(p->pass_through_disk_, p->Layout(kor::KOR_NOT_PROTECTED), error);
  if (p->pass_through_ == nullptr || !p->BootProtected(error)) return nullptr;

  // Make the storage resident, one sector in every 1 MiB chunk, through the backend itself: what
  // the prefill took, what fresh writes will take (with room for a rebuilt map whose prefill
  // lost a little more storage to an empty pool), and the spare stretch after that.
  const uint32_t budget_sectors = kExtentSectors * p->fresh_budget_;
  p->spare_storage_first_ = p->drive()->next_free_sector + budget_sectors + 65536;
  uint8_t sector[512] = {};
  uint64_t end = uint64_t{p->spare_storage_first_} + budget_sectors;
  if (!config.discard) {
    for (uint64_t s = p->storage_first_; s < end; s += 2048) {
      p->backend_->Write(s * 512, sector, 512);
    }
  }
  return p;
}

bool PrefilledDisk::BootProtected(std::string* error) {
  protected_.reset();
  int64_t before_boot = DriverPoolBytes();
  protected_ = kor::HandStack::Create(protected_disk_, Layout(kor::KOR_PROTECTED), error);
  if (protected_ == nullptr) return false;
  kor::DriveRecord* d = protected_->drive();
  int64_t before_prefill = DriverPoolBytes();

  uint64_t waits = 0;
  for (uint32_t k = 0; k < extents_;) {
    const uint32_t i = order_[k];
    const uint32_t first = ExtentFirst(i);
    kor::AcquireLock(d->lock);
    bool added = kor::AddMapEntry(first, kExtentSectors, kor::FindMapEntry(first, d), nullptr, d);
    const uint32_t home = added ? kor::NodeOf(d, kor::FindMapEntry(first, d))->home : 0;
    kor::ReleaseLock(d->lock);
    if (added) {
      homes_[i] = home;
      ++k;
      if (k % 4096 == 0) KeepRefillGoing();
      continue;
    }
    // The node pool ran dry before the refill thread delivered the next block (the storage the
    // failed attempt took is lost, as it would be for a request). Give the thread time.
    if (++waits > 1000) {
      *error = "the map stopped growing at " + std::to_string(k) + " extents";
      return false;
    }
    KeepRefillGoing();
  }
  KeepRefillGoing();
  kor::AcquireLock(d->lock);
  MakeResident(d->bitmap, size_t{d->bitmap_words} * 4);
  MakeResident(d->buckets, size_t{d->bucket_count} * sizeof(kor::Bucket));
  for (uint32_t b = 0; b < d->directory_used; ++b)
    MakeResident(d->block_directory[b], kor::kNodeBlockBytes);
  kor::ReleaseLock(d->lock);
  table_bytes_ = before_prefill - before_boot;
  map_bytes_per_extent_ = static_cast<double>(DriverPoolBytes() - before_prefill) / extents_;
  extents_per_bucket_ = static_cast<double>(extents_) / d->bucket_count;
  fresh_taken_ = 0;
  return true;
}

bool PrefilledDisk::PinWorkers(int cpu) {
  return kern::DiskDriver::PinWorkers(protected_disk_, cpu) &&
         kern::DiskDriver::PinWorkers(pass_through_disk_, cpu);
}

bool PrefilledDisk::RebuildMap(std::string* error) {
  return BootProtected(error);
}

bool PrefilledDisk::KeepRefillGoing() {
  kor::DriveRecord* d = drive();
  // Whether the engine has asked for a block (or would have, but for the flag) and none is
  // linked yet.
  auto waiting = [d] {
    kor::AcquireLock(d->lock);
    const kor::NodeBlockHeader* h = kor::HeaderOf(d->current_block);
    bool w = kern::InterlockedRead(&d->refill_requested) != 0 &&
             kern::InterlockedRead(&h->next_block) == 0 && h->free_count < kor::kRefillThreshold;
    kor::ReleaseLock(d->lock);
    return w;
  };
  auto delivered = [&waiting] {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (waiting()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
  };
  if (delivered()) return false;
  // Nobody is working on the request the flag stands for: ask for the block the engine meant to.
  kor::AcquireLock(d->lock);
  kor::WakeRefillThread(d);
  kor::ReleaseLock(d->lock);
  ++refills_rescued_;
  delivered();
  return true;
}

}  // namespace bench
