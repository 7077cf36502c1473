// One export of a boot: a whole disk or one partition, as a window [base, base + size) of the
// device its user sends requests to, and the transfers an NBD server makes on it.
//
// Transfers are real read and write requests sent to that device and waited for, on the
// caller's thread; the caller's buffer is described as it is (nothing is copied) when the offset
// and length are whole sectors. A request that is not whole sectors is carried out over the
// sectors that cover it: a read through a bounce buffer, a write as read-modify-write, all such
// writes taken one at a time so two of them sharing a sector never undo each other. Write-zeroes
// becomes writes of zeros (nothing is unmapped below a protected volume). Flush sends a flush
// request down the stack (the image is fsync'ed); FUA is a write followed by that flush.
//
// Results are errno values (0 for success): a write the filter refuses because its storage is
// full (STATUS_MEDIA_WRITE_PROTECTED) is ENOSPC, memory shortage ENOMEM, anything else EIO.
// Offsets and lengths are checked against the export's size by the caller (the NBD server).
#pragma once
#include <cstdint>
#include <string>

#include "platform/kernel/request.h"

namespace host {

struct BootExport {
  std::string name;         // "disk0", "disk0p1", ...
  std::string description;  // shown to clients that list the exports
  int disk = 0;             // the machine's disk number
  int partition = 0;        // 0 for the whole disk
  uint64_t base = 0;        // bytes added to the export's offsets on `device`
  uint64_t size = 0;        // bytes
  // For a partition of a running boot: whether the driver counts it as a protected area (its
  // writes are redirected while the disk is protected). Whole disks and disks without the
  // driver: false.
  bool protected_area = false;
  kern::DeviceObject* device = nullptr;  // where requests go; set once the stacks are built
};

// The errno value for a request's final status.
int ErrnoOf(kern::Status status);

int ExportRead(const BootExport& e, void* buffer, uint32_t count, uint64_t offset);
int ExportWrite(const BootExport& e, const void* buffer, uint32_t count, uint64_t offset,
                bool fua);
int ExportWriteZeroes(const BootExport& e, uint32_t count, uint64_t offset, bool fua);
int ExportFlush(const BootExport& e);

}  // namespace host
