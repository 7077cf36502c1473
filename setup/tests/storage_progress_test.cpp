// What an installation without windows prints while it writes storage files.
#include "setup/storage_progress.h"

#include <gtest/gtest.h>

#include <string>

namespace setup {
namespace {

// Runs one fixed sequence through StorageProgress and returns every byte it wrote: drive C:
// finishes 8 MiB in three updates, and drive D: ends as failed after half of 2 MiB. The output
// goes to a temporary file, which is rewound and read back to EOF.
std::string Printed(bool terminal) {
  std::FILE* out = std::tmpfile();
  StorageProgress progress(out, terminal);
  progress.Begin('C');
  // 8u << 20 is 8 MiB (8,388,608 bytes), so the three updates report 0, 4 and 8 MiB of 8.
  progress.Update(0, 8u << 20);
  progress.Update(4u << 20, 8u << 20);
  progress.Update(8u << 20, 8u << 20);
  progress.End(true);
  progress.Begin('D');
  progress.Update(1u << 20, 2u << 20);
  progress.End(false);
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  return text;
}

TEST(StorageProgress, ABarOnATerminalAndALinePerDriveElsewhere) {
  const std::string bar = Printed(true);
  // At 4 of 8 MiB the 30-cell bar has 15 '#' cells and 15 '.' cells.
  EXPECT_NE(bar.find("\rstorage file C: [###############...............] 4 of 8 MiB"),
            std::string::npos)
      << bar;
  EXPECT_NE(bar.find("MiB/s"), std::string::npos) << bar;
  // The final line begins with "\r\033[K", which returns to the start of the line and clears the
  // rest of the bar.
  EXPECT_NE(bar.find("\r\033[Kstorage file C: 8 MiB written in "), std::string::npos) << bar;

  const std::string log = Printed(false);
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  EXPECT_EQ(log.find('['), std::string::npos) << log;
  // rfind with position 0 is a prefix test: the log must begin with drive C:'s result line.
  EXPECT_EQ(log.rfind("storage file C: 8 MiB written in ", 0), 0u) << log;
  EXPECT_NE(log.find("\nstorage file D: failed\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace setup
