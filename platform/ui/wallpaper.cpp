/*
 * Sets and reads the desktop wallpaper of a session. SetWallpaper loads the machine, resolves a
 * Windows path to a host file and decodes it with Qt. When the session has a display, it stretches
 * the picture to the screen, uploads it as a retained root pixmap in strips and names it in the
 * root's pixmap properties. Only after that does it write a JSON record through a temporary file
 * and a rename. ReadWallpaper takes the path from that record; without a display it decodes the
 * recorded file again, and with one it reads the pixmap named by _XROOTPMAP_ID, falling back to
 * the root window's own pixels.
 */
#include "platform/ui/wallpaper.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include <unistd.h>
#include <xcb/xcb.h>

#include "machine/machine.h"
#include "platform/win32/windows_paths.h"

namespace ui {
namespace {

namespace fs = std::filesystem;

// This record is written by SetWallpaper and read by ReadWallpaper, inside the session's record
// folder.
constexpr char kRecordName[] = "wallpaper.json";
// Bytes of pixels moved by one request or reply.
constexpr size_t kStripBytes = 1u << 20;

// The message is optional; callers passing null get only the error code.
void Say(std::string* message, std::string text) {
  if (message != nullptr) *message = std::move(text);
}

// A bitmap file read whole and decoded; null on failure.
QImage DecodeFile(const std::string& host_path, std::string* message) {
  std::error_code ec;
  // A size error (no such file), an empty file and an oversized file are all refused before any
  // read, which bounds the buffer allocated below.
  const uint64_t size = fs::file_size(host_path, ec);
  if (ec || size == 0 || size > kMaxWallpaperFileBytes) {
    Say(message, host_path + ": empty, unreadable or over " +
                     std::to_string(kMaxWallpaperFileBytes) + " bytes");
    return {};
  }
  std::ifstream in(host_path, std::ios::binary);
  QByteArray bytes(static_cast<qsizetype>(size), '\0');
  in.read(bytes.data(), bytes.size());
  // A short read, for example from a file that shrank after its size was taken, counts as a
  // failure rather than decoding a truncated image.
  if (in.gcount() != bytes.size()) {
    Say(message, host_path + ": cannot be read");
    return {};
  }
  QBuffer buffer(&bytes);
  // QImageReader on a device detects the format from the bytes, so a .bmp name holding other data
  // fails to decode.
  QImageReader reader(&buffer);
  QImage image = reader.read();
  if (image.isNull()) Say(message, host_path + ": not an image (" + reader.errorString().toStdString() + ")");
  return image;
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  // A failed reply yields XCB_ATOM_NONE instead of a pointer dereference.
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  free(reply);
  return atom;
}

std::optional<xcb_pixmap_t> PixmapProperty(xcb_connection_t* c, xcb_window_t root, xcb_atom_t atom) {
  // One 32-bit item of type PIXMAP is requested. A missing property, another type or another
  // length gives nothing.
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, atom, XCB_ATOM_PIXMAP, 0, 1), nullptr);
  std::optional<xcb_pixmap_t> pixmap;
  if (reply != nullptr && reply->type == XCB_ATOM_PIXMAP && reply->format == 32 &&
      xcb_get_property_value_length(reply) == 4) {
    pixmap = *static_cast<xcb_pixmap_t*>(xcb_get_property_value(reply));
  }
  free(reply);
  return pixmap;
}

// The screen's pixels are 32-bit words 0x00RRGGBB in the client's byte order: QImage's RGB32.
bool ScreenIsRgb32(xcb_connection_t* c, const xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  // Scanlines are copied byte for byte without conversion, so depth, byte order, bits per pixel
  // and the root visual's masks must all match RGB32.
  if (screen->root_depth != 24 && screen->root_depth != 32) return false;
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool bpp32 = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    // The last pixmap format listed for the root depth decides bits per pixel.
    if (it.data->depth == screen->root_depth) bpp32 = it.data->bits_per_pixel == 32;
  }
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      // Only the root visual matters, and the search returns at its first match.
      if (v.data->visual_id != screen->root_visual) continue;
      return bpp32 && v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
             v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 &&
             v.data->blue_mask == 0xFF;
    }
  }
  // The root visual was not among the allowed depths.
  return false;
}

struct Display {
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;

