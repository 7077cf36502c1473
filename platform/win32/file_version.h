// File version records: what the platform keeps as a file's version resource. Every program and
// shared library we build carries one record, made from the project's version at build time
// (korvane_version_record() in CMake), in an ELF section of its own named ".korvane_version":
//
//   offset  size  field
//   0       16    "KorvaneVersion1" and a zero byte
//   16      4     size of the record: 128
//   20      4     file version, most significant half  (major << 16 | minor)
//   24      4     file version, least significant half (build << 16 | revision)
//   28      4     product version, most significant half
//   32      4     product version, least significant half
//   36      4     flags (0)
//   40      88    file description, code page 1252, zero-terminated
//
// (numbers little-endian). A file may also be a bare record (its first bytes are the record), as
// placeholder files of a test machine are.
//
// The reader never trusts the file: it reads the ELF header, at most 4096 section headers of 64
// bytes, a section-name table of at most 1 MiB and the record, each only after checking that it
// lies inside the file; anything else (another format, 32-bit or big-endian ELF, no such section,
// a record that does not check) means the file has no version (1813, as the platform reports a
// missing version resource).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/win32/error_codes.h"

namespace win32 {

constexpr ErrorCode kErrorNoVersionRecord = 1813;
constexpr size_t kVersionRecordSize = 128;
constexpr size_t kVersionDescriptionSize = 88;

struct FileVersion {
  uint32_t file_ms = 0;  // major << 16 | minor
  uint32_t file_ls = 0;  // build << 16 | revision
  uint32_t product_ms = 0;
  uint32_t product_ls = 0;
  std::string description;
};

// The record as it lies in the file.
struct VersionRecord {
  char magic[16];
  uint32_t size;
  uint32_t file_ms;
  uint32_t file_ls;
  uint32_t product_ms;
  uint32_t product_ls;
  uint32_t flags;
  char description[kVersionDescriptionSize];
};
static_assert(sizeof(VersionRecord) == kVersionRecordSize);

constexpr VersionRecord MakeVersionRecord(uint16_t major, uint16_t minor, uint16_t build,
                                          uint16_t revision, const char* description) {
  VersionRecord r{};
  const char magic[] = "KorvaneVersion1";
  for (size_t i = 0; i < sizeof magic; ++i) r.magic[i] = magic[i];
  r.size = kVersionRecordSize;
  r.file_ms = r.product_ms = static_cast<uint32_t>(major) << 16 | minor;
  r.file_ls = r.product_ls = static_cast<uint32_t>(build) << 16 | revision;
  for (size_t i = 0; description[i] != '\0' && i + 1 < kVersionDescriptionSize; ++i) {
    r.description[i] = description[i];
  }
  return r;
}

// The version of the file at `host_path`: kOk, kErrorFileNotFound (cannot be opened) or
// kErrorNoVersionRecord.
ErrorCode ReadFileVersion(const std::string& host_path, FileVersion* out);

// The same over any source of bytes: `read(offset, buffer, size)` fills exactly `size` bytes or
// fails; `file_size` bounds every read.
using ByteSource = std::function<bool(uint64_t offset, void* buffer, size_t size)>;
ErrorCode ReadFileVersion(const ByteSource& read, uint64_t file_size, FileVersion* out);

// "1.A.0.3": the four 16-bit parts of the file version in upper-case hexadecimal.
std::string FileVersionText(const FileVersion& version);

}  // namespace win32

// Defines the record of the program or library this is compiled into (one per file).
#define KORVANE_VERSION_RECORD(major, minor, build, revision, description)                  \
  [[gnu::used, gnu::section(".korvane_version"), gnu::aligned(8)]] static const             \
      win32::VersionRecord korvane_version_record =                                        \
          win32::MakeVersionRecord(major, minor, build, revision, description)
