// A block backend held in memory. Storage is allocated in 1 MiB chunks on first write, so a
// large disk costs only what has been written; unwritten bytes read as zero. Overlapping
// transfers from several threads are serialised per chunk.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/block_backend.h"

namespace kern {

class MemoryBackend : public BlockBackend {
 public:
  explicit MemoryBackend(uint64_t size_bytes);
  ~MemoryBackend() override;
  uint64_t Size() const override { return size_; }
  Status Read(uint64_t offset, void* buffer, uint32_t length) override;
  Status Write(uint64_t offset, const void* buffer, uint32_t length) override;
  Status Flush() override { return STATUS_SUCCESS; }
  // Bytes of chunk memory in use.
  uint64_t ResidentBytes() const;

 private:
  static constexpr uint64_t kChunk = 1 << 20;
  static constexpr size_t kStripes = 64;
  uint8_t* Chunk(uint64_t index, bool create);
  uint64_t size_;
  std::vector<std::atomic<uint8_t*>> chunks_;
  std::unique_ptr<std::mutex[]> stripes_;
  std::mutex create_mu_;
};

}  // namespace kern
