/*
 * Finds a disk's protected areas and storage runs by walking its partition tables.
 * GetStorageParameters allocates a ScanContext, asks the disk for its length and starts
 * FindProtectionSectors at sector 0. That function reads each table, records its entries and
 * follows extended entries recursively. IsProtectionPartition then checks each ordinary partition
 * for a storage file, by file-system type, or takes a storage-type partition whole, and appends
 * the runs to the drive record. The ScanContext is shared through the whole walk and carries the
 * tables seen, the nesting depth, the entries and the partitions accepted. When the walk ends,
 * DropUnsafeRuns prunes the runs against it, and the areas are published only if the current
 * status is protected.
 */
#include "kordrv/partition_scan.h"

#include <cstring>

#include "kordrv/BaseFunc.h"
#include "kordrv/FATInit.h"
#include "kordrv/NTFSInit.h"
#include "kordrv/NTFuncs.h"
#include "kordrv/boot_status.h"
#include "kordrv/enable.h"
#include "kordrv/trace.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/request.h"

namespace kor {
namespace {

constexpr const char* kModule = "BaseFunc";
constexpr uint8_t kStoragePartitionType = 0xD4;

// The four bytes are copied rather than read through a cast, so an entry field at any alignment
// can be read.
uint32_t EntryU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F; }

const char* TypeName(uint8_t type) {
  switch (type) {
    case 0x01: return "PARTITION_FAT_12";
    case 0x04: return "PARTITION_FAT_16";
    case 0x06: return "PARTITION_HUGE";
    case 0x0E: return "PARTITION_XINT13";
    case 0x07: return "PARTITION_IFS";
    case 0x0B: return "PARTITION_FAT_32";
    case 0x0C: return "PARTITION_FAT32_XINT13";
    case kStoragePartitionType: return "KOR_PART_TYPE";
    default: return "other";
  }
}

// Both ranges are inclusive, so [10, 20] and [20, 30] overlap.
bool Overlaps(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) { return a0 <= b1 && b0 <= a1; }

// Whether every run of `list` lies inside [first, last].
bool RunsInside(const RunNode* list, uint32_t first, uint32_t last) {
  // The list's first node is a head, and its runs start at next.
  for (const RunNode* r = list->next; r != nullptr; r = r->next) {
    if (r->length == 0) continue;
    // The end is computed in 64 bits so that start + length cannot wrap.
    uint64_t end = uint64_t{r->start} + r->length - 1;
    if (r->start < first || end > last) return false;
  }
  return true;
}

// Drops storage runs that could let a redirected write land on something that is not storage.
void DropUnsafeRuns(DriveRecord* drive, const ScanContext* scan) {
  RunNode* head = drive->storage_runs;
  if (head == nullptr) return;
  RunNode* prev = head;
  // The head's length holds the list's total, which drops by each run taken out.
  for (RunNode* r = head->next; r != nullptr;) {
    RunNode* next = r->next;
    bool unsafe = false;
    if (r->length != 0) {
      uint64_t first = r->start, last = first + r->length - 1;
      // A run is checked only against the runs before it, so of two overlapping runs the later one
      // is dropped.
      for (const RunNode* o = head->next; o != r && !unsafe; o = o->next) {
        unsafe = o->length != 0 && Overlaps(first, last, o->start, uint64_t{o->start} + o->length - 1);
      }
      for (int i = 0; i < scan->table_count && !unsafe; ++i) {
        // A run may not cover any partition-table sector the scan read.
        unsafe = Overlaps(first, last, scan->tables[i], scan->tables[i]);
      }
      // A run may lie inside the protected partition holding its file, and nowhere else that
      // is protected.
      int holders = 0;
      for (int i = 0; i < scan->partition_count && !unsafe; ++i) {
        const auto& p = scan->partitions[i];
        if (!p.holds_storage || !Overlaps(first, last, p.first, p.last)) continue;
        bool inside = first >= p.first && last <= p.last;
        // A run that crosses the edge of a storage-holding partition, or touches two of them, is
        // unsafe. Partitions that hold no storage are not checked here.
        if (!inside || ++holders > 1) unsafe = true;
      }
    }
    if (unsafe) {
      TraceIf(drive->driver, kTraceProgress, "%s: dropping storage run (%x-%x)\n",
              "GetStorageParameters", r->start, r->start + r->length - 1);
      KOR_BREAK(drive->driver, kModule);
      head->length -= r->length;
      prev->next = next;
      FreeBlock(r);
    } else {
      // prev moves on only past a kept run, so unlinking stays correct after a run is dropped.
      prev = r;
    }
    r = next;
  }
}

}  // namespace

