// One boot of a protected disk image: the image opened as a block backend, a disk of our disk
// driver over it with worker threads, and a hand-laid protected stack (the protection driver's
// filter with the caller's areas and storage runs) on top of that disk.
//
// Destroying a BootedImage is a power-off: the protected stack goes first (the redirection map
// with it), then the disk (its workers finish what is queued), then the image is closed. The next
// Boot over the same image starts with an empty map. The caller sends no request after it starts
// destroying the boot.
#pragma once
#include <memory>
#include <string>

#include "kordrv/hand_stack.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/file_backend.h"

namespace trial {

enum class BootFailure {
  kNone,
  kImage,      // the image cannot be opened (missing, locked by another process, not a disk)
  kLayout,     // the protection driver refuses the layout
  kResources,  // memory ran short
};

class BootedImage {
 public:
  // nullptr on failure, with its kind and message. A read-only boot never writes the image.
  static std::unique_ptr<BootedImage> Boot(const std::string& path, bool read_only,
                                           const kor::HandLayout& layout, int disk_workers,
                                           BootFailure* failure, std::string* error);
  ~BootedImage();
  BootedImage(const BootedImage&) = delete;
  BootedImage& operator=(const BootedImage&) = delete;

  // The top of the stack: where the machine's reads and writes go.
  kern::DeviceObject* top() { return stack_->top(); }
  kor::DriveRecord* drive() { return stack_->drive(); }
  // The image itself, below every device: what the disk really holds.
  kern::BlockBackend* raw() { return backend_.get(); }
  uint64_t sectors() const { return backend_->Size() / 512; }

 private:
  BootedImage() = default;
  std::unique_ptr<kern::FileBackend> backend_;
  kern::DiskDriver disks_;
  kern::DeviceObject* disk_ = nullptr;
  std::unique_ptr<kor::HandStack> stack_;
};

}  // namespace trial
