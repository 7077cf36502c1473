// Files in the root directory of a FAT12, FAT16 or FAT32 volume held in a file (a drive's
// partition export as a file, DIR/run/drive-D.nbd), changed in place by our own small writer.
//
// Only short (8.3) names in the root are handled: that is all the storage file needs, and no FAT
// driver of this host keeps them (mtools cannot grow a file in place or keep its first cluster).
// Names are matched by their 11-byte directory form in capitals ("STORAGE KOR"); a new entry
// takes the first free slot of the root (a FAT32 root that is full gets no new cluster: 112).
//
// Every change writes the directory entry and both (all) FAT copies, and keeps the FAT32
// information sector's free count and next-free hint right, so `fsck.fat -n` finds nothing to
// mend. Growing allocates free clusters first-fit from the hint, links them, and writes every new
// cluster's bytes (zeros) before the entry's size grows: a writer killed halfway leaves a file of
// its old size and, at worst, lost clusters. A file whose growth fails (disk full: 112) is taken
// back to its old chain and size. Deleting marks the entry (and long-name entries in front of it)
// free and frees its chain.
//
// Not thread-safe: one writer at a time per volume.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/error_codes.h"

namespace win32 {

constexpr ErrorCode kErrorDiskFull = 112;

constexpr uint8_t kFatReadOnly = 0x01;
constexpr uint8_t kFatHidden = 0x02;
constexpr uint8_t kFatSystem = 0x04;
constexpr uint8_t kFatArchive = 0x20;

// "FAT12", "FAT16", "FAT32" of the volume in `device_file`, or "" when it is no FAT volume.
std::string FatKindOf(const std::string& device_file);

class FatRootFiles {
 public:
  // Reads the volume's layout and FAT. kErrorInvalidData when it is no FAT volume.
  static ErrorCode Open(const std::string& device_file, FatRootFiles* out);

  const std::string& kind() const { return kind_; }
  uint64_t TotalBytes() const;
  uint64_t FreeBytes() const;

  // The file's size and attributes; kErrorFileNotFound when the root has no such name.
  ErrorCode Stat(std::string_view name, uint64_t* size, uint8_t* attributes) const;
  ErrorCode SetAttributes(std::string_view name, uint8_t attributes);
  // A new empty file (kErrorFileExists when the name is taken).
  ErrorCode Create(std::string_view name, uint8_t attributes);
  // Sets the file's size: growing writes zeros into every new cluster, `progress(done, total)`
  // hearing the bytes written so far; shrinking frees the clusters past the end.
  ErrorCode Resize(std::string_view name, uint64_t size,
                   const std::function<void(uint64_t, uint64_t)>& progress = nullptr);
  // Writes/reads bytes inside the file (not past its end: 87).
  ErrorCode WriteAt(std::string_view name, uint64_t offset, const void* data, size_t size);
  ErrorCode ReadAt(std::string_view name, uint64_t offset, void* data, size_t size) const;
  ErrorCode Rename(std::string_view from, std::string_view to);
  ErrorCode Remove(std::string_view name);
  // The file's clusters in chain order (tests, and the places its bytes lie).
  ErrorCode Chain(std::string_view name, std::vector<uint32_t>* clusters) const;
  // Byte offset of cluster `n` in the device file.
  uint64_t ClusterOffset(uint32_t n) const;
  // Makes everything written reach the device file's disk.
  ErrorCode Flush();

  FatRootFiles() = default;
  ~FatRootFiles();
  FatRootFiles(FatRootFiles&& other) noexcept;
  FatRootFiles& operator=(FatRootFiles&& other) noexcept;

 private:
  struct Slot {
    uint64_t offset = 0;  // of the 32-byte entry in the device file
    uint8_t entry[32] = {};
  };
  ErrorCode RootSlots(std::vector<uint64_t>* offsets) const;
  ErrorCode Find(std::string_view name, Slot* slot) const;
  ErrorCode WriteSlot(const Slot& slot);
  // Whether root entries at `a` and `b` lie in one run of the root (the same cluster on FAT32).
  bool SameRootRun(uint64_t a, uint64_t b) const;
  uint32_t Entry(uint32_t n) const;
  void SetEntry(uint32_t n, uint32_t value);
  ErrorCode WriteFats();
  ErrorCode ChainOf(uint32_t first, std::vector<uint32_t>* clusters) const;
  // Walks the bytes [offset, offset + size) of the root file `name` cluster by cluster, calling
  // `piece` with each run's place on the volume, how much came before it and its length.
  ErrorCode ForEachPiece(
      std::string_view name, uint64_t offset, size_t size,
      const std::function<ErrorCode(uint64_t volume_offset, size_t done, size_t n)>& piece) const;
  ErrorCode ReadBytes(uint64_t at, void* data, size_t size) const;
  ErrorCode WriteBytes(uint64_t at, const void* data, size_t size);

  int fd_ = -1;
  std::string kind_;
  uint32_t bytes_per_sector_ = 512;
  uint32_t sectors_per_cluster_ = 1;
  uint32_t reserved_sectors_ = 0;
  uint32_t fat_count_ = 2;
  uint32_t fat_sectors_ = 0;
  uint32_t root_entries_ = 0;  // FAT12/16
  uint32_t root_cluster_ = 0;  // FAT32
  uint32_t fs_info_sector_ = 0;
  uint32_t first_data_sector_ = 0;
  uint32_t cluster_count_ = 0;
  uint32_t next_free_ = 2;
  std::vector<uint32_t> fat_;  // entry values, index = cluster number
};

// The 11-byte directory form of an 8.3 name ("Storage.kor" -> "STORAGE KOR"); empty when the
// name is no valid short name.
std::string ShortNameForm(std::string_view name);

}  // namespace win32
