// The NTFS storage-file locator: finds STORAGE.KOR in the root directory of an NTFS volume by
// reading raw sectors (boot sector, MFT file records, attributes, the root directory's index) and
// returns the sectors its data occupies. The same operations serve the boot status file repair.
//
// All I/O is in 512-byte sectors at absolute sector numbers (partition first sector + relative
// sector), through the synchronous sector transfers of NTFuncs. Run lists built here are sector
// run lists in cluster units: head {total clusters, base 0}, runs {length in clusters, start LCN};
// GetStorageFileInfoNTFS converts its result to absolute 512-byte sectors. Sector numbers are
// 32-bit: a volume, a cluster number or a conversion that does not fit 32 bits is refused rather
// than truncated.
//
// Everything read from the volume is treated as hostile: every walk is bounded (attributes,
// attribute-list entries, index entries, index nodes, mapping pairs) and every offset is checked
// against the buffer it points into. A volume that does not make sense yields none (or
// kNoFileRecord), with a progress trace naming the function, never a crash or a hang. Besides the
// plain NTFS rules, these are refused:
//  - a volume whose bytes per sector is not 512, or whose sectors per cluster is not a power of
//    two from 1 to 128;
//  - file and index records smaller than 512 bytes or larger than 64 KiB;
//  - update sequence arrays that do not fit their record;
//  - a mapping pair with a field wider than 4 bytes, a run of length 0, a run outside the volume,
//    extents whose first VCN does not follow on from the runs already decoded, and mapping pairs
//    that end before (or run past) the clusters the attribute claims;
//  - a sparse run (a mapping pair without an offset field): it has no clusters on disk, so a run
//    list that holds one is never handed out, and a storage file with one is not a storage file.
//
// Memory: every block comes from AllocateZeroed ("Ddk "). MftInfo belongs to whoever called
// FindMFT and is freed with FreeMftInfo; records and run lists returned belong to the caller.
// These run at passive level at device start, without locks.
#pragma once
#include <cstdint>

#include "kordrv/records.h"

