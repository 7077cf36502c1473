// The mounts of a machine's drives: `korvane machine mount C:` shows the volume of drive C:, as
// served by the running boot, as files in the drive's folder, and leaves a record of it in
// DIR/run/mount-C.json until `korvane machine unmount C:` takes it down. A boot that is asked to
// stop while a record exists must refuse, or unmount first: its volumes are in use.
//
// The record (JSON, written whole and renamed into place):
//   {"drive": "C", "uri": "nbd+unix:///disk0p1?socket=...", "file_system": "ntfs" | "fat",
//    "device_file": ".../run/drive-C.nbd", "folder": ".../drives/C",
//    "nbdfuse_pid": N, "file_system_pid": N}
#pragma once
#include <string>
#include <vector>

namespace machine {

// DIR/run/mount-C.json (letter upper case).
std::string MountRecordPath(const std::string& machine_directory, char letter);

// DIR/run/drive-C.nbd: the partition export as a file (an nbdfuse mount over a regular file).
std::string MountDeviceFilePath(const std::string& machine_directory, char letter);

// The drive letters that have a mount record, in letter order.
std::vector<char> MountedDrives(const std::string& machine_directory);

// The NBD URI of partition `partition` (1, 2, ...) of disk `disk`, or of the whole disk when
// `partition` is 0, on the machine's socket: nbd+unix:///disk0p1?socket=DIR/run/nbd.sock (the
// path percent-encoded where it holds anything but letters, digits and / . _ - ~).
std::string ExportUri(const std::string& machine_directory, int disk, int partition);

}  // namespace machine
