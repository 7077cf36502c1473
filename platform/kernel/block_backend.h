// The storage under our disk driver: a byte-addressed block device of fixed size.
//
// Offsets and lengths handed to a backend are whole 512-byte sectors inside Size(); the disk
// driver checks that before it calls. Read and Write transfer everything or fail; Flush makes
// earlier writes durable. Implementations are safe to call from several threads at once.
#pragma once
#include <cstdint>

#include "platform/kernel/status.h"

namespace kern {

constexpr uint32_t kSectorBytes = 512;

class BlockBackend {
 public:
  virtual ~BlockBackend() = default;
  virtual uint64_t Size() const = 0;
  virtual Status Read(uint64_t offset, void* buffer, uint32_t length) = 0;
  virtual Status Write(uint64_t offset, const void* buffer, uint32_t length) = 0;
  virtual Status Flush() = 0;
  virtual bool ReadOnly() const { return false; }
};

}  // namespace kern
