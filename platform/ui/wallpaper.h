// The desktop's wallpaper.
//
// SetWallpaper makes a bitmap file of the machine the wallpaper for the rest of the session (it
// is not kept for the next logon): the file is read whole (at most kMaxWallpaperFileBytes),
// decoded by QImage (BMP, and whatever else Qt reads) and stretched over the screen. On a display
// it becomes the root window's background, and, so that other programs (terminals, compositors)
// find it, a pixmap of it is left on the server and named by the root window's _XROOTPMAP_ID and
// ESETROOT_PMAP_ID properties; the pixmap an earlier setter left that way is freed. In every
// session the choice is recorded in DIR/run/desktop/wallpaper.json:
//
//   {"windows_path": "C:\\Program Files\\...\\a.bmp", "host_path": "/...", "width": W,
//    "height": H}
//
// (the path as given, where it led on the host, the bitmap's own size), replaced atomically.
//
// Errors (the wallpaper is then left as it was): 2/3/15/21/123/161/206 and the other path errors
// of the machine's Windows paths, 5 a folder, 13 a file that is empty, too large or not an image,
// 50 a display whose screen is not 24- or 32-bit true colour, 1009 the machine cannot be loaded,
// 29 the record cannot be written or the display refused the change.
#pragma once
#include <QImage>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ui/desktop_session.h"
#include "platform/win32/error_codes.h"

namespace ui {

constexpr uint64_t kMaxWallpaperFileBytes = 64u << 20;

win32::ErrorCode SetWallpaper(const DesktopSession& session, std::string_view windows_path,
                              std::string* message = nullptr);

struct DesktopWallpaper {
  std::string windows_path;  // the recorded choice; empty when none is recorded
  QImage image;              // null when there is nothing to show
};

// What the desktop shows now. On a display: the pixmap _XROOTPMAP_ID names (whoever set it), or,
// when there is none or it is gone, the root window's own contents. Without a display: the
// recorded bitmap, decoded, at its own size.
DesktopWallpaper ReadWallpaper(const DesktopSession& session);

}  // namespace ui
