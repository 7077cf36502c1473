/*
 * Loads a text table file whole into a buffer one byte past the table's bound, with the file
 * opened existing only and unshared, and returns an empty table if it cannot be opened or a read
 * fails.
 */
#include "platform/win32/text_table_file.h"

#include "platform/win32/windows_file.h"

namespace win32 {

std::string ProductFolder(std::string_view windows_directory) {
  return std::string(windows_directory.substr(0, 3)) + "Program Files\\Korvane Technologies\\";
}

kor::TextTable LoadTextTableFile(const WindowsPaths& paths, std::string_view windows_path,
                                 uint32_t access) {
  WindowsFile file;
  if (WindowsFile::Open(paths, windows_path, access, kShareNone, Disposition::kOpenExisting,
                        &file) != kOk) {
    return kor::TextTable();
  }
  // One byte past the bound, so an over-long file reaches FromBytes longer than it allows.
  std::string bytes(kor::kMaxTextTableBytes + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    size_t n = 0;
    if (file.Read(bytes.data() + got, bytes.size() - got, &n) != kOk) return kor::TextTable();
    if (n == 0) break;
    got += n;
  }
  return kor::TextTable::FromBytes(std::string_view(bytes.data(), got));
}

}  // namespace win32
