// The disk the locator fuzzers hand to the driver: an in-memory disk of a fixed number of
// sectors with a driver record over it, reused from input to input. An input's volume is sparse:
// after a 3-byte header (one byte for the fuzzer's own use, two bytes the partition's first
// sector), any number of {4-byte sector number, taken modulo the disk's size; 512 bytes}
// pieces; every other sector reads as zero (the previous input's sectors are zeroed first).
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "kordrv/BaseFunc.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/memory_backend.h"

struct SparseVolume {
  explicit SparseVolume(uint32_t disk_sectors)
      : sectors(disk_sectors), mem(uint64_t{disk_sectors} * 512) {
    disk = disks.CreateDisk(&mem, 0);
    drive = kor::NewDriveRecord(&driver, disk);
    kor::SetDriveDefaults(drive);
    driver.trace_flags = 0x7;  // every trace is formatted, so its arguments are exercised
  }

  // Lays out the input's sectors and returns the partition's first sector.
  uint32_t Load(const uint8_t* data, size_t size) {
    static const uint8_t zero[512] = {};
    for (uint32_t s : written) mem.Write(uint64_t{s} * 512, zero, 512);
    written.clear();
    driver.trace.Clear();
    drive->init_error = 0;
    for (size_t at = 3; at + 516 <= size; at += 516) {
      uint32_t sector;
      std::memcpy(&sector, data + at, 4);
      sector %= sectors;
      mem.Write(uint64_t{sector} * 512, data + at + 4, 512);
      written.push_back(sector);
    }
    return static_cast<uint32_t>(data[1] | data[2] << 8) % sectors;
  }

  uint32_t sectors;
  kern::MemoryBackend mem;
  kern::DiskDriver disks;
  kern::DeviceObject* disk = nullptr;
  kor::KorDriver driver;
  kor::DriveRecord* drive = nullptr;
  std::vector<uint32_t> written;
};
