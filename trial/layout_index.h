// Answers, for a hand-laid layout, which sectors are protected and which belong to a storage run.
//
// Built once from the layout's areas and runs (which the caller has had accepted by HandStack, so
// areas do not overlap and runs do not overlap); lookups are binary searches and thread-safe.
#pragma once
#include <cstdint>
#include <vector>

#include "kordrv/hand_stack.h"

namespace trial {

class LayoutIndex {
 public:
  explicit LayoutIndex(const kor::HandLayout& layout);
  bool IsProtected(uint64_t sector) const { return Inside(areas_, sector); }
  bool InStorage(uint64_t sector) const { return Inside(runs_, sector); }
  // Protected areas in ascending order, as inclusive [first, last].
  const std::vector<std::pair<uint64_t, uint64_t>>& areas() const { return areas_; }

 private:
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  static bool Inside(const Ranges& ranges, uint64_t sector);
  Ranges areas_;
  Ranges runs_;
};

}  // namespace trial
