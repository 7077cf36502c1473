// A block backend over a disk image file or a block device.
//
// A writable Open takes an exclusive lock on the file, so two processes never serve one image; a
// second writable Open of a locked image fails with a message naming the image. A read-only Open
// takes none: it reads beside a running server (what it reads may be changing under it). Transfers use pread/pwrite
// (retrying short transfers and interrupted calls); Flush is fsync. The size of a block device
// is asked of the device; an image's size is its length, rounded down to whole sectors.
#pragma once
#include <memory>
#include <string>

#include "platform/kernel/block_backend.h"

namespace kern {

class FileBackend : public BlockBackend {
 public:
  // nullptr on failure, with the reason in `error`.
  static std::unique_ptr<FileBackend> Open(const std::string& path, bool read_only,
                                           std::string* error);
  ~FileBackend() override;
  uint64_t Size() const override { return size_; }
  Status Read(uint64_t offset, void* buffer, uint32_t length) override;
  Status Write(uint64_t offset, const void* buffer, uint32_t length) override;
  Status Flush() override;
  bool ReadOnly() const override { return read_only_; }

 private:
  FileBackend(int fd, uint64_t size, bool read_only)
      : fd_(fd), size_(size), read_only_(read_only) {}
  int fd_;
  uint64_t size_;
  bool read_only_;
};

}  // namespace kern