namespace kor {

constexpr uint32_t kNoFileRecord = 0xFFFFFFFF;

// Attribute types.
constexpr uint32_t kAttrAttributeList = 0x20;
constexpr uint32_t kAttrFileName = 0x30;
constexpr uint32_t kAttrData = 0x80;
constexpr uint32_t kAttrIndexRoot = 0x90;
constexpr uint32_t kAttrIndexAllocation = 0xA0;
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;

// File and index record sizes accepted.
constexpr uint32_t kMinNtfsRecordBytes = 512;
constexpr uint32_t kMaxNtfsRecordBytes = 64 * 1024;
// Largest attribute list read.
constexpr uint32_t kMaxAttributeListBytes = 256 * 1024;
// The root directory is record 5; when it is not, at most this many records are searched.
constexpr uint32_t kMaxRootSearchRecords = 64;
// Index records beyond this many (per directory: 256 MiB of 4 KiB records, millions of names)
// are not visited.
constexpr uint32_t kMaxIndexBlocks = 1u << 16;

// One per locator call: what the boot sector says about the volume, and $MFT's run list.
struct MftInfo {
  kern::DeviceObject* lower;
  uint32_t mft_start_cluster;
  uint32_t total_sectors;
  uint32_t partition_first_sector;
  uint16_t bytes_per_sector;
  uint8_t sectors_per_cluster;
  uint32_t clusters_per_file_record;  // as stored
  uint32_t file_record_size;
  uint32_t sectors_per_file_record;
  uint32_t clusters_per_index_record;  // as stored
  uint32_t index_record_size;
  uint32_t sectors_per_index_record;
  RunNode* mft_run_list;  // $MFT's DATA, in clusters; none while it is being built
  // This build's additions.
  KorDriver* driver;
  DriveRecord* drive;
  uint8_t cluster_shift;    // log2(sectors per cluster)
  uint32_t total_clusters;  // total sectors / sectors per cluster
};

// $MFT's DATA run list as decoded so far (cluster units), used to read extension records of $MFT
// itself before its whole run list exists.
using PartialMftRunList = RunNode;

// STORAGE.KOR's data as a run list in absolute 512-byte sectors (head: total sectors, start =
// partition first sector), or none when the volume has no usable storage file: none found, a
// resident or empty DATA attribute, a sparse run, or anything refused above.
RunNode* GetStorageFileInfoNTFS(DriveRecord* drive, kern::DeviceObject* lower,
                                uint32_t partition_first_sector);

// Reads and checks the boot sector, stores the sector size in the drive record and builds $MFT's
// run list. None when the volume cannot be used.
MftInfo* FindMFT(kern::DeviceObject* lower, DriveRecord* drive, uint32_t partition_first_sector);
// Frees the MftInfo and its $MFT run list (none does nothing).
void FreeMftInfo(MftInfo* info);

// STORAGE.KOR's DATA run list in clusters, or none.
RunNode* GetStorageRunList(MftInfo* info);

// The record number of `name` (zero-terminated UTF-16, at most 255 code units) in `directory`
// (a file record of the info's record size) or, when none, the root directory. Names compare
// with a-z folded to A-Z and every other code unit exact. The whole index is visited breadth
// first; the first match wins. kNoFileRecord when not found.
uint32_t FindFileRecordNumber(const char16_t* name, uint8_t* directory, MftInfo* info);

// File record `number` (update sequence applied) into `buffer` (file_record_size bytes) or a new
// block, or none. Before $MFT's run list exists, records 0-15 are read from the MFT's start and
// others only through `partial`. A buffer allocated here is freed on failure; a caller's never.
uint8_t* GetFileRecord1(uint32_t number, uint8_t* buffer, const PartialMftRunList* partial,
                        MftInfo* info);
uint8_t* GetFileRecord(uint32_t number, uint8_t* buffer, MftInfo* info);

// The first attribute of `type` in `record`, as a pointer to its header inside the record, or
// none. Every attribute walked is checked to lie inside the record. With `search_list`, an
// attribute not in the record is looked up through the record's ATTRIBUTE_LIST, in the extension
// record named by the list's first entry of that type; that record is then handed to the caller
// in `*extension_record` (to free), else that is set to none. Only resident attributes
// (INDEX_ROOT, FILE_NAME) are looked up that way.
uint8_t* FindAttributeEx(uint32_t type, uint8_t* record, MftInfo* info, bool search_list,
                         uint8_t** extension_record);

// The run list of the non-resident attribute `type` of `record`, appended to `list` (created when
// none). Without `extension`, a record with an ATTRIBUTE_LIST collects the attribute's extents
// from every record the list names, in list order; with it, only the extent of `record` that
// continues the list (first VCN = the list's total) is decoded. `list` belongs to this call: it is
// returned extended, or freed when the result is none (attribute absent or resident, a record that
// cannot be read, or a refused run).
RunNode* GetRunListGivenFileRecord(uint32_t type, uint8_t* record, RunNode* list, bool extension,
                                   MftInfo* info);

// Decodes one mapping pair at `pair` (which must lie before `end`): the length, and the offset
// sign-extended from the top bit of its last byte (0 when the pair has no offset field, that is,
// the run is sparse: pair[0] >> 4 == 0). Returns the position after the pair, or none when a field
// is wider than 4 bytes (traced, with the break-point trace) or the pair runs past `end`.
const uint8_t* UnpackLengthOffset(uint32_t* length, int32_t* offset, const uint8_t* pair,
                                  const uint8_t* end, KorDriver* driver);

// Reads (or, with `write`, writes) `count` sectors from file-relative sector `first` through
// `runs` (cluster units), one transfer per stretch of contiguous clusters. Without a buffer one is
// allocated (count × bytes per sector) and freed on failure. None on failure, including sectors
// past the list's total.
uint8_t* ReadRunMappedSectors(uint8_t* buffer, uint32_t first, uint32_t count, bool write,
                              const RunNode* runs, MftInfo* info);

// Copies the update sequence array's elements 1 .. count-1 over the last two bytes of each
// 512-byte sector of the `size`-byte record. False (nothing changed) when the array does not fit.
bool ApplyUpdateSequence(uint8_t* record, uint32_t size, const MftInfo* info);

// The root directory's file record: record 5 when it is a directory named "." (at most two
// characters, the first "."), else the first record from 0 on that is; none when a record cannot
// be read first or none is found among the first kMaxRootSearchRecords.
uint8_t* FindRootDirectoryRecord(uint8_t* buffer, MftInfo* info);

}  // namespace kor