// A result of 0 means the length is unknown, on a failed request or a non-positive length. The
// scan's checks against the disk end are skipped in that case. 1,000,000 bytes gives 1953 sectors,
// because the remainder is truncated.
uint64_t DiskSectors(kern::DeviceObject* device) {
  uint8_t out[8] = {};
  kern::Event done(kern::EventKind::kNotification, false);
  kern::IoStatusBlock sb;
  kern::Request* r = kern::BuildDeviceControl(kern::kDiskGetLengthInfo, device, out, 0, 8, &done, &sb);
  if (r == nullptr) return 0;
  kern::CallDevice(device, r);
  done.Wait();
  if (!kern::Succeeded(sb.status)) return 0;
  int64_t bytes;
  std::memcpy(&bytes, out, 8);
  return bytes > 0 ? static_cast<uint64_t>(bytes) / 512 : 0;
}

bool GetStorageParameters(DriveRecord* drive, kern::DeviceObject* lower, ScanContext* report) {
  auto* scan = static_cast<ScanContext*>(AllocateZeroed(sizeof(ScanContext)));
  if (scan == nullptr) {
    drive->init_error = 1;
    return false;
  }
  scan->disk_sectors = DiskSectors(lower);
  bool found = FindProtectionSectors(0, 0, drive, lower, scan);
  TraceIf(drive->driver, kTraceProgress, found ? "Found ProtectedSectors\n"
                                               : "Didn't Find any protected Sectors\n");
  DropUnsafeRuns(drive, scan);
  // The report is copied even when nothing was found, so a caller can inspect the tables and
  // entries the scan saw.
  if (report != nullptr) *report = *scan;
  FreeBlock(scan);
  if (!found) return false;
  // The runs stay on the drive record, but areas are published only when the current status is
  // protected.
  if (GetCurrentProtectionStatus(drive->driver, "GetStorageParameters") != KOR_PROTECTED) {
    return false;
  }
  PublishProtectedAreas(drive);
  return true;
}

bool FindProtectionSectors(uint32_t link, uint32_t base, DriveRecord* drive,
                           kern::DeviceObject* lower, ScanContext* scan) {
  KorDriver* drv = drive->driver;
  const char* fn = "FindProtectionSectors";
  // A table's sector is link + base, where base is the first sector of the outermost extended
  // partition. The top call passes 0 and 0, which reads sector 0.
  const uint64_t table64 = uint64_t{link} + base;
  if (table64 > UINT32_MAX || (scan->disk_sectors != 0 && table64 >= scan->disk_sectors)) {
    drive->init_error = 1;
    return false;
  }
  const auto table = static_cast<uint32_t>(table64);
  // A chain that comes back to a table it has seen, or runs deeper than any real disk, stops.
  for (int i = 0; i < scan->table_count; ++i) {
    if (scan->tables[i] == table) {
      TraceIf(drv, kTraceProgress, "%s: partition table %x seen before\n", fn, table);
      return false;
    }
  }
  if (scan->table_count == kMaxPartitionTables || scan->depth >= kMaxPartitionTables) {
    TraceIf(drv, kTraceProgress, "%s: too many partition tables\n", fn);
    return false;
  }
  // The table is recorded before it is read, so a chain that links back to it stops at the check
  // above.
  scan->tables[scan->table_count++] = table;

  TraceIf(drv, kTraceProgress, "%s: Read Partition Table\n", fn);
  uint8_t ok = 0;
  uint8_t* sector = ReadSectorsAt(drv, link, 1, base, nullptr, &ok, lower);
  // Besides a failed read, a sector whose last two bytes lack the partition-table signature is an
  // error.
  if (sector == nullptr || ok == 0 || sector[0x1FE] != 0x55 || sector[0x1FF] != 0xAA) {
    TraceIf(drv, kTraceProgress, "%s: Error Reading Partition Table\n", fn);
    FreeBlock(sector);
    drive->init_error = 1;
    return false;
  }
  bool result = false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* entry = sector + 0x1BE + 16 * i;
    const uint8_t type = entry[4];
    const uint32_t start = EntryU32(entry + 8);
    const uint32_t count = EntryU32(entry + 12);
    TraceIf(drv, kTraceProgress, "%s: PartTables[%d]", fn, i);
    if (type != 0 && scan->entry_count < kMaxPartitions) {
      // An extended entry's start is counted from base, or is absolute in the top table, while
      // other entries count from this table. If the top table has an extended entry at 1000, its
      // table is at 1000. A logical entry there starting at 63 gives sector 1063, and a further
      // extended entry starting at 500 gives a table at 1500.
      uint64_t first = IsExtended(type) ? (base != 0 ? uint64_t{start} + base : start)
                                        : uint64_t{start} + link + base;
      scan->entries[scan->entry_count++] = {table, type, static_cast<uint32_t>(first), count,
                                            scan->depth};
    }
    bool r;
    if (IsExtended(type)) {
      TraceIf(drv, kTraceProgress, ":is extended partition");
      // depth counts nesting only for the recursive call, and it is restored afterward.
      ++scan->depth;
      if (base != 0) {
        r = FindProtectionSectors(start, base, drive, lower, scan);
      } else {
        TraceIf(drv, kTraceProgress, ":PriExtPartStart == 0");
        r = FindProtectionSectors(0, start, drive, lower, scan);
      }
      --scan->depth;
    } else {
      TraceIf(drv, kTraceProgress, ":NOT extended partition");
      const uint64_t s = uint64_t{start} + link + base;
      r = false;
      // Only a partition that is non-empty, within 32-bit sectors and, when the length is known,
      // inside the disk is examined.
      if (type != 0 && count != 0 && s + count - 1 <= UINT32_MAX &&
          (scan->disk_sectors == 0 || s + count <= scan->disk_sectors)) {
        r = IsProtectionPartition(static_cast<uint32_t>(s), count, type, drive, lower, scan);
        if (r) r = AddToProtectedList(drive, static_cast<uint32_t>(s), count, type);
      }
    }
    // r is computed before the OR, so all four entries are examined even after one matched.
    result = result || r;
  }
  TraceIf(drv, kTraceProgress, ":%s find protected sectors\n", result ? "did" : "did not");
  // A table with any protected partition under it also protects its own 63 sectors from the table
  // sector onward, as an area of type 0.
  if (result) result = AddToProtectedList(drive, table, 63, 0);
  FreeBlock(sector);
  return result;
}

