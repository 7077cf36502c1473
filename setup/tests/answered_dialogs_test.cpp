// The storage dialogs answered from an installation's command line.
#include "setup/answered_dialogs.h"

#include <gtest/gtest.h>

namespace setup {
namespace {

TEST(StorageAnswers, ReadBackWhatIsWrittenAndRefuseTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* again;  // the text written back, when read
  };
  const Case cases[] = {
      {"C=400;D=0;E=preset", true, "C=400;D=0;E=preset"},
      {"c=350", true, "C=350"},
      {"", true, ""},
      {"C=400;", true, "C=400"},
      {"C=2147483648", true, "C=2147483648"},
      {"C=2147483649", false, nullptr},
      {"C=400;C=300", false, nullptr},
      {"C:=400", false, nullptr},
      {"1=400", false, nullptr},
      {"C=-1", false, nullptr},
      {"C=4x", false, nullptr},
      {"C=", false, nullptr},
      {"C=99999999999999999999", false, nullptr},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto answers = ParseStorageAnswers(c.text, &error);
    ASSERT_EQ(answers.has_value(), c.ok) << c.text << ": " << error;
    if (answers) {
      EXPECT_EQ(StorageAnswersText(*answers), c.again) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

TEST(AnsweredDialogs, ChooseTheNamedDrivesAndSizesWithTheDialogsChecks) {
  auto dialogs = MakeAnsweredStorageDialogs({{'C', 400}, {'D', 0}, {'E', kPresetSize}}, "secret1");
  const std::vector<std::string> names = {"Drive C:\\  ", "Drive D:\\  ", "Drive E:\\  "};
  EXPECT_EQ(dialogs->ChooseDrives(names, false), (std::vector<size_t>{0, 2}));
  SizeDialogFacts c;
  c.letter = 'C';
  c.windows_drive = true;
  c.preset = 20000;
  EXPECT_EQ(dialogs->ChooseSize(c), 40000);
  SizeDialogFacts e;
  e.letter = 'E';
  e.preset = 12345;
  EXPECT_EQ(dialogs->ChooseSize(e), 12345);
  EXPECT_EQ(dialogs->AskPassword(), "secret1");
  EXPECT_FALSE(dialogs->OnScreen());

  // The Windows drive's floor is the size dialog's own; a letter that is no fixed drive, or no
  // drive chosen at all, cancels before anything is made.
  auto small = MakeAnsweredStorageDialogs({{'C', 349}}, "secret1");
  EXPECT_EQ(small->ChooseSize(c), std::nullopt);
  auto missing = MakeAnsweredStorageDialogs({{'C', 400}, {'F', 100}}, "secret1");
  EXPECT_EQ(missing->ChooseDrives(names, false), std::nullopt);
  auto none = MakeAnsweredStorageDialogs({{'C', 0}}, "secret1");
  EXPECT_EQ(none->ChooseDrives(names, false), std::nullopt);
}

}  // namespace
}  // namespace setup
