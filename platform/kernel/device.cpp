/*
 * Creates and deletes device objects and links them into stacks. A device's extension comes from
 * the pool under one tag and is freed with the device. The attached_above and attached_to links of
 * every stack are read and written only under a single process-wide mutex. Attaching, detaching
 * and walking to the top therefore never see a half-linked stack.
 */
#include "platform/kernel/device.h"

#include <mutex>

#include "platform/kernel/pool.h"
#include "platform/kernel/request.h"

namespace kern {
namespace {

std::mutex& StackMutex() {
  // Allocated once and never destroyed, so the mutex stays usable even during static destruction.
  static std::mutex* m = new std::mutex;
  return *m;
}

// Completes the request itself with zero bytes transferred, so the caller gets it back finished as
// well as refused.
Status RefuseRequest(DeviceObject*, Request* request) {
  request->io_status.status = STATUS_INVALID_DEVICE_REQUEST;
  request->io_status.information = 0;
  CompleteRequest(request);
  return STATUS_INVALID_DEVICE_REQUEST;
}

constexpr uint32_t kExtensionTag = MakeTag('D', 'e', 'v', 'X');

}  // namespace

void InitializeDriverObject(DriverObject* driver, const std::string& name) {
  // Every major function starts refused; the driver then replaces the entries it handles.
  for (auto& d : driver->dispatch) d = RefuseRequest;
  driver->name = name;
}

Status CreateDevice(DriverObject* driver, uint32_t extension_size, const std::string& name,
                    uint32_t type, uint32_t characteristics, bool /*exclusive*/,
                    DeviceObject** out) {
  *out = nullptr;
  void* ext = nullptr;
  if (extension_size != 0) {
    ext = PoolAllocate(extension_size, kExtensionTag);
    if (ext == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* d = new DeviceObject;
  d->driver = driver;
  d->extension = ext;
  d->extension_size = extension_size;
  d->type = type;
  d->characteristics = characteristics;
  // Only kDeviceInitializing is set here. Buffered or direct I/O flags are left for the caller to
  // add.
  d->flags = kDeviceInitializing;
  d->name = name;
  *out = d;
  return STATUS_SUCCESS;
}

void DeleteDevice(DeviceObject* device) {
  if (device == nullptr) return;
  PoolFree(device->extension);
  delete device;
}

// Walks from target to its current top and stacks source there. If target has size 1 with one
// filter above it (size 2), source gets size 3 and links to the filter. Source takes the larger
// alignment.
DeviceObject* AttachToStack(DeviceObject* source, DeviceObject* target) {
  if (target == nullptr || source == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(StackMutex());
  DeviceObject* top = target;
  while (top->attached_above != nullptr) top = top->attached_above;
  top->attached_above = source;
  source->attached_to = top;
  source->stack_size = static_cast<int8_t>(top->stack_size + 1);
  if (top->alignment > source->alignment) source->alignment = top->alignment;
  return top;
}

void DetachFromStack(DeviceObject* lower) {
  if (lower == nullptr) return;
  std::lock_guard<std::mutex> g(StackMutex());
  // Unlinks both directions; the upper device stays alive but no longer points down.
  if (lower->attached_above != nullptr) lower->attached_above->attached_to = nullptr;
  lower->attached_above = nullptr;
}

DeviceObject* TopOfStack(DeviceObject* device) {
  std::lock_guard<std::mutex> g(StackMutex());
  while (device != nullptr && device->attached_above != nullptr) device = device->attached_above;
  return device;
}

}  // namespace kern
