#include "platform/win32/debug_output.h"

#include <gtest/gtest.h>

namespace win32 {
namespace {

// A line repeated every second is written once a minute, with the count of those held back.
TEST(RepeatedTextLimit, RepeatsAreHeldBackAndCounted) {
  RepeatedTextLimit limit;
  using Lines = std::vector<std::string>;
  EXPECT_EQ(limit.Lines("sleeping", 0), Lines{"sleeping"});
  for (int s = 1; s < 60; ++s) EXPECT_TRUE(limit.Lines("sleeping", s).empty()) << s;
  EXPECT_EQ(limit.Lines("sleeping", 60), (Lines{"(the line before came 59 more times)", "sleeping"}));
  EXPECT_TRUE(limit.Lines("sleeping", 61).empty());
  // Another text is written at once, after the count of the one before.
  EXPECT_EQ(limit.Lines("stopping", 62), (Lines{"(the line before came once more)", "stopping"}));
  EXPECT_EQ(limit.Lines("sleeping", 63), Lines{"sleeping"});
}

}  // namespace
}  // namespace win32
