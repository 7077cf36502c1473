// The sample machine: a machine directory with one disk image laid out as a small protected
// workstation, made with the real tools (sfdisk, mkntfs, ntfs-3g, mkfs.fat, mtools).
//
//   disk 0 (disks/disk0.img, driver pnp), MBR:
//     partition 1  C:  NTFS "SYSTEM", 3 x S + 64 MiB; STORAGE.KOR (S MiB) in the root, written
//                      first so that it lies in one run; WINDOWS\bootstat.dat (2048 bytes, the
//                      boot status file the driver marks at each protected start); a few
//                      folders and files
//     partition 2  D:  FAT32 "DATA", S + 64 MiB; STORAGE.KOR (S MiB, one cluster chain);
//                      a few folders and files
//     partition 3  E:  FAT32 "SCRATCH", 40 MiB; no storage file, so it is not protected: what
//                      is written there stays after a restart
//
// Each STORAGE.KOR is allocated and written out whole (zeros), hidden, system and read-only; its
// first sector is the status record (the password, next-boot code 21: protect at the next
// start), its second sector zero. Drive letters: C: disk 0 partition 1, D: partition 2, E:
// partition 3, each with its folder drives/<letter>. The directory also gets run/ and log/.
//
// A bootable sample (`guest_directory` set) also carries a small Linux guest on D:, booted from
// the disk itself: the guest's kernel and initrd (VMLINUZ, INITRD.GZ, from
// scripts/build-guest.sh) and SYSLINUX.CFG in D:'s root, the boot loader syslinux in D:'s boot
// sector (ldlinux.sys and ldlinux.c32 beside them), the syslinux master boot code in the MBR and
// D: marked active. D: is protected, so the guest's own boot files come back with it.
//
// Nothing is left half made: everything is built in a temporary folder beside the directory and
// renamed into place at the end; on failure the temporary folder is removed.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cli {

constexpr uint32_t kDefaultStorageMb = 64;
constexpr uint32_t kMinStorageMb = 2;
constexpr uint32_t kMaxStorageMb = 4095;  // FAT32's largest file is 4 GiB less one byte
constexpr const char* kDefaultSamplePassword = "korvane";
constexpr uint32_t kMinPasswordLength = 6;

struct SampleRequest {
  std::string directory;  // absolute; must not hold a machine or anything else yet
  uint32_t storage_mb = kDefaultStorageMb;
  std::string password = kDefaultSamplePassword;
  // Not empty: a bootable sample with the guest of this folder (vmlinuz, initrd.img).
  std::string guest_directory;
};

// The guest folder `machine init --bootable` takes by default: $KORVANE_GUEST, else guest/ beside
// the bin/ folder of this program (build/guest, where scripts/build-guest.sh puts it).
std::string DefaultGuestDirectory();

struct SamplePartition {
  char letter;
  bool ntfs;
  uint8_t type;          // partition type: 0x07 NTFS, 0x0C FAT32
  uint64_t first;        // first sector on the disk
  uint64_t sectors;
  bool storage;          // holds STORAGE.KOR
  const char* label;
};

// The partitions of the sample disk for a storage size of `storage_mb`, and the disk's size in
// sectors.
std::vector<SamplePartition> SamplePartitions(uint32_t storage_mb, uint64_t* disk_sectors);

// Checks the request (bad input: exit kExitBadInput) and the tools (kExitFailure); answers
// kExitOk when the machine may be made.
int CheckSampleRequest(const SampleRequest& request, std::string* error);

// Makes the sample machine; `progress` hears each step as one line. Answers kExitOk, or
// kExitBadInput / kExitFailure with a message.
int MakeSampleMachine(const SampleRequest& request,
                      const std::function<void(const std::string&)>& progress,
                      std::string* error);

}  // namespace cli
