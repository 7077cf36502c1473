// A digest of a disk image: for every block of 128 sectors, the sum of the hashes of its sectors
// that lie outside the storage runs (whose contents are scratch while protected).
//
// The caller supplies how sectors are read (straight from the image, or through a booted stack)
// and how each sector is hashed, so that the digest taken before a boot and the one taken after
// the restart can be compared block by block.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/status.h"
#include "trial/layout_index.h"

namespace trial {

constexpr uint64_t kDigestBlockSectors = 128;

using SectorReader = std::function<kern::Status(uint64_t first, uint32_t count, uint8_t* out)>;
using SectorHasher = std::function<uint64_t(uint64_t sector, const uint8_t* data)>;
using PercentProgress = std::function<void(int percent)>;

// Reads all `sectors` in order and fills `blocks`; false with a message when a read fails.
// `progress` (may be empty) hears each tenth of the way.
bool DigestImage(uint64_t sectors, const LayoutIndex& index, const SectorReader& read,
                 const SectorHasher& hash, const PercentProgress& progress,
                 std::vector<uint64_t>* blocks, std::string* error);

}  // namespace trial
