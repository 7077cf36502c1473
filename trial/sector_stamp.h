// The sector contents the korvane tool writes, and the sector hash its image digests are made of.
//
// A stamp fills a 512-byte sector with 32 copies of a 16-byte record {magic, sector low word,
// sector high word, version}, each copy's magic differing by its index, so a sector's stamp names
// the sector it was written for and which write it came from: data that lands on the wrong
// sector, or an older version of the right one, never matches. Version 0 is the demo's initial
// pattern; every write of a workload has a version of its own, from 1 up.
//
// SectorHash mixes the sector's number with its bytes, so equal data on two sectors hashes apart.
#pragma once
#include <cstdint>
#include <string>

namespace trial {

constexpr uint32_t kSectorBytes = 512;

void StampSector(uint8_t* out, uint64_t sector, uint32_t version);
bool HoldsStamp(const uint8_t* data, uint64_t sector, uint32_t version);
// What a sector holds, for messages: "the stamp of sector S, version V" or "other data".
std::string DescribeSector(const uint8_t* data);

uint64_t SectorHash(uint64_t sector, const uint8_t* data);

}  // namespace trial
