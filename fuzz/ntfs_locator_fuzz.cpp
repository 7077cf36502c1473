// Feeds NTFS volumes to the storage-file locator. The input is a sparse volume: one byte of flags,
// two bytes the partition's first sector, and then any number of sectors, each a 4-byte sector
// number (taken modulo the disk's size) and its 512 bytes; everything else on the 16 MiB
// in-memory disk reads as zero. Flag 1 also walks a path below the root as the boot status file
// repair does (WINDOWS, then BOOTSTAT.DAT in it, and its first sector through its run list).
// The seeds are tiny volumes made by mkntfs and ntfs-3g, cut down to the sectors the locator
// reads (NtfsSeeds in kordrv/tests/ntfs_locator_test.cpp).
//
// Whatever the locator returns must lie inside the disk's 32-bit sectors, at or after the
// partition's first sector, with no empty run, and sum up to its head; every call must give back
// all the memory it took.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/sparse_volume.h"
#include "kordrv/BaseFunc.h"
#include "kordrv/NTFSInit.h"
#include "platform/kernel/pool.h"

namespace {

constexpr uint32_t kDiskSectors = 32768;

void BootStatusWalk(SparseVolume* w, uint32_t first) {
  kor::MftInfo* info = kor::FindMFT(w->disk, w->drive, first);
  if (info == nullptr) return;
  const uint32_t dir_number = kor::FindFileRecordNumber(u"WINDOWS", nullptr, info);
  uint8_t* dir = kor::GetFileRecord(dir_number, nullptr, info);
  if (dir != nullptr) {
    const uint32_t file_number = kor::FindFileRecordNumber(u"BOOTSTAT.DAT", dir, info);
    uint8_t* file = kor::GetFileRecord(file_number, nullptr, info);
    if (file != nullptr) {
      kor::RunNode* runs =
          kor::GetRunListGivenFileRecord(kor::kAttrData, file, nullptr, false, info);
      kor::FreeBlock(kor::ReadRunMappedSectors(nullptr, 0, 1, false, runs, info));
      kor::FreeRunList(runs);
      kor::FreeBlock(file);
    }
    kor::FreeBlock(dir);
  }
  kor::FreeMftInfo(info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SparseVolume* world = new SparseVolume(kDiskSectors);
  if (size < 3 || size > 128 * 516) return 0;
  kern::PoolDisarmFaults();

  const uint8_t flags = data[0];
  const uint32_t first = world->Load(data, size);

  const int64_t blocks = kern::PoolTotalsForTag(kor::kPoolTag).blocks;
  kor::RunNode* list = kor::GetStorageFileInfoNTFS(world->drive, world->disk, first);
  if (list != nullptr) {
    uint64_t sum = 0;
    for (const kor::RunNode* r = list->next; r != nullptr; r = r->next) {
      if (r->length == 0 || r->start < first || uint64_t{r->start} + r->length > 0x100000000ULL) {
        std::abort();
      }
      sum += r->length;
    }
    if (sum != list->length || list->start != first) std::abort();
    kor::FreeRunList(list);
  }
  if ((flags & 1) != 0) BootStatusWalk(world, first);
  if (kern::PoolTotalsForTag(kor::kPoolTag).blocks != blocks) std::abort();  // a leak
  return 0;
}
