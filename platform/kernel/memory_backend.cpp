/*
 * Builds an in-memory backend from a vector of atomic chunk pointers. Chunk allocates a zeroed 1
 * MiB chunk on first write, and Read and Write split each transfer at chunk boundaries, locking a
 * stripe mutex for each piece.
 */
#include "platform/kernel/memory_backend.h"

#include <algorithm>
#include <cstring>

namespace kern {

MemoryBackend::MemoryBackend(uint64_t size_bytes)
    : size_(size_bytes),
      chunks_((size_bytes + kChunk - 1) / kChunk),
      stripes_(new std::mutex[kStripes]) {
  for (auto& c : chunks_) c.store(nullptr, std::memory_order_relaxed);
}

MemoryBackend::~MemoryBackend() {
  for (auto& c : chunks_) delete[] c.load(std::memory_order_relaxed);
}

uint8_t* MemoryBackend::Chunk(uint64_t index, bool create) {
  uint8_t* c = chunks_[index].load(std::memory_order_acquire);
  if (c != nullptr || !create) return c;
  // Checked again under create_mu_ so two first writers to one chunk allocate it once. The release
  // store makes the zeroed chunk visible to the acquire loads.
  std::lock_guard<std::mutex> g(create_mu_);
  c = chunks_[index].load(std::memory_order_acquire);
  if (c == nullptr) {
    c = new uint8_t[kChunk]();
    chunks_[index].store(c, std::memory_order_release);
  }
  return c;
}

Status MemoryBackend::Read(uint64_t offset, void* buffer, uint32_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    uint64_t index = offset / kChunk;
    uint64_t within = offset % kChunk;
    // A transfer is split at chunk edges: 1024 bytes at 1 MiB - 512 read 512 bytes from chunk 0,
    // then 512 from chunk 1.
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, kChunk - within));
    // Chunks whose indices differ by 64 share a stripe mutex.
    std::lock_guard<std::mutex> g(stripes_[index % kStripes]);
    if (uint8_t* c = Chunk(index, false)) {
      std::memcpy(out, c + within, n);
    } else {
      // An unwritten chunk reads as zero without being allocated.
      std::memset(out, 0, n);
    }
    out += n;
    offset += n;
    length -= n;
  }
  return STATUS_SUCCESS;
}

Status MemoryBackend::Write(uint64_t offset, const void* buffer, uint32_t length) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    uint64_t index = offset / kChunk;
    uint64_t within = offset % kChunk;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, kChunk - within));
    uint8_t* c = Chunk(index, true);
    std::lock_guard<std::mutex> g(stripes_[index % kStripes]);
    std::memcpy(c + within, in, n);
    in += n;
    offset += n;
    length -= n;
  }
  return STATUS_SUCCESS;
}

uint64_t MemoryBackend::ResidentBytes() const {
  uint64_t n = 0;
  // Counts whole chunks, so a single written byte costs 1 MiB.
  for (const auto& c : chunks_) n += c.load(std::memory_order_acquire) != nullptr ? kChunk : 0;
  return n;
}

}  // namespace kern
