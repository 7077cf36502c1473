/*
 * Keeps per-sector entries in maps split over 1024 stripes, each with its own mutex. A sector's
 * stripe is its 64-sector group modulo the stripe count, so RangeGuard locks every stripe a range
 * touches before Find and FindOrAdd use those maps.
 */
#include "trial/written_sectors.h"

#include <algorithm>

namespace trial {

WrittenSectors::WrittenSectors() : locks_(new std::mutex[kStripes]), entries_(kStripes) {}

WrittenSectors::RangeGuard::RangeGuard(WrittenSectors* sectors, uint64_t first, uint64_t count)
    : sectors_(sectors) {
  // Assumes count is at least one; for example, first 60 and count 10 cover groups 0 and 1.
  for (uint64_t g = first / kGroupSectors; g <= (first + count - 1) / kGroupSectors; ++g) {
    stripes_.push_back(static_cast<size_t>(g % kStripes));
  }
  std::sort(stripes_.begin(), stripes_.end());
  // Groups 1024 apart share a stripe, so duplicates are dropped to avoid locking one mutex twice.
  stripes_.erase(std::unique(stripes_.begin(), stripes_.end()), stripes_.end());
  for (size_t s : stripes_) sectors_->locks_[s].lock();
}

WrittenSectors::RangeGuard::~RangeGuard() {
  for (auto it = stripes_.rbegin(); it != stripes_.rend(); ++it) sectors_->locks_[*it].unlock();
}

const WrittenSectors::Entry* WrittenSectors::Find(uint64_t sector) const {
  const auto& map = entries_[StripeOf(sector)];
  auto it = map.find(sector);
  return it == map.end() ? nullptr : &it->second;
}

WrittenSectors::Entry* WrittenSectors::FindOrAdd(uint64_t sector, bool* added) {
  // A new entry starts as version 0 and hash 0, and the caller fills it in when added is true.
  auto [it, inserted] = entries_[StripeOf(sector)].try_emplace(sector, Entry{0, 0});
  *added = inserted;
  return &it->second;
}

uint64_t WrittenSectors::Count() const {
  uint64_t n = 0;
  for (const auto& m : entries_) n += m.size();
  return n;
}

}  // namespace trial
