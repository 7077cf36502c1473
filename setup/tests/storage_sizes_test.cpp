// The size rules and the typed sizes, as tables.
#include "setup/storage_sizes.h"

#include <gtest/gtest.h>

namespace setup {
namespace {

// Every row gives free and existing sizes in sectors, and the sizes each rule should produce. The
// tables pair 716,800 sectors with 350.00 MB, which is 2048 sectors per MB.
TEST(StorageSizes, RulesForEachKindOfDrive) {
  struct Case {
    const char* what;
    uint64_t free_sectors, existing;
    const char* file_system;
    uint64_t minimum, preset, maximum;
  };
  // The third row frees 100,000 sectors fewer than the second but has an existing file of 100,000
  // sectors, and it expects the same three sizes.
  const Case cases[] = {
      {"600 MB free", 1228800, 0, "NTFS", 716800, 929792, 983040},
      {"300 MB free", 614400, 0, "FAT32", 491520, 491520, 491520},
      {"the existing file counts as free", 614400 - 100000, 100000, "FAT32", 491520, 491520, 491520},
      {"1 GB to 4 GB: 90% of all", 4000000, 0, "NTFS", 716800, 2397721, 3600000},
      {"FAT32, 10 GB free", 20971520, 0, "FAT32", 716800, 3355443, 8388607},
      {"NTFS, 10 GB free", 20971520, 0, "NTFS", 716800, 4194302, 16777216},
      // 64-bit: 32 bits give 726,630 here.
      {"NTFS, 320 GB free", 672000000, 0, "NTFS", 716800, 4194302, 537600000},
      {"NTFS past 500 GB", 2000000000, 0, "NTFS", 716800, 4194302, 1048576000},
      {"nothing free", 0, 0, "FAT32", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Each size is checked on its own, so a failure names the row and which of the three sizes is
    // wrong.
    const StorageSizes s = ComputeStorageSizes(c.free_sectors, c.existing, c.file_system);
    EXPECT_EQ(s.minimum, c.minimum) << c.what;
    EXPECT_EQ(s.preset, c.preset) << c.what;
    EXPECT_EQ(s.maximum, c.maximum) << c.what;
  }
  // 983,040 / 2048 = 480 MB, which is 48,000 hundredths.
  EXPECT_EQ(SectorsToHundredths(983040), 48000);
  EXPECT_EQ(SectorsToHundredths(716800), 35000);
  EXPECT_EQ(SectorsToHundredths(1048576000), 51200000);  // 512,000.00 MB: past 32 bits on the way
}

TEST(StorageSizes, TypedSizesAndTheirSectors) {
  struct Case {
    const char* text;
    std::optional<int64_t> hundredths;
  };
  // Leading spaces and trailing text after the number are accepted ("12.3x" gives 12.30, "7."
  // gives 7.00). Empty text, a sign, no digits or a value too large give no value.
  const Case cases[] = {{"350", 35000},  {"349.99", 34999}, {"400.5", 40050}, {" 480.00", 48000},
                        {"12.3x", 1230}, {"7.", 700},        {"0", 0},         {"", std::nullopt},
                        {"-5", std::nullopt}, {"abc", std::nullopt}, {"99999999999", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(ParseHundredths(c.text), c.hundredths) << c.text;
  EXPECT_EQ(FormatHundredths(40050), "400.50");
  // Values under one MB keep a leading zero, and the optional suffix is appended.
  EXPECT_EQ(FormatHundredths(7, " MB"), "0.07 MB");
  // 35,000 hundredths × 2048 / 100 = 716,800 sectors, the reverse of SectorsToHundredths above.
  EXPECT_EQ(HundredthsToSectors(35000), 716800u);
  EXPECT_EQ(HundredthsToSectors(1000000), 20480000u);  // 10 GB: past 32 bits on the way
  // Negative hundredths are rejected rather than wrapped to a huge unsigned sector count.
  EXPECT_EQ(HundredthsToSectors(-1), std::nullopt);
  // 2^40 hundredths is too many sectors, so the conversion returns no value.
  EXPECT_EQ(HundredthsToSectors(int64_t{1} << 40), std::nullopt);
}

}  // namespace
}  // namespace setup
