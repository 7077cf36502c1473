// The legacy frame: the driver finds the disks itself when it is loaded and attaches by name.
//
// For disk n = 0, 1, ... while "\Device\Harddisk<n>\Partition0" can be opened, the frame makes a
// drive record over partition 0 (so every sector the engine sends goes to the whole disk, by
// absolute sector) and runs InitializeDriver. On a protected disk it attaches an active filter to
// partition 0 and to every partition that is exactly one of the disk's protected areas (same
// first sector, same end, same type), marking the area as attached; a partition whose volume is
// already mounted is left alone, since its file system would pass a filter by. On a disk that has
// a storage file but is not protected since this start, it attaches one inactive filter to
// partition 1, so that the control interface reaches the driver there. Other disks get nothing.
//
// A partition filter sees partition-relative offsets; the engine adds the partition's first
// sector (FilterExtension::partition_relative and partition_start). Since the engine sends what
// it maps to partition 0, a read or write that reaches past the end of a protected partition is
// refused by its filter with STATUS_INVALID_PARAMETER, as the partition itself would refuse it,
// rather than let through to whatever lies beyond. Reads and writes take the legacy order of the
// engine (LegacyRedirectReadWrite), device control the shorter list of
// refused codes; create completes at once; everything else, plug-and-play and power included, is
// passed down with a copy of the filter's location and no completion routine. The frame has no
// add-device or unload routine: its filters live until the machine stops, when
// UnloadLegacyDriver (a power-off) takes them away with the driver's memory.
//
// Names are looked up in the namespace the driver is loaded with (DriverObject::names).
#pragma once
#include <cstdint>
#include <string>

#include "kordrv/filter_extension.h"
#include "kordrv/records.h"
#include "platform/kernel/device_namespace.h"
#include "platform/kernel/request.h"

namespace kor {

// The extension of a legacy filter: the part every frame shares, then this frame's own fields.
struct LegacyExtension {
  FilterExtension common;
  uint32_t disk_number;
  uint32_t partition_number;
  kern::DeviceObject* partition0;  // the disk's partition 0, or this filter itself on partition 0
  uint32_t partition_sectors;      // the partition's length; 0 where the device below checks
};

kern::Status LegacyDriverEntry(kern::DriverObject* driver, const std::string& registry_path,
                               kern::DeviceNamespace* names);
// True when at least one protected partition (other than partition 0) got a filter.
bool AttachToDisks(kern::DriverObject* driver);
// A filter on "\Device\Harddisk<disk>\Partition<partition>", or none. With `check_mounted`, a
// partition that cannot be opened, has no volume block or is mounted already gets none.
// `sectors` bounds the filter's requests (0: no bound of its own).
kern::DeviceObject* AttachPartition(uint32_t disk, uint32_t partition, uint32_t start_sector,
                                    uint32_t sectors, kern::DriverObject* driver,
                                    DriveRecord* drive, kern::DeviceObject* partition0,
                                    bool check_mounted);
// The top of the named partition's stack, or none.
kern::DeviceObject* OpenPartitionDevice(const kern::DeviceNamespace* names, uint32_t disk,
                                        uint32_t partition);
// Sends a device-control request to `device` and waits for it; `out` gets what comes back.
kern::Status QueryDevice(kern::DeviceObject* device, uint32_t code, const void* in,
                         uint32_t in_length, void* out, uint32_t out_length);
// The first protected area that is exactly the partition [start, start + length) of `type`;
// it gets the attached mark. None when there is no such area.
ProtectedArea* MatchProtectedArea(DriveRecord* drive, uint64_t start, uint64_t length,
                                  uint8_t type);
// Power-off: detaches and deletes every filter of the driver and frees the driver's memory.
void UnloadLegacyDriver(kern::DriverObject* driver);

}  // namespace kor
