// The storage dialogs on Qt's offscreen platform, and the dialog sequence cancelled at each step.
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "platform/ui/tests/dialog_keys.h"
#include "platform/win32/fat_root_files.h"
#include "setup/message_box.h"
#include "setup/qt_storage_dialogs.h"
#include "setup/storage_setup.h"
#include "setup/tests/test_machine.h"

// Fontconfig keeps a cache for the life of the process, which the leak checker would report; Qt's
// own thread pool (showing a window) hands tasks over with atomics ThreadSanitizer does not see
// in an uninstrumented Qt.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
// Each newline-ended line is one ThreadSanitizer rule that drops reports whose stack passes
// through that Qt library.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\ncalled_from_lib:libQt6Gui.so.6\ncalled_from_lib:libQt6Widgets.so.6\n";
}

namespace setup {
namespace {

using setup_test::TestMachine;

// Drives the real Qt dialogs without a display and records every message box instead of showing
// it.
class StorageDialogsTest : public ::testing::Test {
 protected:
  // The platform must be chosen in the environment before the application object is created; the
  // suite fails at once if no widget application can be had.
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_TRUE(EnsureWidgetApplication());
  }
  void SetUp() override {
    // Each box is recorded as "caption: text" and answered with `answer_`, which a test sets
    // before the click that raises the box.
    SetMessageBoxHandler([this](const std::string& text, const std::string& caption, BoxButtons) {
      boxes_.push_back(caption + ": " + text);
      return answer_;
    });
  }
  // The handler captures `this`; clearing it stops a later test from calling into a destroyed
  // fixture.
  void TearDown() override { SetMessageBoxHandler(nullptr); }

  // Runs `step` on the modal dialog once it is shown.
  static void WhenShown(std::function<void(QWidget*)> step) {
    QTimer::singleShot(0, [step] {
      QWidget* w = QApplication::activeModalWidget();
      ASSERT_NE(w, nullptr);
      step(w);
    });
  }
  template <typename T>
  static T* Child(QWidget* w, const char* name) {
    // Searches all descendants for the object name; a miss is recorded with the name and null is
    // returned.
    T* c = w->findChild<T*>(name);
    EXPECT_NE(c, nullptr) << name;
    return c;
  }