  explicit Display(const std::string& name) {
    int number = 0;
    connection = xcb_connect(name.c_str(), &number);
    // On a connection error the screen stays null, so ok() is false; the destructor still
    // disconnects.
    if (xcb_connection_has_error(connection)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The number is the screen index parsed from the display name, and the loop walks the roots to
    // that screen.
    for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
    screen = it.rem ? it.data : nullptr;
  }
  ~Display() { xcb_disconnect(connection); }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  bool ok() const { return screen != nullptr; }
};

win32::ErrorCode ShowOnDisplay(const std::string& display_name, const QImage& picture,
                               std::string* message) {
  Display display(display_name);
  if (!display.ok()) {
    Say(message, "cannot open display " + display_name);
    return win32::kErrorWriteFault;
  }
  xcb_connection_t* c = display.connection;
  const xcb_screen_t* screen = display.screen;
  if (!ScreenIsRgb32(c, screen)) {
    Say(message, "the display's screen is not 24- or 32-bit true colour");
    return 50;
  }
  const int width = screen->width_in_pixels;
  const int height = screen->height_in_pixels;
  // The picture is stretched without keeping its aspect ratio; an 8x4 bitmap fills the whole
  // screen, with its left half on the screen's left half.
  const QImage image = picture.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                           .convertToFormat(QImage::Format_RGB32);

  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, uint16_t(width), uint16_t(height));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pixmap, 0, nullptr);
  const size_t stride = size_t(width) * 4;
  // The maximum request length comes in 4-byte units, so it is converted to bytes; 64 bytes are
  // kept back for the request header.
  const size_t max_request = size_t(xcb_get_maximum_request_length(c)) * 4 - 64;
  // For a 1024-pixel-wide screen the stride is 4096 bytes, so a strip is at most 1 MiB / 4096 =
  // 256 rows. The max with 1 guarantees progress even if one row exceeds the limit.
  const int rows_per_strip =
      std::max<int>(1, int(std::min(kStripBytes, max_request) / std::max<size_t>(stride, 1)));
  for (int y = 0; y < height; y += rows_per_strip) {
    // The last strip holds only the rows that remain.
    const int rows = std::min(rows_per_strip, height - y);
    std::vector<uint8_t> strip(stride * size_t(rows));
    for (int r = 0; r < rows; ++r) {
      memcpy(strip.data() + size_t(r) * stride, image.constScanLine(y + r), stride);
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, uint16_t(width), uint16_t(rows), 0,
                  int16_t(y), 0, screen->root_depth, uint32_t(strip.size()), strip.data());
  }
  xcb_free_gc(c, gc);

  // The pixmap an earlier setter left on the server for the properties goes; ours takes its
  // place and stays after this connection closes.
  const xcb_atom_t root_pixmap = Atom(c, "_XROOTPMAP_ID");
  const xcb_atom_t setroot_pixmap = Atom(c, "ESETROOT_PMAP_ID");
  const std::optional<xcb_pixmap_t> old_root = PixmapProperty(c, screen->root, root_pixmap);
  const std::optional<xcb_pixmap_t> old_setroot = PixmapProperty(c, screen->root, setroot_pixmap);
  // The old pixmap's creator is killed only when both properties name the same pixmap. This is how
  // a repeated SetWallpaper frees the retained pixmap of the previous call.
  if (old_root && old_setroot && *old_root == *old_setroot) xcb_kill_client(c, *old_root);

  xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
  // A zero width and height clear the whole root, so it repaints from the new background.
  xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
  for (xcb_atom_t atom : {root_pixmap, setroot_pixmap}) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom, XCB_ATOM_PIXMAP, 32, 1, &pixmap);
  }
  // The connection's resources are retained after it closes, so the pixmap keeps backing the root;
  // a later setter frees it through the kill above.
  xcb_set_close_down_mode(c, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
  // A round trip: every request above has been carried out (or refused) when it returns.
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_change_window_attributes_checked(c, screen->root, 0, nullptr));
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // Any refused request or a broken connection fails the call before the record is written, so the
  // earlier record stays.
  if (error != nullptr || xcb_connection_has_error(c)) {
    free(error);
    Say(message, "the display refused the wallpaper");
    return win32::kErrorWriteFault;
  }
  return win32::kOk;
}

// The pixels of `drawable` (24- or 32-bit), or null.
QImage ReadDrawable(xcb_connection_t* c, xcb_drawable_t drawable) {
  xcb_get_geometry_reply_t* geometry =
      xcb_get_geometry_reply(c, xcb_get_geometry(c, drawable), nullptr);
  // A drawable that no longer exists gives no geometry. ReadWallpaper relies on this to fall back
  // to the root window.
  if (geometry == nullptr) return {};
  const int width = geometry->width;
  const int height = geometry->height;
  const bool usable = geometry->depth == 24 || geometry->depth == 32;
  free(geometry);
  if (!usable || width == 0 || height == 0) return {};
  QImage image(width, height, QImage::Format_RGB32);
  const size_t stride = size_t(width) * 4;
  // Only kStripBytes bounds each reply, for example 256 rows of a 1024-wide drawable.
  const int rows_per_strip = std::max<int>(1, int(kStripBytes / stride));
  for (int y = 0; y < height; y += rows_per_strip) {
    const int rows = std::min(rows_per_strip, height - y);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, int16_t(y), uint16_t(width),
                         uint16_t(rows), ~0u),
        nullptr);
    if (reply == nullptr) return {};
    const int length = xcb_get_image_data_length(reply);
    // A reply shorter than rows times stride discards the whole image instead of returning a
    // partly filled one.
    if (length < 0 || size_t(length) < stride * size_t(rows)) {
      free(reply);
      return {};
    }
    const uint8_t* data = xcb_get_image_data(reply);
    for (int r = 0; r < rows; ++r) memcpy(image.scanLine(y + r), data + size_t(r) * stride, stride);
    free(reply);
  }
  return image;
}

}  // namespace

