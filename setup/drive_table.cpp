/*
 * Fills the 26-entry drive table. Every entry gets its letter, and each fixed drive whose space
 * can be read also gets its name, file system, sizes in 512-byte sectors, any existing storage
 * file and the size limits derived from these.
 */
#include "setup/drive_table.h"

#include <memory>

#include "platform/win32/fixed_drives.h"

namespace setup {

DriveTable BuildDriveTable(const SetupMachine& machine) {
  DriveTable table;
  for (int i = 0; i < 26; ++i) table.entries[i].letter = static_cast<char>('A' + i);
  for (const win32::FixedDrive& drive : win32::FixedDrives(machine.machine)) {
    DriveEntry& e = table.entries[drive.letter - 'A'];
    uint64_t total = 0;
    uint64_t free = 0;
    // A drive whose space cannot be read keeps an empty display name, so IsFixed treats it as not
    // fixed and later steps skip it.
    if (win32::DriveSpace(drive, &total, &free) != win32::kOk) continue;
    e.display_name = std::string("Drive ") + drive.letter + ":\\  ";
    e.file_system = drive.file_system;
    // Shifting right by 9 divides by 512, so 1,048,576 bytes give 2048 sectors, and any partial
    // sector is dropped.
    e.capacity_sectors = total >> 9;
    e.free_sectors = free >> 9;
    std::unique_ptr<win32::DriveRootFiles> files;
    uint64_t size = 0;
    if (win32::DriveRootFiles::Open(drive, &files) == win32::kOk &&
        files->Stat(kStorageFileName, &size, nullptr) == win32::kOk) {
      e.existing_sectors = size / kSectorBytes;
      e.storage_exists = true;
      table.any_storage = true;
      table.total_storage_sectors += e.existing_sectors;
    }
    e.sizes = ComputeStorageSizes(e.free_sectors, e.existing_sectors, e.file_system);
    e.maximum_hundredths = SectorsToHundredths(e.sizes.maximum);
    e.preset_hundredths = SectorsToHundredths(e.sizes.preset);
    e.minimum_hundredths = SectorsToHundredths(e.sizes.minimum);
  }
  return table;
}

}  // namespace setup