bool IsProtectionPartition(uint32_t first, uint32_t count, uint8_t type, DriveRecord* drive,
                           kern::DeviceObject* lower, ScanContext* scan) {
  KorDriver* drv = drive->driver;
  const char* fn = "IsProtectionPartition";
  // The callers ensure count is not 0 and that the last sector fits 32 bits.
  const uint32_t last = first + count - 1;
  for (int i = 0; i < scan->partition_count; ++i) {
    if (Overlaps(first, last, scan->partitions[i].first, scan->partitions[i].last)) {
      TraceIf(drv, kTraceProgress, "%s: partition (%x-%x) overlaps another, ignored\n", fn, first,
              last);
      return false;
    }
  }
  if (scan->partition_count == kMaxPartitions) return false;
  // The partition is recorded before it is checked, so later partitions that overlap it are
  // refused even when it holds no storage.
  auto& seen = scan->partitions[scan->partition_count++];
  seen = {first, last, type, false};

  RunNode* list = nullptr;
  switch (type) {
    case kStoragePartitionType: {
      // A storage-type partition becomes a single run over the whole partition. It returns false,
      // so it is not itself a protected area.
      const uint32_t run[][2] = {{count, first}};
      RunNode* whole = NewRunList(run, 1);
      if (whole == nullptr) {
        drive->init_error = 1;
      } else {
        AppendRunList(drive, whole);
      }
      return false;
    }
    case 0x01: list = GetStorageFileInfoFAT12(drive, lower, first); break;
    case 0x04:
    case 0x06:
    case 0x0E: list = GetStorageFileInfoFAT16(drive, lower, first); break;
    case 0x07: list = GetStorageFileInfoNTFS(drive, lower, first); break;
    case 0x0B:
    case 0x0C: list = GetStorageFileInfoFAT32(drive, lower, first); break;
    // Types without a storage-file reader are never protected.
    default: return false;
  }
  TraceIf(drv, kTraceProgress, "%s: FoundStorageFile == %s\n", fn, list ? "TRUE" : "FALSE");
  if (list == nullptr) return false;
  // Runs reaching outside their own partition discard the whole file.
  if (!RunsInside(list, first, last)) {
    TraceIf(drv, kTraceProgress, "%s: storage file of %s (%x-%x) lies outside it, ignored\n", fn,
            TypeName(type), first, last);
    KOR_BREAK(drv, kModule);
    FreeRunList(list);
    return false;
  }
  if (RegisterStatusRecord(drv, list, lower) == nullptr) {
    FreeRunList(list);
    return false;
  }
  TraceIf(drv, kTraceProgress, "checking if GlobalProtectionStatus==KOR_UNKNOWN\n");
  // The status is decided once a storage file's record is registered, and the boot status file is
  // updated only when that status is protected.
  DecideCurrentStatus(drv);
  if (GetCurrentProtectionStatus(drv, fn) == KOR_PROTECTED) {
    UpdateWinXpBootStatusFile(drive, lower, first, type);
  }
  AppendRunList(drive, list);
  // This mark lets DropUnsafeRuns keep runs inside this partition.
  seen.holds_storage = true;
  TraceIf(drv, kTraceProgress, "%s: returning (%s) area (%x-%x)\n", fn, "TRUE", first, last);
  return true;
}

}  // namespace kor
