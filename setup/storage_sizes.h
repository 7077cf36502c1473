// The size rules of a storage file, and sizes as a person types and reads them.
//
// Sizes are in 512-byte sectors, or in hundredths of a megabyte for display (sectors x 100 /
// 2048). From A = free space + the existing storage file's size and P = A x 80 / 100:
//   P <= 2,097,152 (1 GB):   maximum P, minimum min(P, 716,800)
//   P <  8,388,608 (4 GB):   maximum A x 90 / 100, minimum min(maximum, 716,800)
//   otherwise, not NTFS:     maximum 8,388,607, minimum 716,800
//   otherwise, NTFS:         maximum min(P, 1,048,576,000), minimum min(maximum, 716,800)
// and the default is minimum + (maximum - minimum) x 8 / 10, and when that passes 2,097,152,
// d = (maximum x 20 - 41,943,040) / 100: d + 2,097,152 while d <= 2,097,152, else 4,194,302.
// All of it in 64-bit arithmetic: 32 bits overflow from about 10 GB.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace setup {

constexpr uint64_t kSectorBytes = 512;
constexpr uint64_t kMinimumStorageSectors = 716800;  // 350 MB
constexpr uint64_t kSmallestStorageFileSectors = 3;  // status record, its reserve, one to use
constexpr int64_t kWindowsDriveMinimumHundredths = 35000;

struct StorageSizes {
  uint64_t minimum = 0;
  uint64_t preset = 0;  // the default
  uint64_t maximum = 0;
};

// The sizes for a drive with `free_sectors` free and an existing file of `existing_sectors`.
StorageSizes ComputeStorageSizes(uint64_t free_sectors, uint64_t existing_sectors,
                                 std::string_view file_system);

// Sectors as hundredths of a megabyte.
int64_t SectorsToHundredths(uint64_t sectors);
// Hundredths of a megabyte as sectors; nothing for a negative value or one past 32-bit sectors.
std::optional<uint64_t> HundredthsToSectors(int64_t hundredths);

// A typed size: the integer part x 100, plus the first decimal digit x 10 and the second, when
// they are digits ("400.5" -> 40050, "350" -> 35000). Nothing for a text that does not begin
// with a digit (leading blanks allowed), a negative one, or one too large to be a size.
std::optional<int64_t> ParseHundredths(std::string_view text);
// "480.00" (with `suffix` after it).
std::string FormatHundredths(int64_t hundredths, std::string_view suffix = "");

}  // namespace setup
