/*
 * Works out a drive's minimum, default and maximum storage-file sizes, and converts sizes between
 * sectors, hundredths of a megabyte and text. ParseHundredths reads what a person types and
 * FormatHundredths writes the same unit back. HundredthsToSectors and SectorsToHundredths move
 * between that unit and sectors.
 */
#include "setup/storage_sizes.h"

#include <algorithm>
#include <cstdio>

namespace setup {

StorageSizes ComputeStorageSizes(uint64_t free_sectors, uint64_t existing_sectors,
                                 std::string_view file_system) {
  const uint64_t a = free_sectors + existing_sectors;
  const uint64_t p = a * 80 / 100;
  StorageSizes s;
  if (p <= 2097152) {
    s.maximum = p;
    s.minimum = std::min(p, kMinimumStorageSectors);
  } else if (p < 8388608) {
    s.maximum = a * 90 / 100;
    s.minimum = std::min(s.maximum, kMinimumStorageSectors);
  } else if (file_system.find("NTFS") == std::string_view::npos) {
    s.maximum = 8388607;
    s.minimum = kMinimumStorageSectors;
  } else {
    s.maximum = std::min<uint64_t>(p, 1048576000);
    s.minimum = std::min(s.maximum, kMinimumStorageSectors);
  }
  // With 1,000,000 free sectors and no file: P = 800,000, so maximum 800,000 and minimum 716,800,
  // giving a default of 716,800 + 83,200 x 8 / 10 = 783,360.
  s.preset = s.minimum + (s.maximum - s.minimum) * 8 / 10;
  if (s.preset > 2097152) {
    const uint64_t d = (s.maximum * 20 - 41943040) / 100;
    s.preset = d <= 2097152 ? d + 2097152 : 4194302;
  }
  return s;
}

// The division truncates: 2,047 sectors give 99, not 99.95.
int64_t SectorsToHundredths(uint64_t sectors) { return static_cast<int64_t>(sectors * 100 / 2048); }

std::optional<uint64_t> HundredthsToSectors(int64_t hundredths) {
  if (hundredths < 0) return std::nullopt;
  const uint64_t sectors = static_cast<uint64_t>(hundredths) * 2048 / 100;
  // Refuses any size whose sector count needs more than 32 bits.
  if (sectors > 0xFFFFFFFFull) return std::nullopt;
  return sectors;
}

std::optional<int64_t> ParseHundredths(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  int64_t whole = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    whole = whole * 10 + (text[i] - '0');
    // Checked at each digit, so the later whole * 100 stays far inside int64_t.
    if (whole > 100000000) return std::nullopt;  // 100 TB: no volume here is larger
  }
  int64_t value = whole * 100;
  // A third decimal and any trailing text are ignored: "400.567x" gives 40056.
  if (i < text.size() && text[i] == '.') {
    if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      value += (text[i + 1] - '0') * 10;
      if (i + 2 < text.size() && text[i + 2] >= '0' && text[i + 2] <= '9') value += text[i + 2] - '0';
    }
  }
  return value;
}

std::string FormatHundredths(int64_t hundredths, std::string_view suffix) {
  char text[64];
  // %.2i pads the remainder to two digits, so 48001 prints as 480.01.
  std::snprintf(text, sizeof text, "%i.%.2i%.*s", static_cast<int>(hundredths / 100),
                static_cast<int>(hundredths % 100), static_cast<int>(suffix.size()), suffix.data());
  return text;
}

}  // namespace setup
