// Boot status file repair: on a protected NTFS or FAT32 volume, before redirection starts, bytes
// 10 and 11 of the first sector of BOOTSTAT.DAT (under WINDOWS, failing that under WINNT) are set
// to 1 on the disk itself, so the change outlasts the restart. Other file systems are left alone.
// Every lookup or read failure leaves the volume untouched and answers false; a sector is written
// back only after it was read.
#pragma once
#include <cstdint>

#include "kordrv/records.h"

namespace kor {

bool UpdateWinXpBootStatusFile(DriveRecord* drive, kern::DeviceObject* lower,
                               uint32_t partition_first_sector, uint8_t type);
bool FixXpBootFileNTFS(DriveRecord* drive, kern::DeviceObject* lower,
                       uint32_t partition_first_sector, const char16_t* directory,
                       uint8_t* sector);
bool FixXpBootFileFAT32(DriveRecord* drive, kern::DeviceObject* lower,
                        uint32_t partition_first_sector, const uint8_t* directory_name83,
                        uint8_t* sector);

}  // namespace kor
