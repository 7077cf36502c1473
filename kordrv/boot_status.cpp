/*
 * Repairs BOOTSTAT.DAT on disk by partition type. The NTFS path finds the MFT, then the
 * directory's record, then the file's record and its data runs. The FAT32 path reads the boot
 * sector and finds the directory entry, then the file entry. Both paths read the file's first
 * sector into the caller's 512-byte buffer, set two bytes and write that same sector back. Each
 * helper frees everything it looked up before returning, and UpdateWinXpBootStatusFile owns the
 * scratch sector for both attempts.
 */
#include "kordrv/boot_status.h"

#include "kordrv/BaseFunc.h"
#include "kordrv/FATInit.h"
#include "kordrv/NTFSInit.h"
#include "kordrv/NTFuncs.h"
#include "kordrv/trace.h"

namespace kor {
namespace {

void MarkBootStatus(uint8_t* sector) {
  // Only the buffer changes here; the callers write it back, and only after a successful read of
  // the same sector.
  sector[10] = 0x01;
  sector[11] = 0x01;
}

}  // namespace

bool UpdateWinXpBootStatusFile(DriveRecord* drive, kern::DeviceObject* lower,
                               uint32_t first_sector, uint8_t type) {
  const char* fn = "UpdateWinXpBootStatusFile";
  auto* sector = static_cast<uint8_t*>(AllocateZeroed(512));
  if (sector == nullptr) return false;
  TraceIf(drive->driver, kTraceProgress, "%s: SystemID == %x\n", fn, type);
  bool done = false;
  // Type 0x07 takes the NTFS path and 0x0B or 0x0C the FAT32 path. Any other type returns false
  // after the trace, with no disk access.
  if (type == 0x07) {
    // With ||, the WINNT directory is searched only when the WINDOWS attempt returned false.
    done = FixXpBootFileNTFS(drive, lower, first_sector, u"WINDOWS", sector) ||
           FixXpBootFileNTFS(drive, lower, first_sector, u"WINNT", sector);
  } else if (type == 0x0B || type == 0x0C) {
    // FAT names use the space-padded 11-byte form with no dot, so "WINDOWS" gets four trailing
    // spaces and the file is "BOOTSTATDAT".
    done = FixXpBootFileFAT32(drive, lower, first_sector,
                              reinterpret_cast<const uint8_t*>("WINDOWS    "), sector) ||
           FixXpBootFileFAT32(drive, lower, first_sector,
                              reinterpret_cast<const uint8_t*>("WINNT      "), sector);
  }
  // The scratch sector is freed on every path, because neither helper keeps it.
  FreeBlock(sector);
  TraceIf(drive->driver, kTraceProgress, "%s: returning %s\n", fn, done ? "TRUE" : "FALSE");
  return done;
}

bool FixXpBootFileNTFS(DriveRecord* drive, kern::DeviceObject* lower, uint32_t first_sector,
                       const char16_t* directory, uint8_t* sector) {
  const char* fn = "FixXpBootFileNTFS";
  KorDriver* drv = drive->driver;
  MftInfo* info = FindMFT(lower, drive, first_sector);
  TraceIf(drv, kTraceProgress, "%s: FindMFT returned %X\n", fn, info != nullptr ? 1u : 0u);
  if (info == nullptr) return false;
  bool result = false;
  uint8_t* dir_record = nullptr;
  uint8_t* file_record = nullptr;
  RunNode* runs = nullptr;
  // Each later lookup runs only when the one before produced a result; otherwise its output stays
  // kNoFileRecord or nullptr and result stays false.
  uint32_t dir = FindFileRecordNumber(directory, nullptr, info);
  TraceIf(drv, kTraceProgress, "%s: FindFileRecordNumber returned %x\n", fn, dir);
  if (dir != kNoFileRecord) dir_record = GetFileRecord(dir, nullptr, info);
  TraceIf(drv, kTraceProgress, "%s: GetFileRecord returned %x\n", fn, dir_record ? 1u : 0u);
  uint32_t file = dir_record == nullptr ? kNoFileRecord
                                        : FindFileRecordNumber(u"BOOTSTAT.DAT", dir_record, info);
  TraceIf(drv, kTraceProgress, "%s: FindFileRecordNumber for BOOTSTAT.DAT returned %x\n", fn, file);
  if (file != kNoFileRecord) file_record = GetFileRecord(file, nullptr, info);
  if (file_record != nullptr) runs = GetRunListGivenFileRecord(kAttrData, file_record, nullptr, false, info);
  TraceIf(drv, kTraceProgress, "%s: RunListHead returned %x\n", fn, runs ? 1u : 0u);
  // The first run-mapped sector is read into the buffer. After the two bytes are set, that same
  // sector is written back through the same runs.
  if (runs != nullptr && ReadRunMappedSectors(sector, 0, 1, false, runs, info) != nullptr) {
    MarkBootStatus(sector);
    result = ReadRunMappedSectors(sector, 0, 1, true, runs, info) != nullptr;
  }
  FreeRunList(runs);
  FreeBlock(file_record);
  FreeBlock(dir_record);
  FreeMftInfo(info);
  TraceIf(drv, kTraceProgress, "%s: returning %s\n", fn, result ? "TRUE" : "FALSE");
  return result;
}

bool FixXpBootFileFAT32(DriveRecord* drive, kern::DeviceObject* lower, uint32_t first_sector,
                        const uint8_t* directory_name83, uint8_t* sector) {
  FatInfo* info = ReadFatBootSector(lower, drive, first_sector, true);
  if (info == nullptr) return false;
  bool result = false;
  // kFatNotFound as the third argument starts the search without a parent. The directory's result
  // then becomes the parent for the file search.
  uint32_t dir = FindFatDirectoryEntry(directory_name83, info, kFatNotFound);
  uint32_t file = dir == kFatNotFound
                      ? kFatNotFound
                      : FindFatDirectoryEntry(reinterpret_cast<const uint8_t*>("BOOTSTATDAT"), info, dir);
  // The entry's first cluster is whatever the directory says: use it only when it is a cluster
  // of this volume.
  bool usable = file != kFatNotFound && file >= 2 && file - 2 < info->cluster_count;
  if (usable) {
    const uint32_t relative = FatClusterToSector(info, file);
    uint8_t ok = 0;
    // relative is counted from the partition start, and ReadSectorsAt adds first_sector to make it
    // absolute.
    ReadSectorsAt(drive->driver, relative, 1, first_sector, sector, &ok, lower);
    if (ok != 0) {
      MarkBootStatus(sector);
      // The write reuses ok, so result reflects only the write and not the read before it.
      TransferSectorsAt(drive->driver, relative, 1, 1, first_sector, sector, &ok, lower);
      result = ok != 0;
    }
  }
  FreeFatInfo(info);
  return result;
}

}  // namespace kor
