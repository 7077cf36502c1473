// A block backend that records the reads reaching it, for tests and measurements: each read as
// {first sector, sectors}, in the order they came. Writes and flushes pass through unrecorded.
// Thread-safe.
#pragma once
#include <array>
#include <mutex>
#include <vector>

#include "platform/kernel/block_backend.h"

namespace kern {

class RecordingBackend : public BlockBackend {
 public:
  explicit RecordingBackend(BlockBackend* inner) : inner_(inner) {}
  uint64_t Size() const override { return inner_->Size(); }
  Status Read(uint64_t offset, void* buffer, uint32_t length) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      reads_.push_back({offset / kSectorBytes, length / kSectorBytes});
      sectors_ += length / kSectorBytes;
    }
    return inner_->Read(offset, buffer, length);
  }
  Status Write(uint64_t offset, const void* buffer, uint32_t length) override {
    return inner_->Write(offset, buffer, length);
  }
  Status Flush() override { return inner_->Flush(); }

  std::vector<std::array<uint64_t, 2>> Reads() {
    std::lock_guard<std::mutex> l(mu_);
    return reads_;
  }
  uint64_t ReadCount() {
    std::lock_guard<std::mutex> l(mu_);
    return reads_.size();
  }
  uint64_t SectorsRead() {
    std::lock_guard<std::mutex> l(mu_);
    return sectors_;
  }
  void Reset() {
    std::lock_guard<std::mutex> l(mu_);
    reads_.clear();
    sectors_ = 0;
  }

 private:
  BlockBackend* inner_;
  std::mutex mu_;
  std::vector<std::array<uint64_t, 2>> reads_;
  uint64_t sectors_ = 0;
};

}  // namespace kern
