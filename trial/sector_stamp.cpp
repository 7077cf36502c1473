/*
 * Makes and recognises the self-describing sector contents the workload writes, and hashes sectors
 * for the image digests.
 */
#include "trial/sector_stamp.h"

#include <cstring>

namespace trial {
namespace {

constexpr uint32_t kMagic = 0x4B565354;  // "KVST"
constexpr int kRecords = kSectorBytes / 16;

// Fills one 16-byte record; the sector number is split into low and high 32-bit words, so sectors
// beyond 2^32 stay distinct.
void Record(uint32_t* r, int index, uint64_t sector, uint32_t version) {
  r[0] = kMagic ^ static_cast<uint32_t>(index);
  r[1] = static_cast<uint32_t>(sector);
  r[2] = static_cast<uint32_t>(sector >> 32);
  r[3] = version;
}

}  // namespace

void StampSector(uint8_t* out, uint64_t sector, uint32_t version) {
  for (int i = 0; i < kRecords; ++i) {
    uint32_t r[4];
    Record(r, i, sector, version);
    // Records are copied in the machine's byte order, and HoldsStamp builds its expected sector
    // the same way, so the two agree on one machine.
    std::memcpy(out + i * 16, r, sizeof r);
  }
}

bool HoldsStamp(const uint8_t* data, uint64_t sector, uint32_t version) {
  uint8_t expected[kSectorBytes];
  StampSector(expected, sector, version);
  // The whole 512 bytes must match, so a single differing byte, as from a torn or partial write,
  // fails the check.
  return std::memcmp(expected, data, kSectorBytes) == 0;
}

std::string DescribeSector(const uint8_t* data) {
  uint32_t r[4];
  // The first record has index 0, so its magic is kMagic unchanged. Its sector and version are
  // taken as a guess and then confirmed against the whole sector.
  std::memcpy(r, data, sizeof r);
  uint64_t sector = r[1] | uint64_t{r[2]} << 32;
  if (r[0] == kMagic && HoldsStamp(data, sector, r[3])) {
    return "the stamp of sector " + std::to_string(sector) + ", version " + std::to_string(r[3]);
  }
  return "other data";
}

uint64_t SectorHash(uint64_t sector, const uint8_t* data) {
  // The seed mixes in the sector number, so the same bytes on sectors 5 and 6 start from different
  // states. Each of the 64 eight-byte words is then folded in with multiply and shift steps, and
  // the last three lines spread the high bits into the low ones.
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ (sector * 0xC2B2AE3D27D4EB4FULL);
  for (uint32_t i = 0; i < kSectorBytes; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    h = (h ^ w) * 0x100000001B3ULL * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  return h;
}

}  // namespace trial
