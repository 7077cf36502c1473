/*
 * Keeps the driver's list of status records and reads and writes their sector 0. EntryAt picks an
 * entry by index, and StatusSectorTransfer maps a record-relative sector through its reserved runs
 * to one disk transfer. The next-boot and password operations loop over entries by index until a
 * transfer fails, rewriting each in turn. RecordBuffer fills each 512-byte work buffer with 0xFF
 * before freeing it, on every return path.
 */
#include "kordrv/enable.h"

#include <algorithm>
#include <cstring>

#include "common/status_record.h"
#include "kordrv/BaseFunc.h"
#include "kordrv/NTFuncs.h"
#include "kordrv/trace.h"

namespace kor {
namespace {

constexpr const char* kModule = "enable";
constexpr uint32_t kReservedSectors = 2;

RunNode* NewRun(uint32_t length, uint32_t start) {
  auto* r = static_cast<RunNode*>(AllocateZeroed(sizeof(RunNode)));
  if (r != nullptr) {
    r->length = length;
    r->start = start;
  }
  return r;
}

void FreeEntry(StatusRecordEntry* e) {
  FreeRunList(e->reserved);
  FreeBlock(e);
}

StatusRecordEntry* EntryAt(KorDriver* driver, int32_t index) {
  StatusRecordEntry* e = driver->status_records;
  // Index -1 selects the last entry, or nullptr when the list is empty.
  if (index == -1) {
    while (e != nullptr && e->next != nullptr) e = e->next;
    return e;
  }
  for (int32_t i = 0; e != nullptr && i < index; ++i) e = e->next;
  // Other negative indexes give nullptr, and an index past the end runs off the list to nullptr.
  return index < 0 ? nullptr : e;
}

// A 512-byte work buffer that is wiped before it goes back to the pool.
struct RecordBuffer {
  uint8_t* bytes = static_cast<uint8_t*>(AllocateZeroed(kStatusRecordSize));
  ~RecordBuffer() {
    if (bytes != nullptr) std::memset(bytes, 0xFF, kStatusRecordSize);
    FreeBlock(bytes);
  }
};

}  // namespace

StatusRecordEntry* RegisterStatusRecord(KorDriver* driver, RunNode* list,
                                        kern::DeviceObject* device) {
  auto* entry = static_cast<StatusRecordEntry*>(AllocateZeroed(sizeof(StatusRecordEntry)));
  if (entry == nullptr) {
    KOR_BREAK(driver, kModule);
    return nullptr;
  }
  entry->device = device;
  // The entry is allocated before list is checked, so a null list frees it again.
  if (list == nullptr) {
    FreeBlock(entry);
    return nullptr;
  }
  // list is a head node whose length is the total number of storage sectors; the runs themselves
  // follow from list->next.
  if (list->length <= kReservedSectors) {
    entry->reserved = NewRun(0, 0);  // nothing reserved: every record sector is out of range
  } else {
    RunNode** tail = &entry->reserved;
    uint32_t need = kReservedSectors;
    // This copies the first two sectors, possibly from several runs. Example: runs 1@100 and
    // 10@200 give reserved runs 1@100 and 1@200.
    for (RunNode* r = list->next; r != nullptr && need > 0; r = r->next) {
      uint32_t take = std::min(r->length, need);
      if (take == 0) continue;
      *tail = NewRun(take, r->start);
      // A failed allocation returns before the storage list is trimmed, so list is left unchanged.
      if (*tail == nullptr) {
        FreeEntry(entry);
        return nullptr;
      }
      tail = &(*tail)->next;
      need -= take;
    }
    // Cut the two sectors off the front of the storage runs.
    list->length -= kReservedSectors;
    // Continuing the example, run 1@100 is unlinked and freed, and 10@200 becomes 9@201.
    need = kReservedSectors;
    while (need > 0 && list->next != nullptr) {
      RunNode* r = list->next;
      if (r->length <= need) {
        need -= r->length;
        list->next = r->next;
        FreeBlock(r);
      } else {
        r->start += need;
        r->length -= need;
        need = 0;
      }
    }
  }
  if (entry->reserved == nullptr) {
    FreeEntry(entry);
    return nullptr;
  }
  // New entries are appended at the tail, so index 0 is the first registered and index -1 the
  // latest.
  StatusRecordEntry** link = &driver->status_records;
  while (*link != nullptr) link = &(*link)->next;
  *link = entry;
  return entry;
}

void DropStatusRecord(KorDriver* driver, kern::DeviceObject* device) {
  for (StatusRecordEntry** link = &driver->status_records; *link != nullptr;
       link = &(*link)->next) {
    if ((*link)->device == device) {
      StatusRecordEntry* e = *link;
      *link = e->next;
      FreeEntry(e);
      return;
    }
  }
}

void DropAllStatusRecords(KorDriver* driver) {
  while (driver->status_records != nullptr) {
    StatusRecordEntry* e = driver->status_records;
    driver->status_records = e->next;
    FreeEntry(e);
  }
}

int16_t StatusSectorTransfer(KorDriver* driver, uint32_t index, uint8_t write, int32_t entry_index,
                             uint8_t* buffer) {
  StatusRecordEntry* entry = EntryAt(driver, entry_index);
  if (entry == nullptr) return KOR_SECTOR_IO_FAILED;
  const RunNode* r = entry->reserved;
  // Walks the runs, subtracting their lengths. Example: reserved 1@100 and 1@200 with index 1
  // skips the first run and reaches sector 200.
  while (r != nullptr && index >= r->length) {
    index -= r->length;
    r = r->next;
  }
  // A zero-length reserved run is skipped even for index 0, so such an entry always answers out of
  // range.
  if (r == nullptr) return KOR_SECTOR_OUT_OF_RANGE;
  uint8_t ok = 0;
  TransferSectors(driver, r->start + index, 1, write, buffer, &ok, entry->device);
  return ok != 0 ? KOR_OK : KOR_SECTOR_IO_FAILED;
}

int16_t ReadNextBootCode(KorDriver* driver) {
  RecordBuffer buf;
  if (buf.bytes == nullptr) return KOR_NO_RECORD;
  // Entry -1 reads sector 0 of the most recently registered record.
  int16_t r = StatusSectorTransfer(driver, 0, 0, -1, buf.bytes);
  if (r != KOR_OK) return r;
  switch (DecodeNextBootCode(buf.bytes)) {
    case kNextBootProtect: return KOR_PROTECTED;
    case kNextBootDoNotProtect: return KOR_NOT_PROTECTED;
    case kNextBootCode23: return KOR_RECORD_CODE_23;
    default: return KOR_RECORD_DAMAGED;
  }
}

int16_t EvaluateNextBootStatus(KorDriver* driver) {
  int16_t r = ReadNextBootCode(driver);
  // Damaged records, code 23 and transfer failures all collapse to KOR_UNKNOWN.
  return r == KOR_PROTECTED || r == KOR_NOT_PROTECTED ? r : KOR_UNKNOWN;
}

void DecideCurrentStatus(KorDriver* driver) {
  int16_t s = GetCurrentProtectionStatus(driver, "DecideCurrentStatus");
  // A KOR_PROTECTED status is left alone; any other value outside these two is not re-evaluated
  // either.
  if (s == KOR_UNKNOWN || s == KOR_NOT_PROTECTED) {
    SetCurrentProtectionStatus(driver, EvaluateNextBootStatus(driver));
  }
}

int16_t WriteNextBootCode(uint8_t code, DriveRecord* drive) {
  if (drive->storage_runs == nullptr || drive->lower == nullptr) return KOR_NO_RECORD;
  KorDriver* driver = drive->driver;
  int16_t result = KOR_UNKNOWN;
  RecordBuffer buf;
  if (buf.bytes == nullptr) return KOR_NO_RECORD;
  // The loop ends at the first entry whose read fails, which includes running past the last entry.
  // Later entries are not rewritten.
  for (int32_t i = 0;; ++i) {
    if (StatusSectorTransfer(driver, 0, 0, i, buf.bytes) != KOR_OK) break;
    EncodeNextBootCode(code, buf.bytes, driver->random, SystemTimeLow());
    result = StatusSectorTransfer(driver, 0, 1, i, buf.bytes);
  }
  return result;
}

int16_t VerifyPassword(const uint8_t* password, uint32_t length, DriveRecord* drive) {
  RecordBuffer buf;
  if (buf.bytes == nullptr) return KOR_NO_RECORD;
  // The count is checked before any disk access, so a disk with no tries left gets no further
  // comparisons.
  if (drive->password_tries == 0) return KOR_NO_TRIES_LEFT;
  if (StatusSectorTransfer(drive->driver, 0, 0, 0, buf.bytes) != KOR_OK) return KOR_UNKNOWN;
  if (CheckPasswordRecord(buf.bytes, password, length, drive->driver->random) == kPasswordMatch) {
    drive->password_tries = 3;
    return KOR_PASSWORD_MATCHES;
  }
  // Each mismatch takes one try: from 3, the third wrong password in a row leaves 0.
  drive->password_tries = static_cast<uint8_t>(drive->password_tries - 1);
  return KOR_BAD_PASSWORD;
}

int16_t ChangePassword(const uint8_t* old_password, uint32_t old_length,
                       const uint8_t* new_password, uint32_t new_length, DriveRecord* drive) {
  int16_t r = VerifyPassword(old_password, old_length, drive);
  if (r != KOR_PASSWORD_MATCHES) return r;
  if (new_length < 6) return KOR_PASSWORD_TOO_SHORT;
  if (!IsStorablePassword(new_password, new_length)) return KOR_PASSWORD_UNUSABLE;
  KorDriver* driver = drive->driver;
  int16_t result = KOR_OK;
  RecordBuffer buf;
  if (buf.bytes == nullptr) return KOR_NO_RECORD;
  for (int32_t i = 0;; ++i) {
    if (StatusSectorTransfer(driver, 0, 0, i, buf.bytes) != KOR_OK) break;
    WritePasswordRecord(buf.bytes, new_password, new_length, driver->random, SystemTimeLow());
    result = StatusSectorTransfer(driver, 0, 1, i, buf.bytes);
    // Only the last entry's outcome survives: KOR_PASSWORD_CHANGED when its write worked,
    // otherwise that write's error code.
    if (result == KOR_OK) result = KOR_PASSWORD_CHANGED;
  }
  return result;
}

int16_t EnableNextBoot(DriveRecord* drive) { return WriteNextBootCode(kNextBootProtect, drive); }

int16_t DisableNextBoot(const uint8_t* password, uint32_t length, DriveRecord* drive) {
  int16_t r = VerifyPassword(password, length, drive);
  // A wrong password is passed back unchanged and the next-boot code stays as it was.
  return r == KOR_PASSWORD_MATCHES ? WriteNextBootCode(kNextBootDoNotProtect, drive) : r;
}

}  // namespace kor
