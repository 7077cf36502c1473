// A file of the machine opened by its Windows path, with the platform's sharing rule.
//
// Sharing: an open that shares nothing holds an exclusive lock on the file for as long as it is
// open; an open that shares anything holds a shared lock. Another open that would break either
// (an exclusive one while any is open, any one while an exclusive is held), in this process or
// another, fails with a sharing violation (32) at once. The locks are the kernel's (flock), so a
// process that dies lets go of them. Finer sharing (read but not write) is not told apart.
//
// Dispositions as the platform has them: create-new fails on an existing file (80);
// create-always and open-always succeed on one and report it through `existed` (the platform
// reports 183 then); open-existing and truncate-existing fail on a missing one (2, or 3 when
// its folder is missing). A folder cannot be opened as a file (5), nor a read-only file for
// writing (5).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/error_codes.h"
#include "platform/win32/windows_paths.h"

namespace win32 {

constexpr uint32_t kAccessRead = 1;
constexpr uint32_t kAccessWrite = 2;

constexpr uint32_t kShareNone = 0;
constexpr uint32_t kShareRead = 1;
constexpr uint32_t kShareWrite = 2;
constexpr uint32_t kShareDelete = 4;

enum class Disposition { kCreateNew = 1, kCreateAlways, kOpenExisting, kOpenAlways, kTruncateExisting };

class WindowsFile {
 public:
  WindowsFile() = default;
  ~WindowsFile();
  WindowsFile(WindowsFile&& other) noexcept;
  WindowsFile& operator=(WindowsFile&& other) noexcept;
  WindowsFile(const WindowsFile&) = delete;
  WindowsFile& operator=(const WindowsFile&) = delete;

  // Opens `windows_path` on `paths`; kOk and *file open, else the error number (*file closed).
  // *existed (may be null) tells whether the file was there before.
  static ErrorCode Open(const WindowsPaths& paths, std::string_view windows_path, uint32_t access,
                        uint32_t share, Disposition disposition, WindowsFile* file,
                        bool* existed = nullptr);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& host_path() const { return host_path_; }

  // Reads up to `size` bytes at the current position; *done is what was read (0 at the end).
  ErrorCode Read(void* buffer, size_t size, size_t* done);
  // Writes all of `data` at the current position (at the end for an append).
  ErrorCode Write(const void* data, size_t size);
  // Moves to the end; *position (may be null) is the new position.
  ErrorCode SeekToEnd(uint64_t* position = nullptr);
  ErrorCode Flush();
  uint64_t Size() const;
  void Close();

 private:
  int fd_ = -1;
  std::string host_path_;
};

}  // namespace win32
