#include "kordrv/KorFunc.h"

#include <algorithm>
#include <bit>

#include "kordrv/BaseFunc.h"
#include "kordrv/trace.h"

namespace kor {
namespace {

constexpr const char* kModule = "KorFunc";

// True when any bitmap cell from first's to last's is set (whole words at a time).
bool AnyBitSet(const DriveRecord* d, uint32_t first, uint32_t last) {
  uint32_t c0 = first >> d->bitmap_shift;
  uint32_t c1 = last >> d->bitmap_shift;
  for (uint32_t w = c0 / 32; w <= c1 / 32; ++w) {
    uint32_t mask = ~0u;
    if (w == c0 / 32) mask &= ~0u << (c0 % 32);
    if (w == c1 / 32) mask &= ~0u >> (31 - c1 % 32);
    if ((d->bitmap[w] & mask) != 0) return true;
  }
  return false;
}

bool BitSet(const DriveRecord* d, uint32_t sector) {
  uint32_t c = sector >> d->bitmap_shift;
  return (d->bitmap[c / 32] >> (c % 32) & 1u) != 0;
}

void SetBits(DriveRecord* d, uint32_t first, uint32_t last) {
  for (uint32_t c = first >> d->bitmap_shift; c <= last >> d->bitmap_shift; ++c) {
    d->bitmap[c / 32] |= 1u << (c % 32);
  }
}

#ifdef KORVANE_ENGINE_STATS
#define KOR_COUNT(field, n) (field += (n))
#else
#define KOR_COUNT(field, n) ((void)0)
#endif

constexpr uint32_t kNoBucket = UINT32_MAX;
constexpr uint64_t kAllBits = ~uint64_t{0};

// The bucket summary: a bit per bucket that holds an entry, and a bit per word of those bits
// that is not zero.
void MarkBucket(DriveRecord* d, uint32_t b) {
  d->bucket_bits[b / 64] |= uint64_t{1} << (b % 64);
  d->bucket_word_bits[b / 4096] |= uint64_t{1} << (b / 64 % 64);
}

void UnmarkBucket(DriveRecord* d, uint32_t b) {
  uint64_t& word = d->bucket_bits[b / 64];
  word &= ~(uint64_t{1} << (b % 64));
  if (word == 0) d->bucket_word_bits[b / 4096] &= ~(uint64_t{1} << (b / 64 % 64));
}

// The nearest bucket below b that holds an entry, or kNoBucket.
uint32_t NonEmptyBucketBelow(const DriveRecord* d, uint32_t b) {
  if (b == 0) return kNoBucket;
  const uint32_t i = b - 1;
  const uint64_t here = d->bucket_bits[i / 64] & (kAllBits >> (63 - i % 64));
  if (here != 0) return i / 64 * 64 + 63 - static_cast<uint32_t>(std::countl_zero(here));
  if (i / 64 == 0) return kNoBucket;
  const uint32_t j = i / 64 - 1;  // the nearest lower word of bucket bits
  uint32_t k = j / 64;
  uint64_t words = d->bucket_word_bits[k] & (kAllBits >> (63 - j % 64));
  while (words == 0) {
    if (k == 0) return kNoBucket;
    words = d->bucket_word_bits[--k];
  }
  const uint32_t w = k * 64 + 63 - static_cast<uint32_t>(std::countl_zero(words));
  return w * 64 + 63 - static_cast<uint32_t>(std::countl_zero(d->bucket_bits[w]));
}

// The nearest bucket above b that holds an entry, or kNoBucket.
uint32_t NonEmptyBucketAbove(const DriveRecord* d, uint32_t b) {
  const uint32_t i = b + 1;
  if (i >= d->bucket_count) return kNoBucket;
  const uint64_t here = d->bucket_bits[i / 64] & (kAllBits << (i % 64));
  if (here != 0) return i / 64 * 64 + static_cast<uint32_t>(std::countr_zero(here));
  const uint32_t j = i / 64 + 1;  // the nearest higher word of bucket bits
  if (j >= d->bucket_bit_words) return kNoBucket;
  uint32_t k = j / 64;
  uint64_t words = d->bucket_word_bits[k] & (kAllBits << (j % 64));
  while (words == 0) {
    if (++k >= d->bucket_word_bit_words) return kNoBucket;
    words = d->bucket_word_bits[k];
  }
  const uint32_t w = k * 64 + static_cast<uint32_t>(std::countr_zero(words));
  return w * 64 + static_cast<uint32_t>(std::countr_zero(d->bucket_bits[w]));
}

// Whether the tables cover [first, last]: every sector of a protected area does.
bool Covered(const DriveRecord* d, uint32_t last) {
  return (last >> d->bitmap_shift) / 32 < d->bitmap_words &&
         (last >> d->table_shift) < d->bucket_count;
}

// Takes a map entry out again (a request that failed while mapping). Entries are taken out in
// the reverse order of their insertion, which restores the list and the buckets exactly.
void UnlinkMapEntry(DriveRecord* d, NodeHandle h) {
  MapEntry* n = NodeOf(d, h);
  if (n->previous == kNoNode && d->lowest_entry != h) return;  // its insertion failed
  if (n->previous != kNoNode) {
    NodeOf(d, n->previous)->next = n->next;
  } else {
    d->lowest_entry = n->next;
  }
  if (n->next != kNoNode) NodeOf(d, n->next)->previous = n->previous;
  uint32_t b = n->first >> d->table_shift;
  Bucket& bucket = d->buckets[b];
  if (bucket.entry == h) {
    if (n->next != kNoNode && (NodeOf(d, n->next)->first >> d->table_shift) == b) {
      bucket.entry = n->next;
      bucket.lowest_first = NodeOf(d, n->next)->first;
    } else {
      bucket = Bucket{0, 0, kNoNode};
      UnmarkBucket(d, b);
    }
  }
  n->next = kNoNode;
  n->previous = kNoNode;
}

void UndoMapEntries(DriveRecord* d, uint32_t nodes_before) {
  for (uint32_t h = d->nodes_handed_out; h > nodes_before; --h) UnlinkMapEntry(d, h);
}

void FreePieces(kern::Request* p) {
  while (p != nullptr) {
    auto* next = static_cast<kern::Request*>(p->driver_context[0]);
    kern::FreeDescriptor(p->data);
    p->data = nullptr;
    kern::FreeRequest(p);
    p = next;
  }
}

kern::Status Finish(kern::Request* r, kern::Status status) {
  kern::CompleteWith(r, status, 0);
  return status;
}

}  // namespace

kern::Status PassDown(kern::DeviceObject* lower, kern::Request* request) {
  kern::SkipCurrentLocation(request);
  return kern::CallDevice(lower, request);
}

namespace {

// The one read and write path of both frames. The plug-and-play frame takes the drive's lock
// before its first test; the legacy frame (`lock_late`) only once the active and status tests are
// passed and the request record is filled. Those steps read nothing the lock guards.
kern::Status Redirect(kern::DeviceObject* device, kern::Request* request, bool lock_late) {
  auto* ext = static_cast<FilterExtension*>(device->extension);
  DriveRecord* drive = ext == nullptr ? nullptr : ext->drive;
  if (drive == nullptr) return Finish(request, kern::STATUS_INSUFFICIENT_RESOURCES);
  KorDriver* drv = drive->driver;
  kern::StackLocation* loc = kern::CurrentLocation(request);
  const uint32_t bytes = loc->parameters.transfer.length;
  const uint64_t offset = loc->parameters.transfer.byte_offset;
  bool locked = false;
  auto unlock = [&] {
    if (locked) ReleaseLock(drive->lock);
    locked = false;
  };

  if (!lock_late) {
    AcquireLock(drive->lock);
    locked = true;
  }
  if (ext->active == 0 ||
      GetCurrentProtectionStatus(drv, "RedirectReadWrite") == KOR_NOT_PROTECTED) {
    unlock();
    return PassDown(ext->lower, request);
  }
  const uint8_t shift = drive->sector_shift;
  const uint64_t sector_bytes = uint64_t{1} << shift;
  if (bytes < sector_bytes) {  // no whole sector: nothing to map
    unlock();
    return PassDown(ext->lower, request);
  }
  uint64_t first = (offset >> shift) + (ext->partition_relative ? ext->partition_start : 0);
  uint64_t last = first + (bytes >> shift) - 1;
  if (first > UINT32_MAX) {  // beyond every protected area
    unlock();
    return PassDown(ext->lower, request);
  }
  if (offset % sector_bytes != 0 || bytes % sector_bytes != 0 || last > UINT32_MAX ||
      request->data == nullptr || request->data->byte_count < bytes || request->current < 2) {
    unlock();
    return Finish(request, kern::STATUS_INVALID_PARAMETER);
  }

  kern::MarkPending(request);
  request->io_status.status = kern::STATUS_SUCCESS;
  request->io_status.information = bytes;
  if (drive->lower == nullptr) {
    unlock();
    return Finish(request, kern::STATUS_INSUFFICIENT_RESOURCES);
  }
  RequestRecord rec{};
  rec.start = static_cast<uint32_t>(first);
  rec.length = bytes >> shift;
  rec.is_write = loc->major == kern::kMajorWrite ? 1 : 0;
  rec.extension = ext;
  rec.drive = drive;
  // The count of pieces outstanding travels with the caller's request, in its next location.
  uint32_t* outstanding = &kern::NextLocation(request)->parameters.transfer.length;
  *outstanding = 0;
  if (lock_late) {
    AcquireLock(drive->lock);
    locked = true;
  }
  const uint32_t nodes_before = drive->nodes_handed_out;
  // Where the drive's lower device is the device below this filter, a request that maps to one
  // piece goes down as itself.
  const bool whole_requests = !lock_late && drive->lower == ext->lower;

  // Pieces that continue each other on the lower device are gathered into one (a stream written
  // in small requests has neighbouring extents with neighbouring homes): `gathered_*` is the
  // piece being gathered, built into a lower request once the next one does not continue it.
  uint32_t gathered_done = 0, gathered_location = 0, gathered_length = 0;
  auto build_gathered = [&]() -> bool {
    const uint32_t done = rec.done;
    rec.done = gathered_done;
    rec.piece_location = gathered_location;
    rec.piece_length = gathered_length;
    kern::Request* piece =
        kern::AllocateRequest(static_cast<int8_t>(drive->lower->stack_size + 1));
    bool built = piece != nullptr;
    if (built) {
      kern::StepToNextLocation(piece);  // the first location is ours, for the completion routine
      built = BuildPieceRequest(piece, request, &rec, device, drive->lower);
      if (built) {
        ++*outstanding;
        piece->driver_context[0] = rec.pieces;
        rec.pieces = piece;
      } else {
        kern::FreeRequest(piece);
      }
    }
    rec.done = done;
    return built;
  };
  bool failed = false;
  while (rec.done < rec.length) {
    if (!MapNextPiece(&rec, drive) || rec.piece_length == 0) {
      if (rec.piece_length == 0) TraceIf(drv, kTraceProgress, "RedirectReadWrite: empty piece\n");
      failed = true;
      break;
    }
    if (CheckStoragePiece(&rec, drive) < 0) {
      KOR_BREAK(drv, kModule);
      failed = true;
      break;
    }
    const uint32_t location = rec.piece_location;
    const uint32_t length = rec.piece_length;
    if (gathered_length != 0 && uint64_t{gathered_location} + gathered_length == location) {
      gathered_length += length;
    } else {
      if (gathered_length != 0 && !build_gathered()) {
        failed = true;
        break;
      }
      gathered_done = rec.done;
      gathered_location = location;
      gathered_length = length;
    }
    rec.done += length;
  }
  if (!failed && whole_requests && gathered_length == rec.length) {
    // Its lower device completes it with the status and information a piece would have given
    // it; it is marked pending already.
    unlock();
    kern::CopyCurrentToNext(request);
    kern::NextLocation(request)->parameters.transfer.byte_offset = uint64_t{gathered_location}
                                                                   << shift;
    kern::CallDevice(drive->lower, request);
    return kern::STATUS_PENDING;
  }
  if (!failed && !build_gathered()) failed = true;
  if (failed) {
    UndoMapEntries(drive, nodes_before);
    FreePieces(rec.pieces);
    unlock();
    return Finish(request, kern::STATUS_MEDIA_WRITE_PROTECTED);
  }
  unlock();
  kern::DeviceObject* lower = drive->lower;
  for (kern::Request* p = rec.pieces; p != nullptr;) {
    auto* next = static_cast<kern::Request*>(p->driver_context[0]);  // p may be gone once sent
    kern::CallDevice(lower, p);
    p = next;
  }
  return kern::STATUS_PENDING;
}

}  // namespace

kern::Status RedirectReadWrite(kern::DeviceObject* device, kern::Request* request) {
  return Redirect(device, request, false);
}

kern::Status LegacyRedirectReadWrite(kern::DeviceObject* device, kern::Request* request) {
  return Redirect(device, request, true);
}

bool MapNextPiece(RequestRecord* rec, DriveRecord* d) {
  uint32_t cur = rec->start + rec->done;
  uint32_t left = rec->length - rec->done;
  bool outside = ClipToProtectedArea(cur, &left, d);
  if (outside || GetCurrentProtectionStatus(d->driver, "MapNextPiece") == KOR_NOT_PROTECTED) {
    rec->piece_length = left;
    rec->piece_location = cur;
    return true;
  }
  if (d->storage_runs == nullptr || d->lower == nullptr || d->current_run == nullptr ||
      d->buckets == nullptr || d->bitmap == nullptr || d->first_area == nullptr ||
      d->next_free_sector == 0) {
    return false;
  }
  const uint32_t last = cur + left - 1;
  if (!Covered(d, last)) {
    KOR_BREAK(d->driver, kModule);
    return false;
  }
  if (!AnyBitSet(d, cur, last)) {
    if (rec->is_write) return AddMapEntry(cur, left, FindMapEntry(cur, d), rec, d);
    rec->piece_length = left;
    rec->piece_location = cur;
    return true;
  }
  NodeHandle eh = FindMapEntry(cur, d);
  if (eh == kNoNode) {
    // Bits outlive the entries of a request that failed while mapping (they are taken out again,
    // the bits stay): with no entry at all, nothing is redirected.
    if (d->lowest_entry != kNoNode) return false;
    if (rec->is_write) return AddMapEntry(cur, left, kNoNode, rec, d);
    rec->piece_length = left;
    rec->piece_location = cur;
    return true;
  }
  const MapEntry* e = NodeOf(d, eh);
  if (BitSet(d, cur) && e->first <= cur && cur <= e->last) {
    rec->piece_length = std::min(left, e->last - cur + 1);
    rec->piece_location = e->home + (cur - e->first);
    return true;
  }
  uint32_t gap;
  if (e->last > cur && e->first > cur) {
    gap = std::min(left, e->first - cur);
  } else if (e->last < cur && e->next == kNoNode) {
    gap = left;
  } else {
    TraceIf(d->driver, kTraceProgress, "MapNextPiece: no gap at %u\n", cur);
    rec->piece_length = 0;
    return false;
  }
  if (rec->is_write) return AddMapEntry(cur, gap, eh, rec, d);
  rec->piece_length = gap;
  rec->piece_location = cur;
  return true;
}

NodeHandle FindMapEntry(uint32_t s, DriveRecord* d) {
  uint32_t b = s >> d->table_shift;
  if (b >= d->bucket_count) return kNoNode;
  KOR_COUNT(d->lookups, 1);
  NodeHandle eh = d->buckets[b].entry;
  if (eh == kNoNode) {
    if (d->lowest_entry == kNoNode) return kNoNode;
    KOR_COUNT(d->entries_visited, 1);
    if (NodeOf(d, d->lowest_entry)->first >= s) return d->lowest_entry;
    // The nearest lower bucket that has an entry; walk on from there.
    b = NonEmptyBucketBelow(d, b);
    if (b == kNoBucket) return kNoNode;
    eh = d->buckets[b].entry;
    if (eh == kNoNode) return kNoNode;  // a summary out of step with the table: no guessing
  }
  const MapEntry* e = NodeOf(d, eh);
  KOR_COUNT(d->entries_visited, 1);
  if (e->first > s) {
    if (e->previous == kNoNode) return eh;
    KOR_COUNT(d->entries_visited, 1);
    return NodeOf(d, e->previous)->last >= s ? e->previous : eh;
  }
  // e, the lowest entry of bucket b, starts at or before s. The answer is the last entry of the
  // bucket that starts at or before s when it reaches s, else the entry after it. When s lies in
  // the upper half of the bucket's span, that entry is nearer to the lowest entry of the next
  // non-empty bucket: walk back from there (e stops the walk at the latest).
  const Bucket& bucket = d->buckets[b];
  if (s - bucket.lowest_first > (bucket.highest_last - bucket.lowest_first) / 2) {
    const uint32_t above = NonEmptyBucketAbove(d, b);
    if (above != kNoBucket) {
      NodeHandle after = d->buckets[above].entry;
      NodeHandle ph = NodeOf(d, after)->previous;
      const MapEntry* p = NodeOf(d, ph);
      KOR_COUNT(d->entries_visited, 2);
      while (p->first > s) {
        after = ph;
        ph = p->previous;
        p = NodeOf(d, ph);
        KOR_COUNT(d->entries_visited, 1);
      }
      return p->last >= s ? ph : after;
    }
  }
  while (e->last < s && e->next != kNoNode) {
    eh = e->next;
    e = NodeOf(d, eh);
    KOR_COUNT(d->entries_visited, 1);
  }
  return eh;
}

bool AddMapEntry(uint32_t first, uint32_t length, NodeHandle neighbour, RequestRecord* rec,
                 DriveRecord* d) {
  uint32_t n = length;
  uint32_t home = 0;
  if (!AllocateStorage(first, &n, &home, rec, d)) return false;
  return InsertMapEntry(first, n, home, neighbour, d);
}

namespace {

constexpr uint32_t kAlignMask = kHomeAlignSectors - 1;

// Keeps a skipped stretch for later. When the table is full the shortest stretch goes (it stays
// counted as used either way).
void KeepHole(DriveRecord* d, uint32_t start, uint32_t length) {
  if (length == 0) return;
  if (d->hole_count < kStorageHoles) {
    d->holes[d->hole_count++] = StorageHole{start, length};
    return;
  }
  StorageHole* shortest = &d->holes[0];
  for (uint32_t i = 1; i < kStorageHoles; ++i) {
    if (d->holes[i].length < shortest->length) shortest = &d->holes[i];
  }
  if (shortest->length < length) *shortest = StorageHole{start, length};
}

// A home for n sectors starting at `first` inside a kept stretch, with first's offset in its
// 4 KiB: the stretch is split around it.
bool TakeHole(DriveRecord* d, uint32_t first, uint32_t n, uint32_t* home) {
  for (uint32_t i = 0; i < d->hole_count; ++i) {
    const StorageHole h = d->holes[i];
    const uint32_t offset = (first - h.start) & kAlignMask;
    if (offset + n > h.length) continue;
    *home = h.start + offset;
    d->holes[i] = d->holes[--d->hole_count];
    KeepHole(d, h.start, offset);
    KeepHole(d, h.start + offset + n, h.length - offset - n);
    return true;
  }
  return false;
}

}  // namespace

bool AllocateStorage(uint32_t first, uint32_t* length, uint32_t* home, RequestRecord* rec,
                     DriveRecord* d) {
  uint32_t n = *length;
  uint32_t left = d->sectors_left;
  uint32_t next = d->next_free_sector;
  uint32_t skip = (first - next) & kAlignMask;
  bool ok = left != 0;
  if (ok && skip != 0 && n <= kAlignMask && TakeHole(d, first, n, home)) {
    // Storage skipped earlier, counted then.
    if (rec != nullptr) {
      rec->piece_length = n;
      rec->piece_location = *home;
    }
    return true;
  }
  // A run whose rest cannot hold an aligned home is given up for the next one (its rest is
  // kept and counted as used). The final run is never given up: it keeps its rest for pieces
  // that fit it.
  while (ok && left <= skip) {
    RunNode* run = d->current_run->next;
    if (run == nullptr) {
      ok = false;
      break;
    }
    KeepHole(d, next, left);
    kern::InterlockedWrite(&d->sectors_used, d->sectors_used + left);
    d->current_run = run;
    d->sectors_left = left = run->length;
    d->next_free_sector = next = run->start;
    skip = (first - next) & kAlignMask;
  }
  RunNode* run = ok ? d->current_run->next : nullptr;
  if (ok && left - skip < n) {
    // A run's rest shortens the piece; in the final run a piece that does not fit fails and
    // leaves the rest for pieces that do.
    if (run == nullptr) {
      ok = false;
    } else {
      n = left - skip;
    }
  }
  if (!ok) {
    *length = 0;
    if (rec != nullptr) {
      rec->piece_length = 0;
      rec->piece_location = 0xFFFFFFFF;
    }
    return false;
  }
  left -= skip;
  next += skip;
  if (left == n) {
    if (run != nullptr) {
      d->current_run = run;
      d->sectors_left = run->length;
      d->next_free_sector = run->start;
    } else {
      // The final run used up by this piece: from now on every allocation fails.
      d->sectors_left = 0;
      d->next_free_sector = 0xFFFFFFFF;
    }
  } else {
    d->sectors_left = left - n;
    d->next_free_sector = next + n;
  }
  KeepHole(d, next - skip, skip);
  kern::InterlockedWrite(&d->sectors_used, d->sectors_used + skip + n);
  *length = n;
  *home = next;
  if (rec != nullptr) {
    rec->piece_length = n;
    rec->piece_location = next;
  }
  return true;
}

bool InsertMapEntry(uint32_t first, uint32_t length, uint32_t home, NodeHandle neighbour,
                    DriveRecord* d) {
  NodeHandle h = TakeMapNode(d);
  if (h == kNoNode) {
    KOR_BREAK(d->driver, kModule);
    return false;
  }
  MapEntry* node = NodeOf(d, h);
  const uint32_t last = first + length - 1;
  node->first = first;
  node->last = last;
  node->home = home;
  node->next = kNoNode;
  node->previous = kNoNode;
  // Check every link before changing any, so that an inconsistent map is left as it was.
  if (neighbour == kNoNode) {
    if (d->lowest_entry != kNoNode) {
      KOR_BREAK(d->driver, kModule);
      return false;
    }
    d->lowest_entry = h;
  } else {
    MapEntry* e = NodeOf(d, neighbour);
    if (e->last < first) {  // e lies before
      NodeHandle xh = e->next;
      if (xh != kNoNode && NodeOf(d, xh)->first <= last) {
        KOR_BREAK(d->driver, kModule);
        return false;
      }
      node->previous = neighbour;
      e->next = h;
      if (xh != kNoNode) {
        node->next = xh;
        NodeOf(d, xh)->previous = h;
      }
    } else {  // e lies after
      NodeHandle ph = e->previous;
      if (e->first <= last || (ph != kNoNode && NodeOf(d, ph)->last >= first)) {
        KOR_BREAK(d->driver, kModule);
        return false;
      }
      node->next = neighbour;
      e->previous = h;
      if (ph == kNoNode) {
        d->lowest_entry = h;
      } else {
        node->previous = ph;
        NodeOf(d, ph)->next = h;
      }
    }
  }
  SetBits(d, first, last);
  const uint32_t bi = first >> d->table_shift;
  Bucket& b = d->buckets[bi];
  if (b.entry == kNoNode) {
    b.lowest_first = first;
    b.highest_last = last;
    b.entry = h;
    MarkBucket(d, bi);
  } else {
    if (first < b.lowest_first) {
      b.lowest_first = first;
      b.entry = h;
    }
    if (b.highest_last < last) b.highest_last = last;
  }
  return true;
}

NodeHandle TakeMapNode(DriveRecord* d) {
  NodeBlockHeader* b = HeaderOf(d->current_block);
  if (b->free_count < kRefillThreshold) {
    // The flag before the link: the thread links its block and then clears the flag, so a clear
    // flag read first means any block it delivered is visible in the link read after it. Read
    // the other way round, both writes could fall between the reads ("no block", "not asked"),
    // and a second block would be linked over the first.
    const uint8_t requested = kern::InterlockedRead(&d->refill_requested);
    const uint32_t next = kern::InterlockedRead(&b->next_block);
    if (b->free_count == 0) {
      if (next == 0) {
        TraceIf(d->driver, kTraceProgress, "TakeMapNode: node pool exhausted\n");
        return kNoNode;
      }
      d->current_block_index = next - 1;
      d->current_block = d->block_directory[next - 1];
      b = HeaderOf(d->current_block);
    } else if (next == 0 && requested == 0) {
      // The flag goes up before the thread is woken: the thread clears it once its block is
      // linked, and may do so before WakeRefillThread has even returned.
      kern::InterlockedWrite(&d->refill_requested, uint8_t{1});
      if (!WakeRefillThread(d)) kern::InterlockedWrite(&d->refill_requested, uint8_t{0});
    }
  }
  uint32_t offset = b->next_free;
  b->free_count -= 1;
  b->next_free += static_cast<uint32_t>(sizeof(MapEntry));
  d->nodes_handed_out += 1;
  return d->current_block_index * kNodesPerBlock +
         (offset - kNodeBlockHeaderBytes) / static_cast<uint32_t>(sizeof(MapEntry)) + 1;
}

bool ClipToProtectedArea(uint32_t sector, uint32_t* length, DriveRecord* d) {
  const ProtectedArea* a = d->first_area;
  if (a == nullptr) return false;
  uint32_t last = sector + *length - 1;
  for (; a != nullptr; a = a->next) {
    if (last < a->start) return true;
    if (sector < a->start) {
      *length = a->start - sector;
      return true;
    }
    if (last <= a->end) return false;
    if (sector <= a->end) {
      *length = a->end - sector + 1;
      return false;
    }
  }
  return true;
}

int CheckStoragePiece(RequestRecord* rec, DriveRecord* d) {
  if (rec == nullptr || d == nullptr) return -1;
  if (rec->is_write == 0) return 0;
  if (d->storage_runs == nullptr) return -2;
  uint32_t loc = rec->piece_location;
  uint32_t length = rec->piece_length;
  uint32_t last = loc + length - 1;
  if (ClipToProtectedArea(loc, &length, d)) return 0;
  if (last < loc) return -4;
  int number = 1;
  for (const RunNode* r = d->storage_runs->next; r != nullptr; r = r->next, ++number) {
    uint32_t end = r->start + r->length - 1;
    if (loc < r->start) {
      if (last >= r->start) return -6;
      continue;
    }
    if (loc <= end) return last <= end ? number : -3;
  }
  return -7;
}

bool BuildPieceRequest(kern::Request* piece, kern::Request* caller, RequestRecord* rec,
                       kern::DeviceObject* /*filter*/, kern::DeviceObject* lower) {
  const uint8_t shift = rec->drive->sector_shift;
  const uint32_t bytes = rec->piece_length << shift;
  const uint32_t offset = rec->done << shift;
  piece->flags = caller->flags;
  piece->thread = caller->thread;
  const kern::StackLocation* from = kern::CurrentLocation(caller);
  kern::StackLocation* to = kern::NextLocation(piece);
  to->major = from->major;
  to->flags = from->flags;
  to->parameters.transfer.length = bytes;
  to->parameters.transfer.key = from->parameters.transfer.key;
  to->parameters.transfer.byte_offset = uint64_t{rec->piece_location} << shift;
  to->device = lower;
  uint8_t* address = kern::DescriptorAddress(caller->data) + offset;
  kern::DataDescriptor* part = kern::AllocateDescriptor(address, bytes, piece);
  if (part == nullptr || !kern::BuildPartialDescriptor(caller->data, part, address, bytes)) {
    return false;
  }
  kern::SetCompletionRoutine(piece, PieceCompletion, caller, true, true, true);
  return true;
}

kern::Status PieceCompletion(kern::DeviceObject* /*device*/, kern::Request* piece, void* context) {
  if (piece->pending_returned) kern::MarkPending(piece);
  auto* caller = static_cast<kern::Request*>(context);
  if (caller == nullptr) return kern::STATUS_SUCCESS;
  // The drive's driver, for traces, is reached through the filter device of the caller's
  // current location.
  auto* ext = static_cast<FilterExtension*>(kern::CurrentLocation(caller)->device->extension);
  KorDriver* drv = ext != nullptr && ext->drive != nullptr ? ext->drive->driver : nullptr;
  kern::FreeDescriptor(piece->data);
  piece->data = nullptr;
  kern::Status status = piece->io_status.status;
  if (status != kern::STATUS_SUCCESS) {
    kern::InterlockedWrite(&caller->io_status.information, uintptr_t{0});
    kern::InterlockedWrite(&caller->io_status.status, status);
    TraceIf(drv, kTraceBreakPoints, "Error status returned!\n");
  }
  TraceIf(drv, kTraceFreeing, "Freeing our IRP");
  kern::FreeRequest(piece);
  uint32_t* outstanding = &kern::NextLocation(caller)->parameters.transfer.length;
  if (kern::InterlockedDecrement(outstanding) == 0) kern::CompleteRequest(caller);
  return kern::STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace kor
