/*
 * Implements one request reused for every transfer. The constructor allocates a page-aligned
 * buffer, one request and its descriptor. Send resets that request, hands it to the device and
 * blocks on a condition variable until Finished, run as the request's final callback, stores the
 * status and sets the done flag. Send dereferences request_, so it may only be called when valid()
 * is true.
 */
#include "bench/reusable_transfer.h"

#include <cstdlib>
#include <cstring>

namespace bench {

ReusableTransfer::ReusableTransfer(kern::DeviceObject* device, uint32_t bytes)
    : device_(device), bytes_(bytes) {
  buffer_ = static_cast<uint8_t*>(std::aligned_alloc(kern::kPageSize, bytes));
  if (buffer_ == nullptr) return;
  // The buffer is filled with one known byte, so every write carries the same pattern.
  std::memset(buffer_, 0x5A, bytes);
  request_ = kern::AllocateRequest(device->stack_size);
  // If the descriptor cannot be attached, the request is freed and left null, so valid() reports
  // false.
  if (request_ != nullptr && kern::AllocateDescriptor(buffer_, bytes, request_) == nullptr) {
    kern::FreeRequest(request_);
    request_ = nullptr;
  }
}

ReusableTransfer::~ReusableTransfer() {
  kern::FreeRequest(request_);  // and its descriptor
  std::free(buffer_);
}

void ReusableTransfer::Finished(kern::Request* request, void* context) {
  auto* self = static_cast<ReusableTransfer*>(context);
  std::lock_guard<std::mutex> g(self->mu_);
  self->status_ = request->io_status.status;
  self->done_ = true;
  self->cv_.notify_one();
}

kern::Status ReusableTransfer::Send(uint8_t major, uint64_t offset) {
  kern::Request* r = request_;
  r->current = static_cast<int8_t>(r->stack_count + 1);
  r->pending_returned = false;
  r->cancelled = false;
  r->io_status = kern::IoStatusBlock{};
  for (int i = 0; i < r->stack_count; ++i) r->locations[i] = kern::StackLocation{};
  kern::StackLocation* loc = kern::NextLocation(r);
  loc->major = major;
  loc->parameters.transfer.length = bytes_;
  loc->parameters.transfer.byte_offset = offset;
  r->final_callback = Finished;
  r->final_context = this;
  r->free_when_done = false;
  {
    // done_ is cleared before CallDevice rather than after, because a device with no completion
    // threads finishes inline and calls Finished before CallDevice returns. Clearing it later
    // would erase that completion and leave the wait below blocked forever.
    std::lock_guard<std::mutex> g(mu_);
    done_ = false;
  }
  kern::CallDevice(device_, r);
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return done_; });
  return status_;
}

}  // namespace bench
