// The write redirection engine.
//
// While a disk is protected, every read and write that reaches its filter passes through
// RedirectReadWrite. A write into a protected area is given a home in the storage runs and goes
// there; reads and rewrites of redirected sectors go to their homes; everything else goes to its
// own sectors. The map of redirected extents lives only in memory, so an empty map (the next
// start) gives back the protected contents.
//
// Homes keep the alignment of what they hold: a home's offset in its 4 KiB (its sector number
// modulo 8) is that of the first sector it holds, so a 4 KiB-aligned write lands 4 KiB-aligned
// in the storage and the layers below never read-modify-write for us. Storage is handed out in
// run order from a cursor that skips up to 7 sectors to reach the right offset; a run whose rest
// is too short for an aligned home is left for the next run. Skipped sectors count as used at
// once (the storage report never promises what is not there) and are kept, up to kStorageHoles
// stretches, for later writes of at most 7 sectors whose offset fits one; such a write takes a
// kept stretch only when the cursor would have to skip, so sequential writes stay contiguous in
// the storage and neighbouring extents join. Nothing is ever handed out twice.
//
// What that costs: writes in whole 4 KiB at 4 KiB offsets lose at most the first skip (7
// sectors): fio's 4 KiB random writes over NBD on the sample machine (storage starting 2 sectors
// into its 4 KiB) used 1.0000 MiB of storage per distinct MiB written, and so did the whole
// bench. A mix of random offsets and lengths of 1 to 128 sectors (the model test's) loses about
// 7% of the storage it uses; were skipped sectors given up, it would lose 15%.
//
// A request is split into pieces at protected-area and map-entry boundaries; pieces that continue
// each other on the lower device (neighbouring extents with neighbouring homes, as a stream
// written in small requests leaves them) are gathered into one, and each gathered piece becomes
// one lower request over a part of the caller's buffer (nothing is copied). Mapping happens under
// the drive's spin lock; the pieces are sent after it is released and the caller's request
// completes when the last piece does, with the status of the last piece that failed.
//
// One exception to "a lower request per piece": where the drive's lower device is the device
// directly below the filter (the plug-and-play frame, and stacks laid by hand), a request that
// maps to a single gathered piece is sent down itself, with its offset moved to the piece's
// location, and completes with the lower device's status and information, which is what its one
// piece would have given it; nothing is allocated for it. The legacy frame sends what it maps to
// partition 0, not to the device below its partition filters, and always builds pieces.
//
// Lookups (FindMapEntry) start at the bucket of the sector; an empty bucket is crossed through a
// summary of one bit per bucket that holds an entry, and a bucket is walked from the end nearer
// to the sector. How coarse the buckets are depends on the tables' limits (BaseFunc.h), which
// change how long a lookup takes, never what it answers.
//
// Decisions of this build: a request shorter than one sector is passed down unchanged; a request
// whose offset or length is not whole sectors, or that reaches past sector 2^32 - 1, is refused
// with STATUS_INVALID_PARAMETER (one that starts past it cannot touch a protected area and is
// passed down); when a request fails while mapping, the map entries it added are taken out again,
// so those sectors read in place as before (their storage stays used).
#pragma once
#include <cstdint>

#include "kordrv/filter_extension.h"
#include "kordrv/records.h"
#include "platform/kernel/request.h"

namespace kor {

struct RequestRecord {
  uint32_t start;
  uint32_t length;
  uint32_t piece_location;
  uint32_t piece_length;
  uint32_t done;
  uint8_t is_write;
  FilterExtension* extension;
  DriveRecord* drive;
  kern::Request* pieces;  // chain of pieces built so far, most recent first
};

kern::Status RedirectReadWrite(kern::DeviceObject* device, kern::Request* request);
// The same path for the legacy frame, which takes the drive's lock only after the active and
// status tests and after the request record is filled.
kern::Status LegacyRedirectReadWrite(kern::DeviceObject* device, kern::Request* request);
bool MapNextPiece(RequestRecord* record, DriveRecord* drive);
NodeHandle FindMapEntry(uint32_t sector, DriveRecord* drive);
// Storage is handed out in run order (see above). Homes of `first`, ... are aligned as
// kHomeAlignSectors-sector blocks: the home's offset in its block is first's. A piece longer than
// what a run has left is shortened to the rest of that run, except in the final run: there a
// piece that does not fit fails and leaves the rest for pieces that do, and one that fits exactly
// uses the run up, so storage reported free can be written (less at most the 7 sectors an aligned
// home may skip). Sets *length (possibly shortened) and *home, and the record's piece (when there
// is a record); counts the sectors taken and skipped in the drive's sectors used.
constexpr uint32_t kHomeAlignSectors = 8;  // 4 KiB
bool AllocateStorage(uint32_t first, uint32_t* length, uint32_t* home, RequestRecord* record,
                     DriveRecord* drive);
bool AddMapEntry(uint32_t first, uint32_t length, NodeHandle neighbour, RequestRecord* record,
                 DriveRecord* drive);
bool InsertMapEntry(uint32_t first, uint32_t length, uint32_t home, NodeHandle neighbour,
                    DriveRecord* drive);
NodeHandle TakeMapNode(DriveRecord* drive);
bool ClipToProtectedArea(uint32_t sector, uint32_t* length, DriveRecord* drive);
int CheckStoragePiece(RequestRecord* record, DriveRecord* drive);
bool BuildPieceRequest(kern::Request* piece, kern::Request* caller, RequestRecord* record,
                       kern::DeviceObject* filter, kern::DeviceObject* lower);
kern::Status PieceCompletion(kern::DeviceObject* device, kern::Request* piece, void* caller);

// Passes a request to the device below without looking at it.
kern::Status PassDown(kern::DeviceObject* lower, kern::Request* request);

}  // namespace kor
