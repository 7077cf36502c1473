/*
 * Allocates, sends and completes requests and their data descriptors. Requests and descriptors
 * come from short lookaside lists over the pool, so each piece is still counted and faulted by the
 * pool's accounts. CallDevice steps a request down one location and dispatches; CompleteRequest
 * walks back up running completion routines and then the final step. The builders set that final
 * step (status block, event, callback, freeing), and the wait helpers send a built request and
 * block on its event.
 */
#include "platform/kernel/request.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/kernel/pool.h"

namespace kern {
namespace {

// Each kind of block has its own tag, so PoolTotalsForTag can tell requests, descriptors and
// system buffers apart in leak checks.
constexpr uint32_t kRequestTag = MakeTag('R', 'q', 's', 't');
constexpr uint32_t kDescriptorTag = MakeTag('D', 'e', 's', 'c');
constexpr uint32_t kSystemBufferTag = MakeTag('S', 'y', 's', 'B');
// Raised by AllocateRequest and lowered by FreeRequest, so a request kept on a list is not
// counted.
std::atomic<int64_t> g_live_requests{0};

// Freed requests (one list per stack size up to kCachedStacks) and descriptors are kept for reuse
// in short lists, so that the request path of a driver does not go to the allocator for every
// piece. A kept block counts as freed in the pool's accounts; one taken from a list is counted
// again and passes through the pool's fault plan (PoolKeep, PoolReuse).
class Lookaside {
 public:
  // Pops the most recently kept block under the lock, then calls PoolReuse outside it; PoolReuse
  // zero-fills and recounts the block, and an empty list falls back to PoolAllocate.
  void* Allocate(size_t size, uint32_t tag) {
    void* kept = nullptr;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (count_ > 0) kept = items_[--count_];
    }
    if (kept == nullptr) return PoolAllocate(size, tag);
    if (void* block = PoolReuse(kept)) return block;
    Keep(kept);  // a fault fired: the block stays on the list
    return nullptr;
  }
  // PoolKeep comes first so the block leaves the accounts before another thread can take it from
  // the list.
  void Free(void* block) {
    PoolKeep(block);
    Keep(block);
  }

 private:
  static constexpr int kDepth = 64;
  // The list holds at most kDepth blocks; one more is freed for good with PoolDiscard, outside the
  // lock.
  void Keep(void* kept) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (count_ < kDepth) {
        items_[count_++] = kept;
        return;
      }
    }
    PoolDiscard(kept);
  }
  std::mutex mu_;
  void* items_[kDepth] = {};
  int count_ = 0;
};

constexpr int kCachedStacks = 16;

// Never destroyed: requests may be freed while the process exits.
Lookaside* RequestList(int8_t stack_size) {
  // One list per stack size 1..kCachedStacks at index stack_size - 1: size 3 uses lists[2], while
  // 17 or more gets nullptr and goes straight to the pool.
  static Lookaside* lists = new Lookaside[kCachedStacks];
  return stack_size <= kCachedStacks ? &lists[stack_size - 1] : nullptr;
}

Lookaside& DescriptorList() {
  static Lookaside* list = new Lookaside;
  return *list;
}

// A hash of the thread id, used only to tell threads apart.
uintptr_t ThisThread() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

// Cancellation is checked first, so a cancelled request runs only routines that asked for cancel,
// whatever its status.
bool RoutineApplies(uint8_t control, const Request* r) {
  if (r->cancelled) return (control & kLocInvokeOnCancel) != 0;
  if (Succeeded(r->io_status.status)) return (control & kLocInvokeOnSuccess) != 0;
  return (control & kLocInvokeOnError) != 0;
}

}  // namespace

DataDescriptor* AllocateDescriptor(void* address, uint32_t length, Request* request) {
  auto* d = static_cast<DataDescriptor*>(
      DescriptorList().Allocate(sizeof(DataDescriptor), kDescriptorTag));
  if (d == nullptr) return nullptr;
  // Splits the address at the page: with 4096-byte pages, 0x12345 gives start 0x12000 and
  // byte_offset 0x345.
  auto a = reinterpret_cast<uintptr_t>(address);
  d->start = reinterpret_cast<uint8_t*>(a & ~(kPageSize - 1));
  d->byte_offset = static_cast<uint32_t>(a & (kPageSize - 1));
  d->byte_count = length;
  if (request != nullptr) request->data = d;
  return d;
}

