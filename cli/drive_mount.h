// Mounting a drive of a running machine as a folder of this host.
//
// The drive's partition export (nbd+unix:///disk0p1?socket=DIR/run/nbd.sock) becomes a file
// through nbdfuse (DIR/run/drive-C.nbd, mounted over a regular file; nbdfuse reaches the export
// through nbdkit's blocksize filter, which turns writes of less than a sector into whole-sector
// ones, as the exports take whole sectors only), and the volume in that
// file is mounted on the drive's folder by ntfs-3g when it is NTFS. A FAT volume stays that file,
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

namespace cli {

enum class MountResult { kDone, kBadInput, kFailed };

// Mounts drive `letter` of `machine`, whose boot must be running. `progress` hears each step.
MountResult MountDrive(const machine::Machine& machine, char letter,
                       const std::function<void(const std::string&)>& progress, std::string* error);

// Unmounts drive `letter`; kBadInput when it is not mounted. Leaves the record in place when the
// folder is busy, so that the unmount can be tried again.
MountResult UnmountDrive(const machine::Machine& machine, char letter,
                         const std::function<void(const std::string&)>& progress, std::string* error);

// Takes down the mounts a boot that no longer runs left behind (it was killed): their volumes are
// gone, so nothing is written back; each folder is detached even when busy and its programs end.
// Says each drive to `progress`; does nothing while a boot runs. Returns the letters cleared.
std::vector<char> ClearStaleMounts(const machine::Machine& machine,
                                   const std::function<void(const std::string&)>& progress);

}  // namespace cli
