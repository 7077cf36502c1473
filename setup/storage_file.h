// One storage file: its first sector (the status record), and its creation, rewriting and
// removal in a drive's root.
//
// A new file is never seen half-made: it is built under kStorageBuildName (every byte written,
// flushed), given its first 1024 bytes (the status record, then a zero sector), flushed, and only
// then renamed to Storage.kor and made hidden, system and read-only; on any failure the build
// file is deleted (after the rename, Storage.kor itself: a failed creation leaves no file). An
// existing file is resized in place (growing writes every new byte) and then gets only its first
// sector, so its second sector stays as it was; a resize that fails leaves the file at its old
// size with its old first sector, and one whose attributes cannot be set again is reported
// failed. A build file left by a killed creation is deleted by the next creation on that drive
// and by RemoveStorageFile.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/status_record.h"
#include "platform/win32/error_codes.h"
#include "setup/setup_machine.h"

namespace setup {

struct StorageRequest {
  char letter = 'C';
  uint64_t sectors = 0;  // 0: delete the file (not on the Windows drive)
  std::string password;
  uint8_t next_boot_code = 21;
  bool windows_drive = false;
};

// The first sector: the password record in bytes 0..503, the next-boot code in 504..511, seeded
// by `clock` (calendar seconds). False for a password that cannot be stored.
bool BuildStatusSector(const std::string& password, uint8_t next_boot_code, uint32_t clock,
                       uint8_t sector[kor::kStatusRecordSize]);

// Creates, resizes or (size 0 on a drive other than the Windows drive) deletes the drive's
// storage file. `progress(done, total)` hears the bytes written while the file grows. kOk, or the
// error number with *error saying what failed.
win32::ErrorCode WriteStorageFile(const SetupMachine& machine, const StorageRequest& request,
                                  const std::function<void(uint64_t, uint64_t)>& progress,
                                  std::string* error);

// Clears the attributes of the drive's storage file and deletes it, with a build file left
// behind. kOk also when there was none.
win32::ErrorCode RemoveStorageFile(const SetupMachine& machine, char letter);

}  // namespace setup
