// The desktop without a display (Qt's offscreen platform): no hot keys, and the wallpaper and the
// beeps recorded under the machine.
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "machine/machine.h"
#include "platform/ui/desktop_session.h"
#include "platform/ui/hot_keys.h"
#include "platform/ui/wallpaper.h"
#include "platform/ui/warning_beep.h"

namespace ui {
namespace {
namespace fs = std::filesystem;

// One GUI application on the offscreen platform for the whole program, with $DISPLAY set as a
// desktop session would have it: the session must still count as one without a display.
class OffscreenApplication : public ::testing::Environment {
 public:
  // The platform and DISPLAY must be in the environment before the QGuiApplication is built,
  // because the platform plugin is chosen during construction.
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("DISPLAY", ":99");
    // The arguments are static because QGuiApplication keeps references to argc and argv for its
    // whole life, which here spans every test.
    static int argc = 1;
    static char name[] = "ui_test";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QGuiApplication>(argc, argv);
  }
  // The application is destroyed once, after the last test, so each test shares the one instance.
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QGuiApplication> app_;
};
::testing::Environment* const kApplication =
    ::testing::AddGlobalTestEnvironment(new OffscreenApplication);

class DesktopRecordTest : public ::testing::Test {
 protected:
  // Each test gets its own machine directory, named by process id and test name, so concurrent
  // runs and earlier leftovers cannot interfere; remove_all clears a stale one first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("korvane-desktop-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "drives/C");
    machine::Machine machine;
    machine.directory = dir_.string();
    // The machine has one disk and maps drive C to drives/C. It is written as machine.toml, so
    // code that loads the machine from the directory finds it.
    machine.disks = {{(dir_ / "disks/disk0.img").string(), machine::DriverBuild::kPnp}};
    machine.drives = {{'C', 0, 1, (dir_ / "drives/C").string()}};
    std::ofstream(dir_ / "machine.toml") << machine::MachineToToml(machine);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A bitmap of the product folder: left half red, right half blue.
  std::string MakeBitmap(const std::string& name, int width, int height) {
    // This is the host folder that C:\Program Files\Korvane Technologies\Protect resolves to
    // through drive C.
    const fs::path folder = dir_ / "drives/C/Program Files/Korvane Technologies/Protect";
    fs::create_directories(folder);
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    for (int y = 0; y < height; ++y) {
      // Blue starts at width / 2, so in a 40-wide bitmap columns 20 to 39 are blue.
      for (int x = width / 2; x < width; ++x) image.setPixelColor(x, y, Qt::blue);
    }
    const std::string path = (folder / name).string();
    EXPECT_TRUE(image.save(QString::fromStdString(path), "BMP"));
    return path;
  }

  // The path is relative to the machine directory; a missing file reads as an empty string.
  std::string ReadFile(const std::string& rel) const {
    std::ifstream in(dir_ / rel);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(DesktopRecordTest, OffscreenHasNoDisplaySoHotKeysAreUnavailable) {
  const DesktopSession session = DesktopSession::ForThisProcess(dir_.string());
  EXPECT_FALSE(session.has_display());
  // Records live in run/desktop under the machine directory, even though there is no display.
  EXPECT_EQ(session.RecordFolder(), dir_.string() + "/run/desktop");
  const std::unique_ptr<HotKeys> keys = OpenHotKeys(session);
  EXPECT_FALSE(keys->Available());
  QObject window;
  // Registration is refused as unavailable before the combination itself is checked; 0x79 is
  // kVirtualKeyF10.
  EXPECT_EQ(keys->Register(&window, 991, kHotKeyControl | kHotKeyAlt, 0x79, nullptr),
            kErrorHotKeysUnavailable);
}

TEST_F(DesktopRecordTest, WallpaperIsDecodedAndRecordedAndAFailureKeepsTheLastOne) {
  const DesktopSession session = DesktopSession::ForThisProcess(dir_.string());
  const std::string host_path = MakeBitmap("Blue Lagoon.bmp", 40, 30);
  const std::string product = "C:\\Program Files\\Korvane Technologies\\";

  // Reached without regard to case, as the status program finds it.
  std::string message;
  // Mixed case and a doubled backslash still resolve to the same file, and the record keeps the
  // path exactly as given.
  ASSERT_EQ(SetWallpaper(session, "c:\\PROGRAM FILES\\korvane technologies\\\\protect\\blue lagoon.BMP",
                         &message), win32::kOk) << message;
  const nlohmann::json record = nlohmann::json::parse(ReadFile("run/desktop/wallpaper.json"));
  EXPECT_EQ(record["host_path"], host_path);
  EXPECT_EQ(record["width"], 40);
  EXPECT_EQ(record["height"], 30);
  const DesktopWallpaper shown = ReadWallpaper(session);
  EXPECT_EQ(shown.windows_path, "c:\\PROGRAM FILES\\korvane technologies\\\\protect\\blue lagoon.BMP");
  ASSERT_EQ(shown.image.size(), QSize(40, 30));
  // The point (5,5) lies in the red left half of the 40x30 bitmap, and (35,25) lies in the blue
  // right half.
  EXPECT_EQ(shown.image.pixelColor(5, 5), QColor(Qt::red));
  EXPECT_EQ(shown.image.pixelColor(35, 25), QColor(Qt::blue));

  const fs::path protect = dir_ / "drives/C/Program Files/Korvane Technologies/Protect";
  std::ofstream(protect / "text.bmp") << "BM not really a bitmap";
  std::ofstream(protect / "empty.bmp");
  fs::create_directories(protect / "folder.bmp");
  struct Case {
    std::string path;
    win32::ErrorCode expected;
  };
  // A missing file in an existing folder is FileNotFound, while a missing folder or an unknown
  // drive is PathNotFound. Undecodable or empty bytes are InvalidData, and a folder is
  // AccessDenied.
  for (const Case& c : std::vector<Case>{
           {product + "Protect\\missing.bmp", win32::kErrorFileNotFound},
           {product + "Not Protect\\a.bmp", win32::kErrorPathNotFound},
           {product + "Protect\\text.bmp", win32::kErrorInvalidData},
           {product + "Protect\\empty.bmp", win32::kErrorInvalidData},
           {product + "Protect\\folder.bmp", win32::kErrorAccessDenied},
           {"Q:\\a.bmp", win32::kErrorPathNotFound},
       }) {
    SCOPED_TRACE(c.path);
    std::string why;
    EXPECT_EQ(SetWallpaper(session, c.path, &why), c.expected);
    // Every refusal must explain itself through the message.
    EXPECT_FALSE(why.empty());
  }
  // No failed call replaced the record, so the first 40x30 picture is still shown.
  EXPECT_EQ(ReadWallpaper(session).image.size(), QSize(40, 30));

  // The directory has no machine.toml, so loading the machine fails before the path is looked at;
  // the message argument is omitted here.
  EXPECT_EQ(SetWallpaper(DesktopSession::WithoutDisplay((dir_ / "none").string()), product + "x.bmp"),
            win32::kErrorBadDatabase);
}

TEST_F(DesktopRecordTest, BeepsAreRecordedOneLineEach) {
  const DesktopSession session = DesktopSession::ForThisProcess(dir_.string());
  EXPECT_TRUE(Beep(session));
  EXPECT_TRUE(Beep(session, BeepKind::kError));
  EXPECT_TRUE(Beep(session, BeepKind::kSimple));
  // Each beep appends one line naming its kind, and the kind defaults to warning.
  EXPECT_EQ(ReadFile("run/desktop/sounds.log"), "warning\nerror\nsimple\n");
}

}  // namespace
}  // namespace ui
