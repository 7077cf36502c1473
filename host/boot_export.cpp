/*
 * Carries out an export's reads, writes, write-zeroes and flushes as requests sent to the export's
 * device, with offsets shifted by its base and each final status turned into an errno.
 * Whole-sector requests use the caller's buffer directly. Other requests are widened to the
 * sectors that cover them in a 4096-aligned bounce buffer. Partial writes hold one global mutex
 * across their reads and their write. Write-zeroes splits into a partial head, whole-sector chunks
 * from a static zero buffer, and a partial tail.
 */
#include "host/boot_export.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/kernel/block_backend.h"

namespace host {
namespace {

constexpr uint64_t kSector = kern::kSectorBytes;
// The largest whole-sector write-zeroes transfer, and the size of kZeros.
constexpr uint32_t kZeroChunk = 1u << 20;

// Zeros for write-zeroes; only ever read.
alignas(4096) const uint8_t kZeros[kZeroChunk] = {};

// Read-modify-writes of partial sectors, one at a time.
std::mutex g_partial_writes;

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Bounce = std::unique_ptr<uint8_t, FreeDeleter>;

Bounce AllocateBounce(uint64_t length) {
  // aligned_alloc wants a size that is a multiple of the alignment, so the length is rounded up:
  // 1536 bytes becomes 4096. The result is nullptr if allocation fails.
  return Bounce(static_cast<uint8_t*>(std::aligned_alloc(4096, (length + 4095) / 4096 * 4096)));
}

int Transfer(const BootExport& e, uint8_t major, void* buffer, uint32_t count, uint64_t offset) {
  if (e.device == nullptr) return EIO;
  // A zero-length transfer sends no request and succeeds.
  if (count == 0) return 0;
  return ErrnoOf(kern::TransferAndWait(major, e.device, buffer, count, e.base + offset));
}

bool Whole(uint32_t count, uint64_t offset) {
  return count % kSector == 0 && offset % kSector == 0;
}

}  // namespace

int ErrnoOf(kern::Status status) {
  if (kern::Succeeded(status)) return 0;
  switch (status) {
    case kern::STATUS_MEDIA_WRITE_PROTECTED:
      return ENOSPC;
    case kern::STATUS_INSUFFICIENT_RESOURCES:
      return ENOMEM;
    default:
      return EIO;
  }
}

int ExportRead(const BootExport& e, void* buffer, uint32_t count, uint64_t offset) {
  if (Whole(count, offset)) return Transfer(e, kern::kMajorRead, buffer, count, offset);
  // Widens the range to sector boundaries: with 512-byte sectors, offset 700 and count 100 give
  // first 512 and end 1024, so one sector is read and bytes 188 to 287 of it are copied out.
  const uint64_t first = offset / kSector * kSector;
  const uint64_t end = (offset + count + kSector - 1) / kSector * kSector;
  Bounce bounce = AllocateBounce(end - first);
  if (bounce == nullptr) return ENOMEM;
  int err = Transfer(e, kern::kMajorRead, bounce.get(), static_cast<uint32_t>(end - first), first);
  if (err == 0) std::memcpy(buffer, bounce.get() + (offset - first), count);
  return err;
}

int ExportWrite(const BootExport& e, const void* buffer, uint32_t count, uint64_t offset,
                bool fua) {
  int err;
  if (Whole(count, offset)) {
    err = Transfer(e, kern::kMajorWrite, const_cast<void*>(buffer), count, offset);
  } else {
    const uint64_t first = offset / kSector * kSector;
    const uint64_t end = (offset + count + kSector - 1) / kSector * kSector;
    const auto length = static_cast<uint32_t>(end - first);
    Bounce bounce = AllocateBounce(length);
    if (bounce == nullptr) return ENOMEM;
    // The lock covers the reads and the write, so another partial write cannot change a shared
    // sector between them.
    std::lock_guard<std::mutex> g(g_partial_writes);
    // Only the first and last sectors hold bytes the write keeps.
    err = Transfer(e, kern::kMajorRead, bounce.get(), static_cast<uint32_t>(kSector), first);
    // A range of one sector was fully read above; longer ranges also read their last sector, while
    // middle sectors are wholly overwritten and need no read.
    if (err == 0 && length > kSector) {
      err = Transfer(e, kern::kMajorRead, bounce.get() + length - kSector,
                     static_cast<uint32_t>(kSector), end - kSector);
    }
    if (err == 0) {
      std::memcpy(bounce.get() + (offset - first), buffer, count);
      err = Transfer(e, kern::kMajorWrite, bounce.get(), length, first);
    }
  }
  if (err == 0 && fua) err = ExportFlush(e);
  return err;
}

int ExportWriteZeroes(const BootExport& e, uint32_t count, uint64_t offset, bool fua) {
  // The partial sectors at either end go through the read-modify-write path.
  const uint64_t end = offset + count;
  // With 512-byte sectors, offset 700 and count 2000 give end 2700 and head_end 1024; tail_start
  // is 2560, so 1024 to 2560 is written in chunks and 2560 to 2700 as a partial tail. An aligned
  // offset makes head_end equal offset and skips the head. Offset 700 with count 100 makes
  // head_end and tail_start both 800, so only the head is written.
  uint64_t head_end = std::min(end, (offset + kSector - 1) / kSector * kSector);
  if (head_end > offset) {
    // Pieces are written without FUA; a single flush at the end covers the whole request.
    int err = ExportWrite(e, kZeros, static_cast<uint32_t>(head_end - offset), offset, false);
    if (err != 0) return err;
  }
  const uint64_t tail_start = std::max(head_end, end / kSector * kSector);
  for (uint64_t at = head_end; at < tail_start;) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kZeroChunk, tail_start - at));
    int err = Transfer(e, kern::kMajorWrite, const_cast<uint8_t*>(kZeros), n, at);
    if (err != 0) return err;
    at += n;
  }
  if (end > tail_start) {
    int err = ExportWrite(e, kZeros, static_cast<uint32_t>(end - tail_start), tail_start, false);
    if (err != 0) return err;
  }
  return fua ? ExportFlush(e) : 0;
}

int ExportFlush(const BootExport& e) {
  if (e.device == nullptr) return EIO;
  return ErrnoOf(kern::SimpleRequestAndWait(e.device, kern::kMajorFlushBuffers, 0));
}

}  // namespace host
