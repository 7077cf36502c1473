// Writes a status record into a disk image, the way the setup program writes the first one:
// password "password" and the given next-boot code, in the first sector of the storage file of
// the FAT32 or NTFS volume starting at `start` (found with the driver's own locators).
#pragma once
#include <string>

#include "common/status_record.h"
#include "host/image_drive.h"

namespace host {

inline bool WriteStatusRecordTo(const std::string& path, bool ntfs, uint32_t start, uint8_t code,
                                std::string* error) {
  auto d = ImageDrive::Open(path, false, error);
  if (d == nullptr) return false;
  kor::RunNode* list = d->LocateStorage(ntfs ? StorageVolume::kNtfs : StorageVolume::kFat32, start);
  const uint32_t sector = list != nullptr ? list->next->start : 0;
  kor::FreeRunList(list);
  if (sector == 0) {
    *error = "no storage file at sector " + std::to_string(start) + " of " + path;
    return false;
  }
  uint8_t rec[512] = {};
  kor::RandomState rs;
  if (!kor::WritePasswordRecord(rec, reinterpret_cast<const uint8_t*>("password"), 8, rs, 5)) {
    *error = "cannot make the record";
    return false;
  }
  kor::EncodeNextBootCode(code, rec, rs, 6);
  if (d->file()->Write(uint64_t{sector} * 512, rec, 512) != kern::STATUS_SUCCESS) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace host
