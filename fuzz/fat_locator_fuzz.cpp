// Feeds FAT volumes to the storage-file locators. The input is a sparse volume: one byte picks
// the locator (FAT12, FAT16 or FAT32), two bytes the partition's first sector, and then any
// number of sectors, each a 4-byte sector number (taken modulo the disk's size) and its 512
// bytes; everything else on the 8 MiB in-memory disk reads as zero. The seeds are small volumes
// made by mkfs.fat and mtools, cut down to their sectors that are not all zero
// (kordrv/tests/fixtures/make_fat_images.sh --seeds).
//
// Whatever the locator returns must lie inside the disk's 32-bit sectors and sum up to its head.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kordrv/BaseFunc.h"
#include "kordrv/FATInit.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/memory_backend.h"

namespace {

constexpr uint32_t kDiskSectors = 16384;

struct World {
  kern::MemoryBackend mem{uint64_t{kDiskSectors} * 512};
  kern::DiskDriver disks;
  kern::DeviceObject* disk = disks.CreateDisk(&mem, 0);
  kor::KorDriver driver;
  kor::DriveRecord* drive = kor::NewDriveRecord(&driver, disk);
  std::vector<uint32_t> written;
  World() {
    kor::SetDriveDefaults(drive);
    driver.trace_flags = 0x7;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size < 3 || size > 64 * 516) return 0;
  static const uint8_t zero[512] = {};
  for (uint32_t s : world->written) world->mem.Write(uint64_t{s} * 512, zero, 512);
  world->written.clear();
  world->driver.trace.Clear();

  const uint8_t kind = data[0] % 3;
  const uint32_t first = static_cast<uint32_t>(data[1] | data[2] << 8) % kDiskSectors;
  for (size_t at = 3; at + 516 <= size; at += 516) {
    uint32_t sector;
    std::memcpy(&sector, data + at, 4);
    sector %= kDiskSectors;
    world->mem.Write(uint64_t{sector} * 512, data + at + 4, 512);
    world->written.push_back(sector);
  }

  kor::DriveRecord* d = world->drive;
  d->init_error = 0;
  kor::RunNode* list = kind == 0   ? kor::GetStorageFileInfoFAT12(d, world->disk, first)
                       : kind == 1 ? kor::GetStorageFileInfoFAT16(d, world->disk, first)
                                   : kor::GetStorageFileInfoFAT32(d, world->disk, first);
  if (list != nullptr) {
    uint64_t sum = 0;
    for (const kor::RunNode* r = list->next; r != nullptr; r = r->next) {
      // a run inside the partition's 32-bit sectors, never empty
      if (r->length == 0 || r->start < first || uint64_t{r->start} + r->length > 0x100000000ULL) {
        std::abort();
      }
      sum += r->length;
    }
    if (sum != list->length) std::abort();
    kor::FreeRunList(list);
  }
  return 0;
}