  std::vector<std::string> boxes_;
  // The answer every box gets unless a test changes it.
  BoxAnswer answer_ = BoxAnswer::kOk;
};

TEST_F(StorageDialogsTest, DriveListOffersTheDrivesAndGivesTheChosenInOrder) {
  // `false`: nothing starts selected, so `Chosen()` is empty until items are picked.
  DriveListWindow none({"Drive C:\\  ", "Drive D:\\  ", "Drive E:\\  "}, false);
  auto* list = Child<QListWidget>(&none, "driveList");
  ASSERT_EQ(list->count(), 3);
  EXPECT_EQ(list->item(1)->text(), "Drive D:\\  ");
  EXPECT_TRUE(none.Chosen().empty());
  list->item(2)->setSelected(true);
  list->item(0)->setSelected(true);
  // Picked as 2 then 0, but returned in list order: {0, 2}.
  EXPECT_EQ(none.Chosen(), (std::vector<size_t>{0, 2}));
  DriveListWindow all({"Drive C:\\  ", "Drive D:\\  "}, true);
  // `true` selects every drive at the start.
  EXPECT_EQ(all.Chosen(), (std::vector<size_t>{0, 1}));
}

TEST_F(StorageDialogsTest, SizeSliderAndFieldGoTogetherAndTheWindowsDriveNeeds350) {
  // Sizes are in hundredths of a MB: 46500 shows as "465.00".
  SizeDialogFacts facts;
  facts.windows_drive = true;
  facts.minimum = 35000;
  facts.maximum = 48000;
  facts.preset = 46500;
  SizeWindow w(facts);
  auto* slider = Child<QSlider>(&w, "sizeSlider");
  auto* field = Child<QLineEdit>(&w, "sizeField");
  EXPECT_EQ(field->text(), "465.00");
  // 40050 hundredths shows as "400.50"; typing "420.25" goes the other way to 42025.
  slider->setValue(40050);
  EXPECT_EQ(field->text(), "400.50");
  field->clear();
  QTest::keyClicks(field, "420.25");
  EXPECT_EQ(slider->value(), 42025);

  // Shown so that `isVisible()` can tell a dialog that stayed open from one that closed.
  w.show();
  // 349.99 is under the 350 MB a Windows drive needs, so Create raises a box and the window stays
  // open.
  field->setText("349.99");
  QTest::mouseClick(Child<QPushButton>(&w, "createButton"), Qt::LeftButton);
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(boxes_, (std::vector<std::string>{"Storage Area: Storage area must be 350 MB or greater."}));
  field->setText("350");
  QTest::mouseClick(Child<QPushButton>(&w, "createButton"), Qt::LeftButton);
  EXPECT_EQ(w.result(), QDialog::Accepted);
  // "350" becomes 35000 hundredths.
  EXPECT_EQ(w.Chosen(), 35000);

  // Without the Windows-drive rule, "0" is accepted, even below `minimum`, and no further box is
  // raised.
  facts.windows_drive = false;
  SizeWindow data(facts);
  data.show();
  Child<QLineEdit>(&data, "sizeField")->setText("0");
  QTest::mouseClick(Child<QPushButton>(&data, "createButton"), Qt::LeftButton);
  EXPECT_EQ(data.result(), QDialog::Accepted);
  EXPECT_EQ(data.Chosen(), 0);
  EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(StorageDialogsTest, PasswordBoxesMustMatchAndBeLongEnough) {
  PasswordWindow w;
  w.show();
  auto* ok = Child<QPushButton>(&w, "okButton");
  // The two fields differ only in the case of one letter, which counts as a mismatch.
  Child<QLineEdit>(&w, "passwordField")->setText("secret");
  Child<QLineEdit>(&w, "verifyField")->setText("secreT");
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_TRUE(w.isVisible());
  Child<QLineEdit>(&w, "passwordField")->setText("short");
  Child<QLineEdit>(&w, "verifyField")->setText("short");
  // "short" is 5 characters; answering Yes to "try again?" keeps the window open.
  answer_ = BoxAnswer::kYes;
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(boxes_, (std::vector<std::string>{
                        "Password Mis-Match: New Password and Verify Password DO NOT MATCH!",
                        "Password Length: Sorry, Password must be at least 6 characters long!  Do "
                        "you wish to try again?"}));
  Child<QLineEdit>(&w, "passwordField")->setText("secret");
  Child<QLineEdit>(&w, "verifyField")->setText("secret");
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_EQ(w.result(), QDialog::Accepted);
  EXPECT_EQ(w.Password(), "secret");

  PasswordWindow give_up;
  give_up.show();
  Child<QLineEdit>(&give_up, "passwordField")->setText("abc");
  Child<QLineEdit>(&give_up, "verifyField")->setText("abc");
  // Answering No to the length box gives up, so the dialog is rejected.
  answer_ = BoxAnswer::kNo;
  QTest::mouseClick(Child<QPushButton>(&give_up, "okButton"), Qt::LeftButton);
  EXPECT_EQ(give_up.result(), QDialog::Rejected);
}

// Tab to a button and Enter (or Space) presses it; Enter in a field or list presses the default.
TEST_F(StorageDialogsTest, EnterAndSpacePressTheFocusedButton) {
  // One key press: which window, which widget gets focus by Tab, the key, and how the dialog must
  // end.
  struct Case {
    const char* window;
    const char* target;  // object name
    Qt::Key key;
    QDialog::DialogCode result;
  };
  const std::vector<Case> cases = {
      {"list", "cancelButton", Qt::Key_Return, QDialog::Rejected},
      {"list", "cancelButton", Qt::Key_Space, QDialog::Rejected},
      {"list", "continueButton", Qt::Key_Return, QDialog::Accepted},
      {"list", "driveList", Qt::Key_Return, QDialog::Accepted},
      {"size", "cancelButton", Qt::Key_Return, QDialog::Rejected},
      {"size", "cancelButton", Qt::Key_Space, QDialog::Rejected},
      {"size", "sizeField", Qt::Key_Return, QDialog::Accepted},
      {"password", "cancelButton", Qt::Key_Return, QDialog::Rejected},
      {"password", "verifyField", Qt::Key_Return, QDialog::Accepted},
  };
  // The same size facts as above, so the size window's preset is accepted by Enter.
  SizeDialogFacts facts;
  facts.minimum = 35000;
  facts.maximum = 48000;
  facts.preset = 46500;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.target + " " + std::to_string(c.key));
    std::unique_ptr<QDialog> w;
    const std::string name = c.window;
    if (name == "list") w = std::make_unique<DriveListWindow>(std::vector<std::string>{"C:"}, true);
    if (name == "size") w = std::make_unique<SizeWindow>(facts);
    if (name == "password") {
      w = std::make_unique<PasswordWindow>();
      // Matching passwords of 7 characters, so Enter from the verify field accepts without a box.
      Child<QLineEdit>(w.get(), "passwordField")->setText("secret1");
      Child<QLineEdit>(w.get(), "verifyField")->setText("secret1");
    }
    // The window must be active for Tab and the key presses to reach it.
    ui::test::ShowActive(w.get());
    ASSERT_TRUE(ui::test::TabTo(w.get(), Child<QWidget>(w.get(), c.target)));
    ui::test::Press(w.get(), c.key);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->result(), c.result);
    // The window flags offer neither a minimize nor a maximize button.
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  }
  // No case may raise a box, the password check included.
  EXPECT_TRUE(boxes_.empty());
}

