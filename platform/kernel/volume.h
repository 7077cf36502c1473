// Volume blocks: whether a file system has mounted a device, and which device it talks to.
//
// A device that can hold a file system (a partition) carries a volume block, owned by the
// device's driver. Mounting marks it and records the top of the device's stack at that moment:
// the mounted file system sends its requests there from then on, so a device attached to the
// stack afterwards is passed by. A filter that means to see a volume's requests must therefore
// be attached before the volume is mounted. A volume stays mounted until the machine stops (this
// layer has no dismount). Devices without a volume block (a whole disk, a filter) cannot be
// mounted. Thread-safe.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/kernel/device.h"

namespace kern {

struct VolumeBlock {
  std::atomic<uint32_t> flags{0};
  std::atomic<DeviceObject*> mounted_top{nullptr};  // where the file system sends its requests
};
constexpr uint32_t kVolumeMounted = 0x1;

// Mounts the device's volume (a second mount changes nothing); false when the device has no
// volume block.
bool MountVolume(DeviceObject* device);
// True when the device has a volume block and it is mounted.
bool VolumeMounted(const DeviceObject* device);
// Where a request for the device goes: the device its mounted file system talks to, or, while
// it is not mounted, the top of its stack.
DeviceObject* VolumeTarget(DeviceObject* device);

}  // namespace kern
