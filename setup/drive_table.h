// The drive table: one entry per drive letter A: to Z:, built anew for each use from the
// machine's fixed drives (platform/win32/fixed_drives.h), with each drive's capacity, free space,
// existing storage file and the size rules (storage_sizes.h).
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "setup/setup_machine.h"
#include "setup/storage_sizes.h"

namespace setup {

// The storage file's name in a drive's root.
constexpr const char* kStorageFileName = "Storage.kor";
// The name a new storage file is built under until it is complete.
constexpr const char* kStorageBuildName = "STORKOR.TMP";

struct DriveEntry {
  char letter = 'A';
  std::string display_name;  // "Drive C:\  " for a fixed drive, else empty
  std::string file_system;
  uint64_t capacity_sectors = 0;
  uint64_t free_sectors = 0;
  int64_t maximum_hundredths = 0;
  int64_t preset_hundredths = 0;
  int64_t minimum_hundredths = 0;
  uint64_t existing_sectors = 0;
  StorageSizes sizes;  // in sectors
  bool storage_exists = false;
  bool IsFixed() const { return !display_name.empty(); }
};

struct DriveTable {
  std::array<DriveEntry, 26> entries;
  bool any_storage = false;
  uint64_t total_storage_sectors = 0;
};

DriveTable BuildDriveTable(const SetupMachine& machine);

}  // namespace setup
