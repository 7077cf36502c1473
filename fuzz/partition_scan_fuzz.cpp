// Feeds partition tables to the partition scan: the input is a list of (sector, 512 bytes)
// pieces written to an otherwise empty 32 MiB disk in memory — the sector number is the piece's
// first two bytes, little-endian, times 8 — and the whole disk is then scanned as at start.
#include <cstdint>
#include <cstring>

#include "kordrv/BaseFunc.h"
#include "kordrv/enable.h"
#include "kordrv/partition_scan.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/memory_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kern::DiskDriver* disks = new kern::DiskDriver;
  constexpr uint64_t kDiskBytes = uint64_t{32} << 20;
  kern::MemoryBackend mem(kDiskBytes);
  for (size_t at = 0; at + 2 <= size;) {
    uint64_t sector = uint64_t{data[at]} | uint64_t{data[at + 1]} << 8;
    at += 2;
    size_t n = size - at < 512 ? size - at : 512;
    uint8_t buf[512] = {};
    std::memcpy(buf, data + at, n);
    at += n;
    uint64_t offset = sector * 8 * 512;
    if (offset + 512 <= kDiskBytes) mem.Write(offset, buf, 512);
  }
  kern::DeviceObject* disk = disks->CreateDisk(&mem, 0);
  kor::KorDriver driver;
  driver.trace_flags = 0;
  kor::DriveRecord* drive = kor::NewDriveRecord(&driver, disk);
  if (drive != nullptr) {
    kor::SetDriveDefaults(drive);
    kor::GetStorageParameters(drive, disk);
    kor::ReleaseDriveRecord(drive);
  }
  kor::DropAllStatusRecords(&driver);
  disks->DestroyDisk(disk);
  return 0;
}
