// The fixed drives of a machine as its programs see them, and the files in their root folders.
//
// A fixed drive is a lettered partition reachable now: the running boot serves it and it is
// mounted (`korvane machine mount`, DIR/run/mount-X.json): an NTFS volume as its folder
// (ntfs-3g), a FAT volume as its device file (DIR/run/drive-X.nbd). A drive that is not mounted
// is no drive, as an unformatted or removed one is not. An NTFS volume's files are in the folder
// its mount record names (the drive's folder, or another one an installer mounted it on).
//
// DriveRootFiles reaches the files of a fixed drive's root by name, without regard to case: on
// NTFS through the mounted folder (DOS attributes are ntfs-3g's `system.ntfs_attrib_be`), on FAT
// through our root-directory writer (fat_root_files.h) over the device file. Growing a file leaves
// no hole: on FAT every new byte is written (zeros); on NTFS a growth of 8 MiB or more has its
// clusters allocated on the volume by ntfsfallocate while the file system is briefly down (the
// new bytes read as zeros), and otherwise, or when the folder is busy, every new byte is written.
// A growth that fails takes the file back to its old size.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.h"
#include "platform/win32/error_codes.h"
#include "platform/win32/fat_root_files.h"

namespace win32 {

constexpr uint32_t kAttributeReadOnly = 0x01;
constexpr uint32_t kAttributeHidden = 0x02;
constexpr uint32_t kAttributeSystem = 0x04;
constexpr uint32_t kAttributeArchive = 0x20;
constexpr uint32_t kAttributeNormal = 0x80;

struct FixedDrive {
  char letter = 'C';
  std::string file_system;  // "NTFS", "FAT32", "FAT16", "FAT12"
  std::string device_file;  // the partition as a file
  std::string folder;       // where an NTFS volume's files are (mounted)
  std::string machine_directory;
  bool IsNtfs() const { return file_system == "NTFS"; }
};

// Drive `letter` when it is fixed and reachable now.
std::optional<FixedDrive> FindFixedDrive(const machine::Machine& machine, char letter);
// Every fixed drive, in letter order.
std::vector<FixedDrive> FixedDrives(const machine::Machine& machine);

// Capacity and free space of the drive's volume, in bytes.
ErrorCode DriveSpace(const FixedDrive& drive, uint64_t* total_bytes, uint64_t* free_bytes);

class DriveRootFiles {
 public:
  static ErrorCode Open(const FixedDrive& drive, std::unique_ptr<DriveRootFiles>* out);
  virtual ~DriveRootFiles() = default;

  // Size and attributes (kAttribute... bits) of the root file `name`; 2 when missing.
  virtual ErrorCode Stat(std::string_view name, uint64_t* size, uint32_t* attributes) = 0;
  virtual ErrorCode SetAttributes(std::string_view name, uint32_t attributes) = 0;
  // A new empty file with these attributes; 80 when the name is taken.
  virtual ErrorCode Create(std::string_view name, uint32_t attributes) = 0;
  // Grows (writing zeros, `progress(done, total)` in bytes) or shrinks the file.
  virtual ErrorCode Resize(std::string_view name, uint64_t size,
                           const std::function<void(uint64_t, uint64_t)>& progress) = 0;
  virtual ErrorCode WriteAt(std::string_view name, uint64_t offset, const void* data,
                            size_t size) = 0;
  virtual ErrorCode ReadAt(std::string_view name, uint64_t offset, void* data, size_t size) = 0;
  // 183 when `to` exists.
  virtual ErrorCode Rename(std::string_view from, std::string_view to) = 0;
  // A read-only file is refused (5), as the platform does.
  virtual ErrorCode Remove(std::string_view name) = 0;
  virtual ErrorCode Flush() = 0;
};

}  // namespace win32
