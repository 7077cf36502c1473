/*
 * Sounds a beep for a message box. The kind's name is first appended as one line to sounds.log in
 * the session's record folder. Then, on a display, the X server's bell is rung over a fresh
 * connection that is closed again. The result is the bell's when there is a display and the
 * record's otherwise.
 */
#include "platform/ui/warning_beep.h"

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ui {

const char* BeepKindName(BeepKind kind) {
  switch (kind) {
    case BeepKind::kSimple: return "simple";
    case BeepKind::kOk: return "ok";
    case BeepKind::kError: return "error";
    case BeepKind::kQuestion: return "question";
    case BeepKind::kWarning: return "warning";
    case BeepKind::kInformation: return "information";
  }
  // A value that matches no enumerator falls back to the simple kind's name.
  return "simple";
}

namespace {

bool Record(const DesktopSession& session, BeepKind kind) {
  std::error_code ec;
  // A failure is ignored here; a folder that could not be made shows up as the open below failing.
  std::filesystem::create_directories(session.RecordFolder(), ec);
  const std::string path = session.RecordFolder() + "/sounds.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write per line: lines of several programs never interleave.
  const std::string line = std::string(BeepKindName(kind)) + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return written;
}

bool RingBell(const std::string& display_name) {
  xcb_connection_t* c = xcb_connect(display_name.c_str(), nullptr);
  bool rang = false;
  if (!xcb_connection_has_error(c)) {
    // The checked request is waited on so that a refused bell is reported; percent 0 rings at the
    // base volume.
    xcb_generic_error_t* error = xcb_request_check(c, xcb_bell_checked(c, 0));
    rang = error == nullptr;
    free(error);
  }
  // xcb_connect returns a connection object even when it fails, and that object must still be
  // disconnected.
  xcb_disconnect(c);
  return rang;
}

}  // namespace

bool Beep(const DesktopSession& session, BeepKind kind) {
  const bool recorded = Record(session, kind);
  return session.has_display() ? RingBell(session.display_name()) : recorded;
}

}  // namespace ui
