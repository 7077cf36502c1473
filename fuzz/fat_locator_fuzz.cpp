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

#include "fuzz/sparse_volume.h"
#include "kordrv/BaseFunc.h"
#include "kordrv/FATInit.h"

namespace {

constexpr uint32_t kDiskSectors = 16384;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SparseVolume* world = new SparseVolume(kDiskSectors);
  if (size < 3 || size > 64 * 516) return 0;
  const uint8_t kind = data[0] % 3;
  const uint32_t first = world->Load(data, size);

  kor::DriveRecord* d = world->drive;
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
