/*
 * Creates, resizes and deletes a drive's storage file through the drive-root file interface, and
 * builds its status sector. WriteStorageFile finds and opens the fixed drive and clears a leftover
 * build file. It then deletes the file, rewrites an existing one in place, or builds a new one
 * under the build name and renames it. The attributes mark the state: hidden and system while the
 * file is changed, read-only added once it is finished. Failures return the win32 error code, with
 * *error naming the step and drive.
 */
#include "setup/storage_file.h"

#include <ctime>
#include <memory>
#include <vector>

#include "platform/win32/fixed_drives.h"
#include "setup/drive_table.h"
#include "setup/storage_sizes.h"

namespace setup {
namespace {

using win32::ErrorCode;
using win32::kOk;

// kBuilding marks a file that is being written; kFinished adds read-only once it is complete.
constexpr uint32_t kBuilding = win32::kAttributeHidden | win32::kAttributeSystem;
constexpr uint32_t kFinished = kBuilding | win32::kAttributeReadOnly;

// For example, Describe("cannot delete", 'D', 5) gives "cannot delete D:\" followed by
// kStorageFileName and " (error 5)".
std::string Describe(const char* what, char letter, ErrorCode e) {
  return std::string(what) + " " + letter + ":\\" + kStorageFileName + " (error " +
         std::to_string(e) + ")";
}

// Any Stat failure is taken as the file being absent and counts as success. The attributes are
// cleared first so that a finished file's read-only attribute does not block Remove. Only Remove's
// result is returned.
ErrorCode RemoveIfThere(win32::DriveRootFiles& files, const char* name) {
  if (files.Stat(name, nullptr, nullptr) != kOk) return kOk;
  files.SetAttributes(name, 0);
  return files.Remove(name);
}

}  // namespace

bool BuildStatusSector(const std::string& password, uint8_t next_boot_code, uint32_t clock,
                       uint8_t sector[kor::kStatusRecordSize]) {
  kor::RandomState random;
  // Only the low 30 bits of the clock seed the record: a clock of 0x40000005 gives seed 5. The
  // same RandomState and seed go to both writers, password record first.
  const uint32_t seed = clock & 0x3FFFFFFF;
  if (!kor::WritePasswordRecord(sector, reinterpret_cast<const uint8_t*>(password.data()),
                                static_cast<uint32_t>(password.size()), random, seed)) {
    return false;
  }
  kor::EncodeNextBootCode(next_boot_code, sector, random, seed);
  return true;
}

ErrorCode WriteStorageFile(const SetupMachine& machine, const StorageRequest& request,
                           const std::function<void(uint64_t, uint64_t)>& progress,
                           std::string* error) {
  const auto drive = win32::FindFixedDrive(machine.machine, request.letter);
  if (!drive) {
    *error = std::string("drive ") + request.letter + ": is not reachable";
    return win32::kErrorNotReady;
  }
  std::unique_ptr<win32::DriveRootFiles> files;
  if (ErrorCode e = win32::DriveRootFiles::Open(*drive, &files); e != kOk) {
    *error = std::string("drive ") + request.letter + ": cannot be read (error " + std::to_string(e) + ")";
    return e;
  }
  // A build file left by a creation that did not finish.
  RemoveIfThere(*files, kStorageBuildName);

  // Size 0 deletes the file only off the Windows drive; on the Windows drive it falls through to
  // the size check below.
  if (request.sectors == 0 && !request.windows_drive) {
    ErrorCode e = RemoveIfThere(*files, kStorageFileName);
    if (e != kOk) *error = Describe("cannot delete", request.letter, e);
    return e;
  }
  // The upper bound keeps the sector count within 32 bits.
  if (request.sectors < kSmallestStorageFileSectors || request.sectors > 0xFFFFFFFFull) {
    *error = std::string("drive ") + request.letter + ": a storage file of " +
             std::to_string(request.sectors) + " sectors cannot be made";
    return win32::kErrorInvalidParameter;
  }
  // Holds two records' worth of bytes: the status sector, then zeros. A new file gets all of it
  // (sizeof head); an existing file gets only the first record.
  uint8_t head[2 * kor::kStatusRecordSize] = {};
  if (!BuildStatusSector(request.password, request.next_boot_code,
                         static_cast<uint32_t>(std::time(nullptr)), head)) {
    *error = std::string("drive ") + request.letter + ": the password cannot be stored";
    return win32::kErrorInvalidParameter;
  }
  const uint64_t bytes = request.sectors * kSectorBytes;

  uint64_t old_size = 0;
  // Stat succeeding means the storage file exists and is rewritten in place, not rebuilt.
  if (files->Stat(kStorageFileName, &old_size, nullptr) == kOk) {
    // Rewrite in place: its second sector stays.
    files->SetAttributes(kStorageFileName, kBuilding);
    ErrorCode e = files->Resize(kStorageFileName, bytes, progress);
    if (e == kOk) e = files->Flush();
    if (e != kOk) {
      // After a failed resize or flush the finished attributes are put back, and the status record
      // is not written.
      files->SetAttributes(kStorageFileName, kFinished);
      *error = Describe(e == win32::kErrorDiskFull ? "no room to grow" : "cannot resize", request.letter, e);
      return e;
    }
    e = files->WriteAt(kStorageFileName, 0, head, kor::kStatusRecordSize);
    if (e == kOk) e = files->Flush();
    // The finished attributes are set even when the write failed. Their own failure is reported
    // only when the write succeeded.
    const ErrorCode finished = files->SetAttributes(kStorageFileName, kFinished);
    if (e == kOk) e = finished;
    if (e == kOk) e = files->Flush();
    if (e != kOk) *error = Describe("cannot write the status record of", request.letter, e);
    return e;
  }

  ErrorCode e = files->Create(kStorageBuildName, kBuilding);
  if (e == kOk) e = files->Resize(kStorageBuildName, bytes, progress);
  if (e == kOk) e = files->Flush();
  if (e == kOk) e = files->WriteAt(kStorageBuildName, 0, head, sizeof head);
  if (e == kOk) e = files->Flush();
  if (e == kOk) e = files->Rename(kStorageBuildName, kStorageFileName);
  // renamed tells the cleanup below which name the file now has, so that the right file is
  // removed.
  const bool renamed = e == kOk;
  if (e == kOk) e = files->SetAttributes(kStorageFileName, kFinished);
  if (e == kOk) e = files->Flush();
  if (e != kOk) {
    // A drive reported failed keeps no storage file: not even a complete one that lacks its
    // attributes (or whose directory could not be flushed), which the platform would let anyone
    // change or delete under a running protection.
    RemoveIfThere(*files, renamed ? kStorageFileName : kStorageBuildName);
    // The result of this flush is ignored; the error reported is that of the first failed step.
    files->Flush();
    *error = Describe(e == win32::kErrorDiskFull ? "no room for" : "cannot create", request.letter, e);
  }
  return e;
}

ErrorCode RemoveStorageFile(const SetupMachine& machine, char letter) {
  const auto drive = win32::FindFixedDrive(machine.machine, letter);
  if (!drive) return win32::kErrorNotReady;
  std::unique_ptr<win32::DriveRootFiles> files;
  if (ErrorCode e = win32::DriveRootFiles::Open(*drive, &files); e != kOk) return e;
  RemoveIfThere(*files, kStorageBuildName);
  // The build file's removal result is dropped; only the storage file's error is returned.
  ErrorCode e = RemoveIfThere(*files, kStorageFileName);
  files->Flush();
  return e;
}

}  // namespace setup
