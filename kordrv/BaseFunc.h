// Memory, locks, the current protection status, sector run lists, the protected-area list, the
// sizing and allocation of the redirection tables, and the node-pool refill thread.
//
// Memory comes zero-filled from the pool under the tag "Ddk "; freeing none does nothing. Lock
// operations accept none and then do nothing. Run lists and area lists are built before a disk
// becomes active and only read afterwards, under the drive's lock, by the redirection engine.
//
// The refill thread (one per protected disk) sleeps on its semaphore; each release makes it
// allocate one 512000-byte node-pool block, format it, link it after the drive's current block
// and clear the drive's refill-requested flag, in that order and without the drive's lock.
#pragma once
#include <cstddef>

#include "kordrv/records.h"

namespace kor {

void* AllocateZeroed(size_t size);
void FreeBlock(void* block);

LockRecord* CreateLockRecord();
void DestroyLockRecord(LockRecord* lock);
void AcquireLock(LockRecord* lock);
void ReleaseLock(LockRecord* lock);

int16_t GetCurrentProtectionStatus(KorDriver* driver, const char* caller = "GetCurrentProtectionStatus");
void SetCurrentProtectionStatus(KorDriver* driver, int16_t status);

// A run list with a head whose total is the sum of `count` runs {length, start}; none when
// memory is short.
RunNode* NewRunList(const uint32_t (*runs)[2], size_t count);
void FreeRunList(RunNode* head);
void AppendRunList(DriveRecord* drive, RunNode* list);

// A zero-filled protected-area element carved from the drive's area blocks (a new block of 10 is
// chained when all are full); none when memory is short. Elements are never given back.
ProtectedArea* NewAreaElement(DriveRecord* drive);
// Links `element` into the area list held by `first_block`: before the first element whose end
// is not below the element's start (or at the tail). False without a block.
bool InsertProtectedInfoElement(ProtectedArea* element, AreaBlock* first_block);
// Adds the area of `count` sectors from `first` (type 0 for a partition-table area): takes an
// element (creating area blocks as needed), fills it and inserts it. Sets the drive's
// initialisation-error flag and returns false when no element can be had.
bool AddToProtectedList(DriveRecord* drive, uint32_t first, uint32_t count, uint8_t type);
// Makes the finished area list the one the engine reads: the first area and the highest
// protected sector.
void PublishProtectedAreas(DriveRecord* drive);
// AddToProtectedList for [start, end], then PublishProtectedAreas.
bool InsertProtectedArea(DriveRecord* drive, uint32_t start, uint32_t end, uint8_t type);

struct TableSizes {
  uint32_t bitmap_bytes;
  uint32_t bucket_bytes;
  uint32_t node_block_bytes;
};
struct TableLimits {
  uint32_t bitmap_bytes = 0x7FFFF;
  uint32_t bucket_bytes = 0x7FFFF;
  uint32_t node_block_bytes = kNodeBlockBytes;
};
// Sizes the bitmap and bucket table to cover sectors 0 up to and including the highest
// protected sector, halving the resolution until each fits its limit (none: the designed
// limits); stores both shifts.
bool SizeRedirectionTables(TableSizes* out, const TableLimits* limits, DriveRecord* drive);
// Allocates the bitmap, the bucket table with its summary bits, the node-pool block directory and
// the first block, and puts the allocation cursor on the first storage run. On failure nothing
// stays allocated and the initialisation-error flag is set.
bool AllocateRedirectionTables(const TableSizes& sizes, DriveRecord* drive);
// The limits a host's caps give a disk whose protected areas and storage runs are known: a
// bitmap of one bit per 8 sectors up to the highest protected sector, ceil((highest + 1) / 64)
// bytes, and a bucket table of one bucket per 16 storage sectors (two 4 KiB extents),
// 12 * ceil(storage sectors / 16) bytes; each at most its cap and never below the designed limit.
// The map itself (its pieces, homes and entries) is the same whatever the tables' sizes.
TableLimits HostTableLimits(const HostTableCaps& caps, const DriveRecord* drive);
// Sizes and allocates the disk's tables: within the designed limits, or, when the driver has host
// caps, within HostTableLimits. Tables sized that way that cannot be allocated are sized and
// allocated again within the designed limits (with a break-point trace), so that larger tables
// never cost a disk its protection. False (initialisation-error flag set) when that fails too.
bool SetUpRedirectionTables(DriveRecord* drive);
// Formats a zero-filled 512000-byte block as an empty node-pool block.
void FormatNodeBlock(uint8_t* block);

// A drive record with its refill control block, for `driver`, over `lower`; none when memory is
// short. ReleaseDriveRecord stops the refill thread and frees the record and everything hanging
// from it (what a power-off does to the driver's memory).
DriveRecord* NewDriveRecord(KorDriver* driver, kern::DeviceObject* lower);
void SetDriveDefaults(DriveRecord* drive);
void ReleaseDriveRecord(DriveRecord* drive);

void StartRefillThread(DriveRecord* drive);
bool WakeRefillThread(DriveRecord* drive);
void RefillThread(void* drive_record);
// Sets the stop flag, wakes the thread and waits for it to end.
void StopRefillThread(DriveRecord* drive);

}  // namespace kor