// A drive whose smallest size is its largest: nothing to slide, a window of a sane width, and the
// field still takes the value.
TEST_F(StorageDialogsTest, SizeWindowWithNothingToSlideStaysNarrow) {
  SizeDialogFacts facts;
  // Minimum, maximum and preset are all 35000 hundredths (350 MB).
  facts.minimum = facts.maximum = facts.preset = 35000;
  SizeWindow w(facts);
  w.show();
  EXPECT_FALSE(Child<QSlider>(&w, "sizeSlider")->isEnabled());
  EXPECT_LE(w.width(), 480);
  // KORVANE_SCREENSHOTS=DIR keeps a picture of the window, to be looked at.
  if (const char* dir = std::getenv("KORVANE_SCREENSHOTS")) {
    // The file is written only when the variable is set; nothing is checked on it.
    w.grab().save(QString::fromUtf8(dir) + "/configure.png");
  }
  QTest::mouseClick(Child<QPushButton>(&w, "createButton"), Qt::LeftButton);
  EXPECT_EQ(w.result(), QDialog::Accepted);
  EXPECT_EQ(w.Chosen(), 35000);
}

// The password is kept in code page 1252, the encoding every other program sends the driver.
TEST_F(StorageDialogsTest, PasswordIsCodePage1252) {
  PasswordWindow w;
  w.show();
  for (const char* name : {"passwordField", "verifyField"}) {
    auto* field = Child<QLineEdit>(&w, name);
    // Each character is inserted on its own, so the field's filter judges it alone.
    for (QChar c : QString::fromUtf8("p\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC\xE2\x9C\x93")) {
      field->insert(QString(c));  // the check mark is refused
    }
  }
  QTest::mouseClick(Child<QPushButton>(&w, "okButton"), Qt::LeftButton);
  EXPECT_EQ(w.result(), QDialog::Accepted);
  // The same characters in code page 1252, one byte each; the refused character is simply missing.
  EXPECT_EQ(w.Password(), "p\xE4ssw\xF6rd\x80");
}

TEST_F(StorageDialogsTest, TheSequenceMakesTheChosenFileAndCancelAnywhereWritesNothing) {
  TestMachine tm;
  ASSERT_TRUE(tm.AddFatDrive('D', 40));
  ASSERT_TRUE(tm.AddFatDrive('E', 40));
  const SetupMachine m(tm.Load());
  // Opens the drive's image file and returns the size of STORAGE.KOR, or 0 when it is absent.
  auto storage_on = [&](char letter) {
    win32::FatRootFiles fat;
    EXPECT_EQ(win32::FatRootFiles::Open(tm.DeviceFile(letter), &fat), win32::kOk);
    uint64_t size = 0;
    return fat.Stat("STORAGE.KOR", &size, nullptr) == win32::kOk ? size : 0;
  };
  auto dialogs = MakeQtStorageDialogs();
  ASSERT_NE(dialogs, nullptr);
  // Cancel in each dialog in turn.
  for (int cancel_at = 0; cancel_at < 3; ++cancel_at) {
    // Handles dialog `at` (0 list, 1 size, 2 password). It queues the handler for the next dialog
    // before clicking, so that handler is waiting when the click leads to the next modal dialog.
    // At `cancel_at` it closes the dialog and queues nothing further.
    std::function<void(int)> step = [&](int at) {
      // `at` is copied because each timer runs after `step` has returned; the other captures live
      // for this loop pass, as `SetUpStorageFiles` runs to its end below.
      WhenShown([&, at](QWidget* w) {
        if (at == cancel_at) {
          w->close();  // as Cancel or the close box
          return;
        }
        if (at == 0) w->findChild<QListWidget*>("driveList")->item(0)->setSelected(true);
        if (at == 1) w->findChild<QLineEdit*>("sizeField")->setText("20");
        if (at == 2) {
          w->findChild<QLineEdit*>("passwordField")->setText("secret");
          w->findChild<QLineEdit*>("verifyField")->setText("secret");
        }
        step(at + 1);
        // The accepting button differs per dialog: Continue, Create, then OK.
        QTest::mouseClick(w->findChild<QPushButton*>(at == 0 ? "continueButton" : at == 1 ? "createButton" : "okButton"),
                          Qt::LeftButton);
      });
    };
    step(0);
    // A cancel anywhere makes the sequence return 0 and leaves no file on D:.
    EXPECT_EQ(SetUpStorageFiles(m, nullptr, "0", 0, dialogs.get()), 0) << cancel_at;
    EXPECT_EQ(storage_on('D'), 0u) << cancel_at;
  }
  // Through to the end on D: only (E: not chosen), no password dialog with flag 0x4.
  WhenShown([&](QWidget* list) {
    list->findChild<QListWidget*>("driveList")->item(0)->setSelected(true);
    // Queued before the Continue click, so it handles the size dialog that click leads to; with
    // the no-password flag there is no third dialog.
    WhenShown([](QWidget* size) {
      size->findChild<QLineEdit*>("sizeField")->setText("20");
      QTest::mouseClick(size->findChild<QPushButton*>("createButton"), Qt::LeftButton);
    });
    QTest::mouseClick(list->findChild<QPushButton*>("continueButton"), Qt::LeftButton);
  });
  // The password is given and the flag skips its dialog; one drive chosen and done gives 1.
  EXPECT_EQ(SetUpStorageFiles(m, "given-password", "0", kFlagNoPasswordDialog, dialogs.get()), 1);
  // "20" is 2000 hundredths; 2000 × 2048 / 100 = 40960 sectors, × 512 = 20971520 bytes.
  EXPECT_EQ(storage_on('D'), 2000u * 2048 / 100 * 512);
  EXPECT_EQ(storage_on('E'), 0u);
}

