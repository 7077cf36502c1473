/*
 * Finds and decodes a file's version record, either in the section named by kSectionName of a
 * 64-bit little-endian ELF file or, for other input, at byte 0. The ByteSource overload does all
 * parsing through reads checked against file_size with Inside first, walking section headers and
 * the section-name table until a section's record checks. The path overload wraps a file
 * descriptor in such a source, and FileVersionText formats the result.
 */
#include "platform/win32/file_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace win32 {

namespace {

// Compared together with its terminating zero, so a longer section name with this prefix does not
// match.
constexpr char kSectionName[] = ".korvane_version";
constexpr uint32_t kMaxSections = 4096;
constexpr uint64_t kMaxNameTable = 1 << 20;
constexpr size_t kElfHeaderSize = 64;
constexpr size_t kSectionHeaderSize = 64;

uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) {
  return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

// Checks offset first and then size against what remains, so offset + size is never computed and
// cannot overflow. Example: offset 100, size 28, file 128 passes; offset 101 fails.
bool Inside(uint64_t offset, uint64_t size, uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// Checks a record's bytes and takes its fields.
bool ParseRecord(const uint8_t* r, FileVersion* out) {
  // The 16-byte compare includes the magic's terminating zero, and the size field must equal the
  // record size.
  if (std::memcmp(r, "KorvaneVersion1", 16) != 0 || Le32(r + 16) != kVersionRecordSize) {
    return false;
  }
  out->file_ms = Le32(r + 20);
  out->file_ls = Le32(r + 24);
  out->product_ms = Le32(r + 28);
  out->product_ls = Le32(r + 32);
  // The description at byte 40 must hold a zero within its 88 bytes; only the bytes before it are
  // kept.
  const char* d = reinterpret_cast<const char*>(r + 40);
  const size_t length = strnlen(d, kVersionDescriptionSize);
  if (length == kVersionDescriptionSize) return false;  // no terminating zero
  out->description.assign(d, length);
  return true;
}

bool ReadRecordAt(const ByteSource& read, uint64_t offset, uint64_t file_size, FileVersion* out) {
  uint8_t record[kVersionRecordSize];
  return Inside(offset, kVersionRecordSize, file_size) &&
         read(offset, record, sizeof record) && ParseRecord(record, out);
}

}  // namespace

ErrorCode ReadFileVersion(const ByteSource& read, uint64_t file_size, FileVersion* out) {
  *out = FileVersion();
  uint8_t header[kElfHeaderSize];
  // A file too short for an ELF header, or whose first bytes are not the ELF magic, may still be a
  // bare record at byte 0.
  if (!Inside(0, sizeof header, file_size) || !read(0, header, sizeof header)) {
    return ReadRecordAt(read, 0, file_size, out) ? kOk : kErrorNoVersionRecord;
  }
  if (std::memcmp(header, "\x7f" "ELF", 4) != 0) {
    return ReadRecordAt(read, 0, file_size, out) ? kOk : kErrorNoVersionRecord;
  }
  // 64-bit, little-endian only: what we build.
  if (header[4] != 2 || header[5] != 1) return kErrorNoVersionRecord;
  const uint64_t table = Le64(header + 0x28);
  const uint16_t entry_size = Le16(header + 0x3A);
  const uint16_t count = Le16(header + 0x3C);
  const uint16_t names_index = Le16(header + 0x3E);
  // Headers must be exactly 64 bytes, names_index must name one of them and the whole table must
  // lie inside the file.
  if (entry_size != kSectionHeaderSize || count == 0 || count > kMaxSections ||
      names_index >= count || !Inside(table, uint64_t{count} * kSectionHeaderSize, file_size)) {
    return kErrorNoVersionRecord;
  }
  std::vector<uint8_t> sections(size_t{count} * kSectionHeaderSize);
  if (!read(table, sections.data(), sections.size())) return kErrorNoVersionRecord;
  const uint8_t* names_header = sections.data() + size_t{names_index} * kSectionHeaderSize;
  const uint64_t names_offset = Le64(names_header + 0x18);
  const uint64_t names_size = Le64(names_header + 0x20);
  if (names_size == 0 || names_size > kMaxNameTable ||
      !Inside(names_offset, names_size, file_size)) {
    return kErrorNoVersionRecord;
  }
  std::vector<char> names(names_size);
  if (!read(names_offset, names.data(), names.size())) return kErrorNoVersionRecord;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* s = sections.data() + size_t{i} * kSectionHeaderSize;
    // name is an offset into the name table; at least sizeof kSectionName bytes must remain there
    // before comparing.
    const uint32_t name = Le32(s);
    if (name >= names_size || names_size - name < sizeof kSectionName ||
        std::memcmp(names.data() + name, kSectionName, sizeof kSectionName) != 0) {
      continue;
    }
    const uint32_t type = Le32(s + 4);
    const uint64_t offset = Le64(s + 0x18);
    const uint64_t size = Le64(s + 0x20);
    // The first section of type 1, big enough and whose record checks, wins; a failing one lets
    // the scan go on.
    if (type != 1 /* bits in the file */ || size < kVersionRecordSize) continue;
    if (ReadRecordAt(read, offset, file_size, out)) return kOk;
  }
  return kErrorNoVersionRecord;
}

ErrorCode ReadFileVersion(const std::string& host_path, FileVersion* out) {
  const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return kErrorFileNotFound;
  struct stat st;
  // Only regular files are parsed; a directory or device yields no version.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kErrorNoVersionRecord;
  }
  // Retries pread on EINTR and continues after short reads; end of file or another error fails the
  // read.
  const ByteSource read = [fd](uint64_t offset, void* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, size - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  const ErrorCode e = ReadFileVersion(read, static_cast<uint64_t>(st.st_size), out);
  ::close(fd);
  return e;
}

// Prints the four 16-bit parts in hex without leading zeros: file_ms 0x0001000A and file_ls
// 0x00000003 give 1.A.0.3.
std::string FileVersionText(const FileVersion& v) {
  char text[48];
  std::snprintf(text, sizeof text, "%X.%X.%X.%X", v.file_ms >> 16, v.file_ms & 0xFFFF,
                v.file_ls >> 16, v.file_ls & 0xFFFF);
  return text;
}

}  // namespace win32
