/*
 * Walks the image in chunks through the caller's reader and adds each non-storage sector's hash
 * into the block the sector falls in. It reports progress as whole tenths are passed and stops at
 * the first failed read.
 */
#include "trial/image_digest.h"

#include <algorithm>

#include "trial/sector_stamp.h"

namespace trial {

bool DigestImage(uint64_t sectors, const LayoutIndex& index, const SectorReader& read,
                 const SectorHasher& hash, const PercentProgress& progress,
                 std::vector<uint64_t>* blocks, std::string* error) {
  constexpr uint32_t kChunkSectors = 2048;  // a multiple of the block
  // One entry per 128-sector block, rounded up: 1000 sectors give 8 blocks, the last covering 104
  // sectors. Storage sectors add nothing, and the sums wrap modulo 2^64.
  blocks->assign((sectors + kDigestBlockSectors - 1) / kDigestBlockSectors, 0);
  std::vector<uint8_t> buffer(size_t{kChunkSectors} * kSectorBytes);
  int reported = 0;
  for (uint64_t first = 0; first < sectors; first += kChunkSectors) {
    auto count = static_cast<uint32_t>(std::min<uint64_t>(kChunkSectors, sectors - first));
    kern::Status s = read(first, count, buffer.data());
    if (!kern::Succeeded(s)) {
      *error = "reading sectors " + std::to_string(first) + "-" +
               std::to_string(first + count - 1) + " failed with " + kern::StatusName(s);
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t sector = first + i;
      if (index.InStorage(sector)) continue;
      (*blocks)[sector / kDigestBlockSectors] += hash(sector, &buffer[size_t{i} * kSectorBytes]);
    }
    // Progress fires only when the tens digit of the percent rises, so a chunk spanning more than
    // a tenth skips some tenths. At 10000 sectors the chunks end at 20, 40, 61, 81 and 100
    // percent.
    int percent = static_cast<int>((first + count) * 100 / sectors);
    if (progress && percent / 10 > reported / 10) {
      reported = percent;
      progress(percent);
    }
  }
  return true;
}

}  // namespace trial
