// korvane machine status: what a machine is made of and, when a boot of it runs, what its driver
// says about each drive.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "machine/machine.h"
#include "machine/mount_record.h"
#include "machine/running_boot.h"
#include "machine/process.h"
#include "supervisor/guest_vm.h"
#include "kordrv/records.h"
#include "platform/kernel/partition_table.h"
#include "platform/win32/driver_link.h"
#include "cli/command.h"
#include "host/boot_process.h"

namespace cli {
namespace {

// Shown as the footer of the subcommand's help text (see AddMachineStatusCommands), below the
// option list.
constexpr const char kAbout[] =
    "Shows each disk of the machine (its image or device and the driver build it gets), the NBD\n"
    "exports a boot serves for it (disk0 for the whole disk, disk0p1, disk0p2, ... for its\n"
    "partitions, numbered as the partition tables give them) with the URI a client uses as it\n"
    "stands, each drive letter with its disk, partition and folder, and whether a boot is\n"
    "running. For each drive of a running boot it asks the driver, through the driver link, for\n"
    "the current and the next-boot status (its disk's) and says whether the drive is a protected\n"
    "area; for each disk, the storage used and free (one pool per disk).\n"
    "\n"
    "exit status: 0 shown; 1 the machine could not be read; 2 bad input.\n";

// Filled in by the command-line parser: machine receives both the positional DIR and --machine,
// and json switches the output from text lines to one JSON document.
struct StatusOptions {
  std::string machine;
  bool json = false;
};

// Percent-encodes what a URI's query may not hold as it stands ('/' stays).
std::string UriEncoded(const std::string& text) {
  // Each byte that is not kept becomes '%' plus two upper-case hex digits, high nibble first: a
  // space (0x20) gives "%20", so "/run/my dir/nbd.sock" becomes "/run/my%20dir/nbd.sock".
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // The cast to unsigned char keeps std::isalnum defined for bytes above 0x7F, and it makes c >>
    // 4 give 0 to 15 for them.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ExportUri(const std::string& export_name, const std::string& socket) {
  return "nbd+unix:///" + export_name + "?socket=" + UriEncoded(socket);
}

// The disk's size in sectors and its partitions, read from the image or device itself.
struct DiskLayout {
  // Empty when the image or device cannot be opened or sized; error then holds the reason and
  // partitions stays empty.
  std::optional<uint64_t> sectors;
  std::vector<kern::PartitionEntry> partitions;
  std::string error;
};

DiskLayout ReadLayout(const std::string& path) {
  DiskLayout layout;
  // The file is opened read-only, so reading the layout never changes the image or device.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    layout.error = "cannot open " + path + ": " + std::strerror(errno);
    return layout;
  }
  // Seeking to the end gives the byte size for both a regular image and a block device.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) {
    layout.error = "cannot size " + path + ": " + std::strerror(errno);
  } else {
    // Whole 512-byte sectors only; a partial last sector is dropped, so a 1,049,000-byte image
    // counts 2048 sectors.
    layout.sectors = static_cast<uint64_t>(size) / 512;
    layout.partitions = kern::ReadPartitionTables(
        [fd](uint32_t sector, uint8_t* out) {
          // A sector reads as present only when all 512 bytes come back; widening to 64 bits
          // before multiplying keeps offsets past 4 GiB (sector 8,388,608 and up) from wrapping.
          return ::pread(fd, out, 512, static_cast<off_t>(uint64_t{sector} * 512)) == 512;
        },
        *layout.sectors);
  }
  ::close(fd);
  // The descriptor is closed on both the success and the sizing-failure path; only the failed open
  // returns early, with nothing to close.
  return layout;
}

// Mount points as the kernel lists them (octal escapes undone).
std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  // Each line of /proc/self/mounts starts with the device and the mount point, separated by white
  // space; getline then consumes the rest of the line.
  std::ifstream in("/proc/self/mounts");
  std::string device, point, rest;
  while (in >> device >> point && std::getline(in, rest)) {
    std::string plain;
    for (size_t i = 0; i < point.size(); ++i) {
      // The kernel writes spaces, tabs and backslashes in a mount point as a backslash plus three
      // octal digits, so "/mnt/my\040drive" becomes "/mnt/my drive" and can be compared with a
      // drive's folder as configured.
      if (point[i] == '\\' && i + 3 < point.size()) {
        plain += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        plain += point[i];
      }
    }
    points.push_back(plain);
  }
  return points;
}

