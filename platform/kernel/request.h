// Requests and data descriptors of our kernel layer.
//
// A request travels down a stack of devices. It carries one stack location per device it may
// reach; locations are numbered 1..stack_count and the request starts above the top one. Sending
// a request to a device (CallDevice) steps it down one location, records the device there and runs
// the device's dispatch routine for the location's major function. A driver prepares the next
// location before it sends (CopyCurrentToNext, or SkipCurrentLocation to hand the same location
// on) and may set a completion routine in it.
//
// Completing a request (CompleteRequest) walks back up: at each location the completion routine
// that the driver above set there runs, if its success/error/cancel choice matches the status,
// with the device of the location above. A routine that returns STATUS_MORE_PROCESSING_REQUIRED
// stops the walk: the request then belongs to that routine's driver again. When the walk passes
// the top, the request's final step runs: the status block and event of a synchronous request are
// filled and set, a completion callback runs, and a request built by the builders below is freed.
//
// A data descriptor describes a caller's buffer (start page address, byte offset, byte count). A
// partial descriptor describes a part of another one's buffer; no data is copied.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/kernel/device.h"
#include "platform/kernel/status.h"
#include "platform/kernel/sync.h"

namespace kern {

struct DataDescriptor {
  DataDescriptor* next = nullptr;
  uint8_t* start = nullptr;  // the buffer's address rounded down to its page
  uint32_t byte_offset = 0;  // where the buffer begins within that page
  uint32_t byte_count = 0;
};
constexpr uintptr_t kPageSize = 4096;

// Allocates a descriptor over [address, address + length) and, when `request` is given, makes it
// the request's descriptor. nullptr when memory is short.
DataDescriptor* AllocateDescriptor(void* address, uint32_t length, Request* request);
// Describes [address, address + length) of `source`'s buffer in `target`. False (target left
// unchanged) when the range is not inside source's buffer.
bool BuildPartialDescriptor(const DataDescriptor* source, DataDescriptor* target, void* address,
                            uint32_t length);
void FreeDescriptor(DataDescriptor* descriptor);
// The address where the described bytes begin.
inline uint8_t* DescriptorAddress(const DataDescriptor* d) { return d->start + d->byte_offset; }

using CompletionRoutine = Status (*)(DeviceObject* device, Request* request, void* context);

// Location control bits.
constexpr uint8_t kLocPendingReturned = 0x01;
constexpr uint8_t kLocInvokeOnCancel = 0x20;
constexpr uint8_t kLocInvokeOnSuccess = 0x40;
constexpr uint8_t kLocInvokeOnError = 0x80;

struct StackLocation {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t flags = 0;
  uint8_t control = 0;
  union Parameters {
    struct {
      uint32_t length;
      uint32_t key;
      uint64_t byte_offset;
    } transfer;  // read and write
    struct {
      uint32_t output_length;
      uint32_t input_length;
      uint32_t code;
    } control;  // device control
    struct {
      uint8_t in_path;
      uint32_t type;
    } usage;  // device usage notification
    struct {
      uint32_t type;
      uint32_t state;
    } power;
  } parameters{};
  DeviceObject* device = nullptr;
  CompletionRoutine completion = nullptr;
  void* context = nullptr;
};

struct IoStatusBlock {
  Status status = STATUS_SUCCESS;
  uintptr_t information = 0;
};

using FinalCallback = void (*)(Request* request, void* context);

struct Request {
  int8_t stack_count = 0;
  int8_t current = 0;  // index of the current location; stack_count + 1 before the first send
  bool pending_returned = false;
  bool cancelled = false;
  uint32_t flags = 0;
  uintptr_t thread = 0;  // the thread the request was issued for
  IoStatusBlock io_status;
  DataDescriptor* data = nullptr;  // direct I/O
  void* system_buffer = nullptr;   // buffered I/O (device control in and out)
  // Buffered device control: the caller's buffer, which gets `information` bytes of the system
  // buffer back (at most user_buffer_length) when the request completes.
  void* user_buffer = nullptr;
  uint32_t user_buffer_length = 0;
  // Final step, for requests built by the builders below.
  IoStatusBlock* user_status = nullptr;
  Event* user_event = nullptr;
  FinalCallback final_callback = nullptr;
  void* final_context = nullptr;
  bool free_when_done = false;
  void* driver_context[2] = {};  // free for the driver that owns the request at the moment
  StackLocation* locations = nullptr;  // stack_count entries, in the same allocation
};

// Allocates a request with `stack_size` locations (nullptr when memory is short). FreeRequest also
// frees every descriptor chained from request->data. Freed requests and descriptors are kept in
// short lists for reuse; a kept one counts as freed in the pool's accounts and in LiveRequests,
// and one taken from a list comes zero-filled and is subject to the pool's fault plan like any
// allocation.
Request* AllocateRequest(int8_t stack_size);
void FreeRequest(Request* request);

inline StackLocation* CurrentLocation(Request* r) { return &r->locations[r->current - 1]; }
inline StackLocation* NextLocation(Request* r) { return &r->locations[r->current - 2]; }
// Moves to the next location without sending (a driver that allocates a request with a location
// of its own steps to it this way).
inline void StepToNextLocation(Request* r) { --r->current; }
// Hands the current location on unchanged to the next device.
inline void SkipCurrentLocation(Request* r) { ++r->current; }
// Copies the current location to the next, all but the completion routine and its context, and
// clears the next location's control bits.
void CopyCurrentToNext(Request* r);
// Sets the completion routine in the next location.
void SetCompletionRoutine(Request* r, CompletionRoutine routine, void* context, bool on_success,
                          bool on_error, bool on_cancel);
inline void MarkPending(Request* r) { CurrentLocation(r)->control |= kLocPendingReturned; }

// Sends a request to a device: steps to the next location and runs the device's dispatch routine.
Status CallDevice(DeviceObject* device, Request* request);
// Completes a request (see the walk above).
void CompleteRequest(Request* request);
// Sets the status block and completes.
inline void CompleteWith(Request* r, Status status, uintptr_t information) {
  r->io_status.status = status;
  r->io_status.information = information;
  CompleteRequest(r);
}

// Builds a read or write of `length` bytes at `offset` over `buffer` for `device`, in the manner
// of a synchronous file-system request: at the end its status block is copied into `status` and
// `event` is set, and the request is freed. nullptr when memory is short.
Request* BuildSynchronousTransfer(uint8_t major, DeviceObject* device, void* buffer,
                                  uint32_t length, uint64_t offset, Event* event,
                                  IoStatusBlock* status);
// Builds the same transfer whose final step calls `callback(request, context)` (the request's
// io_status holds the outcome) and then frees it.
Request* BuildAsyncTransfer(uint8_t major, DeviceObject* device, void* buffer, uint32_t length,
                            uint64_t offset, FinalCallback callback, void* context);
// Builds a device-control request with one buffer for input and output (buffered method): the
// input is copied into a system buffer of the larger of the two lengths, and when the request
// completes, `information` bytes of it (at most the output length) are copied back. A request
// that fails with information 0 leaves the caller's buffer as it was sent.
Request* BuildDeviceControl(uint32_t code, DeviceObject* device, void* buffer,
                            uint32_t input_length, uint32_t output_length, Event* event,
                            IoStatusBlock* status);

// Sends a transfer to `device` and waits for it (passive level). Returns the final status and, in
// `information`, the bytes transferred.
Status TransferAndWait(uint8_t major, DeviceObject* device, void* buffer, uint32_t length,
                       uint64_t offset, uintptr_t* information = nullptr);
// Sends a request that has no data (flush, shutdown, plug and play, power) and waits for it.
Status SimpleRequestAndWait(DeviceObject* device, uint8_t major, uint8_t minor);

// Requests and descriptors live now (for leak checks in tests).
int64_t LiveRequests();

}  // namespace kern
