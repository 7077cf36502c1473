// The desktop layer against a real X server: hot keys pressed with xdotool, a combination
// another client holds, the server's own Control+Alt+F-keys, and the wallpaper on the root
// window. desktop_check.sh starts Xvfb and runs this program in it ($DISPLAY,
// QT_QPA_PLATFORM=xcb, KORVANE_MACHINE a fresh machine directory); it is no test on its own.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QThread>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/ui/desktop_session.h"
#include "platform/ui/hot_keys.h"
#include "platform/ui/virtual_keys.h"
#include "platform/ui/wallpaper.h"
#include "platform/ui/warning_beep.h"

namespace ui {
namespace {
namespace fs = std::filesystem;

constexpr uint32_t kCtrlAlt = kHotKeyControl | kHotKeyAlt;

std::string MachineDirectory() { return std::getenv("KORVANE_MACHINE"); }

DesktopSession Session() { return DesktopSession::ForThisProcess(MachineDirectory()); }

void Xdotool(const std::string& args) {
  const std::string command = "timeout 20 xdotool " + args;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Runs the event loop until `done` or `ms` have passed.
void RunLoopFor(int ms, const std::function<bool()>& done = [] { return false; }) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

// Another client of the display holding grabs of its own.
class OtherClient {
 public:
  OtherClient() : c_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(c_); }
  xcb_connection_t* connection() const { return c_; }
  xcb_window_t root() const { return root_; }
  // The first key whose unshifted symbol is `keysym`, by the core keyboard map.
  xcb_keycode_t KeyCodeOf(uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr);
    xcb_keycode_t found = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (int i = 0; i < count && found == 0; ++i) {
      if (syms[i * map->keysyms_per_keycode] == keysym) found = xcb_keycode_t(setup->min_keycode + i);
    }
    free(map);
    return found;
  }
  bool Grab(xcb_keycode_t code, uint16_t state) {
    xcb_generic_error_t* e = xcb_request_check(
        c_, xcb_grab_key_checked(c_, 1, root_, state, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    free(e);
    return e == nullptr;
  }
  void Ungrab(xcb_keycode_t code, uint16_t state) {
    xcb_ungrab_key(c_, code, root_, state);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

class DesktopX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Session().has_display()) << "run by desktop_check.sh under Xvfb";
    keys_ = OpenHotKeys(Session());
    ASSERT_TRUE(keys_->Available());
  }
  HotKeyHandler Counter(std::vector<HotKeyPress>* seen) {
    return [seen](const HotKeyPress& p) { seen->push_back(p); };
  }
  std::unique_ptr<HotKeys> keys_;
};

TEST_F(DesktopX11Test, AFreeCombinationFiresOncePerPressWhateverTheLocks) {
  QObject window;
  std::vector<HotKeyPress> seen;
  ASSERT_EQ(keys_->Register(&window, 991, kCtrlAlt, 'K', Counter(&seen)), win32::kOk);
  ASSERT_EQ(keys_->Register(&window, 992, kCtrlAlt, 0xC0, Counter(&seen)), win32::kOk);

  Xdotool("key ctrl+alt+k");
  RunLoopFor(5000, [&] { return seen.size() >= 1; });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, 991);
  EXPECT_EQ(seen[0].modifiers, kCtrlAlt);
  EXPECT_EQ(seen[0].virtual_key, uint32_t{'K'});

  // Held down for two seconds: the server repeats the key, the owner hears one press.
  Xdotool("keydown ctrl+alt+k sleep 2 keyup ctrl+alt+k");
  RunLoopFor(1000);
  EXPECT_EQ(seen.size(), 2u);

  // Caps Lock and Num Lock change the state the server matches; the press still arrives.
  Xdotool("key Caps_Lock key ctrl+alt+grave key Caps_Lock");
  Xdotool("key Num_Lock key ctrl+alt+k key Num_Lock");
  RunLoopFor(5000, [&] { return seen.size() >= 4; });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].id, 992);
  EXPECT_EQ(seen[3].id, 991);

  // Other combinations of the key are not ours.
  Xdotool("key ctrl+k key alt+k key ctrl+alt+shift+k");
  RunLoopFor(500);
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(DesktopX11Test, TakenCombinationsAreRefused) {
  QObject window;
  std::vector<HotKeyPress> seen;
  constexpr uint16_t kControlMod1 = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
  OtherClient other;

  // Another client holds Ctrl+Alt+H; once it lets go the combination is ours and fires.
  const xcb_keycode_t h = other.KeyCodeOf('h');
  ASSERT_TRUE(other.Grab(h, kControlMod1));
  EXPECT_EQ(keys_->Register(&window, 991, kCtrlAlt, 'H', Counter(&seen)), kErrorHotKeyTaken);
  other.Ungrab(h, kControlMod1);
  EXPECT_EQ(keys_->Register(&window, 991, kCtrlAlt, 'H', Counter(&seen)), win32::kOk);
  Xdotool("key ctrl+alt+h");
  RunLoopFor(5000, [&] { return !seen.empty(); });
  EXPECT_EQ(seen.size(), 1u);

  // Holding only the Num Lock variant is enough, and the variants made before the refusal are
  // given back: the other client can grab the plain one afterwards.
  const xcb_keycode_t j = other.KeyCodeOf('j');
  ASSERT_TRUE(other.Grab(j, kControlMod1 | XCB_MOD_MASK_2));
  EXPECT_EQ(keys_->Register(&window, 2, kCtrlAlt, 'J', nullptr), kErrorHotKeyTaken);
  EXPECT_TRUE(other.Grab(j, kControlMod1));
  EXPECT_TRUE(other.Grab(j, kControlMod1 | XCB_MOD_MASK_LOCK));

  // A second provider of this process is another client too.
  std::unique_ptr<HotKeys> second = OpenHotKeys(Session());
  EXPECT_EQ(second->Register(nullptr, 991, kCtrlAlt, 'H', nullptr), kErrorHotKeyTaken);

  // Twice in one process, by any owner.
  QObject other_window;
  EXPECT_EQ(keys_->Register(&other_window, 991, kCtrlAlt, 'H', nullptr), kErrorHotKeyTaken);

  // The server's console switches: the grab would succeed and the press never come.
  for (uint32_t f = 0; f < 12; ++f) {
    EXPECT_EQ(keys_->Register(&window, 3, kCtrlAlt, kVirtualKeyF1 + f, nullptr), kErrorHotKeyTaken)
        << "Ctrl+Alt+F" << f + 1;
  }
  // With Shift too the map gives plain F10: a key like any other.
  std::vector<HotKeyPress> f10;
  ASSERT_EQ(keys_->Register(&window, 4, kCtrlAlt | kHotKeyShift, kVirtualKeyF10, Counter(&f10)),
            win32::kOk);
  Xdotool("key ctrl+alt+shift+F10");
  RunLoopFor(5000, [&] { return !f10.empty(); });
  EXPECT_EQ(f10.size(), 1u);

  // Values no keyboard has.
  EXPECT_EQ(keys_->Register(&window, 5, kCtrlAlt, 0x07, nullptr), win32::kErrorInvalidParameter);
  EXPECT_EQ(keys_->Register(&window, 5, 0x20, 'A', nullptr), win32::kErrorInvalidParameter);
}

