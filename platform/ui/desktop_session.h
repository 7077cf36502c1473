// The desktop session a program of the machine shows itself in.
//
// On Qt's xcb platform the session is an X display: hot keys are key grabs on its root window,
// the wallpaper is its root window's background, the beep is its bell. Everywhere else (Qt's
// offscreen platform, a program without a GUI application) there is no display, and what the
// programs do to the desktop is written down under the machine instead, for tests to read:
//
//   DIR/run/desktop/wallpaper.json   the wallpaper last set (wallpaper.h)
//   DIR/run/desktop/sounds.log       one line per beep (warning_beep.h)
//
// Those records are written on a display too, so a check under a real X server reads the same
// files. A session is a plain value; it opens nothing.
#pragma once
#include <string>

namespace ui {

class DesktopSession {
 public:
  // The session of this process: the X display ($DISPLAY) when the GUI application runs on Qt's
  // xcb platform, else none. `machine_directory` as the programs take it ("" for
  // $KORVANE_MACHINE or the default).
  static DesktopSession ForThisProcess(const std::string& machine_directory);
  static DesktopSession OnDisplay(const std::string& machine_directory, std::string display_name);
  static DesktopSession WithoutDisplay(const std::string& machine_directory);

  bool has_display() const { return !display_name_.empty(); }
  // ":0", ":5.0" ...; empty without a display.
  const std::string& display_name() const { return display_name_; }
  const std::string& machine_directory() const { return machine_directory_; }
  // DIR/run/desktop (not made here).
  std::string RecordFolder() const;

 private:
  std::string machine_directory_;  // absolute
  std::string display_name_;
};

}  // namespace ui
