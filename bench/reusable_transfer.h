// A read or write request built once and sent again and again to one device, waiting for each.
//
// It does what kern::TransferAndWait does (send a transfer down a stack, wait until it completes,
// return its status) without allocating a request, a descriptor and an event every time, so that
// what a benchmark measures is the stack below, not the cost of building the request. Before each
// send the request is put back as the builders leave a fresh one: above the top location, every
// location cleared, the next one holding the transfer. Its final step records the status and
// wakes the sender (under a lock, so the waker never touches the object after the sender sees it
// done). One sender at a time.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/kernel/request.h"

namespace bench {

class ReusableTransfer {
 public:
  // `bytes` of buffer, page-aligned; valid() is false when memory is short.
  ReusableTransfer(kern::DeviceObject* device, uint32_t bytes);
  ~ReusableTransfer();
  ReusableTransfer(const ReusableTransfer&) = delete;
  ReusableTransfer& operator=(const ReusableTransfer&) = delete;

  bool valid() const { return request_ != nullptr; }
  // Sends a read or write of the whole buffer at `offset` and waits for it (passive level).
  kern::Status Send(uint8_t major, uint64_t offset);

 private:
  static void Finished(kern::Request* request, void* context);
  kern::DeviceObject* device_;
  uint32_t bytes_;
  uint8_t* buffer_ = nullptr;
  kern::Request* request_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  kern::Status status_ = kern::STATUS_SUCCESS;
};

}  // namespace bench
