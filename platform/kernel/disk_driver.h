// Our disk driver: the bottom device of every stack, over a block backend.
//
// Reads and writes need whole sectors inside the disk (else STATUS_INVALID_PARAMETER) and are
// carried out by worker threads, as a real disk completes them later: the dispatch routine marks
// the request pending and returns STATUS_PENDING. With zero workers requests complete inline on
// the caller's thread. Flush waits for the backend's flush, in order with the transfers queued
// before it. Plug-and-play start and remove and power requests succeed (remove drains the queue).
// Device control answers the disk's length and geometry; other codes are refused.
//
// A DiskDriver owns the driver object shared by the disks it creates; each disk owns its worker
// threads, and the caller owns the backend, which must outlive the disk.
#pragma once
#include <memory>

#include "platform/kernel/block_backend.h"
#include "platform/kernel/device.h"

namespace kern {

// Device-control codes the disk answers.
constexpr uint32_t kDiskGetDriveGeometry = 0x00070000;
constexpr uint32_t kDiskGetLengthInfo = 0x0007405C;

struct DiskGeometry {
  int64_t cylinders;
  uint32_t media_type;  // 12 = fixed disk
  uint32_t tracks_per_cylinder;
  uint32_t sectors_per_track;
  uint32_t bytes_per_sector;
};

class DiskDriver {
 public:
  DiskDriver();
  ~DiskDriver();
  DiskDriver(const DiskDriver&) = delete;
  DiskDriver& operator=(const DiskDriver&) = delete;

  // Creates a disk over `backend` with `workers` completion threads (0: complete inline).
  DeviceObject* CreateDisk(BlockBackend* backend, int workers = 2);
  // Stops the disk's workers (after finishing what is queued) and deletes it. Anything stacked
  // on the disk must have been detached.
  void DestroyDisk(DeviceObject* disk);
  DriverObject* driver() { return &driver_; }

  // Requests the disk's workers have carried out (for tests).
  static uint64_t TransfersDone(DeviceObject* disk);
  // Keeps the disk's worker threads on one processor (for measurements that place the threads);
  // false when the host refuses.
  static bool PinWorkers(DeviceObject* disk, int cpu);

 private:
  DriverObject driver_;
};

}  // namespace kern
