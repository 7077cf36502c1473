/*
 * Builds a boot in three layers: file backend, disk with workers, then protection stack. It stops
 * at the first layer that fails and names the kind of failure; the destructor tears the layers
 * down in the opposite order.
 */
#include "trial/booted_image.h"

namespace trial {

std::unique_ptr<BootedImage> BootedImage::Boot(const std::string& path, bool read_only,
                                               const kor::HandLayout& layout, int disk_workers,
                                               BootFailure* failure, std::string* error) {
  std::unique_ptr<BootedImage> boot(new BootedImage);
  boot->backend_ = kern::FileBackend::Open(path, read_only, error);
  // Each early return drops the partly built boot through the unique_ptr, and the destructor copes
  // with a null disk_ and a null stack_.
  if (boot->backend_ == nullptr) {
    *failure = BootFailure::kImage;
    return nullptr;
  }
  // An empty image is refused as an image failure before any disk is made over it.
  if (boot->backend_->Size() == 0) {
    *failure = BootFailure::kImage;
    *error = path + " holds no whole sector";
    return nullptr;
  }
  boot->disk_ = boot->disks_.CreateDisk(boot->backend_.get(), disk_workers);
  if (boot->disk_ == nullptr) {
    *failure = BootFailure::kResources;
    *error = "out of memory";
    return nullptr;
  }
  boot->stack_ = kor::HandStack::Create(boot->disk_, layout, error);
  if (boot->stack_ == nullptr) {
    // HandStack says "out of memory" when an allocation fails; every other refusal is about the
    // layout it was given.
    *failure = *error == "out of memory" ? BootFailure::kResources : BootFailure::kLayout;
    return nullptr;
  }
  *failure = BootFailure::kNone;
  return boot;
}

BootedImage::~BootedImage() {
  // The stack sits on the disk, so it goes first. backend_ is a member and is destroyed after this
  // body runs, so the image closes last.
  stack_.reset();
  if (disk_ != nullptr) disks_.DestroyDisk(disk_);
}

}  // namespace trial
