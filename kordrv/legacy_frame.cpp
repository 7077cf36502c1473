/*
 * Loads the driver in the legacy frame and builds its filters. LegacyDriverEntry fills the driver
 * record and dispatch table, then AttachToDisks walks the disks by name, makes a drive record over
 * each disk's partition 0, and attaches filters with AttachPartition to partition 0 and to the
 * partitions that MatchProtectedArea pairs with a protected area. QueryDevice is a synchronous
 * device-control call that fetches each partition's geometry. Each filter's LegacyExtension holds
 * the drive record and the partition's first sector and length, which ReadWrite uses to refuse
 * out-of-range requests. UnloadLegacyDriver takes the filters off each named stack from the top,
 * then frees the driver.
 */
#include "kordrv/legacy_frame.h"

#include <cstring>

#include "kordrv/BaseFunc.h"
#include "kordrv/KorFunc.h"
#include "kordrv/control_interface.h"
#include "kordrv/driver_init.h"
#include "kordrv/pnp_frame.h"
#include "kordrv/trace.h"
#include "platform/kernel/partitioned_disk.h"
#include "platform/kernel/volume.h"

namespace kor {
namespace {

constexpr const char* kModule = "kordrv";
// The partition query's reply buffer is this fixed size, and the assertion keeps it in step with
// the structure it is read as.
constexpr uint32_t kPartitionInfoBytes = 32;
static_assert(sizeof(kern::PartitionInformation) == kPartitionInfoBytes);

LegacyExtension* Ext(kern::DeviceObject* d) {
  return static_cast<LegacyExtension*>(d->extension);
}

// Hands the request to the device below with a copy of this filter's location, whose completion
// routine, context and control bits are cleared.
kern::Status PassThrough(kern::DeviceObject* device, kern::Request* request) {
  kern::CopyCurrentToNext(request);
  return kern::CallDevice(Ext(device)->common.lower, request);
}

kern::Status TracedPassThrough(kern::DeviceObject* device, kern::Request* request) {
  TraceIf(KorDriverOf(device->driver), kTraceProgress, "%s: passing %s down\n", "KorDispatch",
          kern::CurrentLocation(request)->major == kern::kMajorShutdown ? "SHUTDOWN" : "FLUSH");
  return PassThrough(device, request);
}

// Reads and writes: refused when they reach past the partition, else the engine's.
kern::Status ReadWrite(kern::DeviceObject* device, kern::Request* request) {
  const LegacyExtension* ext = Ext(device);
  const auto& t = kern::CurrentLocation(request)->parameters.transfer;
  // The bound is worked in 64 bits and checked as length > end - offset, so offset + length can
  // never wrap. With 100 sectors the end is 51200, and a 512-byte request at offset 51000 is
  // refused because 512 > 200.
  const uint64_t end = uint64_t{ext->partition_sectors} * 512;
  // A length of 0 means no bound of its own, as on partition 0, so the check is skipped there.
  if (ext->partition_sectors != 0 && (t.byte_offset > end || t.length > end - t.byte_offset)) {
    kern::CompleteWith(request, kern::STATUS_INVALID_PARAMETER, 0);
    return kern::STATUS_INVALID_PARAMETER;
  }
  return LegacyRedirectReadWrite(device, request);
}

kern::Status CompleteCreate(kern::DeviceObject*, kern::Request* request) {
  kern::CompleteWith(request, kern::STATUS_SUCCESS, 0);
  return kern::STATUS_SUCCESS;
}

}  // namespace

kern::Status LegacyDriverEntry(kern::DriverObject* driver, const std::string& registry_path,
                               kern::DeviceNamespace* names) {
  // An existing driver record is kept, so only the first entry creates one.
  if (driver->context == nullptr) driver->context = new KorDriver;
  KorDriver* drv = KorDriverOf(driver);
  drv->driver_object = driver;
  drv->registry_path = registry_path;
  drv->legacy_frame = true;
  driver->names = names;
  // Every major code falls through to PassThrough first, and the lines below then override the
  // ones this frame handles itself. Doing it in the other order would wipe those out.
  for (auto& d : driver->dispatch) d = PassThrough;
  driver->dispatch[kern::kMajorCreate] = CompleteCreate;
  driver->dispatch[kern::kMajorRead] = ReadWrite;
  driver->dispatch[kern::kMajorWrite] = ReadWrite;
  driver->dispatch[kern::kMajorDeviceControl] = DispatchDeviceControl;
  driver->dispatch[kern::kMajorFlushBuffers] = TracedPassThrough;
  driver->dispatch[kern::kMajorShutdown] = TracedPassThrough;
  // Leaving add_device and unload empty keeps plug-and-play from adding devices and stops the
  // driver from being unloaded while its filters stand.
  driver->add_device = nullptr;
  driver->unload = nullptr;
  // The result is ignored. Loading succeeds even when no partition was protected.
  AttachToDisks(driver);
  return kern::STATUS_SUCCESS;
}

kern::DeviceObject* OpenPartitionDevice(const kern::DeviceNamespace* names, uint32_t disk,
                                        uint32_t partition) {
  if (names == nullptr) return nullptr;
  kern::DeviceObject* top = nullptr;
  kern::OpenNamedDevice(*names, kern::PartitionDeviceName(disk, partition), &top);
  return top;
}

kern::Status QueryDevice(kern::DeviceObject* device, uint32_t code, const void* in,
                         uint32_t in_length, void* out, uint32_t out_length) {
  // A single buffer carries both the input and the reply, so it is sized to the larger of the two
  // lengths.
  const uint32_t size = in_length > out_length ? in_length : out_length;
  auto* buffer = static_cast<uint8_t*>(AllocateZeroed(size));
  if (buffer == nullptr) return kern::STATUS_INSUFFICIENT_RESOURCES;
  if (in_length != 0) std::memcpy(buffer, in, in_length);
  kern::Event done(kern::EventKind::kNotification, false);
  kern::IoStatusBlock sb;
  kern::Request* r =
      kern::BuildDeviceControl(code, device, buffer, in_length, out_length, &done, &sb);
  if (r == nullptr) {
    FreeBlock(buffer);
    return kern::STATUS_INSUFFICIENT_RESOURCES;
  }
  kern::CallDevice(device, r);
  // The wait blocks until the request's completion signals the event, so sb and the buffer are
  // final after this.
  done.Wait();
  // Only as many bytes as the caller's buffer holds are copied. A reply of 40 bytes into a 32-byte
  // out copies 32.
  uintptr_t n = sb.information < out_length ? sb.information : out_length;
  if (kern::Succeeded(sb.status) && n != 0) std::memcpy(out, buffer, n);
  FreeBlock(buffer);
  return sb.status;
}

ProtectedArea* MatchProtectedArea(DriveRecord* drive, uint64_t start, uint64_t length,
                                  uint8_t type) {
  for (ProtectedArea* a = drive->first_area; a != nullptr; a = a->next) {
    // The end is compared in 64 bits, with the area's inclusive end turned into an exclusive one.
    // An area 63..1062 matches start 63 and length 1000.
    if (a->start == start && uint64_t{a->end} + 1 == start + length && a->type == type) {
      if (a->spare != 0) KOR_BREAK(drive->driver, kModule);  // a second partition on one area
      a->spare = 1;
      return a;
    }
  }
  return nullptr;
}

kern::DeviceObject* AttachPartition(uint32_t disk, uint32_t partition, uint32_t start_sector,
                                    uint32_t sectors, kern::DriverObject* driver,
                                    DriveRecord* drive, kern::DeviceObject* partition0,
                                    bool check_mounted) {
  if (driver->names == nullptr) return nullptr;
  const std::string name = kern::PartitionDeviceName(disk, partition);
  if (check_mounted) {
    kern::DeviceObject* top = nullptr;
    // A partition that cannot be opened, has no volume block or is already mounted gets no filter.
    if (!kern::Succeeded(kern::OpenNamedDevice(*driver->names, name, &top)) ||
        top->volume == nullptr || kern::VolumeMounted(top)) {
      return nullptr;
    }
  }
  kern::DeviceObject* filter = nullptr;
  if (!kern::Succeeded(kern::CreateDevice(driver, sizeof(LegacyExtension), "",
                                          kern::kDeviceTypeDisk, 0, false, &filter))) {
    return nullptr;
  }
  filter->flags |= kern::kDeviceDirectIo;
  LegacyExtension* ext = Ext(filter);
  ext->common.driver = driver;
  ext->common.filter = filter;
  ext->common.drive = drive;
  // Requests reaching this filter carry offsets within the partition, and the engine adds
  // partition_start to them.
  ext->common.partition_relative = true;
  ext->common.partition_start = start_sector;
  ext->partition_number = partition;
  ext->disk_number = disk;
  // Partition 0's own filter stands as its disk's partition 0.
  ext->partition0 = partition0 != nullptr ? partition0 : filter;
  ext->partition_sectors = sectors;
  kern::DeviceObject* lower = nullptr;
  if (!kern::Succeeded(kern::AttachToNamedDevice(*driver->names, filter, name, &lower))) {
    // The filter is deleted when attaching fails, so a failed call leaves no device behind.
    kern::DeleteDevice(filter);
    return nullptr;
  }
  ext->common.lower = lower;
  // The filter takes its alignment from the device below. The initializing flag is cleared last,
  // once lower is set and the filter can pass requests down.
  filter->alignment = lower->alignment;
  filter->flags &= ~kern::kDeviceInitializing;
  return filter;
}

bool AttachToDisks(kern::DriverObject* driver) {
  KorDriver* drv = KorDriverOf(driver);
  // One reply buffer serves every partition query and is cleared before each one.
  auto* info = static_cast<kern::PartitionInformation*>(AllocateZeroed(kPartitionInfoBytes));
  if (info == nullptr) return false;
  bool result = false;
  // Disks are numbered from 0 until partition 0 of disk n cannot be opened, so the first gap in
  // the numbering ends the scan.
  for (uint32_t n = 0;; ++n) {
    kern::DeviceObject* d0 = OpenPartitionDevice(driver->names, n, 0);
    if (d0 == nullptr) break;
    DriveRecord* drive = NewDriveRecord(drv, d0);
    if (drive == nullptr) {
      KOR_BREAK(drv, kModule);
      continue;
    }
    if (InitializeDriver(drive)) {
      drv->drives.push_back(drive);
      // Partition 0 is the whole disk: it has no start offset, no bound of its own and no mount
      // check.
      kern::DeviceObject* f0 = AttachPartition(n, 0, 0, 0, driver, drive, nullptr, false);
      if (f0 != nullptr) Ext(f0)->common.active = 1;
      for (uint32_t p = 1;; ++p) {
        kern::DeviceObject* dp = OpenPartitionDevice(driver->names, n, p);
        if (dp == nullptr) break;
        std::memset(info, 0, kPartitionInfoBytes);
        if (!kern::Succeeded(QueryDevice(dp, kern::kDiskGetPartitionInfo, nullptr, 0, info,
                                         kPartitionInfoBytes))) {
          continue;
        }
        // Byte offsets are turned into 512-byte sectors, so an offset of 32256 gives sector 63.
        const uint64_t start = static_cast<uint64_t>(info->starting_offset) / 512;
        const uint64_t length = static_cast<uint64_t>(info->length) / 512;
        // Partitions beyond 32-bit sector numbers are skipped, because areas and the filter's
        // fields hold 32-bit sectors.
        if (start > UINT32_MAX || length > UINT32_MAX ||
            MatchProtectedArea(drive, start, length, info->type) == nullptr) {
          continue;
        }
        kern::DeviceObject* fp =
            AttachPartition(n, p, static_cast<uint32_t>(start), static_cast<uint32_t>(length),
                            driver, drive, d0, true);
        if (fp == nullptr) {
          KOR_BREAK(drv, kModule);
          continue;
        }
        Ext(fp)->common.active = 1;
        // Only a filtered partition other than partition 0 makes the result true.
        result = true;
      }
    } else if (drive->storage_runs != nullptr) {
      // Not protected since this start, but the control interface must be reachable on the disk
      // that holds the storage file: an inactive filter, which never uses its first sector.
      drv->drives.push_back(drive);
      // The inactive filter has no start and no bound, and it is not marked active.
      AttachPartition(n, 1, 0, 0, driver, drive, d0, true);
    } else {
      ReleaseDriveRecord(drive);
    }
  }
  FreeBlock(info);
  return result;
}

void UnloadLegacyDriver(kern::DriverObject* driver) {
  if (driver->names != nullptr) {
    for (kern::DeviceObject* named : driver->names->Devices()) {
      kern::DeviceObject* top = kern::TopOfStack(named);
      // Devices are removed from the top of each named stack downward while they belong to this
      // driver. The walk stops at the named device itself or at the first device of another
      // driver.
      while (top != named && top->driver == driver) {
        kern::DeviceObject* below = top->attached_to;
        kern::DetachFromStack(below);
        kern::DeleteDevice(top);
        top = below;
      }
    }
  }
  // Driver state is freed only after every filter of this driver has been deleted.
  UnloadKorDriver(driver);
}

}  // namespace kor