TEST_F(DesktopX11Test, HotKeysEndWithTheirOwnerAndTheirProvider) {
  auto window = std::make_unique<QObject>();
  ASSERT_EQ(keys_->Register(window.get(), 991, kCtrlAlt, 'M', nullptr), win32::kOk);
  std::unique_ptr<HotKeys> other = OpenHotKeys(Session());
  QObject other_window;
  EXPECT_EQ(other->Register(&other_window, 991, kCtrlAlt, 'M', nullptr), kErrorHotKeyTaken);
  window.reset();  // the grabs go with the window
  EXPECT_EQ(other->Register(&other_window, 991, kCtrlAlt, 'M', nullptr), win32::kOk);
  other.reset();  // and with the provider
  EXPECT_EQ(keys_->Register(&other_window, 991, kCtrlAlt, 'M', nullptr), win32::kOk);
}

// Fills a pixmap of the root's depth with one colour and names it the root's background, as a
// desktop's own wallpaper setter does.
xcb_pixmap_t SetRootPixmap(xcb_connection_t* c, uint16_t width, uint16_t height, uint32_t rgb) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, width, height);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &rgb);
  const xcb_rectangle_t all{0, 0, width, height};
  xcb_poly_fill_rectangle(c, pixmap, gc, 1, &all);
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_XROOTPMAP_ID"), nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom->atom, XCB_ATOM_PIXMAP, 32, 1,
                      &pixmap);
  free(atom);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return pixmap;
}

TEST_F(DesktopX11Test, WallpaperIsReadFromTheRootPixmapAndSetOnIt) {
  {
    OtherClient setter;
    SetRootPixmap(setter.connection(), 64, 48, 0x00FF00);
    const DesktopWallpaper shown = ReadWallpaper(Session());
    ASSERT_EQ(shown.image.size(), QSize(64, 48));
    EXPECT_EQ(shown.image.pixelColor(10, 10), QColor(0, 255, 0));
  }
  // The setter has gone and its pixmap with it: what the root shows is read instead.
  EXPECT_FALSE(ReadWallpaper(Session()).image.isNull());

  // Our own: the bitmap stretched over the screen, left half red, right half blue.
  const fs::path folder = fs::path(MachineDirectory()) / "drives/C/Program Files/Korvane Technologies/Protect";
  fs::create_directories(folder);
  QImage bitmap(8, 4, QImage::Format_RGB32);
  bitmap.fill(QColor(200, 0, 0));
  for (int y = 0; y < 4; ++y) {
    for (int x = 4; x < 8; ++x) bitmap.setPixelColor(x, y, QColor(0, 0, 200));
  }
  ASSERT_TRUE(bitmap.save(QString::fromStdString((folder / "Lagoon.bmp").string()), "BMP"));
  std::string message;
  for (int round = 0; round < 2; ++round) {  // the second replaces the first's pixmap
    ASSERT_EQ(SetWallpaper(Session(), "C:\\program files\\KORVANE TECHNOLOGIES\\protect\\lagoon.bmp",
                           &message), win32::kOk) << message;
  }
  const DesktopWallpaper shown = ReadWallpaper(Session());
  OtherClient viewer;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(viewer.connection())).data;
  ASSERT_EQ(shown.image.size(), QSize(screen->width_in_pixels, screen->height_in_pixels));
  EXPECT_EQ(shown.image.pixelColor(20, 20), QColor(200, 0, 0));
  EXPECT_EQ(shown.image.pixelColor(shown.image.width() - 20, shown.image.height() - 20),
            QColor(0, 0, 200));
  EXPECT_EQ(shown.windows_path, "C:\\program files\\KORVANE TECHNOLOGIES\\protect\\lagoon.bmp");

  EXPECT_TRUE(Beep(Session()));
}

}  // namespace
}  // namespace ui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