win32::ErrorCode SetWallpaper(const DesktopSession& session, std::string_view windows_path,
                              std::string* message) {
  std::string load_error;
  // The order of checks fixes the error code: an unloadable machine gives BadDatabase, before the
  // path is even resolved.
  const std::optional<machine::Machine> machine = machine::LoadMachine(session.machine_directory(), &load_error);
  if (!machine) {
    Say(message, load_error);
    return win32::kErrorBadDatabase;
  }
  const win32::WindowsPaths paths(*machine);
  win32::ResolvedPath resolved;
  if (const win32::ErrorCode e = paths.Resolve(windows_path, &resolved); e != win32::kOk) {
    Say(message, std::string(windows_path) + ": no such path (" + std::to_string(e) + ")");
    // A resolution error, such as an unknown drive letter, is passed on unchanged.
    return e;
  }
  if (!resolved.exists) {
    Say(message, std::string(windows_path) + ": not found");
    // A missing file is FileNotFound when its folder exists and PathNotFound otherwise.
    return resolved.parent_exists ? win32::kErrorFileNotFound : win32::kErrorPathNotFound;
  }
  if (resolved.is_directory) {
    Say(message, std::string(windows_path) + ": a folder");
    return win32::kErrorAccessDenied;
  }
  const QImage picture = DecodeFile(resolved.host_path, message);
  if (picture.isNull()) return win32::kErrorInvalidData;
  // Without a display nothing is shown, and only the record is written.
  if (session.has_display()) {
    // A display failure returns before recording, so the previous record is left in place.
    if (const win32::ErrorCode e = ShowOnDisplay(session.display_name(), picture, message); e != win32::kOk) {
      return e;
    }
  }
  const nlohmann::json record = {{"windows_path", std::string(windows_path)},
                                 {"host_path", resolved.host_path},
                                 {"width", picture.width()},
                                 {"height", picture.height()}};
  std::error_code ec;
  // An error here stays in ec and fails the write below, even if the stream opens.
  fs::create_directories(session.RecordFolder(), ec);
  const std::string path = session.RecordFolder() + "/" + kRecordName;
  // The temporary name carries the process id, so writers in different processes do not share it.
  // The rename then replaces the record in one step, so a reader sees the old or the new record
  // whole.
  const std::string partial = path + ".partial." + std::to_string(::getpid());
  {
    std::ofstream out(partial, std::ios::trunc);
    out << record.dump(2) << "\n";
    if (!out.flush()) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec) fs::rename(partial, path, ec);
  if (ec) {
    // ec is reused only to ignore the result of removing the partial file.
    fs::remove(partial, ec);
    Say(message, "cannot record the wallpaper in " + path);
    return win32::kErrorWriteFault;
  }
  return win32::kOk;
}

DesktopWallpaper ReadWallpaper(const DesktopSession& session) {
  DesktopWallpaper wallpaper;
  std::optional<std::string> host_path;
  {
    std::ifstream in(session.RecordFolder() + "/" + kRecordName);
    // Parsing without exceptions lets a missing or malformed record leave windows_path empty and
    // host_path unset.
    const nlohmann::json record = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (record.is_object() && record.value("windows_path", nlohmann::json()).is_string() &&
        record.value("host_path", nlohmann::json()).is_string()) {
      wallpaper.windows_path = record["windows_path"].get<std::string>();
      host_path = record["host_path"].get<std::string>();
    }
  }
  if (!session.has_display()) {
    // Without a display the recorded file is decoded again, so the image's size is the bitmap's
    // own.
    if (host_path) wallpaper.image = DecodeFile(*host_path, nullptr);
    return wallpaper;
  }
  Display display(session.display_name());
  if (!display.ok()) return wallpaper;
  xcb_connection_t* c = display.connection;
  const std::optional<xcb_pixmap_t> pixmap =
      PixmapProperty(c, display.screen->root, Atom(c, "_XROOTPMAP_ID"));
  if (pixmap) wallpaper.image = ReadDrawable(c, *pixmap);
  // When the property is missing or names a pixmap whose setter has disconnected, the root
  // window's current pixels are read instead.
  if (wallpaper.image.isNull()) wallpaper.image = ReadDrawable(c, display.screen->root);
  return wallpaper;
}

}  // namespace ui
