// Mounting a drive of a running machine as a folder of this host.
//
// A started machine mounts its drives as a started system mounts its volumes: the supervisor
// mounts every lettered drive the boot serves once the boot runs (MountMachineDrives), and takes
// them down again when the machine powers off or reboots (UnmountMachineDrives), after its programs
// ended and before the boot stops. `korvane machine mount|unmount` do the same for one drive.
//
// The drive's partition export (nbd+unix:///disk0p1?socket=DIR/run/nbd.sock) becomes a file
// through nbdfuse (DIR/run/drive-C.nbd, mounted over a regular file; nbdfuse reaches the export
// through nbdkit's blocksize filter, which turns writes of less than a sector into whole-sector
// ones, as the exports take whole sectors only), and the volume in that file is mounted on the
// drive's folder by ntfs-3g when it is NTFS, over a loop device on the file when one can be had
// (its block cache gathers ntfs-3g's small writes; the device is let go of after ntfs-3g ends,
// which writes its cache back). A FAT volume stays that file,
// to be read and changed with mtools ("mdir -i DIR/run/drive-D.nbd ::"): Debian's one FUSE
// driver for FAT (fusefat) mistakes a directory named like the volume label for a file, makes
// broken short names and shifts dates, so it is not used. The programs run as daemons of their
// own; their ids and the paths are kept in the drive's mount record (machine/mount_record.h) until
// the unmount, which takes the file system down first (it writes everything back and ends), then
// nbdfuse (which flushes the export).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace machine {

// kAlready: the drive was mounted before (by the machine's start, or an earlier mount).
enum class MountResult { kDone, kAlready, kBadInput, kFailed };

// Mounts drive `letter` of `machine`, whose boot must be running. `progress` hears each step;
// *error names the folder of a drive mounted already (kAlready).
MountResult MountDrive(const Machine& machine, char letter,
                       const std::function<void(const std::string&)>& progress, std::string* error);

// Unmounts drive `letter`; kBadInput when it is not mounted. Leaves the record in place when the
// folder is busy, so that the unmount can be tried again.
MountResult UnmountDrive(const Machine& machine, char letter,
                         const std::function<void(const std::string&)>& progress, std::string* error);

// Takes down the mounts a boot that no longer runs left behind (it was killed): their volumes are
// gone, so nothing is written back; each folder is detached even when busy and its programs end.
// Says each drive to `progress`; does nothing while a boot runs. Returns the letters cleared.
std::vector<char> ClearStaleMounts(const Machine& machine,
                                   const std::function<void(const std::string&)>& progress);

// Every lettered drive of the running machine that is not mounted yet, in letter order: the
// letters mounted now. A drive that cannot be mounted (no volume on it, a folder that is not
// empty, a missing program) is said to `progress` with the reason and left alone.
std::vector<char> MountMachineDrives(const Machine& machine,
                                     const std::function<void(const std::string&)>& progress);

// Every mounted drive of the machine, taken down in reverse letter order: each file system writes
// everything back first. A folder that a program of this host keeps busy is tried again for
// `busy_ms`, then detached (what is written to it from then on is lost), and said. False when some
// drive could only be detached.
bool UnmountMachineDrives(const Machine& machine,
                          const std::function<void(const std::string&)>& progress, int busy_ms);

// Runs `work` on the volume file of mounted NTFS drive `letter` while its file system is down (for
// a tool that changes the volume itself): the folder is unmounted, which writes everything back,
// `work` runs, and the volume is mounted on the folder again. False with *error when the drive is
// no mounted NTFS volume or its folder is busy (nothing done then), when `work` fails, or when the
// volume cannot be mounted again (the drive is then left unmounted, with its record gone).
bool WithFileSystemDown(
    const Machine& machine, char letter,
    const std::function<bool(const std::string& device_file, std::string* error)>& work,
    std::string* error);

}  // namespace machine