std::string ResultText(int16_t value) {
  const char* name = kor::ResultName(value);
  char hex[16];
  // The 16-bit pattern is shown whatever the sign: a value of -2 prints as 0xFFFE, giving for
  // example "NAME (0xFFFE): meaning".
  std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(static_cast<uint16_t>(value)));
  std::string text = std::string(name != nullptr ? name : "?") + " (" + hex + ")";
  const char* meaning = kor::ResultMeaning(value);
  // Only negative values get the meaning appended; a non-negative result is shown as its name and
  // hex code alone.
  if (value < 0 && meaning != nullptr) text += ": " + std::string(meaning);  // a failure, in words
  return text;
}

// The storage of the disk holding drive `d`, asked through its driver link: one pool per disk.
nlohmann::ordered_json StorageOf(win32::DriverLink* link, std::string* text) {
  std::vector<uint8_t> info(kor::kStorageInfoBytes, 0);
  // The request buffer is zero-filled to the size the driver expects before its first byte is set;
  // the driver writes its answer into the same buffer.
  info[0] = 1;
  const int16_t storage = link->Request(kor::KOR_CMD_GET_STORAGE_INFO, 0, &info);
  // On failure the caller still gets a text line, the failed result, and a null JSON value, so the
  // disk shows why it has no storage figures.
  if (storage != kor::KOR_OK) {
    *text = "  storage " + ResultText(storage) + "\n";
    return nullptr;
  }
  // The answer holds 32-bit fields: total sectors at offset 4, used at 8, free at 12, free MB at
  // 16 and total MB at 20.
  const uint8_t* p = info.data();
  *text = "  storage used " + std::to_string(kor::GetU32(p + 8)) + " of " +
          std::to_string(kor::GetU32(p + 4)) + " sectors, " + std::to_string(kor::GetU32(p + 16)) +
          " MB free of " + std::to_string(kor::GetU32(p + 20)) + " MB\n";
  return {{"total_sectors", kor::GetU32(p + 4)}, {"used_sectors", kor::GetU32(p + 8)},
          {"free_sectors", kor::GetU32(p + 12)}, {"free_mb", kor::GetU32(p + 16)},
          {"total_mb", kor::GetU32(p + 20)}};
}

// The driver's answers for drive `d` (status and next-boot status are the disk's), the storage
// (the disk's pool; in `storage_text`, said once per disk by the caller) and whether the drive is
// a protected area (`protected_area`: from the running boot, nullopt when unknown).
nlohmann::ordered_json DriveState(const machine::Machine& m, const machine::MachineDrive& d,
                                  std::optional<bool> protected_area, std::string* text,
                                  std::string* storage_text) {
  nlohmann::ordered_json j;
  // A link is opened for each drive, keyed by the machine directory and the drive letter, and
  // lives only for this call.
  win32::DriverLink link(m.directory, d.letter);
  // If the link does not open, neither status nor storage is asked, and storage_text stays empty,
  // so this drive cannot supply its disk's storage line.
  if (!link.is_open()) {
    j["error"] = link.open_error();
    *text = "  driver: " + link.open_error() + "\n";
    return j;
  }
  // Both requests are made before anything is recorded; each result is stored as its unsigned
  // 16-bit pattern together with its name, or "?" when it has no name.
  const int16_t now = link.Request(kor::KOR_CMD_GET_RAW_STATUS);
  const int16_t next = link.Request(kor::KOR_CMD_GET_NEXT_BOOT_STATUS);
  j["status"] = static_cast<uint16_t>(now);
  j["status_name"] = kor::ResultName(now) ? kor::ResultName(now) : "?";
  j["next_boot"] = static_cast<uint16_t>(next);
  j["next_boot_name"] = kor::ResultName(next) ? kor::ResultName(next) : "?";
  // protected_area is null in the JSON, and the text has no protection line, when the boot-ready
  // record was unreadable or did not list this export.
  j["protected_area"] = protected_area ? nlohmann::ordered_json(*protected_area) : nullptr;
  *text = "  status " + ResultText(now) + ", next start " + ResultText(next) + " (the disk's)\n";
  if (protected_area) {
    *text += *protected_area ? "  a protected area: its writes are redirected while the disk is "
                               "protected\n"
                             : "  not a protected area: its writes always reach the disk\n";
  }
  j["storage"] = StorageOf(&link, storage_text);
  return j;
}

