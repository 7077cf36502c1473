// The storage monitor's warnings over scripted free-space answers.
#include <gtest/gtest.h>

#include <fstream>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "status/storage_monitor.h"
#include "status/tests/fixture.h"

namespace korstat {
namespace {

// Gathers the boxes one run showed, together with each period passed to the monitor's callback.
struct Observed {
  std::vector<std::string> captions;
  std::vector<std::string> texts;
  std::vector<int> periods;
};

// Runs one Tick per scripted answer, so each answer is read by exactly one tick, and checks that
// the monitor ends holding the last answer.
Observed Ticks(const std::vector<int32_t>& free_mb) {
  test::TestProgram t;
  Observed run;
  // The callback receives a period from the monitor; the first test expects it exactly once, as
  // kStorageWarningPeriodMs.
  StorageMonitor monitor(t.program, [&run](int period) { run.periods.push_back(period); });
  t.driver.ScriptFreeSpace(free_mb);
  for (size_t i = 0; i < free_mb.size(); ++i) monitor.Tick();
  for (const BoxRequest& box : t.boxes.boxes) {
    run.captions.push_back(box.caption);
    run.texts.push_back(box.text);
  }
  EXPECT_EQ(monitor.last_free_mb(), free_mb.back());
  return run;
}

std::string LowText(int free_mb) {
  return "WARNING: Temporary storage only has " + std::to_string(free_mb) +
         " Mb remaining, save your work to another drive and reboot this computer soon!";
}

// Tracing the answers: 120 gives nothing, 100 gives the 100 Mb box, and 99, 60 and 52 give
// nothing. Then 50 gives the first low box, 47 nothing, 45 the next, 44 nothing and 39 the last.
TEST(StorageMonitor, WarnsAt100ThenEachFiveMegabytesBelowFifty) {
  const Observed run = Ticks({120, 100, 99, 60, 52, 50, 47, 45, 44, 39});
  EXPECT_EQ(run.captions, (std::vector<std::string>{"Less Than 100 Mb", "Less Than 50 Mb",
                                                    "Less Than 50 Mb", "Less Than 50 Mb"}));
  EXPECT_EQ(run.texts[0], "Temporary storage has less than 100 Mb remaining.");
  EXPECT_EQ(run.texts[1], LowText(50));
  EXPECT_EQ(run.texts[2], LowText(45));
  EXPECT_EQ(run.texts[3], LowText(39));
  EXPECT_EQ(run.periods, std::vector<int>{kStorageWarningPeriodMs});
}

TEST(StorageMonitor, AJumpTo40GivesThe100BoxFirstThenTheLowBox) {
  // Across the two 40 answers, the 100 Mb box comes before the low box.
  const Observed run = Ticks({120, 40, 40});
  EXPECT_EQ(run.texts, (std::vector<std::string>{
                           "Temporary storage has less than 100 Mb remaining.", LowText(40)}));
}

TEST(StorageMonitor, BoxesDoNotBlockAndALastingFailureKeepsOneBoxOpen) {
  test::TestProgram t;
  StorageMonitor monitor(t.program, [](int) {});
  t.driver.Script(kor::KOR_CMD_GET_STORAGE_INFO, {kor::KOR_DEVICE_NOT_OPEN});
  // Five failing ticks still give one box while that box stays open.
  for (int i = 0; i < 5; ++i) monitor.Tick();
  EXPECT_EQ(t.boxes.Captions(), std::vector<std::string>{"No Access Error"});
  EXPECT_EQ(t.boxes.open_count(), 1u);
  t.boxes.CloseShown();
  // Once the box is closed, each later failure shows its own box: three captions in all.
  t.driver.Script(kor::KOR_CMD_GET_STORAGE_INFO, {kor::KOR_DEVICE_CALL_FAILED, kor::KOR_NO_RECORD});
  monitor.Tick();
  t.boxes.CloseShown();
  monitor.Tick();
  EXPECT_EQ(t.boxes.Captions(), (std::vector<std::string>{"No Access Error", "No Driver Present",
                                                          "Storage Space Error"}));
  // Warnings stay open together with a failure box: each is shown.
  t.driver.ScriptFreeSpace({90, 45});
  monitor.Tick();
  monitor.Tick();
  EXPECT_EQ(t.boxes.open_count(), 3u);
  EXPECT_TRUE(t.boxes.boxes.back().system_modal);
  EXPECT_TRUE(t.boxes.boxes.back().kept_above);
  // Each box comes after a beep.
  std::ifstream sounds(t.folder.machine().directory + "/run/desktop/sounds.log");
  int beeps = 0;
  for (std::string line; std::getline(sounds, line);) beeps += line == "warning" ? 1 : 0;
  // Three failure boxes and two warnings give five beeps.
  EXPECT_EQ(beeps, 5);
}

TEST(StorageMonitor, SendsKindOneInATwentyFourByteRecord) {
  test::TestProgram t;
  StorageMonitor monitor(t.program, [](int) {});
  t.driver.ScriptFreeSpace({500});
  monitor.Tick();
  // A 500 MB answer sends one record, 24 bytes long, with only the first byte set to 1, and shows
  // no box.
  ASSERT_EQ(t.driver.sent.size(), 1u);
  std::vector<uint8_t> expected(24, 0);
  expected[0] = 1;
  EXPECT_EQ(t.driver.sent[0].data1, expected);
  EXPECT_TRUE(t.boxes.boxes.empty());
}

}  // namespace
}  // namespace korstat
