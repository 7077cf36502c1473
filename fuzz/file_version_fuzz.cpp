// Hostile files for the version-record reader: every read must lie inside the file, and a
// record it accepts must check.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/win32/file_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const win32::ByteSource read = [&](uint64_t offset, void* buffer, size_t n) {
    if (offset > size || n > size - offset) std::abort();  // the reader checks before it reads
    std::memcpy(buffer, data + offset, n);
    return true;
  };
  win32::FileVersion v;
  if (win32::ReadFileVersion(read, size, &v) == 0) {
    if (v.description.size() >= win32::kVersionDescriptionSize) std::abort();
    (void)win32::FileVersionText(v);
  }
  return 0;
}
