/*
 * Mounts and unmounts one drive of a running machine on the host in two FUSE layers. nbdfuse turns
 * the drive's partition export into a device file. For an NTFS volume, ntfs-3g then mounts that
 * file on the drive's folder, while a FAT volume is left as the file. MountDrive reads the
 * volume's first sector to choose between the two, and it keeps the process ids and paths in a
 * JSON mount record. It writes that record only after every layer is up. UnmountDrive and
 * ClearStaleMounts read the record back, take the layers down with the file system before nbdfuse,
 * then delete the device file and the record.
 */
#include "cli/drive_mount.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "machine/mount_record.h"
#include "cli/fuse_mount.h"
#include "machine/process.h"
#include "machine/running_boot.h"

namespace cli {
namespace fs = std::filesystem;

namespace {

// Waits in milliseconds: for a FUSE mount to appear, for ntfs-3g to end (the longest, as it writes
// everything back on unmount) and for nbdfuse to end.
constexpr int kMountMs = 20000;
constexpr int kFileSystemEndMs = 120000;
constexpr int kNbdfuseEndMs = 60000;

// The contents of one drive's mount record; each pid stays -1 for a layer that was never started,
// such as ntfs-3g on a FAT drive.
struct MountRecord {
  char letter = 'C';
  std::string uri, file_system, device_file, folder;
  pid_t nbdfuse_pid = -1, file_system_pid = -1;
};

// Writes the record as indented JSON to PATH.new and renames it over PATH, so a reader finds
// either the previous record or the whole new one rather than a half-written file.
bool SaveRecord(const std::string& path, const MountRecord& r, std::string* error) {
  nlohmann::json j = {{"drive", std::string(1, r.letter)},
                      {"uri", r.uri},
                      {"file_system", r.file_system},
                      {"device_file", r.device_file},
                      {"folder", r.folder},
                      {"nbdfuse_pid", r.nbdfuse_pid},
                      {"file_system_pid", r.file_system_pid}};
  const std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(2) << "\n";
    // Closed before the stream is checked, so that an error while flushing the buffered text also
    // fails the save.
    out.close();
    if (!out) {
      *error = "cannot write " + tmp;
      return false;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The record of drive `letter`; a missing or damaged one still names the default paths.
bool LoadRecord(const machine::Machine& m, char letter, MountRecord* r) {
  // The defaults are set before the file is read, so a caller that ignores the result still has a
  // device file and folder to take down. False comes only when the record cannot be opened;
  // unparsable JSON returns true with these defaults.
  r->letter = letter;
  r->device_file = machine::MountDeviceFilePath(m.directory, letter);
  const machine::MachineDrive* drive = m.Drive(letter);
  if (drive != nullptr) r->folder = drive->folder;
  std::ifstream in(machine::MountRecordPath(m.directory, letter));
  if (!in) return false;
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return true;
  // Each key replaces its default only when present with the right JSON type; a key of another
  // type is skipped silently.
  auto text = [&](const char* key, std::string* out) {
    if (j.contains(key) && j[key].is_string()) *out = j[key].get<std::string>();
  };
  auto pid = [&](const char* key, pid_t* out) {
    if (j.contains(key) && j[key].is_number_integer()) *out = j[key].get<pid_t>();
  };
  text("uri", &r->uri);
  text("file_system", &r->file_system);
  text("device_file", &r->device_file);
  text("folder", &r->folder);
  pid("nbdfuse_pid", &r->nbdfuse_pid);
  pid("file_system_pid", &r->file_system_pid);
  return true;
}

// "ntfs", "fat" or "" from the volume's first sector.
std::string ProbeFileSystem(const std::string& device_file, std::string* error) {
  // Reads the first 512 bytes through the nbdfuse device file; a failed open, like a read of fewer
  // bytes, ends in the error.
  int fd = ::open(device_file.c_str(), O_RDONLY | O_CLOEXEC);
  uint8_t boot[512] = {};
  ssize_t got = fd >= 0 ? ::pread(fd, boot, sizeof boot, 0) : -1;
  if (fd >= 0) ::close(fd);
  if (got != static_cast<ssize_t>(sizeof boot)) {
    *error = "cannot read the volume's first sector through " + device_file + ": " +
             (got < 0 ? std::strerror(errno) : "short read");
    return "";
  }
  // The NTFS boot sector carries "NTFS" padded with four spaces at byte 3, which alone decides the
  // case.
  if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) return "ntfs";
  // A FAT boot sector must end in 0x55 0xAA and name its type at 0x52 (FAT32) or at 0x36 (FAT12
  // and FAT16, both matched by "FAT1").
  const bool signature = boot[510] == 0x55 && boot[511] == 0xAA;
  if (signature && (std::memcmp(boot + 0x52, "FAT32", 5) == 0 ||
                    std::memcmp(boot + 0x36, "FAT1", 4) == 0)) {
    return "fat";
  }
  *error = "the volume is neither NTFS nor FAT";
  return "";
}

}  // namespace

MountResult MountDrive(const machine::Machine& m, char letter,
                       const std::function<void(const std::string&)>& progress,
                       std::string* error) {
  const machine::MachineDrive* drive = m.Drive(letter);
  const std::string name = std::string(1, letter) + ":";
  if (drive == nullptr) {
    *error = "the machine has no drive " + name + " (" + m.ConfigFile() + ")";
    return MountResult::kBadInput;
  }
  const std::string record_path = machine::MountRecordPath(m.directory, letter);
  MountRecord old;
  // A record that loads means an earlier mount. It blocks this one only while its mount point is
  // still mounted and its serving process is alive, judged on the device file and nbdfuse for FAT,
  // and on the folder and ntfs-3g otherwise.
  if (LoadRecord(m, letter, &old)) {
    const bool fat = old.file_system == "fat";
    if (fat ? IsMountPoint(old.device_file) && machine::ProcessAlive(old.nbdfuse_pid)
            : IsMountPoint(old.folder) && machine::ProcessAlive(old.file_system_pid)) {
      *error = name + " is already mounted on " + (fat ? old.device_file : old.folder);
      return MountResult::kBadInput;
    }
    // Left over from a mount whose programs have gone (a stopped boot, a killed process).
    progress("clearing the stale mount record of " + name);
    std::string ignored;
    // Both layers are stopped with a short 5000 ms wait and their errors ignored, as either may be
    // gone already; the record is then removed so the new mount starts clean.
    StopFuseMount(old.folder, old.file_system_pid, 5000, &ignored);
    StopFuseMount(old.device_file, old.nbdfuse_pid, 5000, &ignored);
    std::error_code ec;
    fs::remove(record_path, ec);
  }
  const std::string socket = machine::NbdSocketPath(m.directory);
  std::error_code ec;
  // A missing nbd socket is taken as the machine not running, and nothing is made.
  if (!fs::exists(socket, ec)) {
    *error = "the machine is not running (no " + socket + "); start it with 'korvane machine "
             "start --machine " + m.directory + "'";
    return MountResult::kFailed;
  }
  // Both programs are checked up front, even for a FAT drive that will not use ntfs-3g.
  for (const char* program : {"nbdfuse", "ntfs-3g"}) {
    if (machine::FindProgram(program).empty()) {
      *error = std::string("cannot find ") + program +
               " (packages libnbd-bin, ntfs-3g; scripts/install-deps.sh installs them)";
      return MountResult::kFailed;
    }
  }
  // The folder is created if needed and must then be an empty directory that is not a mount point;
  // errors of create_directories are left to these checks.
  fs::create_directories(drive->folder, ec);
  if (IsMountPoint(drive->folder) || !fs::is_directory(drive->folder, ec) ||
      !fs::is_empty(drive->folder, ec)) {
    *error = "the folder of " + name + ", " + drive->folder +
             ", must be an empty folder that is not mounted";
    return MountResult::kBadInput;
  }
  MountRecord r;
  // The record and the log name use the upper-case letter.
  r.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  r.uri = machine::ExportUri(m.directory, drive->disk, drive->partition);
  r.folder = drive->folder;
  r.device_file = machine::MountDeviceFilePath(m.directory, letter);
  const std::string log = m.LogDirectory() + "/mount-" + std::string(1, r.letter) + ".log";
  fs::create_directories(m.LogDirectory(), ec);
  {
    // nbdfuse mounts over a regular file, so an empty one is made, or an old one truncated, first.
    std::ofstream touch(r.device_file, std::ios::trunc);
    if (!touch) {
      *error = "cannot make " + r.device_file;
      return MountResult::kFailed;
    }
  }
  progress(name + " partition export " + r.uri + " as the file " + r.device_file + " (nbdfuse)");
  // The exports take whole sectors only (their smallest block is 512 bytes) and nbdfuse passes
  // each write on as it comes, while ntfs-3g writes single bytes of its bitmaps: nbdkit's
  // blocksize filter, run by nbdfuse for this mount alone, reads, modifies and writes whole
  // sectors for them.
  const std::vector<std::string> nbdfuse = {
      "nbdfuse",          r.device_file, "[",
      "nbdkit",           "--exit-with-parent", "--filter=blocksize",
      "nbd",              "socket=" + socket, "export=disk" + std::to_string(drive->disk) + "p" +
                                                  std::to_string(drive->partition),
      "minblock=512",     "]"};
  r.nbdfuse_pid = StartFuseMount(nbdfuse, r.device_file, log, kMountMs, error);
  // Takes the nbdfuse layer down with the long wait, so it can flush, then deletes the device
  // file; every failure after nbdfuse is up goes through it.
  auto undo_nbdfuse = [&] {
    std::string ignored;
    StopFuseMount(r.device_file, r.nbdfuse_pid, kNbdfuseEndMs, &ignored);
    fs::remove(r.device_file, ec);
  };
  // A negative pid means nbdfuse did not come up; there is no process to stop, so only the device
  // file is removed.
  if (r.nbdfuse_pid < 0) {
    fs::remove(r.device_file, ec);
    return MountResult::kFailed;
  }
  r.file_system = ProbeFileSystem(r.device_file, error);
  if (r.file_system.empty()) {
    undo_nbdfuse();
    *error = name + ": " + *error;
    return MountResult::kFailed;
  }
  if (r.file_system == "fat") {
    // Debian's FUSE driver for FAT (fusefat) mistakes a directory named like the volume label
    // for a file, gives new entries broken short names and shifts dates by a month: a FAT volume
    // stays a file, for mtools.
    if (!SaveRecord(record_path, r, error)) {
      undo_nbdfuse();
      return MountResult::kFailed;
    }
    progress(name + " is FAT: no folder; use mtools on the volume file, e.g. 'mdir -i " +
             r.device_file + " ::' or 'mcopy -i " + r.device_file + " FILE ::'");
    return MountResult::kDone;
  }
  // no_detach keeps ntfs-3g in the foreground, so the pid StartFuseMount returns stays that of the
  // running file system.
  const std::vector<std::string> argv = {"ntfs-3g", "-o", "no_detach", r.device_file, r.folder};
  progress(name + " NTFS volume (ntfs-3g) on " + r.folder);
  r.file_system_pid = StartFuseMount(argv, r.folder, log, kMountMs, error);
  if (r.file_system_pid < 0) {
    undo_nbdfuse();
    return MountResult::kFailed;
  }
  // The record is written only after both layers are up. If that fails, both are stopped (ntfs-3g
  // first, as on unmount), so nothing stays mounted without a record.
  if (!SaveRecord(record_path, r, error)) {
    std::string ignored;
    StopFuseMount(r.folder, r.file_system_pid, kFileSystemEndMs, &ignored);
    undo_nbdfuse();
    return MountResult::kFailed;
  }
  progress(name + " mounted on " + r.folder);
  return MountResult::kDone;
}

std::vector<char> ClearStaleMounts(const machine::Machine& m,
                                   const std::function<void(const std::string&)>& progress) {
  std::vector<char> cleared;
  long pid = 0;
  // While a boot runs, its mounts may be in use, so nothing is touched; the pid it reports is not
  // used.
  if (machine::BootRunning(m.directory, &pid)) return cleared;
  for (char letter : machine::MountedDrives(m.directory)) {
    MountRecord r;
    // The load result is ignored: without a readable record the default device file and folder
    // paths are still detached.
    LoadRecord(m, letter, &r);
    // Detached rather than stopped, so a busy folder cannot hold the mount; the ntfs-3g layer is
    // handled only for drives not recorded as FAT.
    if (r.file_system != "fat") DetachFuseMount(r.folder, r.file_system_pid, "ntfs-3g");
    DetachFuseMount(r.device_file, r.nbdfuse_pid, "nbdfuse");
    std::error_code ec;
    fs::remove(r.device_file, ec);
    fs::remove(machine::MountRecordPath(m.directory, letter), ec);
    progress(std::string(1, letter) + ": was still mounted from a boot that ended without "
             "unmounting it: taken down (what it had not written back is lost)");
    cleared.push_back(letter);
  }
  return cleared;
}

MountResult UnmountDrive(const machine::Machine& m, char letter,
                         const std::function<void(const std::string&)>& progress,
                         std::string* error) {
  const std::string name = std::string(1, letter) + ":";
  if (m.Drive(letter) == nullptr) {
    *error = "the machine has no drive " + name + " (" + m.ConfigFile() + ")";
    return MountResult::kBadInput;
  }
  MountRecord r;
  // A record that cannot be opened counts as the drive not being mounted.
  if (!LoadRecord(m, letter, &r)) {
    *error = name + " is not mounted";
    return MountResult::kBadInput;
  }
  // The file system comes down first so it can write back through nbdfuse. If it fails, the
  // function returns before the record is deleted, so the unmount can be retried.
  if (r.file_system != "fat") {
    progress(name + " unmounting " + r.folder + " (the file system writes everything back)");
    if (!StopFuseMount(r.folder, r.file_system_pid, kFileSystemEndMs, error)) {
      return MountResult::kFailed;
    }
  }
  progress(name + " closing " + r.device_file + " (nbdfuse flushes the export)");
  // nbdfuse goes second; the device file and the record are removed only after both layers
  // stopped.
  if (!StopFuseMount(r.device_file, r.nbdfuse_pid, kNbdfuseEndMs, error)) {
    return MountResult::kFailed;
  }
  std::error_code ec;
  fs::remove(r.device_file, ec);
  fs::remove(machine::MountRecordPath(m.directory, letter), ec);
  progress(name + " unmounted");
  return MountResult::kDone;
}

}  // namespace cli
