/*
 * Maps device names to devices without regard to ASCII case. Each name is folded to lower case
 * before it is stored or looked up, and mu_ guards the map. The open and attach helpers look a
 * name up and then act on that device's stack.
 */
#include "platform/kernel/device_namespace.h"

namespace kern {
namespace {

std::string Fold(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    // Only A to Z are folded; other bytes compare exactly as given.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace

Status DeviceNamespace::Register(const std::string& name, DeviceObject* device) {
  if (name.empty() || device == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(mu_);
  // emplace keeps the first registration, so "Disk0" followed by "DISK0" reports a collision.
  return devices_.emplace(Fold(name), device).second ? STATUS_SUCCESS
                                                     : STATUS_OBJECT_NAME_COLLISION;
}

bool DeviceNamespace::Unregister(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  return devices_.erase(Fold(name)) != 0;
}

DeviceObject* DeviceNamespace::Find(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = devices_.find(Fold(name));
  return it == devices_.end() ? nullptr : it->second;
}

// Returns a copy taken under the lock; entries may be unregistered after it returns.
std::vector<DeviceObject*> DeviceNamespace::Devices() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<DeviceObject*> all;
  all.reserve(devices_.size());
  for (const auto& [key, device] : devices_) all.push_back(device);
  return all;
}

Status OpenNamedDevice(const DeviceNamespace& names, const std::string& name, DeviceObject** top) {
  // Opening a name yields the top of its stack, so requests pass through every device attached
  // above.
  DeviceObject* device = names.Find(name);
  *top = device == nullptr ? nullptr : TopOfStack(device);
  return device == nullptr ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
}

Status AttachToNamedDevice(const DeviceNamespace& names, DeviceObject* source,
                           const std::string& name, DeviceObject** lower) {
  *lower = nullptr;
  DeviceObject* device = names.Find(name);
  if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  *lower = AttachToStack(source, device);
  // The device found is never null here, so a null result means source was null.
  return *lower == nullptr ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

}  // namespace kern
