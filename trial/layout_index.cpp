/*
 * Keeps the layout's areas and runs as sorted inclusive ranges and answers each membership
 * question with one binary search.
 */
#include "trial/layout_index.h"

#include <algorithm>

namespace trial {

LayoutIndex::LayoutIndex(const kor::HandLayout& layout) {
  for (const auto& a : layout.areas) areas_.emplace_back(a.start, a.end);
  // Runs become inclusive ranges computed in 64 bits: start 100 with length 50 gives [100, 149].
  for (const auto& r : layout.runs) runs_.emplace_back(r.start, uint64_t{r.start} + r.length - 1);
  std::sort(areas_.begin(), areas_.end());
  std::sort(runs_.begin(), runs_.end());
}

bool LayoutIndex::Inside(const Ranges& ranges, uint64_t sector) {
  // The last range that starts at or before the sector.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), sector,
                             [](uint64_t s, const auto& r) { return s < r.first; });
  // With ranges [10,19] and [40,49], sector 45 steps back to [40,49] and is inside, sector 25
  // steps back to [10,19] and lies past its end, and sector 5 has no earlier range. Checking only
  // the nearest range is enough because ranges do not overlap.
  if (it == ranges.begin()) return false;
  --it;
  return sector <= it->second;
}

}  // namespace trial