TEST_F(StorageDialogsTest, ADriveThatFailsIsNamedInABoxAndTheOthersAreDone) {
  TestMachine tm;
  ASSERT_TRUE(tm.AddFatDrive('D', 40));
  // E: has a small root (64 entries), all taken: no file can be made there.
  ASSERT_TRUE(tm.AddFatDrive('E', 32, "16", "-r 16"));
  // 64 files fill every root entry of E:.
  for (int i = 0; i < 64; ++i) {
    setup_test::Shell("mcopy -i " + tm.DeviceFile('E') + " /etc/hostname ::F" + std::to_string(i));
  }
  const SetupMachine m(tm.Load());
  auto dialogs = MakeQtStorageDialogs();
  ASSERT_NE(dialogs, nullptr);
  // Handles one size dialog per chosen drive; with more than one left it queues the handler for
  // the next before clicking Create.
  std::function<void(int)> sizes = [&](int left) {
    WhenShown([&, left](QWidget* size) {
      if (left > 1) sizes(left - 1);
      size->findChild<QLineEdit*>("sizeField")->setText("20");
      QTest::mouseClick(size->findChild<QPushButton*>("createButton"), Qt::LeftButton);
    });
  };
  WhenShown([&](QWidget* list) {
    auto* drives = list->findChild<QListWidget*>("driveList");
    ASSERT_EQ(drives->count(), 2);
    drives->item(0)->setSelected(true);
    drives->item(1)->setSelected(true);
    // Both drives were chosen, so two size dialogs follow the Continue click.
    sizes(2);
    QTest::mouseClick(list->findChild<QPushButton*>("continueButton"), Qt::LeftButton);
  });
  // -1: at least one drive failed while others were done.
  EXPECT_EQ(SetUpStorageFiles(m, "given-password", "0", kFlagNoPasswordDialog, dialogs.get()), -1);
  ASSERT_EQ(boxes_.size(), 1u);
  // The box text must start with this line; `rfind` at 0 is a prefix test.
  EXPECT_EQ(boxes_[0].rfind("Storage Area: The storage area could not be configured on every drive:\n", 0), 0u)
      << boxes_[0];
  EXPECT_NE(boxes_[0].find("E:"), std::string::npos) << boxes_[0];
  // Only the failed drive is named.
  EXPECT_EQ(boxes_[0].find("D:"), std::string::npos) << boxes_[0];
  win32::FatRootFiles fat;
  ASSERT_EQ(win32::FatRootFiles::Open(tm.DeviceFile('D'), &fat), win32::kOk);
  uint64_t size = 0;
  EXPECT_EQ(fat.Stat("STORAGE.KOR", &size, nullptr), win32::kOk);
  // D: still got its 20 MB file: 40960 sectors of 512 bytes.
  EXPECT_EQ(size, 2000u * 2048 / 100 * 512);
}

}  // namespace
}  // namespace setup