int Run(const StatusOptions& opts) {
  std::string error;
  const std::string dir = machine::ResolveMachineDirectory(opts.machine);
  // A missing machine directory ends the command with exit status 1 before anything is loaded.
  if (NoMachine("machine status", dir)) return kExitFailure;
  auto machine = machine::LoadMachine(dir, &error);
  if (!machine) {
    std::fprintf(stderr, "korvane machine status: %s\n", error.c_str());
    return kExitFailure;
  }
  const machine::Machine& m = *machine;
  // A pid of 0 stands for no running boot; every question below that needs the driver or the
  // boot's records is asked only when it is non-zero.
  const int pid = machine::RunningBootPid(m.directory);
  const std::string socket = machine::NbdSocketPath(m.directory);
  std::string text = "machine: " + m.directory + "\n";
  text += pid != 0 ? "boot: running (pid " + std::to_string(pid) + "), NBD socket " + socket + "\n"
                   : "boot: not running\n";
  nlohmann::ordered_json j;
  j["machine"] = m.directory;
  j["running"] = pid != 0;
  j["pid"] = pid != 0 ? nlohmann::ordered_json(pid) : nlohmann::ordered_json(nullptr);
  j["nbd_socket"] = socket;
  // A guest VM over the machine's disk (machine start --vm): its QEMU and accelerator.
  if (const auto vm = pid != 0 ? supervisor::ReadVmRecord(m.directory) : std::nullopt;
      vm && vm->contains("pid") && machine::ProcessAlive(vm->value("pid", 0))) {
    text += "vm: running (QEMU pid " + std::to_string(vm->value("pid", 0)) + ", accelerator " +
            vm->value("accelerator", "") + ", " + std::to_string(vm->value("memory_mb", 0)) +
            " MiB, " + std::to_string(vm->value("cpus", 0)) + " cpu(s)), console " +
            vm->value("console", "") + "\n";
    j["vm"] = {{"pid", vm->value("pid", 0)},
               {"accelerator", vm->value("accelerator", "")},
               {"memory_mb", vm->value("memory_mb", 0)},
               {"cpus", vm->value("cpus", 0)},
               {"console", vm->value("console", "")}};
  } else {
    j["vm"] = nullptr;
  }
  // The drives first: each is asked through its driver link, and a disk's storage (one pool)
  // through the first of its drives that answers.
  std::string ready_error;
  // The boot-ready record supplies, for each served export, whether it is a protected area; if it
  // cannot be read, the error is kept here but never shown, and protection is reported as unknown.
  const auto ready = pid != 0 ? host::ReadBootReady(m.directory, &ready_error) : std::nullopt;
  const std::vector<std::string> mounts = MountPoints();
  // Keyed by disk number: the storage JSON and text taken from the first drive of that disk whose
  // link opened. A failed storage request also fills this entry, because its text is not empty.
  std::map<int, std::pair<nlohmann::ordered_json, std::string>> disk_storage;
  nlohmann::ordered_json drives = nlohmann::ordered_json::array();
  std::string drives_text;
  // Drives are handled before disks so that each disk's storage is known by the time the disk
  // lines are written; drives_text is appended to the output only after all the disks.
  for (const machine::MachineDrive& d : m.drives) {
    nlohmann::ordered_json dj;
    // The folder must equal a mount point exactly, after unescaping; the volume-file check is made
    // only when the folder itself is not mounted.
    const bool mounted = std::find(mounts.begin(), mounts.end(), d.folder) != mounts.end();
    // A FAT volume is mounted as its volume file only (machine/drive_mount.h).
    const std::string volume_file = machine::MountDeviceFilePath(m.directory, d.letter);
    const bool file_mounted =
        !mounted && std::find(mounts.begin(), mounts.end(), volume_file) != mounts.end();
    // Built the same way as the names in the boot-ready record: disk 0, partition 2 gives
    // "disk0p2". When the same name is listed more than once, the last match wins.
    const std::string export_name = "disk" + std::to_string(d.disk) + "p" + std::to_string(d.partition);
    dj["letter"] = std::string(1, d.letter) + ":";
    dj["disk"] = d.disk;
    dj["partition"] = d.partition;
    dj["export"] = export_name;
    dj["folder"] = d.folder;
    dj["mounted"] = mounted || file_mounted;
    if (file_mounted) dj["volume_file"] = volume_file;
    drives_text += std::string("drive ") + d.letter + ": disk " + std::to_string(d.disk) +
                   " partition " + std::to_string(d.partition) + " (export " + export_name + "), " +
                   (file_mounted ? "volume file " + volume_file + " (mounted)\n"
                                 : "folder " + d.folder +
                                       (mounted ? " (mounted)\n" : " (not mounted)\n"));
    if (pid != 0) {
      std::optional<bool> protected_area;
      if (ready) {
        for (const host::ServedExport& e : ready->exports) {
          if (e.name == export_name) protected_area = e.protected_area;
        }
      }
      std::string state_text, storage_text;
      // The keys DriveState writes (status, next_boot, protected_area, storage or error) are
      // merged into the drive's object beside the keys already set.
      dj.update(DriveState(m, d, protected_area, &state_text, &storage_text));
      drives_text += state_text;
      if (!storage_text.empty() && !disk_storage.contains(d.disk)) {
        disk_storage[d.disk] = {dj["storage"], storage_text};
      }
    }
    drives.push_back(dj);
  }

  j["disks"] = nlohmann::ordered_json::array();
  for (size_t i = 0; i < m.disks.size(); ++i) {
    const machine::MachineDisk& disk = m.disks[i];
    // Each disk's layout is read again from its image or device at every call, whether or not a
    // boot is running, so exports are listed even for a stopped machine.
    const DiskLayout layout = ReadLayout(disk.path);
    const std::string name = "disk" + std::to_string(i);
    nlohmann::ordered_json dj;
    dj["disk"] = i;
    dj["path"] = disk.path;
    dj["driver"] = machine::DriverBuildName(disk.driver);
    dj["sectors"] = layout.sectors ? nlohmann::ordered_json(*layout.sectors) : nullptr;
    text += "disk " + std::to_string(i) + ": " + disk.path + ", driver " +
            machine::DriverBuildName(disk.driver);
    text += layout.sectors ? ", " + std::to_string(*layout.sectors) + " sectors\n"
                           : " (" + layout.error + ")\n";
    // A layout failure is reported in the disk's entry but does not change the exit status; a disk
    // that cannot be read lists only its whole-disk export.
    if (!layout.error.empty()) dj["error"] = layout.error;
    dj["exports"] = nlohmann::ordered_json::array();
    dj["exports"].push_back({{"name", name}, {"uri", ExportUri(name, socket)}});
    text += "  export " + name + ": whole disk, " + ExportUri(name, socket) + "\n";
    // Partition exports are numbered from 1 in the order ReadPartitionTables returns them, so the
    // third entry becomes disk0p3.
    for (size_t p = 0; p < layout.partitions.size(); ++p) {
      const kern::PartitionEntry& e = layout.partitions[p];
      const std::string part = name + "p" + std::to_string(p + 1);
      dj["exports"].push_back({{"name", part},
                               {"partition", p + 1},
                               {"type", e.type},
                               {"first_sector", e.first},
                               {"sectors", e.sectors},
                               {"uri", ExportUri(part, socket)}});
      char line[96];
      std::snprintf(line, sizeof line, ": partition %zu, type 0x%02X, sectors %u+%u, ", p + 1,
                    e.type, e.first, e.sectors);
      text += "  export " + part + line + ExportUri(part, socket) + "\n";
    }
    // A disk with no running boot, or with no drive whose link opened, gets no storage key and no
    // storage line.
    if (auto s = disk_storage.find(static_cast<int>(i)); s != disk_storage.end()) {
      dj["storage"] = s->second.first;
      text += s->second.second;
    }
    j["disks"].push_back(dj);
  }
  j["drives"] = drives;
  text += drives_text;
  if (opts.json) {
    PrintJson(j);
  } else {
    std::fputs(text.c_str(), stdout);
  }
  // Any disk or driver errors are reported inside the output itself; only a machine that cannot be
  // read returns a failure.
  return kExitOk;
}

}  // namespace

void AddMachineStatusCommands(CLI::App& machine) {
  // The options are shared with the callback, which holds them for as long as the command-line app
  // exists.
  auto opts = std::make_shared<StatusOptions>();
  CLI::App* status = machine.add_subcommand("status", "show the machine's disks, exports, drives and protection");
  status->footer(kAbout);
  status->add_option("DIR", opts->machine, "the machine's directory (as --machine)");
  AddMachineOption(status, &opts->machine);
  AddJsonFlag(status, &opts->json);
  status->callback([opts] { SetExitCode(Run(*opts)); });
}

}  // namespace cli
