/*
 * Provides the driver's pool memory and lock helpers, and builds the per-drive state the
 * redirection engine reads: storage run lists, a position-ordered list of protected areas carved
 * from chained blocks, and the bitmap, bucket and node-pool tables. A record comes from
 * NewDriveRecord, is reset by SetDriveDefaults, and gets its runs and areas. PublishProtectedAreas
 * must run before SetUpRedirectionTables, because sizing needs first_area and highest_protected,
 * and allocation needs storage_runs. The refill thread then grows the node pool one block at a
 * time, and ReleaseDriveRecord stops it before freeing everything.
 */
#include "kordrv/BaseFunc.h"

#include <algorithm>
#include <new>

#include "kordrv/trace.h"
#include "platform/kernel/pool.h"

namespace kor {
namespace {
constexpr const char* kModule = "BaseFunc";
}

void* AllocateZeroed(size_t size) { return kern::PoolAllocate(size, kPoolTag); }

void FreeBlock(void* block) { kern::PoolFree(block); }

LockRecord* CreateLockRecord() {
  void* mem = AllocateZeroed(sizeof(LockRecord));
  // The lock is constructed in place in the zeroed block; DestroyLockRecord runs its destructor
  // before freeing it, so the two must be used as a pair.
  return mem == nullptr ? nullptr : new (mem) LockRecord;
}

void DestroyLockRecord(LockRecord* lock) {
  if (lock == nullptr) return;
  lock->~LockRecord();
  FreeBlock(lock);
}

void AcquireLock(LockRecord* lock) {
  if (lock == nullptr) return;
  // The earlier run level is stored only once the spin lock is held, so it belongs to the current
  // holder and Release restores exactly that level.
  kern::RunLevel previous = lock->spin.Acquire();
  lock->saved_level = previous;
}

void ReleaseLock(LockRecord* lock) {
  if (lock == nullptr) return;
  lock->spin.Release(lock->saved_level);
}

int16_t GetCurrentProtectionStatus(KorDriver* driver, const char* caller) {
  // Reads and writes are interlocked, so the status needs no drive lock.
  int16_t s = kern::InterlockedRead(&driver->current_status);
  TraceIf(driver, kTraceStatus, "%s: protection status == %x\n", caller,
          static_cast<unsigned>(static_cast<uint16_t>(s)));
  return s;
}

void SetCurrentProtectionStatus(KorDriver* driver, int16_t status) {
  TraceIf(driver, kTraceProgress, "Setting Current Protection Status to %x\n",
          static_cast<unsigned>(static_cast<uint16_t>(status)));
  kern::InterlockedWrite(&driver->current_status, status);
}

RunNode* NewRunList(const uint32_t (*runs)[2], size_t count) {
  // The head carries no run of its own: its length is the total of all runs and its start stays 0,
  // and the runs follow from head->next. For the runs {{8,100},{4,200}} the head's length is 12.
  auto* head = static_cast<RunNode*>(AllocateZeroed(sizeof(RunNode)));
  if (head == nullptr) return nullptr;
  RunNode* tail = head;
  for (size_t i = 0; i < count; ++i) {
    auto* r = static_cast<RunNode*>(AllocateZeroed(sizeof(RunNode)));
    if (r == nullptr) {
      // A failed allocation frees the partial list, head included, so the caller gets all or
      // nothing.
      FreeRunList(head);
      return nullptr;
    }
    r->length = runs[i][0];
    r->start = runs[i][1];
    head->length += r->length;
    tail->next = r;
    tail = r;
  }
  return head;
}

void FreeRunList(RunNode* head) {
  while (head != nullptr) {
    RunNode* next = head->next;
    FreeBlock(head);
    head = next;
  }
}

void AppendRunList(DriveRecord* drive, RunNode* list) {
  if (list == nullptr) return;
  if (drive->storage_runs == nullptr) {
    drive->storage_runs = list;
    return;
  }
  // The appended list's head is dropped: its total is added to the drive's head, and its runs are
  // linked after the last existing run.
  drive->storage_runs->length += list->length;
  RunNode* last = drive->storage_runs;
  while (last->next != nullptr) last = last->next;
  last->next = list->next;
  FreeBlock(list);
}

ProtectedArea* NewAreaElement(DriveRecord* drive) {
  AreaBlock* block = drive->area_blocks;
  AreaBlock* last = nullptr;
  // Finds the first block with a free element; `last` tracks the block before it, so a new block
  // can be chained at the end.
  while (block != nullptr && block->free_count == 0) {
    last = block;
    block = block->next_block;
  }
  if (block == nullptr) {
    block = static_cast<AreaBlock*>(AllocateZeroed(sizeof(AreaBlock)));
    if (block == nullptr) {
      KOR_BREAK(drive->driver, kModule);
      return nullptr;
    }
    // Elements are handed out in order from elements[0]. When free_count reaches zero, next_free
    // is cleared and the search above skips the block from then on.
    block->free_count = kAreasPerBlock;
    block->next_free = &block->elements[0];
    if (last == nullptr) {
      drive->area_blocks = block;
    } else {
      last->next_block = block;
    }
  }
  ProtectedArea* e = block->next_free;
  block->free_count = static_cast<uint16_t>(block->free_count - 1);
  block->next_free = block->free_count == 0 ? nullptr : e + 1;
  return e;
}

bool InsertProtectedInfoElement(ProtectedArea* element, AreaBlock* first_block) {
  if (first_block == nullptr) return false;
  // The area records are packed: their links are read and written as members, never through
  // a pointer to one (such a pointer would be misaligned).
  ProtectedArea* previous = nullptr;
  ProtectedArea* at = first_block->list_head;
  // Passes every element that ends before the new start, so the list stays ordered by position. An
  // element whose start equals another's end goes before that one.
  while (at != nullptr && element->start > at->end) {
    previous = at;
    at = at->next;
  }
  element->next = at;
  if (previous == nullptr) {
    first_block->list_head = element;
  } else {
    previous->next = element;
  }
  return true;
}

bool AddToProtectedList(DriveRecord* drive, uint32_t first, uint32_t count, uint8_t type) {
  ProtectedArea* e = NewAreaElement(drive);
  if (e == nullptr) {
    // The error flag records the failure on the drive as well as in the return value.
    drive->init_error = 1;
    return false;
  }
  e->start = first;
  // The end is inclusive: first 63 with count 1 gives the area [63, 63].
  e->end = first + count - 1;
  e->type = type;
  e->tag = drive->tag;
  TraceIf(drive->driver, kTraceProgress, "in %s, area (%x-%x)\n", "AddToProtectedList", e->start,
          e->end);
  return InsertProtectedInfoElement(e, drive->area_blocks);
}

void PublishProtectedAreas(DriveRecord* drive) {
  // The list head lives in the first area block, so a drive without blocks publishes no areas and
  // a highest sector of 0.
  drive->first_area = drive->area_blocks == nullptr ? nullptr : drive->area_blocks->list_head;
  drive->highest_protected = 0;
  // The list is ordered by start, not by end, so the highest end needs a full walk.
  for (const ProtectedArea* a = drive->first_area; a != nullptr; a = a->next) {
    if (a->end > drive->highest_protected) drive->highest_protected = a->end;
  }
}

bool InsertProtectedArea(DriveRecord* drive, uint32_t start, uint32_t end, uint8_t type) {
  // end - start + 1 turns the inclusive range into the count that AddToProtectedList expects.
  if (!AddToProtectedList(drive, start, end - start + 1, type)) return false;
  PublishProtectedAreas(drive);
  return true;
}

bool SizeRedirectionTables(TableSizes* out, const TableLimits* limits, DriveRecord* drive) {
  TableLimits defaults;
  // With no limits given, the designed TableLimits defaults apply.
  if (limits == nullptr) limits = &defaults;
  if (drive->first_area == nullptr) {
    drive->init_error = 1;
    return false;
  }
  uint8_t shift = 0;
  while (shift < 31 && (drive->sector_size >> shift) != 1) ++shift;
  drive->sector_shift = shift;

  // Cover sectors 0..highest inclusive: highest + 1 sectors.
  uint64_t sectors = uint64_t{drive->highest_protected} + 1;
  // Each halving doubles the sectors per bit. Highest 0x1FFFFFF gives 0x2000000 sectors and
  // 0x400000 bytes; against the 0x7FFFF limit that halves four times, to 0x40000 bytes with
  // bitmap_shift 4.
  uint64_t bitmap_bytes = (sectors + 7) / 8;
  uint16_t bitmap_shift = 0;
  while (bitmap_bytes > limits->bitmap_bytes) {
    ++bitmap_shift;
    bitmap_bytes = (bitmap_bytes + 1) / 2;
  }
  // Buckets start at one per sector and halve the same way until they fit; (n + 1) / 2 rounds up,
  // so an odd count loses no sector.
  uint64_t buckets = sectors;
  uint8_t table_shift = 0;
  uint64_t max_buckets = limits->bucket_bytes / sizeof(Bucket);
  while (buckets > max_buckets) {
    ++table_shift;
    buckets = (buckets + 1) / 2;
  }
  drive->bitmap_shift = bitmap_shift;
  drive->table_shift = table_shift;
  drive->table_shift_spare = 0;
  out->bitmap_bytes = static_cast<uint32_t>(bitmap_bytes);
  // Counted in whole buckets, so this stays at or below the bucket limit.
  out->bucket_bytes = static_cast<uint32_t>(buckets * sizeof(Bucket));
  out->node_block_bytes = limits->node_block_bytes;
  return true;
}

void FormatNodeBlock(uint8_t* block) {
  NodeBlockHeader* h = HeaderOf(block);
  // Header offsets are bytes from the block's start, so the first node sits right after the
  // header. A next_block of 0 means no successor.
  h->first_node = kNodeBlockHeaderBytes;
  h->next_free = kNodeBlockHeaderBytes;
  h->capacity = kNodesPerBlock;
  h->free_count = kNodesPerBlock;
  h->next_block = 0;
}

bool AllocateRedirectionTables(const TableSizes& sizes, DriveRecord* drive) {
  if (drive->storage_runs == nullptr) {
    drive->init_error = 1;
    return false;
  }
  // Rounds the bitmap up to whole 32-bit words.
  uint32_t words = (sizes.bitmap_bytes + 3) / 4;
  const uint32_t buckets = sizes.bucket_bytes / static_cast<uint32_t>(sizeof(Bucket));
  // One summary bit per bucket, kept in 64-bit words, and above that one bit per such word. For
  // example, 130 buckets need 3 bit words and 1 word-bit word.
  const uint32_t bit_words = (buckets + 63) / 64;
  const uint32_t word_bit_words = (bit_words + 63) / 64;
  // Every map entry uses at least one storage sector, so the storage total bounds the nodes and
  // therefore the blocks the directory must be able to hold.
  uint32_t capacity = drive->storage_runs->length / kNodesPerBlock + 2;
  // All six allocations are tried before any check, so one failure path can free them all; freeing
  // none does nothing.
  drive->bitmap = static_cast<uint32_t*>(AllocateZeroed(size_t{words} * 4));
  drive->buckets = static_cast<Bucket*>(AllocateZeroed(sizes.bucket_bytes));
  drive->bucket_bits = static_cast<uint64_t*>(AllocateZeroed(size_t{bit_words} * 8));
  drive->bucket_word_bits = static_cast<uint64_t*>(AllocateZeroed(size_t{word_bit_words} * 8));
  drive->block_directory = static_cast<uint8_t**>(AllocateZeroed(sizeof(uint8_t*) * capacity));
  drive->first_block = static_cast<uint8_t*>(AllocateZeroed(kNodeBlockBytes));
  if (drive->bitmap == nullptr || drive->buckets == nullptr || drive->bucket_bits == nullptr ||
      drive->bucket_word_bits == nullptr || drive->block_directory == nullptr ||
      drive->first_block == nullptr) {
    KOR_BREAK(drive->driver, kModule);
    FreeBlock(drive->bitmap);
    FreeBlock(drive->buckets);
    FreeBlock(drive->bucket_bits);
    FreeBlock(drive->bucket_word_bits);
    FreeBlock(drive->block_directory);
    FreeBlock(drive->first_block);
    // The pointers are cleared so a later ReleaseDriveRecord does not free them again.
    drive->bitmap = nullptr;
    drive->buckets = nullptr;
    drive->bucket_bits = nullptr;
    drive->bucket_word_bits = nullptr;
    drive->block_directory = nullptr;
    drive->first_block = nullptr;
    drive->init_error = 1;
    return false;
  }
  // The counts are stored only after every allocation has succeeded.
  drive->bitmap_words = words;
  drive->bucket_count = buckets;
  drive->bucket_bit_words = bit_words;
  drive->bucket_word_bit_words = word_bit_words;
  drive->directory_capacity = capacity;
  FormatNodeBlock(drive->first_block);
  drive->block_directory[0] = drive->first_block;
  // The first block is directory slot 0. ReleaseDriveRecord frees slots below directory_used, so
  // this block must be counted.
  drive->directory_used = 1;
  drive->current_block = drive->first_block;
  drive->current_block_index = 0;
  // Allocation begins at the first real run, since the head only holds the total. An empty list
  // leaves sectors_left and next_free_sector unchanged.
  drive->current_run = drive->storage_runs->next;
  if (drive->current_run != nullptr) {
    drive->sectors_left = drive->current_run->length;
    drive->next_free_sector = drive->current_run->start;
  }
  return true;
}

TableLimits HostTableLimits(const HostTableCaps& caps, const DriveRecord* drive) {
  TableLimits limits;  // the designed ones, which are also the floor
  // One bit per 8 sectors: highest 0x3FFFF gives 0x40000 sectors and 0x1000 bytes.
  const uint64_t bitmap = (uint64_t{drive->highest_protected} + 1 + 63) / 64;
  const uint64_t storage = drive->storage_runs == nullptr ? 0 : drive->storage_runs->length;
  // One bucket per 16 storage sectors, rounded up: 100 sectors give 7 buckets.
  const uint64_t table = sizeof(Bucket) * ((storage + 15) / 16);
  // Each size is capped by the host's cap but never drops below the designed limit, so host caps
  // can only enlarge the tables.
  limits.bitmap_bytes = static_cast<uint32_t>(
      std::max<uint64_t>(limits.bitmap_bytes, std::min<uint64_t>(bitmap, caps.bitmap_bytes)));
  limits.bucket_bytes = static_cast<uint32_t>(
      std::max<uint64_t>(limits.bucket_bytes, std::min<uint64_t>(table, caps.bucket_bytes)));
  return limits;
}

bool SetUpRedirectionTables(DriveRecord* drive) {
  TableSizes sizes{};
  const KorDriver* drv = drive->driver;
  if (drv != nullptr && drv->host_tables.has_value()) {
    const TableLimits limits = HostTableLimits(*drv->host_tables, drive);
    // A sizing failure returns at once: it depends only on first_area, and a retry would find that
    // the same.
    if (!SizeRedirectionTables(&sizes, &limits, drive)) return false;
    if (AllocateRedirectionTables(sizes, drive)) return true;
    // Larger tables must never cost the disk its protection: the designed ones instead.
    KOR_BREAK(drive->driver, kModule);
    // Clears the flag the failed allocation set, so the retry with the designed limits starts
    // clean.
    drive->init_error = 0;
  }
  return SizeRedirectionTables(&sizes, nullptr, drive) && AllocateRedirectionTables(sizes, drive);
}

DriveRecord* NewDriveRecord(KorDriver* driver, kern::DeviceObject* lower) {
  auto* d = static_cast<DriveRecord*>(AllocateZeroed(sizeof(DriveRecord)));
  if (d == nullptr) return nullptr;
  void* rc = AllocateZeroed(sizeof(RefillControl));
  if (rc == nullptr) {
    FreeBlock(d);
    return nullptr;
  }
  // Constructed in place; ReleaseDriveRecord runs its destructor before freeing the block.
  d->refill = new (rc) RefillControl;
  d->lower = lower;
  d->driver = driver;
  return d;
}

void SetDriveDefaults(DriveRecord* d) {
  d->unused_words[0] = 0xFFFFFFFF;
  d->unused_words[1] = 0xFFFFFFFF;
  d->area_blocks = nullptr;
  d->first_area = nullptr;
  d->bitmap = nullptr;
  d->storage_runs = nullptr;
  d->sectors_left = 0;
  d->next_free_sector = 0;
  d->sectors_used = 0;
  d->hole_count = 0;
  d->buckets = nullptr;
  d->bucket_bits = nullptr;
  d->bucket_word_bits = nullptr;
  d->lowest_entry = kNoNode;
  d->table_shift = 0;
  d->table_shift_spare = 0;
  d->refill_requested = 0;
  d->nodes_handed_out = 0;
  d->spare_words[0] = 0;
  d->spare_words[1] = 0;
  d->sector_size = 512;
  d->sector_shift = 9;
  d->password_tries = 3;
  d->spare_byte = 0;
  d->init_error = 0;
  // Keeps the existing lock when the record is reset again.
  if (d->lock == nullptr) d->lock = CreateLockRecord();
}

void ReleaseDriveRecord(DriveRecord* d) {
  if (d == nullptr) return;
  // The thread is stopped first, because it writes to the directory and blocks that are freed
  // below.
  StopRefillThread(d);
  if (d->refill != nullptr) {
    d->refill->~RefillControl();
    FreeBlock(d->refill);
  }
  // Only the directory_used slots hold blocks; the first block, in slot 0, is freed here with the
  // rest.
  for (uint32_t i = 0; i < d->directory_used; ++i) FreeBlock(d->block_directory[i]);
  FreeBlock(d->block_directory);
  FreeBlock(d->bitmap);
  FreeBlock(d->buckets);
  FreeBlock(d->bucket_bits);
  FreeBlock(d->bucket_word_bits);
  FreeRunList(d->storage_runs);
  for (AreaBlock* b = d->area_blocks; b != nullptr;) {
    AreaBlock* next = b->next_block;
    FreeBlock(b);
    b = next;
  }
  DestroyLockRecord(d->lock);
  FreeBlock(d);
}

void StartRefillThread(DriveRecord* drive) {
  RefillControl* rc = drive->refill;
  // A start while a thread exists does nothing. stop is cleared so that a thread started after
  // StopRefillThread does not end at once.
  if (rc == nullptr || rc->thread != nullptr) return;
  rc->stop = 0;
  // A thread that cannot be created is not reported: the disk works until its block is used up.
  rc->thread = kern::CreateSystemThread(RefillThread, drive);
}

bool WakeRefillThread(DriveRecord* drive) {
  // Each release lets the thread add one block. WakeRefillThread returns true whatever happens.
  drive->refill->semaphore.Release(1);
  return true;
}

void RefillThread(void* drive_record) {
  auto* drive = static_cast<DriveRecord*>(drive_record);
  RefillControl* rc = drive->refill;
  kern::SetCurrentThreadPriority(16);
  for (;;) {
    rc->semaphore.Wait();
    // The stop flag is checked after every wake, so the release in StopRefillThread ends the loop
    // instead of adding a block.
    if (kern::InterlockedRead(&rc->stop) != 0) return;
    KOR_BREAK(drive->driver, kModule);
    auto* block = static_cast<uint8_t*>(AllocateZeroed(kNodeBlockBytes));
    if (block == nullptr) continue;  // refill stays requested; the engine will not ask again
    FormatNodeBlock(block);
    uint32_t index = drive->directory_used;
    if (index >= drive->directory_capacity) {  // cannot happen: storage bounds the nodes
      FreeBlock(block);
      continue;
    }
    drive->block_directory[index] = block;
    drive->directory_used = index + 1;
    // Publish: the block and its directory slot first, then the link, then the flag.
    NodeBlockHeader* current = HeaderOf(drive->current_block);
    // next_block holds the directory index plus one, so 0 still means no successor: the block in
    // slot 1 is linked as 2.
    kern::InterlockedWrite(&current->next_block, index + 1);
    kern::InterlockedWrite(&drive->refill_requested, uint8_t{0});
  }
}

void StopRefillThread(DriveRecord* drive) {
  RefillControl* rc = drive->refill;
  if (rc == nullptr || rc->thread == nullptr) return;
  // The flag is set before the release so the woken thread sees it. Joining before clearing
  // `thread` ensures no block is added afterwards.
  kern::InterlockedWrite(&rc->stop, uint8_t{1});
  rc->semaphore.Release(1);
  kern::JoinSystemThread(rc->thread);
  rc->thread = nullptr;
}

}  // namespace kor
