/*
 * Finds the file STORAGE.KOR in the root directory of an NTFS volume, read through the lower
 * device, and turns the clusters of its data attribute into runs of absolute 512-byte sectors.
 * GetStorageFileInfoNTFS drives the path: FindMFT reads the boot sector into an MftInfo and
 * decodes the $MFT's own run list from record 0, FindFileRecordNumber walks the root directory's
 * index for the name, and GetRunListGivenFileRecord decodes the file's runs, following an
 * attribute list into extension records when there is one. Every run list is a RunNode chain whose
 * first node carries only the total length in clusters and whose later nodes hold each run's
 * length and starting cluster in VCN order. The MftInfo is the shared state of every read, and
 * until its mft_run_list is set only records below 16, or those a partial list reaches, can be
 * read. Functions given a null buffer allocate one, which the caller then frees.
 */
#include "kordrv/NTFSInit.h"

#include <cstring>

#include "kordrv/BaseFunc.h"
#include "kordrv/NTFuncs.h"
#include "kordrv/trace.h"

namespace kor {
namespace {

// Names this module to KOR_BREAK when an allocation or a pair header is refused.
constexpr const char* kModule = "NTFSInit";
// FindMFT accepts only volumes whose boot sector gives this sector size, so sector counts and byte
// offsets below assume 512.
constexpr uint32_t kSector = 512;
constexpr uint64_t kSectorLimit = uint64_t{1} << 32;  // one past the last 32-bit sector
// FindFileRecordNumber counts at most 256 units, so a longer name is refused rather than scanned
// to its end.
constexpr uint32_t kMaxNameUnits = 255;
// Records below this number are read straight from the MFT's first cluster while no MFT run list
// exists; it is also how many records FindRootDirectoryRecord scans when it has no run list to
// size the MFT.
constexpr uint32_t kFirstDirectRecords = 16;

// Boot sector fields.
constexpr uint32_t kBootBytesPerSector = 0x0B;
// Offsets into the boot sector; each multi-byte field is read little-endian with Le16, Le32 or
// Le64.
constexpr uint32_t kBootSectorsPerCluster = 0x0D;
constexpr uint32_t kBootTotalSectors = 0x28;
constexpr uint32_t kBootMftCluster = 0x30;
constexpr uint32_t kBootClustersPerFileRecord = 0x40;
constexpr uint32_t kBootClustersPerIndexRecord = 0x44;
constexpr uint32_t kBootSignature = 0x1FE;

// File record header.
constexpr uint32_t kRecUsaOffset = 0x04;
constexpr uint32_t kRecUsaCount = 0x06;
constexpr uint32_t kRecFirstAttribute = 0x14;
constexpr uint32_t kRecFlags = 0x16;
// The record header's flags bit that IsRootDirectory requires before it looks at the FILE_NAME.
constexpr uint16_t kRecFlagDirectory = 0x0002;

// Attribute header.
constexpr uint32_t kAttrLength = 0x04;
constexpr uint32_t kAttrNonResident = 0x08;
constexpr uint32_t kAttrNameLength = 0x09;
constexpr uint32_t kAttrNameOffset = 0x0A;
constexpr uint32_t kAttrValueLength = 0x10;  // resident
constexpr uint32_t kAttrValueOffset = 0x14;  // resident
// Shares offset 0x10 with kAttrValueLength; which of the two applies depends on the non-resident
// byte, so each read of them is guarded by IsResident or made only on attributes known to be
// non-resident.
constexpr uint32_t kAttrFirstVcn = 0x10;     // non-resident
constexpr uint32_t kAttrLastVcn = 0x18;
constexpr uint32_t kAttrMappingPairs = 0x20;
constexpr uint32_t kAttrAllocatedSize = 0x28;
constexpr uint32_t kAttrDataSize = 0x30;
// The smallest attribute CheckedAttributeLength accepts; FindExtent and FindAttributeEx also
// divide the record size by it to bound their walks.
constexpr uint32_t kResidentHeaderBytes = 0x18;
// A non-resident header must be at least this long, and its mapping pairs must start at or after
// its end.
constexpr uint32_t kNonResidentHeaderBytes = 0x40;

// ATTRIBUTE_LIST entry.
constexpr uint32_t kListEntryLength = 0x04;
constexpr uint32_t kListNameLength = 0x06;
constexpr uint32_t kListNameOffset = 0x07;
constexpr uint32_t kListReference = 0x10;
// Enough bytes for every fixed field ReadListEntry reads, including the two bytes above the 32-bit
// record number.
constexpr uint32_t kListEntryMinBytes = 0x1A;

// FILE_NAME value.
constexpr uint32_t kFileNameLength = 0x40;
// IsRootDirectory needs the value to reach two bytes past this offset before it reads the name
// length and first character.
constexpr uint32_t kFileNameChars = 0x42;

// INDEX_ROOT value, index records and index entries.
constexpr uint32_t kRootBytesPerIndexRecord = 0x08;
constexpr uint32_t kRootHeaderFlags = 0x1C;
constexpr uint32_t kRootFirstEntry = 0x20;
constexpr uint32_t kIndxFirstEntry = 0x18;
constexpr uint32_t kEntryLength = 0x08;
constexpr uint32_t kEntryFlags = 0x0C;
constexpr uint32_t kEntryNameLength = 0x50;
constexpr uint32_t kEntryName = 0x52;
// The fixed part of an index entry; fewer bytes left in a node end that node.
constexpr uint32_t kEntryMinBytes = 0x10;
constexpr uint8_t kEntrySubNode = 0x01;
// Flags of an index entry: kEntrySubNode means its last 8 bytes hold a sub-node VCN, kEntryLast
// marks the node's final entry, which carries no name.
constexpr uint8_t kEntryLast = 0x02;

// memcpy reads at any alignment; the bytes are taken in host order, which is the on-disk
// little-endian order on a little-endian machine.
uint16_t Le16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t Le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The low 32 bits of an address, for traces that show where a buffer lies.
uint32_t Low32(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Record sizes from a boot sector value: 2^((256 - V) mod 32) bytes when V >= 0x80, else V
// clusters. Zero when the size is outside what is accepted.
uint32_t RecordBytes(uint32_t stored, uint32_t bytes_per_cluster) {
  // Example: stored 0xF6 gives 2^((256 - 246) & 31) = 1024 bytes; stored 1 with 4096-byte clusters
  // gives 4096 bytes. Stored 0x80 gives 2^0 = 1 byte, which the limits below refuse.
  uint64_t bytes = stored >= 0x80 ? uint64_t{1} << ((256u - stored) & 31u)
                                  : uint64_t{stored} * bytes_per_cluster;
  // Keeping the size a multiple of 512 makes the record a whole number of sectors, which
  // sectors_per_file_record and the update sequence rely on.
  if (bytes < kMinNtfsRecordBytes || bytes > kMaxNtfsRecordBytes || bytes % kSector != 0) return 0;
  return static_cast<uint32_t>(bytes);
}

// Checks the attribute at `offset` of a `size`-byte record and gives its length: the header fits,
// the length is at least a resident header and stays inside the record, a resident value lies
// inside the attribute, and a non-resident header is whole with its mapping pairs inside. Zero
// when any of that fails.
uint32_t CheckedAttributeLength(const uint8_t* record, uint32_t size, uint32_t offset) {
  // Testing offset > size first keeps size - offset from wrapping below zero.
  if (offset > size || size - offset < kResidentHeaderBytes) return 0;
  const uint8_t* a = record + offset;
  const uint32_t length = Le32(a + kAttrLength);
  if (length < kResidentHeaderBytes || length > size - offset) return 0;
  // A 16-bit offset plus twice an 8-bit count stays below 2^17, so this sum cannot overflow 32
  // bits.
  const uint32_t name_end = uint32_t{Le16(a + kAttrNameOffset)} + 2u * a[kAttrNameLength];
  if (name_end > length) return 0;
  if (a[kAttrNonResident] == 0) {
    // Summed in 64 bits because a 16-bit offset plus a 32-bit length can pass 2^32.
    const uint64_t value_end = uint64_t{Le16(a + kAttrValueOffset)} + Le32(a + kAttrValueLength);
    if (value_end > length) return 0;
  } else {
    if (length < kNonResidentHeaderBytes) return 0;
    const uint32_t pairs = Le16(a + kAttrMappingPairs);
    // The pairs must start after the non-resident header and leave at least one byte before the
    // attribute ends.
    if (pairs < kNonResidentHeaderBytes || pairs >= length) return 0;
  }
  return length;
}

bool IsResident(const uint8_t* attribute) {
  return attribute[kAttrNonResident] == 0;
}

// Both names are counted UTF-16, stored little-endian, possibly unaligned.
bool SameName(const uint8_t* a, uint32_t a_units, const uint8_t* b, uint32_t b_units) {
  return a_units == b_units && std::memcmp(a, b, size_t{a_units} * 2) == 0;
}

// A non-resident attribute of `type` in the record whose name is `name` (when `name` is given)
// and whose first VCN is `vcn`: the extent that continues a run list. None when there is none.
uint8_t* FindExtent(uint32_t type, uint8_t* record, uint32_t size, const uint8_t* name,
                    uint32_t name_units, uint64_t vcn) {
  // The first attribute's offset comes from the record header and is checked on each step before
  // use.
  uint32_t offset = Le16(record + kRecFirstAttribute);
  // Each attribute is at least kResidentHeaderBytes long, so this many steps reach the end.
  for (uint32_t step = 0; step <= size / kResidentHeaderBytes; ++step) {
    // Four bytes are needed to read the attribute type before the end marker can be recognised.
    if (offset > size || size - offset < 4) return nullptr;
    const uint32_t t = Le32(record + offset);
    if (t == kAttrEnd) return nullptr;
    const uint32_t length = CheckedAttributeLength(record, size, offset);
    if (length == 0) return nullptr;
    uint8_t* a = record + offset;
    // With no name given, any name matches; otherwise names compare byte for byte, with no case
    // folding.
    if (t == type && !IsResident(a) && Le64(a + kAttrFirstVcn) == vcn &&
        (name == nullptr ||
         SameName(a + Le16(a + kAttrNameOffset), a[kAttrNameLength], name, name_units))) {
      return a;
    }
    offset += length;
  }
  return nullptr;
}

// Appends a run node after `tail`; none when memory is short.
RunNode* AppendRun(RunNode* tail, uint32_t length, uint32_t start) {
  // The node is zeroed, so its next is null; tail is linked only after the allocation succeeds, so
  // a failure leaves the list unchanged.
  auto* r = static_cast<RunNode*>(AllocateZeroed(sizeof(RunNode)));
  if (r == nullptr) return nullptr;
  r->length = length;
  r->start = start;
  tail->next = r;
  return r;
}

// Decodes the mapping pairs of one non-resident extent (`attribute`, `length` bytes, already
// checked to lie inside its buffer) into `*list`, which is created when none. The extent must
// continue the list: its first VCN equals the list's total. False on anything refused; the list
// (possibly with some runs appended) stays the caller's to free.
bool DecodeMappingPairs(const uint8_t* attribute, uint32_t length, RunNode** list, MftInfo* info,
                        const char* caller) {
  KorDriver* driver = info->driver;
  const uint64_t first_vcn = Le64(attribute + kAttrFirstVcn);
  const uint64_t last_vcn = Le64(attribute + kAttrLastVcn);
  // The head node's length is the running total of clusters decoded, which is the VCN the next
  // extent must start at: runs of 10 and 5 clusters give 15, so the next extent must begin at VCN
  // 15.
  const uint64_t decoded_before = *list == nullptr ? 0 : (*list)->length;
  if (first_vcn != decoded_before) {
    TraceIf(driver, kTraceProgress, "%s: extent starts at VCN %llx, expected %llx\n", caller,
            static_cast<unsigned long long>(first_vcn),
            static_cast<unsigned long long>(decoded_before));
    return false;
  }
  uint64_t clusters;
  // A last VCN of 0 takes the count from the allocated size: 65536 bytes with 512-byte sectors and
  // 8 sectors per cluster give 16 clusters.
  if (last_vcn == 0) {
    clusters =
        Le64(attribute + kAttrAllocatedSize) / info->bytes_per_sector / info->sectors_per_cluster;
  } else if (last_vcn == UINT64_MAX && first_vcn == 0) {
    clusters = 0;  // an empty attribute
  } else if (last_vcn >= first_vcn) {
    clusters = last_vcn - first_vcn + 1;
  } else {
    TraceIf(driver, kTraceProgress, "%s: last VCN %llx before first VCN %llx\n", caller,
            static_cast<unsigned long long>(last_vcn), static_cast<unsigned long long>(first_vcn));
    return false;
  }
  // Refusing totals above UINT32_MAX keeps the head node's count, and every VCN derived from it,
  // inside 32 bits.
  if (clusters > info->total_clusters || decoded_before + clusters > UINT32_MAX) {
    TraceIf(driver, kTraceProgress, "%s: extent of %llx clusters does not fit the volume\n", caller,
            static_cast<unsigned long long>(clusters));
    return false;
  }

  // The head node is created only once an extent is accepted; it holds the total, and the runs
  // hang from its next.
  if (*list == nullptr) {
    *list = static_cast<RunNode*>(AllocateZeroed(sizeof(RunNode)));
    if (*list == nullptr) {
      KOR_BREAK(driver, kModule);
      return false;
    }
  }
  // Extents are appended in VCN order, so the new runs go after the last node already in the
  // chain.
  RunNode* tail = *list;
  while (tail->next != nullptr) tail = tail->next;

  const uint8_t* pair = attribute + Le16(attribute + kAttrMappingPairs);
  const uint8_t* end = attribute + length;
  // Each later pair's offset is relative to the previous run's start: an absolute first LCN of
  // 0x100 followed by an offset of -0x20 places the second run at 0xE0.
  int64_t previous_start = 0;  // the first pair of every extent is absolute
  uint64_t decoded = 0;
  while (decoded < clusters) {
    // A zero header byte ends the pairs; ending before the extent's cluster count is covered is
    // refused.
    if (pair >= end || *pair == 0) {
      TraceIf(driver, kTraceProgress, "%s: mapping pairs end after %llx of %llx clusters\n", caller,
              static_cast<unsigned long long>(decoded), static_cast<unsigned long long>(clusters));
      return false;
    }
    uint32_t run_length = 0;
    int32_t offset = 0;
    const uint8_t* next = UnpackLengthOffset(&run_length, &offset, pair, end, driver);
    if (next == nullptr) return false;
    // An offset size of zero marks a run with no clusters on disk, which cannot be mapped to
    // sectors.
    if ((*pair >> 4) == 0) {
      TraceIf(driver, kTraceProgress,
              "%s: sparse run at VCN %llx (no clusters on disk), run list refused\n", caller,
              static_cast<unsigned long long>(decoded_before + decoded));
      return false;
    }
    const int64_t start = previous_start + offset;
    // Besides bounds, the run may not be empty and may not carry the extent past its own cluster
    // count.
    if (run_length == 0 || start < 0 ||
        static_cast<uint64_t>(start) + run_length > info->total_clusters ||
        decoded + run_length > clusters) {
      TraceIf(driver, kTraceProgress,
              "%s: run {length %x, LCN %llx} outside the volume or the extent\n", caller,
              run_length, static_cast<long long>(start));
      return false;
    }
    // start plus run_length fits inside total_clusters, which is below 2^32, so the cast keeps the
    // whole value.
    tail = AppendRun(tail, run_length, static_cast<uint32_t>(start));
    if (tail == nullptr) {
      KOR_BREAK(driver, kModule);
      return false;
    }
    (*list)->length += run_length;
    decoded += run_length;
    previous_start = start;
    pair = next;
  }
  return true;
}

// The contents of an ATTRIBUTE_LIST attribute: its resident value, or its non-resident data read
// whole through its own run list (then `*owned` is set and the caller frees it). None when it
// cannot be had.
const uint8_t* AttributeListContents(const uint8_t* attribute, uint32_t attribute_length,
                                     MftInfo* info, uint32_t* length, uint8_t** owned) {
  *owned = nullptr;
  *length = 0;
  // A resident value was checked to lie inside its attribute by CheckedAttributeLength when
  // FindAttributeEx found the attribute.
  if (IsResident(attribute)) {
    *length = Le32(attribute + kAttrValueLength);
    return attribute + Le16(attribute + kAttrValueOffset);
  }
  const uint64_t data_size = Le64(attribute + kAttrDataSize);
  // An empty list or one above kMaxAttributeListBytes is refused before anything is read or
  // allocated.
  if (data_size == 0 || data_size > kMaxAttributeListBytes) {
    TraceIf(info->driver, kTraceProgress, "AttributeListContents: list of %llx bytes refused\n",
            static_cast<unsigned long long>(data_size));
    return nullptr;
  }
  // An attribute list's own runs are a separate list, decoded from VCN 0.
  RunNode* runs = nullptr;
  // Only one extent is decoded, so a list whose data does not start at VCN 0 cannot be read this
  // way.
  if (Le64(attribute + kAttrFirstVcn) != 0 ||
      !DecodeMappingPairs(attribute, attribute_length, &runs, info, "AttributeListContents")) {
    FreeRunList(runs);
    return nullptr;
  }
  // Bytes are rounded up to whole sectors: 700 bytes read 2 sectors, and *length keeps the byte
  // count.
  const uint32_t sectors = static_cast<uint32_t>((data_size + kSector - 1) / kSector);
  // A null buffer makes ReadRunMappedSectors allocate one; sector 0 here is the list's own first
  // sector, not a disk sector.
  uint8_t* data = ReadRunMappedSectors(nullptr, 0, sectors, false, runs, info);
  FreeRunList(runs);
  if (data == nullptr) return nullptr;
  *owned = data;
  *length = static_cast<uint32_t>(data_size);
  return data;
}

// One entry of an attribute list, checked to lie inside the list.
struct ListEntry {
  uint32_t type;
  uint32_t length;
  const uint8_t* name;
  uint32_t name_units;
  uint32_t record;
};

// The entry at `position` of a `length`-byte list; false when it does not fit or makes no sense
// (a file reference wider than 32 bits included).
bool ReadListEntry(const uint8_t* list, uint32_t length, uint32_t position, ListEntry* e) {
  // Testing position > length first keeps length - position from wrapping.
  if (position > length || length - position < kListEntryMinBytes) return false;
  const uint8_t* p = list + position;
  e->type = Le32(p);
  e->length = Le16(p + kListEntryLength);
  if (e->length < kListEntryMinBytes || e->length > length - position) return false;
  e->name_units = p[kListNameLength];
  const uint32_t name_offset = p[kListNameOffset];
  // A byte offset plus twice a byte count stays below 800, so this sum cannot overflow.
  if (name_offset + 2 * e->name_units > e->length) return false;
  e->name = p + name_offset;
  // Takes the low 32 bits of the 48-bit record number; the 16 bits above it are checked next, and
  // the last two bytes of the reference are not read.
  e->record = Le32(p + kListReference);
  // The record number is 48 bits; only numbers that fit 32 bits can be read.
  if (Le16(p + kListReference + 4) != 0) return false;
  return true;
}

// GetRunListGivenFileRecord's walk of an attribute list: the extents of `type` from the records
// the list names, in list order, appended to `list`. Only entries with the name of the first
// entry of `type` are taken (so a named stream is never mixed into the unnamed one).
RunNode* RunListThroughAttributeList(uint32_t type, const uint8_t* list_attribute,
                                     uint32_t list_attribute_length, RunNode* list, MftInfo* info) {
  // Traces carry the public function's name, since this walk is only entered from
  // GetRunListGivenFileRecord.
  static const char* const kFn = "GetRunListGivenFileRecord";
  uint32_t length = 0;
  uint8_t* owned = nullptr;
  const uint8_t* contents =
      AttributeListContents(list_attribute, list_attribute_length, info, &length, &owned);
  if (contents == nullptr) {
    FreeRunList(list);
    return nullptr;
  }
  // GetFileRecord1 allocates this buffer on the first read and fills the same buffer on every
  // later one.
  uint8_t* record = nullptr;  // one buffer for every record read
  const uint8_t* wanted_name = nullptr;
  uint32_t wanted_units = 0;
  bool failed = false;
  bool any = false;
  uint32_t position = 0;
  while (position < length) {
    ListEntry e;
    if (!ReadListEntry(contents, length, position, &e)) {
      TraceIf(info->driver, kTraceProgress, "%s: attribute list entry at %x is damaged\n", kFn,
              position);
      failed = true;
      break;
    }
    // List entries are taken in type order, so an entry past `type` ends the walk.
    if (e.type > type) break;
    if (e.type == type) {
      // The first entry of `type` fixes the name every later extent must carry.
      if (!any) {
        wanted_name = e.name;
        wanted_units = e.name_units;
        any = true;
      }
      if (SameName(e.name, e.name_units, wanted_name, wanted_units)) {
        // The run list decoded so far is passed as the partial MFT list, so while the $MFT's own
        // runs are being built, records reached by its earlier extents can already be read.
        uint8_t* read = GetFileRecord1(e.record, record, list, info);
        // Keeps the first allocated buffer; once it exists, later calls fill it instead of
        // allocating.
        if (record == nullptr) record = read;
        if (read == nullptr) {
          failed = true;
          break;
        }
        // The next extent must continue at the list's total, 0 when nothing has been decoded.
        const uint64_t vcn = list == nullptr ? 0 : list->length;
        const uint8_t* extent =
            FindExtent(type, record, info->file_record_size, wanted_name, wanted_units, vcn);
        if (extent == nullptr) {
          TraceIf(info->driver, kTraceProgress, "%s: record %x holds no extent of %x at VCN %llx\n",
                  kFn, e.record, type, static_cast<unsigned long long>(vcn));
          failed = true;
          break;
        }
        const uint32_t extent_length = Le32(extent + kAttrLength);
        if (!DecodeMappingPairs(extent, extent_length, &list, info, kFn)) {
          failed = true;
          break;
        }
      }
    }
    // ReadListEntry checked that e.length is at least kListEntryMinBytes, so each step moves
    // forward.
    position += e.length;
  }
  FreeBlock(record);
  FreeBlock(owned);
  // A null list here means no entry of `type` was found, which is refused as well as a failure.
  if (failed || list == nullptr) {
    FreeRunList(list);
    return nullptr;
  }
  return list;
}

// Whether a file record is the root directory: a directory whose FILE_NAME is "." (at most two
// characters, the first "."). The FILE_NAME may have moved to an extension record (a root
// directory with an attribute list), so it is looked up through the list too.
bool IsRootDirectory(uint8_t* record, MftInfo* info) {
  if ((Le16(record + kRecFlags) & kRecFlagDirectory) == 0) return false;
  uint8_t* extension = nullptr;
  // search_list is true, so the FILE_NAME may come from an extension record, whose buffer is freed
  // below.
  const uint8_t* a = FindAttributeEx(kAttrFileName, record, info, true, &extension);
  bool root = false;
  if (a != nullptr && IsResident(a)) {
    const uint32_t value_length = Le32(a + kAttrValueLength);
    const uint8_t* v = a + Le16(a + kAttrValueOffset);
    // The name length is read only when the value reaches the first character; otherwise units
    // stays 0 and the test fails.
    const uint32_t units = value_length < kFileNameChars + 2 ? 0 : v[kFileNameLength];
    // Any name of one or two units whose first unit is "." is taken as the root.
    root = units >= 1 && units <= 2 && kFileNameChars + 2 * units <= value_length &&
           Le16(v + kFileNameChars) == u'.';
  }
  FreeBlock(extension);
  return root;
}

// Only a-z are folded; every other unit is compared as stored.
char16_t FoldAscii(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

// The index entry's name (stored little-endian) against the wanted name, a-z folded to A-Z.
bool NameMatches(const uint8_t* stored, const char16_t* wanted, uint32_t units) {
  for (uint32_t i = 0; i < units; ++i) {
    if (FoldAscii(static_cast<char16_t>(Le16(stored + 2 * i))) != FoldAscii(wanted[i])) {
      return false;
    }
  }
  return true;
}

// The sub-node queue of an index scan: first in, first out, each index block at most once.
struct NodeQueue {
  // Block numbers queued in discovery order; head is the next one to read and tail the next free
  // slot, and consumed slots are never reused.
  uint32_t* items;
  uint32_t capacity;
  uint32_t head;
  uint32_t tail;
  // A set bit means the block was already queued, which both bounds the queue and stops cycles
  // between index nodes.
  uint8_t* seen;  // one bit per index block
  // Number of index blocks the allocation holds, capped at kMaxIndexBlocks; every queued block is
  // below it.
  uint32_t blocks;
};

bool QueuePush(NodeQueue* q, uint32_t block) {
  if (q->tail == q->capacity) {
    // Every block is queued at most once, so `blocks` entries always suffice.
    uint32_t grown = q->capacity == 0 ? 64 : q->capacity * 2;
    if (grown > q->blocks) grown = q->blocks;
    auto* items = static_cast<uint32_t*>(AllocateZeroed(size_t{grown} * sizeof(uint32_t)));
    if (items == nullptr) return false;
    // All tail entries are copied, consumed ones included, so the head index stays valid in the
    // new array.
    if (q->items != nullptr) std::memcpy(items, q->items, size_t{q->tail} * sizeof(uint32_t));
    FreeBlock(q->items);
    q->items = items;
    q->capacity = grown;
  }
  q->items[q->tail++] = block;
  return true;
}

}  // namespace

const uint8_t* UnpackLengthOffset(uint32_t* length, int32_t* offset, const uint8_t* pair,
                                  const uint8_t* end, KorDriver* driver) {
  *length = 0;
  *offset = 0;
  if (pair == nullptr || pair >= end) return nullptr;
  // The header byte's low nibble is the size of the length field and its high nibble the size of
  // the offset field.
  const uint32_t length_size = *pair & 0x0F;
  const uint32_t offset_size = *pair >> 4;
  if (length_size > 4 || offset_size > 4) {
    TraceIf(driver, kTraceProgress,
            "UnpackLengthOffset: LengthFieldSize (LONIBBLE) = %x OffsetFieldSize = %x "
            "(*buffer = %x, Buffer = %x)",
            length_size, offset_size, static_cast<unsigned>(*pair), Low32(pair));
    KOR_BREAK(driver, kModule);
    return nullptr;
  }
  // The header byte and both fields must lie before `end`.
  if (static_cast<size_t>(end - pair) < 1 + length_size + offset_size) {
    TraceIf(driver, kTraceProgress, "UnpackLengthOffset: pair runs past the attribute\n");
    return nullptr;
  }
  const uint8_t* p = pair + 1;
  uint32_t value = 0;
  // The length field is little-endian and unsigned.
  for (uint32_t i = 0; i < length_size; ++i) value |= uint32_t{p[i]} << (8 * i);
  *length = value;
  p += length_size;
  if (offset_size > 0) {
    uint32_t raw = 0;
    for (uint32_t i = 0; i < offset_size; ++i) raw |= uint32_t{p[i]} << (8 * i);
    // The offset is signed: a one-byte field 0xE0 becomes 0xFFFFFFE0, that is -32. A four-byte
    // field needs no extension, since the cast keeps its sign.
    if (offset_size < 4 && (p[offset_size - 1] & 0x80) != 0) {
      raw |= ~uint32_t{0} << (8 * offset_size);  // sign-extend from the last byte's top bit
    }
    *offset = static_cast<int32_t>(raw);
  }
  // Points at the next pair's header byte.
  return p + offset_size;
}

bool ApplyUpdateSequence(uint8_t* record, uint32_t size, const MftInfo* info) {
  // The update sequence array's element 0 is the check value; element i is the pair of bytes that
  // belongs at the end of sector i of the record.
  const uint32_t array = Le16(record + kRecUsaOffset);
  const uint32_t count = Le16(record + kRecUsaCount);
  const uint32_t sectors = size / info->bytes_per_sector;
  // The array must start past the header fields read here, fit inside the record, and hold no more
  // elements than the record has sectors, plus one.
  if (count == 0 || count - 1 > sectors || array + 2 * count > size || array < 8) {
    TraceIf(info->driver, kTraceProgress,
            "ApplyUpdateSequence: array at %x with %x elements does not fit %x bytes\n", array,
            count, size);
    return false;
  }
  for (uint32_t i = 1; i < count; ++i) {
    // Example: a 1024-byte record with count 3 gets elements 1 and 2 written at bytes 510 and
    // 1022.
    std::memcpy(record + i * info->bytes_per_sector - 2, record + array + 2 * i, 2);
  }
  return true;
}

// `first` and `count` are sectors in the attribute's own sector space (VCN shifted by
// cluster_shift); the runs translate them to disk sectors, and a read or write may span several
// runs.
uint8_t* ReadRunMappedSectors(uint8_t* buffer, uint32_t first, uint32_t count, bool write,
                              const RunNode* runs, MftInfo* info) {
  // The cap keeps count times 512 below 2^32 bytes.
  if (runs == nullptr || count == 0 || count > 0x7FFFFF) return nullptr;
  const uint32_t bps = info->bytes_per_sector;
  const uint32_t spc = info->sectors_per_cluster;
  bool owned = false;
  if (buffer == nullptr) {
    buffer = static_cast<uint8_t*>(AllocateZeroed(size_t{count} * bps));
    if (buffer == nullptr) {
      KOR_BREAK(info->driver, kModule);
      return nullptr;
    }
    owned = true;
  }
  uint32_t done = 0;
  while (done < count) {
    const uint64_t sector = uint64_t{first} + done;
    const uint64_t cluster = sector >> info->cluster_shift;
    // sectors_per_cluster is a power of two, as FindMFT checks, so the mask gives the sector's
    // place inside its cluster.
    const uint32_t within = static_cast<uint32_t>(sector & (spc - 1));
    // Find the run holding the cluster; its first VCN is the sum of the runs before it.
    uint64_t run_vcn = 0;
    const RunNode* run = runs->next;
    // The runs are walked from the head's next on every chunk, summing lengths until the run that
    // holds the cluster.
    while (run != nullptr && run_vcn + run->length <= cluster) {
      run_vcn += run->length;
      run = run->next;
    }
    // A cluster past the list's total cannot be mapped, so the transfer stops and fails.
    if (run == nullptr || cluster >= runs->length) break;
    // The cluster's place in its run counts too, not only the sector's place in its cluster.
    const uint64_t disk = ((run->start + (cluster - run_vcn)) << info->cluster_shift) + within +
                          info->partition_first_sector;
    // In that example, available = ((10 + 20 - 21) << 3) - 2 = 70 sectors remain in the run, so a
    // chunk never crosses into the next run.
    const uint64_t available = ((run->length + run_vcn - cluster) << info->cluster_shift) - within;
    const uint32_t n = static_cast<uint32_t>(available < count - done ? available : count - done);
    // Disk sectors are 32-bit, so a chunk that would reach past sector 2^32 - 1 ends the transfer.
    if (disk + n > kSectorLimit) break;
    uint8_t ok = 0;
    TransferSectors(info->driver, static_cast<uint32_t>(disk), n, write ? 1 : 0,
                    buffer + size_t{done} * bps, &ok, info->lower);
    if (ok == 0) break;
    done += n;
  }
  // Only a complete transfer returns the buffer; a buffer allocated here is freed on failure, and
  // a caller's buffer stays the caller's.
  if (done == count) return buffer;
  if (owned) FreeBlock(buffer);
  return nullptr;
}

uint8_t* GetFileRecord1(uint32_t number, uint8_t* buffer, const PartialMftRunList* partial,
                        MftInfo* info) {
  static const char* const kFn = "GetFileRecord1";
  KorDriver* driver = info->driver;
  if (number == kNoFileRecord) {
    TraceIf(driver, kTraceProgress, "%s: invalid FileRecordNumber returning NULL!\n", kFn);
    return nullptr;
  }
  const uint32_t sectors = info->sectors_per_file_record;
  // Record `number` lies at this sector of the MFT's own sector space; 64 bits keep the product
  // from wrapping before the check below.
  const uint64_t file_sector = uint64_t{number} * sectors;
  uint8_t* record = nullptr;
  uint8_t ok = 0;
  if (info->mft_run_list != nullptr) {
    if (file_sector + sectors <= UINT32_MAX) {
      record = ReadRunMappedSectors(buffer, static_cast<uint32_t>(file_sector), sectors, false,
                                    info->mft_run_list, info);
      ok = record != nullptr;
    }
  } else {
    TraceIf(driver, kTraceProgress, "%s: MftInfo->MftRunList == NULL\n", kFn);
    // While FindMFT is still building the MFT run list, the first records are read straight from
    // the MFT's start cluster, relative to the partition.
    if (number < kFirstDirectRecords) {
      const uint64_t relative =
          (uint64_t{info->mft_start_cluster} << info->cluster_shift) + file_sector;
      // The record must lie inside the volume the boot sector describes.
      if (relative + sectors <= info->total_sectors) {
        record = ReadSectorsAt(driver, static_cast<uint32_t>(relative), sectors,
                               info->partition_first_sector, buffer, &ok, info->lower);
      }
    } else if (partial != nullptr) {
      if (file_sector + sectors <= UINT32_MAX) {
        record = ReadRunMappedSectors(buffer, static_cast<uint32_t>(file_sector), sectors, false,
                                      partial, info);
        ok = record != nullptr;
      }
    } else {
      TraceIf(driver, kTraceProgress, "%s: PartialMftRunList == NULL, returning NULL\n", kFn);
      return nullptr;
    }
  }
  // Every file record starts with the signature "FILE"; a record that does not is refused.
  const int magic = record == nullptr ? -1 : std::memcmp(record, "FILE", 4);
  if (ok == 0 || record == nullptr || magic != 0) {
    TraceIf(driver, kTraceProgress,
            "%s: sanity failed! (ReadResult %x) (FileRecordHeader %x) (MagicCompare %x)\n", kFn, ok,
            Low32(record), static_cast<unsigned>(magic));
    // Only a buffer allocated by this call is freed; a caller's buffer is left to the caller.
    if (buffer == nullptr) FreeBlock(record);
    return nullptr;
  }
  // The update sequence is applied before any field past the first sector is read.
  if (!ApplyUpdateSequence(record, info->file_record_size, info)) {
    if (buffer == nullptr) FreeBlock(record);
    return nullptr;
  }
  return record;
}

uint8_t* GetFileRecord(uint32_t number, uint8_t* buffer, MftInfo* info) {
  return GetFileRecord1(number, buffer, nullptr, info);
}

// Returns a pointer into `record`, or into an extension record handed back through
// *extension_record, which the caller frees.
uint8_t* FindAttributeEx(uint32_t type, uint8_t* record, MftInfo* info, bool search_list,
                         uint8_t** extension_record) {
  static const char* const kFn = "FindAttributeEx";
  if (extension_record != nullptr) *extension_record = nullptr;
  const uint32_t size = info->file_record_size;
  uint32_t offset = Le16(record + kRecFirstAttribute);
  const uint8_t* list = nullptr;
  uint32_t list_length = 0;
  for (uint32_t step = 0; step <= size / kResidentHeaderBytes; ++step) {
    if (offset > size || size - offset < 4) break;
    const uint32_t t = Le32(record + offset);
    if (t == kAttrEnd) break;
    const uint32_t length = CheckedAttributeLength(record, size, offset);
    if (length == 0) break;
    // The first attribute of the type in the base record wins; an attribute list is only
    // remembered on the way.
    if (t == type) return record + offset;
    if (t == kAttrAttributeList) {
      TraceIf(info->driver, kTraceProgress, "%s: Attribute with list at %x\n", kFn, offset);
      list = record + offset;
      list_length = length;
    }
    offset += length;
  }
  // Without an attribute list, or when the caller cannot take an extension record, nothing more is
  // searched.
  if (!search_list || list == nullptr || extension_record == nullptr) return nullptr;

  // The attribute lives in the extension record that the list's first entry of its type names
  // (one record read, however long the list).
  uint32_t contents_length = 0;
  uint8_t* owned = nullptr;
  const uint8_t* contents =
      AttributeListContents(list, list_length, info, &contents_length, &owned);
  if (contents == nullptr) return nullptr;
  uint8_t* extension = nullptr;
  uint8_t* found = nullptr;
  uint32_t position = 0;
  while (position < contents_length) {
    ListEntry e;
    if (!ReadListEntry(contents, contents_length, position, &e) || e.type > type) break;
    if (e.type == type) {
      // Only the list's first entry of the type is followed, into a freshly allocated record.
      extension = GetFileRecord1(e.record, nullptr, nullptr, info);
      // Passing search_list false keeps the search from following a list inside the extension
      // record.
      if (extension != nullptr) found = FindAttributeEx(type, extension, info, false, nullptr);
      break;
    }
    position += e.length;
  }
  // `found` points into the extension record, not the list contents, so the contents can be freed
  // first.
  FreeBlock(owned);
  if (found == nullptr) {
    FreeBlock(extension);
    return nullptr;
  }
  *extension_record = extension;
  return found;
}

RunNode* GetRunListGivenFileRecord(uint32_t type, uint8_t* record, RunNode* list, bool extension,
                                   MftInfo* info) {
  // For a base record an attribute list, when present, names every extent, those in the base
  // record included, so the list path replaces the direct search.
  if (!extension) {
    const uint8_t* attribute_list =
        FindAttributeEx(kAttrAttributeList, record, info, false, nullptr);
    if (attribute_list != nullptr) {
      return RunListThroughAttributeList(type, attribute_list, Le32(attribute_list + kAttrLength),
                                         list, info);
    }
  }
  // An extension record is searched for the extent that continues the list at its current total; a
  // base record gives the first attribute of the type.
  const uint8_t* attribute = extension ? FindExtent(type, record, info->file_record_size, nullptr,
                                                    0, list == nullptr ? 0 : list->length)
                                       : FindAttributeEx(type, record, info, false, nullptr);
  // A resident attribute has no runs. On any failure the list is freed, including the one the
  // caller passed in.
  if (attribute == nullptr || IsResident(attribute) ||
      !DecodeMappingPairs(attribute, Le32(attribute + kAttrLength), &list, info,
                          "GetRunListGivenFileRecord")) {
    FreeRunList(list);
    return nullptr;
  }
  return list;
}

uint8_t* FindRootDirectoryRecord(uint8_t* buffer, MftInfo* info) {
  // Record 5 is tried first; a record that is not the root sends the search into a scan.
  uint8_t* record = GetFileRecord(5, buffer, info);
  if (record != nullptr && IsRootDirectory(record, info)) return record;
  // The scan reuses the caller's buffer or the one allocated for record 5; when both are null, the
  // first read below allocates it.
  uint8_t* scan = buffer != nullptr ? buffer : record;
  uint32_t records = kFirstDirectRecords;
  if (info->mft_run_list != nullptr) {
    const uint64_t mft_sectors = uint64_t{info->mft_run_list->length} << info->cluster_shift;
    const uint64_t n = mft_sectors / info->sectors_per_file_record;
    // With the MFT run list known, the scan covers every record the MFT holds, up to
    // kMaxRootSearchRecords.
    records = n < kMaxRootSearchRecords ? static_cast<uint32_t>(n) : kMaxRootSearchRecords;
  }
  for (uint32_t number = 0; number < records; ++number) {
    uint8_t* read = GetFileRecord(number, scan, info);
    if (scan == nullptr) scan = read;
    // The first record that cannot be read ends the scan.
    if (read == nullptr) break;
    // The returned buffer is the caller's, or one allocated here that the caller must free.
    if (IsRootDirectory(read, info)) return read;
  }
  if (buffer == nullptr) FreeBlock(scan);
  return nullptr;
}

uint32_t FindFileRecordNumber(const char16_t* name, uint8_t* directory, MftInfo* info) {
  static const char* const kFn = "FindFileRecordNumber";
  KorDriver* driver = info->driver;
  uint32_t units = 0;
  while (units <= kMaxNameUnits && name[units] != 0) ++units;
  if (units == 0 || units > kMaxNameUnits) return kNoFileRecord;

  uint8_t* own_directory = nullptr;
  // With no directory given, the root directory is found and freed at the end.
  if (directory == nullptr) {
    own_directory = FindRootDirectoryRecord(nullptr, info);
    if (own_directory == nullptr) return kNoFileRecord;
    directory = own_directory;
  }
  uint32_t result = kNoFileRecord;
  uint8_t* extension = nullptr;
  RunNode* allocation = nullptr;
  uint8_t* node = nullptr;  // one buffer for every index record
  NodeQueue queue{};
  uint32_t index_bytes = 0;
  uint32_t index_sectors = 0;
  uint32_t vcn_shift = 0;  // index block VCN to file sector

  // INDEX_ROOT may live in an extension record, which is freed at `done`.
  const uint8_t* root = FindAttributeEx(kAttrIndexRoot, directory, info, true, &extension);
  const uint8_t* entries = nullptr;
  uint32_t entries_end = 0;
  if (root == nullptr || !IsResident(root) ||
      Le32(root + kAttrValueLength) < kRootFirstEntry + kEntryMinBytes) {
    TraceIf(driver, kTraceProgress, "%s: DID NOT find INDEX_ROOT_TYPE in root file record\n", kFn);
    goto done;
  }
  // Entries are read from kRootFirstEntry of the value up to the value's length.
  entries = root + Le16(root + kAttrValueOffset);
  entries_end = Le32(root + kAttrValueLength);
  // Bit 0 of the node flags means entries also lie in index records under INDEX_ALLOCATION, whose
  // runs are decoded here.
  if ((entries[kRootHeaderFlags] & 0x01) != 0) {
    allocation = GetRunListGivenFileRecord(kAttrIndexAllocation, directory, nullptr, false, info);
    if (allocation == nullptr) goto done;
    index_bytes = Le32(entries + kRootBytesPerIndexRecord);
    // A mismatch with the boot sector's index size is only reported; the size stored in INDEX_ROOT
    // is the one used.
    if (index_bytes != info->index_record_size) KOR_BREAK(driver, kModule);
    if (index_bytes < kMinNtfsRecordBytes || index_bytes > kMaxNtfsRecordBytes ||
        index_bytes % kSector != 0) {
      TraceIf(driver, kTraceProgress, "%s: index record size %x refused\n", kFn, index_bytes);
      goto done;
    }
    index_sectors = index_bytes / info->bytes_per_sector;
    // Sub-node VCNs count clusters, or 512-byte units when an index record is smaller than a
    // cluster.
    vcn_shift = index_bytes >= (uint32_t{info->bytes_per_sector} << info->cluster_shift)
                    ? info->cluster_shift
                    : 0;
    // Blocks are counted in the allocation's sectors: 64 clusters of 8 sectors with 8-sector
    // records give 64 blocks.
    const uint64_t blocks = (uint64_t{allocation->length} << info->cluster_shift) / index_sectors;
    queue.blocks = blocks < kMaxIndexBlocks ? static_cast<uint32_t>(blocks) : kMaxIndexBlocks;
    if (queue.blocks > 0) {
      // One bit per block, rounded up to whole bytes.
      queue.seen = static_cast<uint8_t*>(AllocateZeroed((queue.blocks + 7) / 8));
      node = static_cast<uint8_t*>(AllocateZeroed(index_bytes));
      if (queue.seen == nullptr || node == nullptr) {
        KOR_BREAK(driver, kModule);
        goto done;
      }
    }
  }

  // Scan the root's entries, then the index records in queue order.
  for (uint32_t position = kRootFirstEntry;;) {
    // Fewer than kEntryMinBytes left in the node ends it.
    bool end_of_node = position > entries_end || entries_end - position < kEntryMinBytes;
    if (!end_of_node) {
      const uint8_t* e = entries + position;
      const uint32_t length = Le16(e + kEntryLength);
      const uint8_t flags = e[kEntryFlags];
      if (length < kEntryMinBytes || length > entries_end - position) {
        end_of_node = true;  // a damaged entry ends its node
      } else {
        // The last entry carries no name, and an entry too short to reach the name is not
        // compared.
        if ((flags & kEntryLast) == 0 && length >= kEntryName) {
          const uint32_t name_units = e[kEntryNameLength];
          if (name_units == units && kEntryName + 2 * name_units <= length &&
              NameMatches(e + kEntryName, name, units)) {
            // The file reference's low 32 bits are the record number; bits 32 to 47 must be zero.
            result = Le32(e);
            if (Le16(e + 4) != 0) {
              TraceIf(driver, kTraceProgress, "%s: file reference wider than 32 bits\n", kFn);
              result = kNoFileRecord;
            }
            // The first match ends the whole search, whether its number was kept or refused.
            break;
          }
        }
        if ((flags & kEntrySubNode) != 0 && length >= kEntryMinBytes + 8 && queue.seen != nullptr) {
          // A sub-node VCN sits in the entry's last 8 bytes.
          const uint64_t vcn = Le64(e + length - 8);
          const uint64_t file_sector = vcn << vcn_shift;
          const uint64_t block = file_sector / index_sectors;
          // The VCN must not overflow the shift, must start a block, and must lie inside the
          // allocation.
          if (vcn > (UINT64_MAX >> vcn_shift) || file_sector % index_sectors != 0 ||
              block >= queue.blocks) {
            TraceIf(driver, kTraceProgress, "%s: sub-node VCN %llx outside the index, skipped\n",
                    kFn, static_cast<unsigned long long>(vcn));
          } else if ((queue.seen[block / 8] & (1u << (block % 8))) != 0) {
            TraceIf(driver, kTraceProgress, "%s: sub-node VCN %llx met again, skipped\n", kFn,
                    static_cast<unsigned long long>(vcn));
          } else {
            queue.seen[block / 8] =
                static_cast<uint8_t>(queue.seen[block / 8] | (1u << (block % 8)));
            // A failed push ends the search with no result.
            if (!QueuePush(&queue, static_cast<uint32_t>(block))) {
              KOR_BREAK(driver, kModule);
              break;
            }
          }
        }
        // The last entry's sub-node is queued before its node ends.
        if ((flags & kEntryLast) != 0) {
          end_of_node = true;
        } else {
          position += length;
        }
      }
    }
    if (!end_of_node) continue;

    // The next index record from the queue; one that cannot be read or is not an index record
    // is skipped.
    bool loaded = false;
    // Blocks are read in the order they were queued, so the index is scanned breadth first, every
    // reachable block until the name is found.
    while (!loaded && queue.head < queue.tail) {
      const uint32_t block = queue.items[queue.head++];
      // The block number times the sectors per record gives the block's first sector in the
      // allocation's sector space.
      if (ReadRunMappedSectors(node, block * index_sectors, index_sectors, false, allocation,
                               info) == nullptr) {
        TraceIf(driver, kTraceProgress, "%s: index block %x cannot be read, skipped\n", kFn, block);
        continue;
      }
      if (std::memcmp(node, "INDX", 4) != 0) {
        TraceIf(driver, kTraceProgress, "%s: index block %x is not INDX, skipped\n", kFn, block);
        continue;
      }
      if (!ApplyUpdateSequence(node, index_bytes, info)) continue;
      const uint32_t first = Le32(node + kIndxFirstEntry);
      // The first entry offset counts from the node header at kIndxFirstEntry and must stay inside
      // the record.
      if (first > index_bytes - kIndxFirstEntry) continue;
      entries = node;
      entries_end = index_bytes;
      position = kIndxFirstEntry + first;
      loaded = true;
    }
    // An empty queue leaves the name not found.
    if (!loaded) break;
  }

// Every path lands here, so each buffer, run list and record allocated above is freed once.
done:
  FreeBlock(queue.items);
  FreeBlock(queue.seen);
  FreeBlock(node);
  FreeRunList(allocation);
  FreeBlock(extension);
  FreeBlock(own_directory);
  return result;
}

RunNode* GetStorageRunList(MftInfo* info) {
  static const char* const kFn = "GetStorageRunList";
  // NameMatches folds a-z, so a directory entry spelled storage.kor also matches.
  const uint32_t number = FindFileRecordNumber(u"STORAGE.KOR", nullptr, info);
  if (number == kNoFileRecord) {
    TraceIf(info->driver, kTraceProgress,
            "%s: FindFileRecordNumber did not find storage.kor (-1), returning NULL\n", kFn);
    return nullptr;
  }
  // The record gets its own buffer, freed once its run list is decoded.
  uint8_t* record = GetFileRecord(number, nullptr, info);
  if (record == nullptr) return nullptr;
  RunNode* list = GetRunListGivenFileRecord(kAttrData, record, nullptr, false, info);
  FreeBlock(record);
  return list;
}

MftInfo* FindMFT(kern::DeviceObject* lower, DriveRecord* drive, uint32_t partition_first_sector) {
  static const char* const kFn = "FindMFT";
  KorDriver* driver = drive != nullptr ? drive->driver : nullptr;
  if (lower == nullptr || drive == nullptr) {
    TraceIf(driver, kTraceProgress, "%s: DiskDevice(%x) or DriverInfo(%x) NULL\n", kFn,
            Low32(lower), Low32(drive));
    return nullptr;
  }
  auto* info = static_cast<MftInfo*>(AllocateZeroed(sizeof(MftInfo)));
  if (info == nullptr) {
    TraceIf(driver, kTraceProgress, "%s: Unable to allocate MFT info\n", kFn);
    return nullptr;
  }
  auto* boot = static_cast<uint8_t*>(AllocateZeroed(kSector));
  if (boot == nullptr) {
    TraceIf(driver, kTraceProgress, "%s: Unable to allocate memory for BootSector\n", kFn);
    FreeBlock(info);
    return nullptr;
  }
  uint8_t ok = 0;
  // The boot sector is sector 0 of the partition, read relative to partition_first_sector.
  ReadSectorsAt(driver, 0, 1, partition_first_sector, boot, &ok, lower);
  if (ok == 0) {
    FreeBlock(boot);
    FreeBlock(info);
    return nullptr;
  }
  if (Le16(boot + kBootSignature) != 0xAA55) {
    TraceIf(driver, kTraceProgress, "%s: BootSector->Signature is not 0xAA55\n", kFn);
    FreeBlock(boot);
    FreeBlock(info);
    return nullptr;
  }
  info->lower = lower;
  info->driver = driver;
  info->drive = drive;
  info->partition_first_sector = partition_first_sector;
  info->bytes_per_sector = Le16(boot + kBootBytesPerSector);
  info->sectors_per_cluster = boot[kBootSectorsPerCluster];
  const uint64_t total_sectors = Le64(boot + kBootTotalSectors);
  const uint64_t mft_cluster = Le64(boot + kBootMftCluster);
  info->clusters_per_file_record = Le32(boot + kBootClustersPerFileRecord);
  info->clusters_per_index_record = Le32(boot + kBootClustersPerIndexRecord);
  FreeBlock(boot);

  const uint32_t spc = info->sectors_per_cluster;
  // Only 512-byte sectors and a power-of-two cluster of at most 128 sectors are accepted; the
  // masks and shifts below depend on both.
  bool sane = info->bytes_per_sector == kSector && spc != 0 && spc <= 128 && (spc & (spc - 1)) == 0;
  if (sane) {
    while ((spc >> info->cluster_shift) != 1) ++info->cluster_shift;
    const uint32_t cluster_bytes = spc * kSector;
    info->file_record_size = RecordBytes(info->clusters_per_file_record, cluster_bytes);
    info->index_record_size = RecordBytes(info->clusters_per_index_record, cluster_bytes);
    info->sectors_per_file_record = info->file_record_size / kSector;
    info->sectors_per_index_record = info->index_record_size / kSector;
    // The volume must fit the 32-bit sector space after the partition start, and the MFT cluster
    // must lie inside the volume.
    sane = info->file_record_size != 0 && info->index_record_size != 0 &&
           total_sectors <= kSectorLimit - partition_first_sector &&
           mft_cluster < (total_sectors >> info->cluster_shift);
  }
  if (!sane) {
    TraceIf(driver, kTraceProgress,
            "%s: boot sector refused (bytes per sector %x, sectors per cluster %x, file record "
            "%x, index record %x, total sectors %llx, MFT cluster %llx)\n",
            kFn, info->bytes_per_sector, spc, info->clusters_per_file_record,
            info->clusters_per_index_record, static_cast<unsigned long long>(total_sectors),
            static_cast<unsigned long long>(mft_cluster));
    FreeBlock(info);
    return nullptr;
  }
  // The checks above keep total_sectors within 32 bits, so the cast keeps its value.
  info->total_sectors = static_cast<uint32_t>(total_sectors);
  info->total_clusters = info->total_sectors >> info->cluster_shift;
  info->mft_start_cluster = static_cast<uint32_t>(mft_cluster);
  drive->sector_size = info->bytes_per_sector;

  // Record 0 is the $MFT; it is read directly, and its extension records through the partial list,
  // because mft_run_list is still null.
  uint8_t* mft_record = GetFileRecord(0, nullptr, info);
  if (mft_record != nullptr) {
    info->mft_run_list = GetRunListGivenFileRecord(kAttrData, mft_record, nullptr, false, info);
    FreeBlock(mft_record);
  }
  // A $MFT with no clusters gives no way to read records, so the info is refused.
  if (info->mft_run_list == nullptr || info->mft_run_list->length == 0) {
    TraceIf(driver, kTraceProgress, "%s: no run list for $MFT, returning NULL\n", kFn);
    FreeMftInfo(info);
    return nullptr;
  }
  return info;
}

void FreeMftInfo(MftInfo* info) {
  if (info == nullptr) return;
  FreeRunList(info->mft_run_list);
  FreeBlock(info);
}

// Returns the storage runs in absolute sectors as a list the caller owns; null when the volume,
// file or runs are refused.
RunNode* GetStorageFileInfoNTFS(DriveRecord* drive, kern::DeviceObject* lower,
                                uint32_t partition_first_sector) {
  static const char* const kFn = "GetStorageFileInfoNTFS";
  MftInfo* info = FindMFT(lower, drive, partition_first_sector);
  if (info == nullptr) {
    TraceIf(drive != nullptr ? drive->driver : nullptr, kTraceProgress,
            "%s: FindMFT returned NULL, returning FALSE\n", kFn);
    return nullptr;
  }
  RunNode* list = GetStorageRunList(info);
  // A head node with no runs behind it means the file holds no clusters.
  if (list != nullptr && list->next == nullptr) {
    TraceIf(info->driver, kTraceProgress, "%s: storage.kor holds no clusters, returning NULL\n",
            kFn);
    FreeRunList(list);
    list = nullptr;
  }
  // Clusters to absolute sectors; a node that would not fit 32 bits refuses the list.
  const uint32_t s = info->cluster_shift;
  for (RunNode* node = list; node != nullptr; node = node->next) {
    const uint64_t length = uint64_t{node->length} << s;
    const uint64_t start = partition_first_sector + (uint64_t{node->start} << s);
    // Example: shift 3, partition start 2048, run {length 4, start 100} becomes {length 32, start
    // 2848}. The head node's start becomes the partition start and its length the total in
    // sectors, and its end is not checked.
    if (length > UINT32_MAX || start + (node == list ? 0 : length) > kSectorLimit) {
      TraceIf(info->driver, kTraceProgress, "%s: run past sector 2^32, returning NULL\n", kFn);
      FreeRunList(list);
      list = nullptr;
      break;
    }
    node->length = static_cast<uint32_t>(length);
    node->start = static_cast<uint32_t>(start);
  }
  // The list shares no memory with the MftInfo, so the info can be freed before the list is
  // returned.
  FreeMftInfo(info);
  return list;
}

}  // namespace kor
