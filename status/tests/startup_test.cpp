// Start-up with a scripted driver: the failure boxes, the main window by edition and state, the
// wallpaper, a second instance, and the restart message.
#include <QImage>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "platform/win32/named_mutex.h"
#include "platform/win32/window.h"
#include "status/my_app.h"
#include "status/status_icons.h"
#include "status/tests/fixture.h"

namespace korstat {
namespace {

// Each status that fails start-up ends InitInstance with kExit and exit code 1, with no frame and
// exactly one box. A negative status shows in the caption as eight hex digits, as for
// KOR_SECTOR_IO_FAILED.
TEST(StartUp, FailureAnswersGetTheirBoxAndEndWithOne) {
  struct Case {
    int16_t status;
    const char* caption;
    const char* text;
  };
  const std::vector<Case> cases = {
      {kor::KOR_DEVICE_NOT_OPEN, "No Access Error", "Unable to gain access to 'C:' drive!"},
      {kor::KOR_DEVICE_CALL_FAILED, "No Driver Present",
       "The drive protection driver is not loaded!"},
      {KOR_WIN9X_REFUSED, "No Win-9X", "Sorry, this program will not work in Win-9X!"},
      {kor::KOR_SECTOR_IO_FAILED, "Korstat Error -  ffffffd9",
       "Enable Status invalid from service or service not running - please call technical "
       "support."},
      {0x20, "Korstat Error -  20",
       "Enable Status invalid from service or service not running - please call technical "
       "support."},
  };
  for (const Case& c : cases) {
    test::TestProgram t;
    // The edition answer is the same in every case, so only the status answer differs.
    t.driver.Script(kor::KOR_CMD_GET_EDITION, {61});
    t.driver.Script(kor::KOR_CMD_GET_STATUS, {c.status});
    CMyApp app(t.program);
    int exit_code = -1;
    EXPECT_EQ(app.InitInstance(&exit_code), CMyApp::Start::kExit);
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(app.frame(), nullptr);
    ASSERT_EQ(t.boxes.boxes.size(), 1u) << c.status;
    EXPECT_EQ(t.boxes.boxes[0].caption, c.caption);
    EXPECT_EQ(t.boxes.boxes[0].text, c.text);
    // The box also appears as the last trace line, with its caption and text each in quotes.
    EXPECT_EQ(t.trace_lines.back(),
              std::string("box \"") + c.caption + "\" \"" + c.text + "\"");
  }
}

TEST(StartUp, MainWindowByEditionAndState) {
  struct Case {
    int16_t edition;
    int16_t status;
    int icon;  // after creation
    bool storage_timer;
  };
  // Status 0x23 shows the not-protected icon of the edition, and 60 takes its second form; 0x1F
  // under edition 60 shows no icon but starts the storage timer.
  const std::vector<Case> cases = {
      {61, 0x23, kIconNotProtected, false},
      {60, 0x23, kIconNotProtectedSecond, false},
      {60, 0x1F, kNoIcon, true},
      {61, KOR_RECORD_DAMAGED, kIconProtected, true},  // protected: 133 or none
  };
  for (const Case& c : cases) {
    test::TestProgram t;
    t.driver.Script(kor::KOR_CMD_GET_EDITION, {c.edition});
    t.driver.Script(kor::KOR_CMD_GET_STATUS, {c.status});
    CMyApp app(t.program);
    int exit_code = -1;
    ASSERT_EQ(app.InitInstance(&exit_code), CMyApp::Start::kRun);
    CMainFrame* frame = app.frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->windowTitle().toStdString(), "KorStat");
    EXPECT_FALSE(frame->isVisible());
    if (c.icon == kIconProtected) {
      // Removed at once on the process's first creation, else kept for the icon timer.
      EXPECT_TRUE(frame->tray().icon() == kNoIcon || frame->icon_timer().isActive());
    } else {
      EXPECT_EQ(frame->tray().icon(), c.icon);
    }
    EXPECT_EQ(frame->storage_timer().isActive(), c.storage_timer);
    if (c.storage_timer) {
      EXPECT_EQ(frame->storage_timer().interval(), 15000);
    }
    // Start-up asks the driver for the boot state exactly once.
    EXPECT_EQ(t.driver.Count(kor::KOR_CMD_GET_BOOT_STATE), 1);
    // The close request of a person only hides the window.
    frame->close();
    EXPECT_FALSE(frame->isVisible());
  }
}

TEST(StartUp, RestartMessageShowsTheEditionsIcon) {
  struct Case {
    int16_t edition;
    int16_t status;
    int icon;
    bool timer;
  };
  const std::vector<Case> cases = {
      {60, 0x23, kIconNotProtectedSecond, false},
      {61, 0x23, kIconNotProtected, false},
      {61, 0x1F, kIconProtected, true},
      {60, 0x1F, kNoIcon, false},
  };
  for (const Case& c : cases) {
    test::TestProgram t;
    t.driver.Script(kor::KOR_CMD_GET_EDITION, {c.edition});
    t.driver.Script(kor::KOR_CMD_GET_STATUS, {c.status});
    CMyApp app(t.program);
    int exit_code = -1;
    ASSERT_EQ(app.InitInstance(&exit_code), CMyApp::Start::kRun);
    // The icon is cleared first, so the pump below sees only what the restart message sets.
    app.frame()->tray().SetIcon(kNoIcon, "");
    const uint32_t restart = win32::RegisterWindowMessageName(kRestartMessageName);
    ASSERT_EQ(win32::PostWindowMessage(win32::kAllTopLevelWindows, restart, 0, 0), win32::kOk);
    // A case whose icon value is zero expects no change and waits only 200 ms; the others wait up
    // to 5 s for the icon to appear.
    test::PumpUntil([&] { return app.frame()->tray().icon() != kNoIcon; }, c.icon ? 5000 : 200);
    EXPECT_EQ(app.frame()->tray().icon(), c.icon);
    // Of these four cases, only edition 61 with status 0x1F leaves the icon timer running after
    // the restart.
    EXPECT_EQ(app.frame()->icon_timer().isActive(), c.timer);
  }
}

TEST(StartUp, SecondInstanceBroadcastsTheRestartAndEndsWithZero) {
  test::TestProgram t;
  std::unique_ptr<win32::NamedMutex> first;
  bool existed = false;
  // The test already holds the single-instance mutex, so the application below starts as a second
  // instance.
  ASSERT_EQ(win32::NamedMutex::Create(t.program.machine.directory, kSingleInstanceMutex, true,
                                      &first, &existed),
            win32::kOk);
  const uint32_t restart = win32::RegisterWindowMessageName(kRestartMessageName);
  int restarts = 0;
  std::unique_ptr<win32::Window> listener;
  // The top-level window counts the restart messages that reach it.
  ASSERT_EQ(win32::Window::Create("Test", "Test",
                                  [&](win32::Window&, uint32_t message, uint64_t, int64_t) {
                                    restarts += message == restart ? 1 : 0;
                                    return int64_t{0};
                                  },
                                  &listener),
            win32::kOk);
  CMyApp app(t.program);
  int exit_code = -1;
  // The second instance ends at once with exit code 0.
  EXPECT_EQ(app.InitInstance(&exit_code), CMyApp::Start::kExit);
  EXPECT_EQ(exit_code, 0);
  // Exactly one restart broadcast reaches the listening window.
  EXPECT_TRUE(test::PumpUntil([&] { return restarts == 1; }));
  // The second instance sends the driver no command at all.
  EXPECT_TRUE(t.driver.sent.empty());
}

TEST(StartUp, WallpaperIsTheFirstBitmapOfTheStatesFolder) {
  test::TestProgram t;
  const auto protect = t.folder.product_folder() / "Protect";
  std::filesystem::create_directories(protect);
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::green);
  // Byte order would put B.BMP first: the names compare without case.
  ASSERT_TRUE(image.save(QString::fromStdString((protect / "B.BMP").string()), "BMP"));
  ASSERT_TRUE(image.save(QString::fromStdString((protect / "a.bmp").string()), "BMP"));
  t.driver.Script(kor::KOR_CMD_GET_EDITION, {61});
  t.driver.Script(kor::KOR_CMD_GET_STATUS, {0x1F});
  CMyApp app(t.program);
  int exit_code = -1;
  ASSERT_EQ(app.InitInstance(&exit_code), CMyApp::Start::kRun);
  // The chosen bitmap is recorded in its Windows form under the product folder, not under the
  // machine's directory.
  EXPECT_EQ(t.program.wallpaper_path,
            "C:\\Program Files\\Korvane Technologies\\\\Protect\\a.bmp");
  // The desktop record in the machine's run folder names the chosen bitmap.
  std::ifstream record(t.program.machine.directory + "/run/desktop/wallpaper.json");
  std::stringstream json;
  json << record.rdbuf();
  EXPECT_NE(json.str().find("a.bmp"), std::string::npos) << json.str();
}

TEST(StartUp, NoBitmapFolderLeavesTheWallpaperAlone) {
  test::TestProgram t;
  t.driver.Script(kor::KOR_CMD_GET_EDITION, {61});
  t.driver.Script(kor::KOR_CMD_GET_STATUS, {0x23});
  CMyApp app(t.program);
  int exit_code = -1;
  ASSERT_EQ(app.InitInstance(&exit_code), CMyApp::Start::kRun);
  EXPECT_TRUE(t.program.wallpaper_path.empty());
  // Without a Protect folder, no path is chosen and no desktop record is written.
  EXPECT_FALSE(std::filesystem::exists(t.program.machine.directory + "/run/desktop/wallpaper.json"));
}

}  // namespace
}  // namespace korstat
