/*
 * Records a mount on a device's volume block and uses it to route requests, sending them either to
 * the stack top fixed at mount time or to the current stack top.
 */
#include "platform/kernel/volume.h"

namespace kern {

bool MountVolume(DeviceObject* device) {
  if (device == nullptr || device->volume == nullptr) return false;
  DeviceObject* none = nullptr;
  // Only the first mount stores a top, so a later mount keeps the device the file system already
  // talks to.
  device->volume->mounted_top.compare_exchange_strong(none, TopOfStack(device),
                                                      std::memory_order_acq_rel);
  // The flag is set after the top is stored, so a reader that sees the flag with acquire order
  // also sees the stored top.
  device->volume->flags.fetch_or(kVolumeMounted, std::memory_order_acq_rel);
  return true;
}

bool VolumeMounted(const DeviceObject* device) {
  return device != nullptr && device->volume != nullptr &&
         (device->volume->flags.load(std::memory_order_acquire) & kVolumeMounted) != 0;
}

DeviceObject* VolumeTarget(DeviceObject* device) {
  if (VolumeMounted(device)) return device->volume->mounted_top.load(std::memory_order_acquire);
  return TopOfStack(device);
}

}  // namespace kern
