#include "machine/drive_mount.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "machine/mount_record.h"
#include "machine/fuse_mount.h"
#include "machine/process.h"
#include "machine/running_boot.h"

namespace machine {
namespace fs = std::filesystem;

namespace {

constexpr int kMountMs = 20000;
constexpr int kFileSystemEndMs = 120000;
constexpr int kNbdfuseEndMs = 60000;

struct MountRecord {
  char letter = 'C';
  std::string uri, file_system, device_file, folder;
  std::string loop_device;  // the block device over the volume file ntfs-3g works on, or ""
  pid_t nbdfuse_pid = -1, file_system_pid = -1;
};

// A loop device over `file` ("" when none can be had: no losetup, no rights, no loop devices).
std::string AttachLoop(const std::string& file) {
  if (FindProgram("losetup").empty()) return "";
  ProgramRun run;
  std::string ignored;
  if (!RunProgram({"losetup", "--find", "--show", file}, "", 30, &run, &ignored)) return "";
  std::string device = run.output;
  while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
  return device.rfind("/dev/loop", 0) == 0 ? device : "";
}

// Lets go of the loop device (its cache is written to the volume file first). When something
// still holds it, the kernel lets go of it once that ends.
void DetachLoop(const std::string& device) {
  if (device.empty()) return;
  ProgramRun run;
  std::string ignored;
  RunProgram({"losetup", "--detach", device}, "", 60, &run, &ignored);
}

bool SaveRecord(const std::string& path, const MountRecord& r, std::string* error) {
  nlohmann::json j = {{"drive", std::string(1, r.letter)},
                      {"uri", r.uri},
                      {"file_system", r.file_system},
                      {"device_file", r.device_file},
                      {"folder", r.folder},
                      {"loop_device", r.loop_device},
                      {"nbdfuse_pid", r.nbdfuse_pid},
                      {"file_system_pid", r.file_system_pid}};
  const std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(2) << "\n";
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
bool LoadRecord(const Machine& m, char letter, MountRecord* r) {
  r->letter = letter;
  r->device_file = MountDeviceFilePath(m.directory, letter);
  const MachineDrive* drive = m.Drive(letter);
  if (drive != nullptr) r->folder = drive->folder;
  std::ifstream in(MountRecordPath(m.directory, letter));
  if (!in) return false;
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return true;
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
  text("loop_device", &r->loop_device);
  if (r->loop_device.rfind("/dev/loop", 0) != 0) r->loop_device.clear();
  pid("nbdfuse_pid", &r->nbdfuse_pid);
  pid("file_system_pid", &r->file_system_pid);
  return true;
}

// "ntfs", "fat" or "" from the volume's first sector.
std::string ProbeFileSystem(const std::string& device_file, std::string* error) {
  int fd = ::open(device_file.c_str(), O_RDONLY | O_CLOEXEC);
  uint8_t boot[512] = {};
  ssize_t got = fd >= 0 ? ::pread(fd, boot, sizeof boot, 0) : -1;
  if (fd >= 0) ::close(fd);
  if (got != static_cast<ssize_t>(sizeof boot)) {
    *error = "cannot read the volume's first sector through " + device_file + ": " +
             (got < 0 ? std::strerror(errno) : "short read");
    return "";
  }
  if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) return "ntfs";
  const bool signature = boot[510] == 0x55 && boot[511] == 0xAA;
  if (signature && (std::memcmp(boot + 0x52, "FAT32", 5) == 0 ||
                    std::memcmp(boot + 0x36, "FAT1", 4) == 0)) {
    return "fat";
  }
  *error = "the volume is neither NTFS nor FAT";
  return "";
}

// ntfs-3g for the volume on the folder, in the foreground: over the loop device when there is
// one, else over the volume file.
std::vector<std::string> NtfsMountCommand(const MountRecord& r) {
  return {"ntfs-3g", "-o", "no_detach,big_writes",
          r.loop_device.empty() ? r.device_file : r.loop_device, r.folder};
}

std::string MountLog(const Machine& m, char letter) {
  return m.LogDirectory() + "/mount-" + std::string(1, letter) + ".log";
}

}  // namespace

MountResult MountDrive(const Machine& m, char letter,
                       const std::function<void(const std::string&)>& progress,
                       std::string* error) {
  const MachineDrive* drive = m.Drive(letter);
  const std::string name = std::string(1, letter) + ":";
  if (drive == nullptr) {
    *error = "the machine has no drive " + name + " (" + m.ConfigFile() + ")";
    return MountResult::kBadInput;
  }
  const std::string record_path = MountRecordPath(m.directory, letter);
  MountRecord old;
  if (LoadRecord(m, letter, &old)) {
    const bool fat = old.file_system == "fat";
    if (fat ? IsMountPoint(old.device_file) && ProcessAlive(old.nbdfuse_pid)
            : IsMountPoint(old.folder) && ProcessAlive(old.file_system_pid)) {
      *error = name + " is mounted on " + (fat ? old.device_file : old.folder);
      return MountResult::kAlready;
    }
    // Left over from a mount whose programs have gone (a stopped boot, a killed process).
    progress("clearing the stale mount record of " + name);
    std::string ignored;
    StopFuseMount(old.folder, old.file_system_pid, 5000, &ignored);
    DetachLoop(old.loop_device);
    StopFuseMount(old.device_file, old.nbdfuse_pid, 5000, &ignored);
    std::error_code ec;
    fs::remove(record_path, ec);
  }
  const std::string socket = NbdSocketPath(m.directory);
  std::error_code ec;
  if (!fs::exists(socket, ec)) {
    *error = "the machine is not running (no " + socket + "); start it with 'korvane machine "
             "start --machine " + m.directory + "'";
    return MountResult::kFailed;
  }
  for (const char* program : {"nbdfuse", "ntfs-3g"}) {
    if (FindProgram(program).empty()) {
      *error = std::string("cannot find ") + program +
               " (packages libnbd-bin, ntfs-3g; scripts/install-deps.sh installs them)";
      return MountResult::kFailed;
    }
  }
  fs::create_directories(drive->folder, ec);
  if (IsMountPoint(drive->folder) || !fs::is_directory(drive->folder, ec) ||
      !fs::is_empty(drive->folder, ec)) {
    *error = "the folder of " + name + ", " + drive->folder +
             ", must be an empty folder that is not mounted";
    return MountResult::kBadInput;
  }
  MountRecord r;
  r.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  r.uri = ExportUri(m.directory, drive->disk, drive->partition);
  r.folder = drive->folder;
  r.device_file = MountDeviceFilePath(m.directory, letter);
  const std::string log = MountLog(m, r.letter);
  fs::create_directories(m.LogDirectory(), ec);
  {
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
  auto undo_nbdfuse = [&] {
    std::string ignored;
    StopFuseMount(r.device_file, r.nbdfuse_pid, kNbdfuseEndMs, &ignored);
    fs::remove(r.device_file, ec);
  };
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
  // ntfs-3g reads and writes its volume a cluster at a time, with a bitmap and a file record
  // update for each: straight on the volume file every one of them would be a round trip to the
  // boot. A loop device over the file puts the kernel's block cache between them, which gathers
  // them into large writes (about ten times faster to write a large file); without one (no
  // rights, no loop devices) ntfs-3g works on the file itself.
  r.loop_device = AttachLoop(r.device_file);
  const std::vector<std::string> argv = NtfsMountCommand(r);
  progress(name + " NTFS volume (ntfs-3g" +
           (r.loop_device.empty() ? "" : " over " + r.loop_device) + ") on " + r.folder);
  r.file_system_pid = StartFuseMount(argv, r.folder, log, kMountMs, error);
  if (r.file_system_pid < 0) {
    DetachLoop(r.loop_device);
    undo_nbdfuse();
    return MountResult::kFailed;
  }
  if (!SaveRecord(record_path, r, error)) {
    std::string ignored;
    StopFuseMount(r.folder, r.file_system_pid, kFileSystemEndMs, &ignored);
    DetachLoop(r.loop_device);
    undo_nbdfuse();
    return MountResult::kFailed;
  }
  progress(name + " mounted on " + r.folder);
  return MountResult::kDone;
}

std::vector<char> ClearStaleMounts(const Machine& m,
                                   const std::function<void(const std::string&)>& progress) {
  std::vector<char> cleared;
  long pid = 0;
  if (BootRunning(m.directory, &pid)) return cleared;
  for (char letter : MountedDrives(m.directory)) {
    MountRecord r;
    LoadRecord(m, letter, &r);
    if (r.file_system != "fat") DetachFuseMount(r.folder, r.file_system_pid, "ntfs-3g");
    DetachLoop(r.loop_device);
    DetachFuseMount(r.device_file, r.nbdfuse_pid, "nbdfuse");
    std::error_code ec;
    fs::remove(r.device_file, ec);
    fs::remove(MountRecordPath(m.directory, letter), ec);
    progress(std::string(1, letter) + ": was still mounted from a boot that ended without "
             "unmounting it: taken down (what it had not written back is lost)");
    cleared.push_back(letter);
  }
  return cleared;
}

MountResult UnmountDrive(const Machine& m, char letter,
                         const std::function<void(const std::string&)>& progress,
                         std::string* error) {
  const std::string name = std::string(1, letter) + ":";
  if (m.Drive(letter) == nullptr) {
    *error = "the machine has no drive " + name + " (" + m.ConfigFile() + ")";
    return MountResult::kBadInput;
  }
  MountRecord r;
  if (!LoadRecord(m, letter, &r)) {
    *error = name + " is not mounted";
    return MountResult::kBadInput;
  }
  if (r.file_system != "fat") {
    progress(name + " unmounting " + r.folder + " (the file system writes everything back)");
    if (!StopFuseMount(r.folder, r.file_system_pid, kFileSystemEndMs, error)) {
      return MountResult::kFailed;
    }
    if (!r.loop_device.empty()) {
      progress(name + " letting go of " + r.loop_device + " (its cache is written back)");
      DetachLoop(r.loop_device);
    }
  }
  progress(name + " closing " + r.device_file + " (nbdfuse flushes the export)");
  if (!StopFuseMount(r.device_file, r.nbdfuse_pid, kNbdfuseEndMs, error)) {
    return MountResult::kFailed;
  }
  std::error_code ec;
  fs::remove(r.device_file, ec);
  fs::remove(MountRecordPath(m.directory, letter), ec);
  progress(name + " unmounted");
  return MountResult::kDone;
}

std::vector<char> MountMachineDrives(const Machine& m,
                                     const std::function<void(const std::string&)>& progress) {
  std::vector<char> mounted;
  for (const MachineDrive& d : m.drives) {
    std::string error;
    const MountResult r = MountDrive(m, d.letter, [](const std::string&) {}, &error);
    if (r == MountResult::kDone) {
      mounted.push_back(d.letter);
      MountRecord record;
      LoadRecord(m, d.letter, &record);
      progress(std::string(1, d.letter) + ": mounted " +
               (record.file_system == "fat" ? "(FAT) as " + record.device_file
                                            : "(NTFS) on " + record.folder));
    } else if (r != MountResult::kAlready) {
      progress(std::string(1, d.letter) + ": not mounted: " + error);
    }
  }
  return mounted;
}

bool UnmountMachineDrives(const Machine& m,
                          const std::function<void(const std::string&)>& progress, int busy_ms) {
  bool clean = true;
  std::vector<char> letters = MountedDrives(m.directory);
  for (auto it = letters.rbegin(); it != letters.rend(); ++it) {
    const char letter = *it;
    const std::string name = std::string(1, letter) + ":";
    if (m.Drive(letter) == nullptr) continue;
    std::string error;
    MountResult r = MountResult::kFailed;
    for (int waited = 0;; waited += 200) {
      r = UnmountDrive(m, letter, [](const std::string&) {}, &error);
      if (r != MountResult::kFailed || waited >= busy_ms) break;
      ::usleep(200000);
    }
    if (r == MountResult::kDone) {
      progress(name + " unmounted");
      continue;
    }
    // Still busy: detached, so that the machine can go down; its program ends once the last file
    // is closed, and what it writes after the boot stopped is lost.
    MountRecord record;
    LoadRecord(m, letter, &record);
    const std::string tool =
        FindProgram("fusermount3").empty() ? "fusermount" : "fusermount3";
    for (const std::string& point : {record.folder, record.device_file}) {
      if (record.file_system == "fat" && point == record.folder) continue;
      if (!IsMountPoint(point)) continue;
      ProgramRun run;
      std::string ignored;
      RunProgram({tool, "-u", "-z", point}, "", 60, &run, &ignored);
      if (point == record.folder) DetachLoop(record.loop_device);
    }
    std::error_code ec;
    fs::remove(MountRecordPath(m.directory, letter), ec);
    progress(name + " could not be unmounted (" + error + "); detached: what is written to it "
             "from now on is lost");
    clean = false;
  }
  return clean;
}

bool WithFileSystemDown(
    const Machine& m, char letter,
    const std::function<bool(const std::string& device_file, std::string* error)>& work,
    std::string* error) {
  const std::string name = std::string(1, letter) + ":";
  MountRecord r;
  if (!LoadRecord(m, letter, &r) || r.file_system != "ntfs" || !IsMountPoint(r.folder)) {
    *error = name + " is not mounted as an NTFS volume";
    return false;
  }
  if (!StopFuseMount(r.folder, r.file_system_pid, kFileSystemEndMs, error)) return false;
  // Through the loop device when there is one: its cache may hold what ntfs-3g wrote last.
  const bool worked = work(r.loop_device.empty() ? r.device_file : r.loop_device, error);
  std::string again;
  r.file_system_pid = StartFuseMount(NtfsMountCommand(r), r.folder, MountLog(m, letter), kMountMs,
                                     &again);
  if (r.file_system_pid < 0) {
    // The volume file stays (nbdfuse), so 'korvane machine mount' can try again.
    std::error_code ec;
    fs::remove(MountRecordPath(m.directory, letter), ec);
    std::string ignored;
    DetachLoop(r.loop_device);
    StopFuseMount(r.device_file, r.nbdfuse_pid, kNbdfuseEndMs, &ignored);
    fs::remove(r.device_file, ec);
    *error = (worked ? "" : *error + "; ") + name + " could not be mounted again: " + again;
    return false;
  }
  if (!SaveRecord(MountRecordPath(m.directory, letter), r, &again)) {
    *error = (worked ? "" : *error + "; ") + again;
    return false;
  }
  return worked;
}

}  // namespace machine
