// A block backend that keeps nothing: writes are dropped and reads give zeros. For measurements
// of the stack above a disk at sizes no memory disk could hold (the map of 10^7 extents spreads
// its homes over 64 GiB of storage), where what the data is does not matter, only where each
// request goes.
#pragma once
#include <cstring>

#include "platform/kernel/block_backend.h"

namespace bench {

class DiscardBackend : public kern::BlockBackend {
 public:
  explicit DiscardBackend(uint64_t size_bytes) : size_(size_bytes) {}
  uint64_t Size() const override { return size_; }
  kern::Status Read(uint64_t, void* buffer, uint32_t length) override {
    std::memset(buffer, 0, length);
    return kern::STATUS_SUCCESS;
  }
  kern::Status Write(uint64_t, const void*, uint32_t) override { return kern::STATUS_SUCCESS; }
  kern::Status Flush() override { return kern::STATUS_SUCCESS; }

 private:
  uint64_t size_;
};

}  // namespace bench
