// The records the protection driver shares between its modules: status values, the per-driver
// record, the per-disk lock record, sector run lists, the protected-area list with its area
// blocks, the redirection map's entries, node-pool blocks, buckets, and the drive record.
//
// Sector numbers are unsigned 32-bit absolute sectors of the whole disk; ranges are inclusive.
// Map entries, node-pool block headers and buckets are laid out exactly (20, 20 and 12 bytes):
// map entries link to each other by 32-bit node handles rather than pointers, which is what keeps
// the map at 20 bytes per extent on a 64-bit host. A handle is 1 + the node's ordinal in the
// pool (block index * 25599 + node index); 0 means none.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/random.h"
#include "platform/kernel/device.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/system_thread.h"
#include "platform/kernel/trace.h"

namespace kor {

// Pool tag of every driver allocation: "Ddk ".
constexpr uint32_t kPoolTag = 0x206B6444;

// Status values (16-bit, signed).
constexpr int16_t KOR_UNKNOWN = static_cast<int16_t>(0xFF01);
constexpr int16_t KOR_PROTECTED = 0x1F;
constexpr int16_t KOR_NOT_PROTECTED = 0x23;
constexpr int16_t KOR_RECORD_CODE_23 = static_cast<int16_t>(0xFFDC);
constexpr int16_t KOR_RECORD_DAMAGED = static_cast<int16_t>(0xFFDD);

// Trace flag bits.
constexpr uint32_t kTraceBreakPoints = 0x1;
constexpr uint32_t kTraceProgress = 0x4;
constexpr uint32_t kTraceStatus = 0x8;
constexpr uint32_t kTraceFreeing = 0x10;

struct StatusRecordEntry;

// The largest redirection tables a host lets the driver size for a disk. Without them every
// disk gets tables within the designed limits (bitmap 0x7FFFF bytes, 43690 buckets), which on a
// large disk makes buckets of thousands of sectors and map lookups that walk tens of entries; with
// them the tables follow the disk's layout (see HostTableLimits in BaseFunc.h).
struct HostTableCaps {
  uint32_t bitmap_bytes = 32u << 20;
  uint32_t bucket_bytes = 64u << 20;
};

// One per loaded driver: everything the driver keeps driver-wide, so that several drivers (one per
// simulated machine or test) can run side by side in one process.
struct KorDriver {
  uint32_t trace_flags = 3;
  kern::TraceLog trace;
  int16_t current_status = KOR_UNKNOWN;  // GlobalProtectionStatus
  RandomState random{};
  StatusRecordEntry* status_records = nullptr;
  kern::DriverObject* driver_object = nullptr;
  std::string registry_path;
  // The legacy frame waits for sector transfers without limit; the plug-and-play frame gives up
  // waiting after this long (100-ns units; the request is then still waited out, see NTFuncs).
  bool legacy_frame = false;
  int64_t sector_wait_100ns = 50'000'000;
  // Set by the host before the first device starts; none keeps the designed table limits.
  std::optional<HostTableCaps> host_tables;
  // Every drive record the frames made; they live until the driver is unloaded (power-off).
  std::vector<struct DriveRecord*> drives;
};

// Per-disk lock record.
struct LockRecord {
  kern::SpinLock spin;
  kern::RunLevel saved_level;
  kern::Event event{kern::EventKind::kNotification, false};
};

// A node of a sector run list. In the head, length is the total of all runs and start a base
// value readers do not use; in a run, the run's length and first sector.
struct RunNode {
  uint32_t length;
  uint32_t start;
  RunNode* next;
};

#pragma pack(push, 1)
struct ProtectedArea {
  uint32_t start;
  uint32_t end;  // inclusive
  uint8_t type;  // partition type; 0 for the partition-table area
  uint8_t spare;  // the legacy frame's attached mark
  uint8_t tag;
  ProtectedArea* next;
};

constexpr int kAreasPerBlock = 10;
struct AreaBlock {
  uint16_t free_count;
  AreaBlock* next_block;
  ProtectedArea* list_head;  // meaningful in the first block: the head of the area list
  ProtectedArea* next_free;
  ProtectedArea elements[kAreasPerBlock];
};
#pragma pack(pop)

using NodeHandle = uint32_t;
constexpr NodeHandle kNoNode = 0;

struct MapEntry {
  uint32_t first;
  uint32_t last;  // inclusive
  uint32_t home;  // storage sector holding `first`
  NodeHandle next;
  NodeHandle previous;
};
static_assert(sizeof(MapEntry) == 20);

constexpr uint32_t kNodeBlockBytes = 512000;
constexpr uint32_t kNodeBlockHeaderBytes = 20;
constexpr uint32_t kNodesPerBlock = kNodeBlockBytes / 20 - 1;  // 25599
constexpr uint32_t kRefillThreshold = 10240;

// Header at the start of every 512000-byte node-pool block. Offsets are from the block start;
// next_block is 1 + the next block's index in the drive's block directory, 0 for none.
struct NodeBlockHeader {
  uint32_t first_node;
  uint32_t next_free;
  uint32_t capacity;
  uint32_t free_count;
  uint32_t next_block;
};
static_assert(sizeof(NodeBlockHeader) == kNodeBlockHeaderBytes);

struct Bucket {
  uint32_t lowest_first;
  uint32_t highest_last;
  NodeHandle entry;
};
static_assert(sizeof(Bucket) == 12);

// The refill thread's control block.
struct RefillControl {
  kern::Semaphore semaphore{0, 0x7FFFFFFF};
  uint8_t stop;
  kern::SystemThread* thread;  // kept so a disk that goes away can stop its thread
};

// A stretch of storage that was skipped to give a home the alignment of the sectors it holds:
// fewer than 8 sectors, inside one storage run, already counted as used.
struct StorageHole {
  uint32_t start;
  uint32_t length;
};
constexpr uint32_t kStorageHoles = 32;

// Per-disk state of the driver. Fields in the order the engine's design gives them; the ones
// after `tag` are this build's own additions.
struct DriveRecord {
  LockRecord* lock;
  uint8_t spare_byte;
  kern::DeviceObject* lower;
  RunNode* storage_runs;  // head node, or none
  RunNode* current_run;
  Bucket* buckets;
  NodeHandle lowest_entry;
  uint8_t* first_block;
  uint8_t* current_block;
  RefillControl* refill;
  uint32_t* bitmap;
  AreaBlock* area_blocks;
  ProtectedArea* first_area;
  uint32_t nodes_handed_out;
  uint32_t sectors_left;
  uint32_t next_free_sector;
  uint32_t spare_word;
  uint32_t sectors_used;
  uint32_t spare_words[2];
  uint8_t table_shift;
  uint8_t table_shift_spare;
  uint8_t refill_requested;
  uint16_t bitmap_shift;
  uint16_t sector_size;
  uint8_t sector_shift;
  uint32_t highest_protected;
  uint32_t unused_words[2];
  uint8_t password_tries;
  uint8_t spare_byte2;
  uint8_t init_error;
  uint8_t tag;
  // This build's additions.
  KorDriver* driver;
  uint8_t** block_directory;  // node-pool blocks by index; index 0 is first_block
  uint32_t directory_capacity;
  uint32_t directory_used;
  uint32_t current_block_index;
  uint32_t bucket_count;
  uint32_t bitmap_words;
  // One bit per bucket that holds an entry (bucket i: word i / 64, bit i % 64), and above it one
  // bit per word of those that is not zero: they find the nearest non-empty bucket without
  // walking the empty ones.
  uint64_t* bucket_bits;
  uint64_t* bucket_word_bits;
  uint32_t bucket_bit_words;
  uint32_t bucket_word_bit_words;
  // Map lookups and the entries they visited; counted only in builds with KORVANE_ENGINE_STATS.
  uint64_t lookups;
  uint64_t entries_visited;
  // Storage skipped to keep homes aligned, kept for later small writes (KorFunc.h).
  StorageHole holes[kStorageHoles];
  uint32_t hole_count;
};

// The node behind a handle (the handle must be valid).
inline MapEntry* NodeOf(const DriveRecord* d, NodeHandle h) {
  uint32_t ordinal = h - 1;
  uint8_t* block = d->block_directory[ordinal / kNodesPerBlock];
  return reinterpret_cast<MapEntry*>(block + kNodeBlockHeaderBytes +
                                     (ordinal % kNodesPerBlock) * sizeof(MapEntry));
}
inline NodeBlockHeader* HeaderOf(uint8_t* block) {
  return reinterpret_cast<NodeBlockHeader*>(block);
}

}  // namespace kor
