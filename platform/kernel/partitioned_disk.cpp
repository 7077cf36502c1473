/*
 * Presents each partition of a disk as its own named device. Present asks the disk its length,
 * reads the partition tables through synchronous reads, and creates and registers one device per
 * partition plus partition 0 for the whole disk, each with a PartitionState in its extension.
 * Reads and writes are bounds-checked, shifted by the partition's first byte and passed to the
 * disk. Partition-info and length controls are answered locally; everything else is forwarded.
 * Remove and Withdraw unregister and delete what Present made, and the destructor withdraws every
 * disk.
 */
#include "platform/kernel/partitioned_disk.h"

#include <cstdio>
#include <cstring>

#include "platform/kernel/disk_driver.h"
#include "platform/kernel/partition_table.h"
#include "platform/kernel/request.h"
#include "platform/kernel/volume.h"

namespace kern {
namespace {

struct PartitionState {
  DeviceObject* disk = nullptr;
  uint64_t first_byte = 0;
  uint64_t length = 0;
  PartitionInformation info{};
  VolumeBlock volume;
};

PartitionState* StateOf(DeviceObject* d) {
  return *static_cast<PartitionState**>(d->extension);
}

// Completes the request and returns the same status, so a dispatch routine can end with one call.
Status Finish(Request* r, Status status, uintptr_t information = 0) {
  CompleteWith(r, status, information);
  return status;
}

Status Forward(DeviceObject* device, Request* r) {
  CopyCurrentToNext(r);
  // The request goes on to the disk in the next stack location, unchanged.
  return CallDevice(StateOf(device)->disk, r);
}

Status Succeed(DeviceObject*, Request* r) {
  return Finish(r, STATUS_SUCCESS);
}

Status DispatchTransfer(DeviceObject* device, Request* r) {
  PartitionState* st = StateOf(device);
  const auto& t = CurrentLocation(r)->parameters.transfer;
  // Checks bounds only, in the same wrap-safe order as the disk; sector alignment and buffer size
  // are left to the disk.
  if (t.byte_offset > st->length || t.length > st->length - t.byte_offset) {
    return Finish(r, STATUS_INVALID_PARAMETER);
  }
  CopyCurrentToNext(r);
  // On a partition starting at sector 2048, a read at offset 4096 reaches the disk at 1048576 +
  // 4096 = 1052672.
  NextLocation(r)->parameters.transfer.byte_offset = t.byte_offset + st->first_byte;
  return CallDevice(st->disk, r);
}

// Copies `bytes` of `answer` into the request's output, or refuses a short output.
Status Answer(Request* r, const void* answer, uint32_t bytes) {
  if (CurrentLocation(r)->parameters.control.output_length < bytes || r->system_buffer == nullptr) {
    return Finish(r, STATUS_BUFFER_TOO_SMALL);
  }
  std::memcpy(r->system_buffer, answer, bytes);
  return Finish(r, STATUS_SUCCESS, bytes);
}

Status DispatchControl(DeviceObject* device, Request* r) {
  PartitionState* st = StateOf(device);
  switch (CurrentLocation(r)->parameters.control.code) {
    case kDiskGetPartitionInfo:
      return Answer(r, &st->info, sizeof st->info);
    case kDiskGetLengthInfo: {
      auto length = static_cast<int64_t>(st->length);
      return Answer(r, &length, sizeof length);
    }
    default:
      // Any other code, geometry included, is answered by the disk.
      return Forward(device, r);
  }
}

uint64_t DiskBytes(DeviceObject* disk) {
  int64_t length = 0;
  Event done(EventKind::kNotification, false);
  IoStatusBlock sb;
  Request* r = BuildDeviceControl(kDiskGetLengthInfo, disk, &length, 0, sizeof length, &done, &sb);
  // A zero answer leaves no sectors to scan, so only partition 0, of length 0, is presented.
  if (r == nullptr) return 0;
  CallDevice(disk, r);
  // Waits on the event because the disk may answer pending and complete from a worker thread.
  done.Wait();
  return Succeeded(sb.status) && length > 0 ? static_cast<uint64_t>(length) : 0;
}

}  // namespace

std::string PartitionDeviceName(uint32_t disk, uint32_t partition) {
  char name[64];
  // Disk 0, partition 1 gives \Device\Harddisk0\Partition1.
  std::snprintf(name, sizeof name, "\\Device\\Harddisk%u\\Partition%u", disk, partition);
  return name;
}

PartitionedDiskDriver::PartitionedDiskDriver() {
  InitializeDriverObject(&driver_, "partitioned disk");
  // Every major code not set below is forwarded to the disk.
  for (auto& d : driver_.dispatch) d = Forward;
  driver_.dispatch[kMajorCreate] = Succeed;
  driver_.dispatch[kMajorClose] = Succeed;
  driver_.dispatch[kMajorCleanup] = Succeed;
  driver_.dispatch[kMajorPnp] = Succeed;
  driver_.dispatch[kMajorPower] = Succeed;
  driver_.dispatch[kMajorRead] = DispatchTransfer;
  driver_.dispatch[kMajorWrite] = DispatchTransfer;
  driver_.dispatch[kMajorDeviceControl] = DispatchControl;
}

PartitionedDiskDriver::~PartitionedDiskDriver() {
  Withdraw();
}

Status PartitionedDiskDriver::Present(DeviceObject* disk, uint32_t number, DeviceNamespace* names) {
  if (disk == nullptr || names == nullptr) return STATUS_INVALID_PARAMETER;
  const uint64_t bytes = DiskBytes(disk);
  std::vector<PartitionEntry> entries = ReadPartitionTables(
      [disk](uint32_t sector, uint8_t* out) {
        return Succeeded(TransferAndWait(kMajorRead, disk, out, 512, uint64_t{sector} * 512));
      },
      bytes / 512);
  // Partition 0 is the whole disk.
  entries.insert(entries.begin(), PartitionEntry{0, 0, 0, 0, false});

  // Collects the devices made so far, so a failure part way deletes them through Remove.
  Disk presented{number, names, {}};
  for (size_t p = 0; p < entries.size(); ++p) {
    const PartitionEntry& e = entries[p];
    const std::string name = PartitionDeviceName(number, static_cast<uint32_t>(p));
    DeviceObject* device = nullptr;
    Status s = CreateDevice(&driver_, sizeof(PartitionState*), name, kDeviceTypeDisk,
                            disk->characteristics, false, &device);
    if (!Succeeded(s)) {
      Remove(&presented);
      return s;
    }
    auto* st = new PartitionState;
    *static_cast<PartitionState**>(device->extension) = st;
    st->disk = disk;
    st->first_byte = uint64_t{e.first} * 512;
    st->length = p == 0 ? bytes : uint64_t{e.sectors} * 512;
    st->info.starting_offset = static_cast<int64_t>(st->first_byte);
    st->info.length = static_cast<int64_t>(st->length);
    st->info.hidden_sectors = e.hidden_sectors;
    st->info.number = static_cast<uint32_t>(p);
    st->info.type = e.type;
    st->info.boot_indicator = e.bootable ? 1 : 0;
    st->info.recognized = IsRecognizedType(e.type) ? 1 : 0;
    // Only numbered partitions carry a volume block; partition 0 has none.
    if (p != 0) device->volume = &st->volume;
    device->flags = (device->flags | kDeviceDirectIo) & ~kDeviceInitializing;
    device->alignment = disk->alignment;
    // One more stack location than the disk, since each request is copied to the next location
    // before it goes to the disk.
    device->stack_size = static_cast<int8_t>(disk->stack_size + 1);
    // Presenting the same disk number twice in one namespace fails here on partition 0 with a name
    // collision.
    s = names->Register(name, device);
    if (!Succeeded(s)) {
      // This device is not yet in presented.devices, so it is freed here before the others are
      // removed.
      delete st;
      DeleteDevice(device);
      Remove(&presented);
      return s;
    }
    presented.devices.push_back(device);
  }
  disks_.push_back(std::move(presented));
  return STATUS_SUCCESS;
}

void PartitionedDiskDriver::Remove(Disk* disk) {
  for (DeviceObject* device : disk->devices) {
    disk->names->Unregister(device->name);
    // The volume pointer is cleared first because it points into the state deleted next.
    device->volume = nullptr;
    delete StateOf(device);
    DeleteDevice(device);
  }
  disk->devices.clear();
}

void PartitionedDiskDriver::Withdraw() {
  for (Disk& d : disks_) Remove(&d);
  disks_.clear();
}

std::vector<DeviceObject*> PartitionedDiskDriver::Partitions(uint32_t number) const {
  for (const Disk& d : disks_) {
    // The first disk presented with this number wins; an unknown number gives an empty list.
    if (d.number == number) return d.devices;
  }
  return {};
}

}  // namespace kern
