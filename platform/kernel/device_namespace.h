// The named devices of one machine.
//
// A DeviceNamespace maps names ("\Device\Harddisk0\Partition1") to devices. It is an object the
// machine (a boot, a test) owns, not a process-wide table, so several machines run side by side
// in one process. Names compare without regard to case, as the operating system we stand in for
// compares them; a name is kept as it was registered. A name is registered by whoever created
// the device and must be unregistered before the device is deleted. Thread-safe.
//
// Opening a device by name (OpenNamedDevice) gives the device at the top of that device's stack:
// what a caller that opens the name for reading its attributes talks to. Attaching by name
// (AttachToNamedDevice) puts a device on top of the named device's stack, like AttachToStack.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/device.h"
#include "platform/kernel/status.h"

namespace kern {

class DeviceNamespace {
 public:
  DeviceNamespace() = default;
  DeviceNamespace(const DeviceNamespace&) = delete;
  DeviceNamespace& operator=(const DeviceNamespace&) = delete;

  // STATUS_OBJECT_NAME_COLLISION when the name is taken (in any case), STATUS_INVALID_PARAMETER
  // for an empty name or no device.
  Status Register(const std::string& name, DeviceObject* device);
  // False when the name is not registered.
  bool Unregister(const std::string& name);
  // The device registered under `name` (the bottom of its stack), or nullptr.
  DeviceObject* Find(const std::string& name) const;
  // Every registered device, ordered by name (without regard to case).
  std::vector<DeviceObject*> Devices() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, DeviceObject*> devices_;  // keyed by the name folded to lower case
};

// The top of the named device's stack in `*top`; STATUS_OBJECT_NAME_NOT_FOUND (and nullptr) when
// no such name is registered.
Status OpenNamedDevice(const DeviceNamespace& names, const std::string& name, DeviceObject** top);
// Attaches `source` on top of the named device's stack; `*lower` gets the device directly below
// it. STATUS_OBJECT_NAME_NOT_FOUND (nothing attached, *lower nullptr) when the name is unknown.
Status AttachToNamedDevice(const DeviceNamespace& names, DeviceObject* source,
                           const std::string& name, DeviceObject** lower);

}  // namespace kern
