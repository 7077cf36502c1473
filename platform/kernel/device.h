// Drivers and devices of our kernel layer.
//
// A driver has a dispatch table (one routine per major function), an optional add-device routine
// and a per-driver record of its own (`context`). A device belongs to a driver and has an
// extension of a size chosen at creation (zero-filled), flags, characteristics, an alignment
// requirement, a stack size (how many request stack locations a request sent to it needs) and an
// optional name. A device may carry a volume block (platform/kernel/volume.h) that says whether a
// file system has mounted it; a driver may know the device namespace of the machine it is loaded
// in (platform/kernel/device_namespace.h). Devices are stacked: attaching device S on top of
// device T puts S above the device that is currently at the top of T's stack and gives S a stack
// size one larger than it.
//
// Creation, attachment and deletion run at passive level; the stack links are guarded by one
// lock, so devices may be attached and detached while requests flow through other stacks.
#pragma once
#include <cstdint>
#include <string>

#include "platform/kernel/status.h"

namespace kern {

struct Request;
struct DeviceObject;
struct DriverObject;
struct VolumeBlock;
class DeviceNamespace;

// Major functions (the request kinds a dispatch table is indexed by).
enum MajorFunction : uint8_t {
  kMajorCreate = 0x00,
  kMajorClose = 0x02,
  kMajorRead = 0x03,
  kMajorWrite = 0x04,
  kMajorFlushBuffers = 0x09,
  kMajorDeviceControl = 0x0E,
  kMajorInternalDeviceControl = 0x0F,
  kMajorShutdown = 0x10,
  kMajorCleanup = 0x12,
  kMajorPower = 0x16,
  kMajorPnp = 0x1B,
  kMajorCount = 0x1C,
};

// Minor functions of plug-and-play requests.
enum PnpMinor : uint8_t {
  kPnpStartDevice = 0x00,
  kPnpRemoveDevice = 0x02,
  kPnpDeviceUsageNotification = 0x16,
};

// Device flags.
constexpr uint32_t kDeviceBufferedIo = 0x0004;
constexpr uint32_t kDeviceDirectIo = 0x0010;
constexpr uint32_t kDeviceInitializing = 0x0080;
constexpr uint32_t kDevicePowerPageable = 0x2000;
constexpr uint32_t kDevicePowerInrush = 0x4000;

// Device characteristics (the low three are the media characteristics a filter copies).
constexpr uint32_t kCharRemovableMedia = 0x1;
constexpr uint32_t kCharReadOnly = 0x2;
constexpr uint32_t kCharFloppy = 0x4;

constexpr uint32_t kDeviceTypeDisk = 7;

using DispatchRoutine = Status (*)(DeviceObject* device, Request* request);
using AddDeviceRoutine = Status (*)(DriverObject* driver, DeviceObject* physical_device);
using UnloadRoutine = void (*)(DriverObject* driver);

struct DriverObject {
  DispatchRoutine dispatch[kMajorCount] = {};
  AddDeviceRoutine add_device = nullptr;
  UnloadRoutine unload = nullptr;
  void* context = nullptr;  // the driver's own per-driver record
  std::string name;
  DeviceNamespace* names = nullptr;  // the named devices of the machine it is loaded in, if any
};

struct DeviceObject {
  DriverObject* driver = nullptr;
  void* extension = nullptr;
  uint32_t extension_size = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t characteristics = 0;
  uint32_t alignment = 0;
  int8_t stack_size = 1;
  std::string name;
  VolumeBlock* volume = nullptr;  // owned by the device's driver; none for most devices
  DeviceObject* attached_above = nullptr;  // the device stacked directly on this one
  DeviceObject* attached_to = nullptr;     // the device this one is stacked on
};

// Fills a driver's dispatch table with a routine that fails every request with
// STATUS_INVALID_DEVICE_REQUEST; the driver then sets the entries it handles.
void InitializeDriverObject(DriverObject* driver, const std::string& name);

// Creates a device with a zero-filled extension; its flags start with kDeviceInitializing.
Status CreateDevice(DriverObject* driver, uint32_t extension_size, const std::string& name,
                    uint32_t type, uint32_t characteristics, bool exclusive, DeviceObject** out);
// Deletes a device that is not (or no longer) attached to anything.
void DeleteDevice(DeviceObject* device);

// Attaches `source` on top of the stack `target` belongs to; returns the device directly below
// `source` (the former top), or nullptr when `target` is nullptr.
DeviceObject* AttachToStack(DeviceObject* source, DeviceObject* target);
// Removes whatever is attached directly above `lower`.
void DetachFromStack(DeviceObject* lower);
// The device at the top of the stack `device` belongs to.
DeviceObject* TopOfStack(DeviceObject* device);

}  // namespace kern
