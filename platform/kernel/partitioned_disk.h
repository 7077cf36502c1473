// The partitioned-disk driver: a disk as the machine names it, one device per partition.
//
// Presenting a disk as disk number n reads its partition tables (platform/kernel/partition_table.h)
// once and registers, in the machine's namespace, "\Device\Harddisk<n>\Partition0" for the whole
// disk and "\Device\Harddisk<n>\Partition<p>" for partition p = 1, 2, ... Partition devices are
// not stacked on the disk or on each other: each sends straight to the disk device beneath (its
// stack size is one more than the disk's), so a filter attached to one partition device sees
// only what is sent to that partition.
//
// A partition device takes reads and writes with byte offsets counted from its partition's first
// byte; one that reaches outside the partition fails with STATUS_INVALID_PARAMETER, the rest go on
// to the disk at the disk's offsets. It answers kDiskGetPartitionInfo with a PartitionInformation
// record and kDiskGetLengthInfo with the partition's length (STATUS_BUFFER_TOO_SMALL for short
// output), and sends every other device-control code, flushes and shutdowns on to the disk.
// Create, close and cleanup succeed, as do plug-and-play and power requests, which the disk does
// not see. Partitions 1, 2, ... carry a volume block (platform/kernel/volume.h); partition 0, the
// raw disk, does not.
//
// The driver owns the devices it presents; Withdraw (and the destructor) unregisters and deletes
// them, after whatever was attached on them has been detached. Present and Withdraw run at
// passive level; requests may flow through presented devices from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/device.h"
#include "platform/kernel/device_namespace.h"
#include "platform/kernel/status.h"

namespace kern {

constexpr uint32_t kDiskGetPartitionInfo = 0x00074004;

// The partition information record: 32 bytes, little-endian.
#pragma pack(push, 1)
struct PartitionInformation {
  int64_t starting_offset;  // bytes from the start of the disk
  int64_t length;           // bytes
  uint32_t hidden_sectors;  // the first sector as the partition's own table gives it
  uint32_t number;          // 0 for the whole disk
  uint8_t type;             // the table's type byte; 0 for the whole disk
  uint8_t boot_indicator;   // 1 when the table marks the partition bootable
  uint8_t recognized;       // 1 when the type holds a file system the machine mounts
  uint8_t rewrite;          // always 0: this driver never rewrites the tables
  uint8_t reserved[4];
};
#pragma pack(pop)
static_assert(sizeof(PartitionInformation) == 32);

// "\Device\Harddisk<disk>\Partition<partition>"
std::string PartitionDeviceName(uint32_t disk, uint32_t partition);

class PartitionedDiskDriver {
 public:
  PartitionedDiskDriver();
  ~PartitionedDiskDriver();
  PartitionedDiskDriver(const PartitionedDiskDriver&) = delete;
  PartitionedDiskDriver& operator=(const PartitionedDiskDriver&) = delete;

  // Presents `disk` as disk `number` in `names`. A disk whose tables cannot be read has partition
  // 0 only. Fails (nothing left behind) when a name is taken or memory is short.
  Status Present(DeviceObject* disk, uint32_t number, DeviceNamespace* names);
  // Unregisters and deletes every device presented so far.
  void Withdraw();
  // The devices presented for disk `number`, partition 0 first; empty when it was not presented.
  std::vector<DeviceObject*> Partitions(uint32_t number) const;
  DriverObject* driver() { return &driver_; }

 private:
  struct Disk {
    uint32_t number;
    DeviceNamespace* names;
    std::vector<DeviceObject*> devices;  // partition 0 first
  };
  void Remove(Disk* disk);
  DriverObject driver_;
  std::vector<Disk> disks_;
};

}  // namespace kern
