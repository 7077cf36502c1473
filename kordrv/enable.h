// Protection state: the status records on disk, the next-boot code, and the password.
//
// Every storage file found at start registers a status record: its first two sectors are split
// off the storage run list (so the engine never hands them out) and kept, with the disk they lie
// on, in the driver's status-record list, in the order found. Sector 0 of those two holds the
// record: the enciphered password record and the next-boot code (see common/status_record.h).
//
// The next-boot code of the most recently found record decides the current status at start
// (DecideCurrentStatus); enable and disable rewrite the code of every record; the password is
// checked against the first record only, and a change rewrites every record. Three wrong
// passwords in a row on a disk refuse every password operation on it until the next start.
//
// Results are the control interface's 16-bit codes (common/result_codes.h). These run at passive
// level in the control path and at device start, without locks: callers send one request at a
// time.
#pragma once
#include <cstdint>

#include "common/result_codes.h"
#include "kordrv/records.h"

namespace kor {

struct StatusRecordEntry {
  kern::DeviceObject* device;
  RunNode* reserved;  // the first two sectors of the storage file, as runs (no head)
  StatusRecordEntry* next;
};

StatusRecordEntry* RegisterStatusRecord(KorDriver* driver, RunNode* storage_list,
                                        kern::DeviceObject* device);
void DropStatusRecord(KorDriver* driver, kern::DeviceObject* device);
// Frees the whole list (the driver's memory at power-off).
void DropAllStatusRecords(KorDriver* driver);
int16_t StatusSectorTransfer(KorDriver* driver, uint32_t index, uint8_t write, int32_t entry,
                             uint8_t* buffer);

int16_t ReadNextBootCode(KorDriver* driver);
int16_t EvaluateNextBootStatus(KorDriver* driver);
// After a storage file is registered at start: an unknown or unprotected current status takes
// the value the new record gives; a protected one is never evaluated again.
void DecideCurrentStatus(KorDriver* driver);

int16_t WriteNextBootCode(uint8_t code, DriveRecord* drive);
int16_t VerifyPassword(const uint8_t* password, uint32_t length, DriveRecord* drive);
int16_t ChangePassword(const uint8_t* old_password, uint32_t old_length,
                       const uint8_t* new_password, uint32_t new_length, DriveRecord* drive);
// Enable: next-boot code 21, no password asked. Disable: the password, then code 22.
int16_t EnableNextBoot(DriveRecord* drive);
int16_t DisableNextBoot(const uint8_t* password, uint32_t length, DriveRecord* drive);

}  // namespace kor