bool BuildPartialDescriptor(const DataDescriptor* source, DataDescriptor* target, void* address,
                            uint32_t length) {
  auto lo = reinterpret_cast<uintptr_t>(DescriptorAddress(source));
  auto a = reinterpret_cast<uintptr_t>(address);
  // Written with subtractions so no sum can overflow: for a 100-byte source, address lo + 40 with
  // length 60 is accepted and length 61 is refused.
  if (a < lo || a - lo > source->byte_count || length > source->byte_count - (a - lo)) {
    return false;
  }
  target->start = reinterpret_cast<uint8_t*>(a & ~(kPageSize - 1));
  target->byte_offset = static_cast<uint32_t>(a & (kPageSize - 1));
  target->byte_count = length;
  return true;
}

void FreeDescriptor(DataDescriptor* descriptor) {
  if (descriptor != nullptr) DescriptorList().Free(descriptor);
}

Request* AllocateRequest(int8_t stack_size) {
  if (stack_size < 1) return nullptr;
  // The locations follow the Request header in the same block, so one allocation and one free
  // cover both.
  size_t bytes = sizeof(Request) + sizeof(StackLocation) * static_cast<size_t>(stack_size);
  Lookaside* list = RequestList(stack_size);
  void* mem =
      list != nullptr ? list->Allocate(bytes, kRequestTag) : PoolAllocate(bytes, kRequestTag);
  if (mem == nullptr) return nullptr;
  auto* r = new (mem) Request;
  r->locations = reinterpret_cast<StackLocation*>(static_cast<uint8_t*>(mem) + sizeof(Request));
  for (int i = 0; i < stack_size; ++i) new (&r->locations[i]) StackLocation;
  r->stack_count = stack_size;
  // Starts above the top location; the first CallDevice steps to location stack_size, which
  // NextLocation names until then.
  r->current = static_cast<int8_t>(stack_size + 1);
  r->thread = ThisThread();
  g_live_requests.fetch_add(1, std::memory_order_relaxed);
  return r;
}

void FreeRequest(Request* request) {
  if (request == nullptr) return;
  DataDescriptor* d = request->data;
  while (d != nullptr) {
    DataDescriptor* next = d->next;
    FreeDescriptor(d);
    d = next;
  }
  // While user_buffer is still set, CompleteRequest has not yet freed the system buffer, so it is
  // freed here; after completion both fields are cleared.
  if (request->user_buffer != nullptr) PoolFree(request->system_buffer);
  g_live_requests.fetch_sub(1, std::memory_order_relaxed);
  // stack_count selects the same list the request was allocated from.
  if (Lookaside* list = RequestList(request->stack_count)) {
    list->Free(request);
  } else {
    PoolFree(request);
  }
}

void CopyCurrentToNext(Request* r) {
  StackLocation* cur = CurrentLocation(r);
  StackLocation* next = NextLocation(r);
  *next = *cur;
  // Clearing control keeps the pending bit and invoke choices of this location from reaching the
  // lower one.
  next->control = 0;
  next->completion = nullptr;
  next->context = nullptr;
}

void SetCompletionRoutine(Request* r, CompletionRoutine routine, void* context, bool on_success,
                          bool on_error, bool on_cancel) {
  StackLocation* next = NextLocation(r);
  next->completion = routine;
  next->context = context;
  next->control = 0;
  if (on_success) next->control |= kLocInvokeOnSuccess;
  if (on_error) next->control |= kLocInvokeOnError;
  if (on_cancel) next->control |= kLocInvokeOnCancel;
}

Status CallDevice(DeviceObject* device, Request* request) {
  // current 1 is the bottom location, so there is no location left to step into.
  if (request->current <= 1) {
    std::fprintf(stderr, "kernel: request sent with no stack location left\n");
    std::abort();
  }
  --request->current;
  StackLocation* loc = CurrentLocation(request);
  loc->device = device;
  // The location just entered is the one the caller prepared as the next location, so its major
  // picks the dispatch routine.
  return device->driver->dispatch[loc->major](device, request);
}

