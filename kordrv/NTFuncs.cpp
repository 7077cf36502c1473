/*
 * Sends one synchronous read or write of whole 512-byte sectors to a lower device. It blocks on an
 * event on its own stack until the status block holds the outcome, and returns the buffer it used.
 * The two ...At wrappers add a base sector before calling TransferSectors. SystemTimeLow keeps
 * only the low half of the kernel clock.
 */
#include "kordrv/NTFuncs.h"

#include "kordrv/BaseFunc.h"
#include "kordrv/trace.h"
#include "platform/kernel/request.h"

namespace kor {
namespace {
constexpr const char* kModule = "NTFuncs";
constexpr uint32_t kMaxTransferSectors = 0x7FFFFF;
}  // namespace

uint8_t* TransferSectors(KorDriver* driver, uint32_t sector, uint32_t count, uint8_t write,
                         uint8_t* buffer, uint8_t* success, kern::DeviceObject* device) {
  *success = 0;
  // The offset is computed in 64 bits: sector 0x800000 times 512 is 0x100000000, which would wrap
  // in 32 bits.
  const uint64_t offset = uint64_t{sector} * 512;
  const uint8_t major = write == 1 ? kern::kMajorWrite : kern::kMajorRead;
  if (device == nullptr) return nullptr;
  if (count > kMaxTransferSectors) {
    KOR_BREAK(driver, kModule);
    return buffer;
  }
  // count is at most 0x7FFFFF here, so 0x7FFFFF * 512 = 0xFFFFFE00 still fits in 32 bits.
  const uint32_t length = count * 512;
  // owned marks a buffer allocated by this call; every failure path frees only that one and hands
  // a caller's buffer back.
  bool owned = false;
  if (buffer == nullptr) {
    buffer = static_cast<uint8_t*>(AllocateZeroed(length));
    if (buffer == nullptr) return nullptr;
    owned = true;
  }
  kern::Event done(kern::EventKind::kNotification, false);
  kern::IoStatusBlock status_block;
  kern::Request* r =
      kern::BuildSynchronousTransfer(major, device, buffer, length, offset, &done, &status_block);
  if (r == nullptr) {
    KOR_BREAK(driver, kModule);
    if (owned) {
      FreeBlock(buffer);
      return nullptr;
    }
    return buffer;
  }
  kern::Status s = kern::CallDevice(device, r);
  // The timed wait only adds a progress trace. The unlimited wait that follows keeps this call
  // alive until the request is done with this stack's event and status block.
  if (s == kern::STATUS_PENDING) {
    if (driver != nullptr && !driver->legacy_frame &&
        done.Wait(driver->sector_wait_100ns) == kern::STATUS_TIMEOUT) {
      TraceIf(driver, kTraceProgress, "TransferSectors: sector %u still pending, waiting on\n",
              sector);
    }
    done.Wait();
  } else {
    done.Wait();  // completed already; the final step has set the event
  }
  // The outcome is read from the status block the completion filled in, not from CallDevice's
  // return value.
  s = status_block.status;
  if (!kern::Succeeded(s)) {
    if (owned) {
      FreeBlock(buffer);
      return nullptr;
    }
    return buffer;
  }
  *success = 1;
  return buffer;
}

uint8_t* ReadSectorsAt(KorDriver* driver, uint32_t sector, uint32_t count, uint32_t base,
                       uint8_t* buffer, uint8_t* success, kern::DeviceObject* device) {
  // The base is added in 32 bits: base 63 and sector 10 read absolute sector 73.
  return TransferSectors(driver, base + sector, count, 0, buffer, success, device);
}

uint8_t* TransferSectorsAt(KorDriver* driver, uint32_t sector, uint32_t count, uint8_t write,
                           uint32_t base, uint8_t* buffer, uint8_t* success,
                           kern::DeviceObject* device) {
  return TransferSectors(driver, base + sector, count, write, buffer, success, device);
}

uint32_t SystemTimeLow() { return static_cast<uint32_t>(kern::SystemTime()); }

}  // namespace kor
