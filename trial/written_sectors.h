// What a workload has written: for every sector it wrote, the version of the last write, and for
// sectors outside the protected areas the hash of what the sector held before the first write
// (so the digest of the image before the boot can be checked after the restart).
//
// Sectors are guarded in groups of 64 by striped locks. A workload thread takes the locks of a
// request's sectors (RangeGuard, in ascending stripe order, so two threads never wait on each
// other in a circle), sends the request, reads or updates the entries of those sectors, and lets
// the locks go; so each request and its record happen as one step with respect to every other
// request that touches the same sectors. Lookups after the workload has ended need no lock.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace trial {

class WrittenSectors {
 public:
  struct Entry {
    uint32_t version;
    uint64_t original_hash;  // outside protected areas only
  };

  WrittenSectors();

  // Holds the locks of [first, first + count) for its lifetime.
  class RangeGuard {
   public:
    RangeGuard(WrittenSectors* sectors, uint64_t first, uint64_t count);
    ~RangeGuard();
    RangeGuard(const RangeGuard&) = delete;
    RangeGuard& operator=(const RangeGuard&) = delete;

   private:
    WrittenSectors* sectors_;
    std::vector<size_t> stripes_;
  };

  // The entry of a written sector, or nullptr. The caller holds the sector's lock (or the
  // workload is over).
  const Entry* Find(uint64_t sector) const;
  Entry* FindOrAdd(uint64_t sector, bool* added);
  uint64_t Count() const;

 private:
  static constexpr size_t kStripes = 1024;
  static constexpr uint64_t kGroupSectors = 64;
  static size_t StripeOf(uint64_t sector) { return (sector / kGroupSectors) % kStripes; }
  std::unique_ptr<std::mutex[]> locks_;
  std::vector<std::unordered_map<uint64_t, Entry>> entries_;  // by stripe
};

}  // namespace trial
