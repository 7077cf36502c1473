// The extension of a filter device: what the frame keeps for each device it attaches, and what
// the redirection engine needs of it (the active flag, the drive record and, in the legacy frame,
// the partition's first sector).
#pragma once
#include <cstdint>

#include "kordrv/records.h"
#include "platform/kernel/device.h"
#include "platform/kernel/sync.h"

namespace kor {

struct FilterExtension {
  kern::DriverObject* driver;
  kern::DeviceObject* filter;
  kern::DeviceObject* lower;
  kern::DeviceObject* physical;
  kern::Event* paging_event;
  uint32_t paging_count;
  uint8_t active;  // 1 while InitializeDriver has succeeded for this disk
  DriveRecord* drive;
  // Legacy frame: partitions see partition-relative offsets.
  bool partition_relative;
  uint32_t partition_start;
};

}  // namespace kor