void CompleteRequest(Request* r) {
  while (r->current <= r->stack_count) {
    StackLocation* loc = CurrentLocation(r);
    // After this step, CurrentLocation is the location above, whose device is passed to the
    // routine; past the top it is nullptr.
    ++r->current;
    r->pending_returned = (loc->control & kLocPendingReturned) != 0;
    if (loc->completion != nullptr && RoutineApplies(loc->control, r)) {
      DeviceObject* above = r->current <= r->stack_count ? CurrentLocation(r)->device : nullptr;
      Status s = loc->completion(above, r, loc->context);
      // The walk stops with current one above the routine's location; the routine's driver
      // completes the request again later to resume it.
      if (s == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (r->pending_returned && r->current <= r->stack_count) {
      MarkPending(r);
    }
  }
  // Past the top: the final step of a built request.
  if (r->user_buffer != nullptr) {
    uintptr_t n = r->io_status.information;
    // Copies back at most the output length: information 48 with a 32-byte output buffer copies 32
    // bytes.
    if (n > r->user_buffer_length) n = r->user_buffer_length;
    if (n != 0) std::memcpy(r->user_buffer, r->system_buffer, n);
    PoolFree(r->system_buffer);
    r->system_buffer = nullptr;
    r->user_buffer = nullptr;
  }
  if (r->user_status != nullptr) *r->user_status = r->io_status;
  // These are read before the callback and the free, because a freed request may go back on a
  // list; the event is set last, once the status block is filled.
  Event* event = r->user_event;
  FinalCallback callback = r->final_callback;
  void* context = r->final_context;
  bool free_it = r->free_when_done;
  if (callback != nullptr) callback(r, context);
  if (free_it) FreeRequest(r);
  if (event != nullptr) event->Set();
}

namespace {

Request* BuildTransfer(uint8_t major, DeviceObject* device, void* buffer, uint32_t length,
                       uint64_t offset) {
  Request* r = AllocateRequest(device->stack_size);
  if (r == nullptr) return nullptr;
  // A zero-length transfer gets no descriptor, and data stays nullptr.
  if (length != 0 && AllocateDescriptor(buffer, length, r) == nullptr) {
    FreeRequest(r);
    return nullptr;
  }
  StackLocation* loc = NextLocation(r);
  loc->major = major;
  loc->parameters.transfer.length = length;
  loc->parameters.transfer.byte_offset = offset;
  r->free_when_done = true;
  return r;
}

}  // namespace

Request* BuildSynchronousTransfer(uint8_t major, DeviceObject* device, void* buffer,
                                  uint32_t length, uint64_t offset, Event* event,
                                  IoStatusBlock* status) {
  Request* r = BuildTransfer(major, device, buffer, length, offset);
  if (r == nullptr) return nullptr;
  r->user_event = event;
  r->user_status = status;
  return r;
}

Request* BuildAsyncTransfer(uint8_t major, DeviceObject* device, void* buffer, uint32_t length,
                            uint64_t offset, FinalCallback callback, void* context) {
  Request* r = BuildTransfer(major, device, buffer, length, offset);
  if (r == nullptr) return nullptr;
  r->final_callback = callback;
  r->final_context = context;
  return r;
}

Request* BuildDeviceControl(uint32_t code, DeviceObject* device, void* buffer,
                            uint32_t input_length, uint32_t output_length, Event* event,
                            IoStatusBlock* status) {
  Request* r = AllocateRequest(device->stack_size);
  if (r == nullptr) return nullptr;
  // Input 16 and output 64 give a 64-byte system buffer whose first 16 bytes hold the input.
  uint32_t size = input_length > output_length ? input_length : output_length;
  r->system_buffer = PoolAllocate(size, kSystemBufferTag);
  if (r->system_buffer == nullptr) {
    FreeRequest(r);
    return nullptr;
  }
  if (input_length != 0) std::memcpy(r->system_buffer, buffer, input_length);
  r->user_buffer = buffer;
  r->user_buffer_length = output_length;
  StackLocation* loc = NextLocation(r);
  loc->major = kMajorDeviceControl;
  loc->parameters.control.code = code;
  loc->parameters.control.input_length = input_length;
  loc->parameters.control.output_length = output_length;
  r->user_event = event;
  r->user_status = status;
  r->free_when_done = true;
  return r;
}

Status TransferAndWait(uint8_t major, DeviceObject* device, void* buffer, uint32_t length,
                       uint64_t offset, uintptr_t* information) {
  Event done(EventKind::kNotification, false);
  IoStatusBlock sb;
  Request* r = BuildSynchronousTransfer(major, device, buffer, length, offset, &done, &sb);
  if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The dispatch status is not used; the outcome comes from the status block once the event is
  // set.
  CallDevice(device, r);
  // The final step always sets the event, whatever the dispatch routine returned.
  done.Wait();
  if (information != nullptr) *information = sb.information;
  return sb.status;
}

Status SimpleRequestAndWait(DeviceObject* device, uint8_t major, uint8_t minor) {
  Event done(EventKind::kNotification, false);
  IoStatusBlock sb;
  Request* r = AllocateRequest(device->stack_size);
  if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  StackLocation* loc = NextLocation(r);
  loc->major = major;
  loc->minor = minor;
  r->user_event = &done;
  r->user_status = &sb;
  r->free_when_done = true;
  CallDevice(device, r);
  done.Wait();
  return sb.status;
}

// Counts requests only, from g_live_requests.
int64_t LiveRequests() { return g_live_requests.load(std::memory_order_relaxed); }

}  // namespace kern
