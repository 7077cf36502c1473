// korvane disk: looks at a whole disk image the way the driver does at start (locate, scan) and
// talks to the complete driver booted over it (control).
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "host/boot.h"
#include "host/legacy_boot.h"
#include "kordrv/BaseFunc.h"
#include "kordrv/FATInit.h"
#include "kordrv/NTFSInit.h"
#include "kordrv/enable.h"
#include "kordrv/partition_scan.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/file_backend.h"
#include "tools/command.h"
#include "tools/options.h"

namespace korvane {
namespace {

// Printed on stdout for --help and on stderr when the command is missing.
constexpr const char kUsage[] =
    "usage: korvane disk locate IMAGE --first-sector S --type T [--json]\n"
    "       korvane disk scan IMAGE [--no-repair] [--json]\n"
    "       korvane disk control IMAGE [--frame pnp|legacy] COMMAND... [--json]\n"
    "\n"
    "Looks at a disk image (or block device) the way the protection driver does at start.\n"
    "\n"
    "locate   finds STORAGE.KOR in the root directory of the volume whose first sector is S\n"
    "         (T: ntfs, fat12, fat16, fat32, or a partition type such as 7 or 0x0C) and prints\n"
    "         its sectors as runs of absolute sectors, one 'START LENGTH' per line, then the\n"
    "         total. With --json: {\"total\": T, \"runs\": [{\"start\": S, \"length\": L}, ...]},\n"
    "         or null when there is no usable storage file. Only reads the image.\n"
    "scan     reads the partition tables (the master boot record and the extended chain) and\n"
    "         shows the partitions, the protected areas, the storage runs (the two status-record\n"
    "         sectors of each storage file split off), the status records found and the current\n"
    "         status the start would set. On a protected NTFS or FAT32 volume the start sets two\n"
    "         bytes of WINDOWS\\BOOTSTAT.DAT (or WINNT\\BOOTSTAT.DAT); --no-repair opens the image\n"
    "         read-only so that nothing is written.\n"
    "control  boots the complete driver over the image (the plug-and-play frame, or the legacy\n"
    "         frame that attaches to partitions by name), sends the control commands in order\n"
    "         through the filter as a volume would (enciphered command records), prints each\n"
    "         result, and powers off. Commands: status, raw-status, next-boot, boot-state,\n"
    "         enable, disable PASSWORD, passwd OLD NEW, set-password NEW, storage, edition.\n"
    "         Writes only what the commands write (the status records).\n"
    "\n"
    "options:\n"
    "  --first-sector S   (locate) the volume's first sector on the disk\n"
    "  --type T           (locate) the file system\n"
    "  --no-repair        (scan) write nothing\n"
    "  --frame F          (control) the driver frame to boot: pnp (default) or legacy\n"
    "  --json             print JSON instead of text\n"
    "  --help             print this help\n"
    "\n"
    "exit status: 0 done (also when no storage file is found); 1 the image could not be read,\n"
    "or a control request was refused; 2 bad input.\n";

// Each entry names an option and says whether it takes a value.
constexpr KnownOption kOptions[] = {
    {"first-sector", true}, {"type", true}, {"no-repair", false}, {"frame", true}, {"json", false},
};

// The disk driver over an image and a driver record that reads it, without any boot.
struct OpenDisk {
  // Members are destroyed in reverse order, so file, declared first, outlives the disk device that
  // reads from it.
  std::unique_ptr<kern::FileBackend> file;
  kern::DiskDriver disks;
  kern::DeviceObject* disk = nullptr;
  kor::KorDriver driver;
  kor::DriveRecord* drive = nullptr;
  // Opens the image or device, makes disk 0 over it, and gives it a drive record with default
  // settings; on failure error holds the reason and the destructor still releases whatever was
  // built.
  bool Open(const std::string& path, bool read_only, std::string* error) {
    file = kern::FileBackend::Open(path, read_only, error);
    if (file == nullptr) return false;
    disk = disks.CreateDisk(file.get(), 0);
    drive = kor::NewDriveRecord(&driver, disk);
    if (drive == nullptr) {
      *error = "out of memory";
      return false;
    }
    kor::SetDriveDefaults(drive);
    return true;
  }
  ~OpenDisk() {
    kor::ReleaseDriveRecord(drive);
    kor::DropAllStatusRecords(&driver);
    if (disk != nullptr) disks.DestroyDisk(disk);
  }
};

// Accepts a file-system name or a number in any strtoul base, so "0x0C" and "12" both give 0x0C;
// an empty text, trailing characters or a value over 255 fail, and so does any number outside the
// seven listed types, for example 5.
bool ParseType(const std::string& text, uint8_t* type) {
  if (text == "ntfs") *type = 0x07;
  else if (text == "fat12") *type = 0x01;
  else if (text == "fat16") *type = 0x06;
  else if (text == "fat32") *type = 0x0C;
  else {
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || v > 255) return false;
    *type = static_cast<uint8_t>(v);
  }
  return *type == 0x01 || *type == 0x04 || *type == 0x06 || *type == 0x0E || *type == 0x07 ||
         *type == 0x0B || *type == 0x0C;
}

// The list's head node is not itself a run (Locate prints its length as the total), so printing
// starts at head->next; a null list prints [] or nothing.
void PrintRuns(const kor::RunNode* list, bool json, const char* indent) {
  if (json) {
    std::printf("[");
    const char* sep = "";
    for (const kor::RunNode* r = list ? list->next : nullptr; r != nullptr; r = r->next) {
      std::printf("%s{\"start\": %u, \"length\": %u}", sep, r->start, r->length);
      sep = ", ";
    }
    std::printf("]");
    return;
  }
  for (const kor::RunNode* r = list ? list->next : nullptr; r != nullptr; r = r->next) {
    std::printf("%s%u %u\n", indent, r->start, r->length);
  }
}

int Locate(const ParsedOptions& opts) {
  const Command& self = kDiskCommand;
  std::string error;
  // The positionals include the word "locate", so two of them mean exactly one image.
  if (opts.positionals.size() != 2) return BadInput(self, "locate takes one image");
  auto first = opts.Value("first-sector");
  auto type_text = opts.Value("type");
  if (!first || !type_text) return BadInput(self, "locate needs --first-sector and --type");
  uint64_t sector = 0;
  if (!ParseNumber("first-sector", *first, 0, UINT32_MAX, &sector, &error)) {
    return BadInput(self, error);
  }
  uint8_t type = 0;
  if (!ParseType(*type_text, &type)) {
    return BadInput(self, "--type must be ntfs, fat12, fat16, fat32 or one of their partition "
                          "types (1, 4, 6, 7, 0x0B, 0x0C, 0x0E)");
  }
  OpenDisk d;
  if (!d.Open(opts.positionals[1], true, &error)) {
    std::fprintf(stderr, "korvane disk: %s\n", error.c_str());
    return kExitFailure;
  }
  auto s = static_cast<uint32_t>(sector);
  kor::RunNode* list = nullptr;
  // Types 0x04, 0x06 and 0x0E fall to the default case and are read as FAT16.
  switch (type) {
    case 0x07: list = kor::GetStorageFileInfoNTFS(d.drive, d.disk, s); break;
    case 0x01: list = kor::GetStorageFileInfoFAT12(d.drive, d.disk, s); break;
    case 0x0B:
    case 0x0C: list = kor::GetStorageFileInfoFAT32(d.drive, d.disk, s); break;
    default: list = kor::GetStorageFileInfoFAT16(d.drive, d.disk, s); break;
  }
  if (opts.Has("json")) {
    if (list == nullptr) {
      std::printf("null\n");
    } else {
      std::printf("{\"total\": %u, \"runs\": ", list->length);
      PrintRuns(list, true, "");
      std::printf("}\n");
    }
  } else if (list == nullptr) {
    std::printf("no storage file\n");
  } else {
    PrintRuns(list, false, "");
    std::printf("total %u\n", list->length);
  }
  kor::FreeRunList(list);
  return kExitOk;
}

const char* StatusText(int16_t v) {
  const char* n = kor::ResultName(v);
  return n != nullptr ? n : "?";
}

// Without --no-repair the image is opened for writing, because the storage scan may repair
// BOOTSTAT.DAT.
int Scan(const ParsedOptions& opts) {
  const Command& self = kDiskCommand;
  if (opts.positionals.size() != 2) return BadInput(self, "scan takes one image");
  std::string error;
  OpenDisk d;
  if (!d.Open(opts.positionals[1], opts.Has("no-repair"), &error)) {
    std::fprintf(stderr, "korvane disk: %s\n", error.c_str());
    return kExitFailure;
  }
  auto* scan = new kor::ScanContext;
  // Fills the partition list in scan and the protected areas, storage runs, status records and
  // current status of the drive and driver read below.
  kor::GetStorageParameters(d.drive, d.disk, scan);
  const bool json = opts.Has("json");
  const kor::AreaBlock* blocks = d.drive->area_blocks;
  const kor::ProtectedArea* areas = blocks != nullptr ? blocks->list_head : nullptr;
  const kor::RunNode* runs = d.drive->storage_runs;
  if (json) {
    std::printf("{\"disk_sectors\": %llu, \"partitions\": [",
                static_cast<unsigned long long>(scan->disk_sectors));
    for (int i = 0; i < scan->entry_count; ++i) {
      const auto& e = scan->entries[i];
      std::printf("%s{\"table\": %u, \"type\": %u, \"start\": %u, \"count\": %u, \"depth\": %d}",
                  i ? ", " : "", e.table, e.type, e.first, e.count, e.depth);
    }
    std::printf("], \"protected_areas\": [");
    for (const kor::ProtectedArea* a = areas; a != nullptr; a = a->next) {
      std::printf("%s{\"start\": %u, \"end\": %u, \"type\": %u}", a == areas ? "" : ", ", a->start,
                  a->end, a->type);
    }
    std::printf("], \"storage_total\": %u, \"storage_runs\": ", runs ? runs->length : 0);
    PrintRuns(runs, true, "");
    // The status-records array is left open here and closed together with current_status after the
    // loop, which serves both output forms.
    std::printf(", \"status_records\": [");
  } else {
    std::printf("disk: %llu sectors\npartitions (table sector, type, first sector, count, depth):\n",
                static_cast<unsigned long long>(scan->disk_sectors));
    for (int i = 0; i < scan->entry_count; ++i) {
      const auto& e = scan->entries[i];
      std::printf("  %u 0x%02X %u %u %d%s\n", e.table, e.type, e.first, e.count, e.depth,
                  e.type == 0x05 || e.type == 0x0F ? " (extended: table at first sector)" : "");
    }
    std::printf("protected areas (start, end, type):\n");
    for (const kor::ProtectedArea* a = areas; a != nullptr; a = a->next) {
      std::printf("  %u %u 0x%02X\n", a->start, a->end, a->type);
    }
    std::printf("storage runs (start, length):\n");
    PrintRuns(runs, false, "  ");
    std::printf("storage total: %u sectors\nstatus records (sector, next-boot code, meaning):\n",
                runs ? runs->length : 0);
  }
  uint8_t sector[512];
  int n = 0;
  for (const kor::StatusRecordEntry* e = d.driver.status_records; e != nullptr; e = e->next, ++n) {
    // A record with no reserved run, or a run of length 0, is shown at sector 0 as unreadable,
    // without reading.
    uint32_t at = e->reserved != nullptr ? e->reserved->start : 0;
    bool ok = e->reserved != nullptr && e->reserved->length != 0 &&
              d.file->Read(uint64_t{at} * 512, sector, 512) == kern::STATUS_SUCCESS;
    unsigned code = 0;
    // The next-boot code is the sum of the sector's last 8 bytes modulo 256; for example, seven
    // zero bytes and a final 21 give 21, shown as "protect".
    for (int i = 504; ok && i < 512; ++i) code = (code + sector[i]) & 0xFF;
    const char* meaning = !ok ? "unreadable" : code == 21 ? "protect" : code == 22 ? "do not protect"
                                            : code == 23 ? "code 23" : "damaged";
    if (json) {
      std::printf("%s{\"sector\": %u, \"next_boot_code\": %s}", n ? ", " : "", at,
                  ok ? std::to_string(code).c_str() : "null");
    } else {
      std::printf("  %u %s (%s)\n", at, ok ? std::to_string(code).c_str() : "-", meaning);
    }
  }
  const int16_t status = d.driver.current_status;
  if (json) {
    // The status is printed as its 16-bit pattern, so a negative value such as -1 shows as 65535
    // or 0xFFFF.
    std::printf("], \"current_status\": %u}\n", static_cast<unsigned>(static_cast<uint16_t>(status)));
  } else {
    std::printf("current status: %s (0x%04X)\n", StatusText(status),
                static_cast<unsigned>(static_cast<uint16_t>(status)));
  }
  delete scan;
  return kExitOk;
}

struct ControlStep {
  std::string name;
  uint16_t command;
  std::vector<std::string> data;
};

int Control(const ParsedOptions& opts) {
  const Command& self = kDiskCommand;
  // Positionals are "control", the image and at least one command.
  if (opts.positionals.size() < 3) return BadInput(self, "control takes an image and commands");
  const std::string frame = opts.Value("frame").value_or("pnp");
  if (frame != "pnp" && frame != "legacy") return BadInput(self, "--frame must be pnp or legacy");
  std::vector<ControlStep> steps;
  const auto& w = opts.positionals;
  // Every command word is parsed and checked before anything boots, so a bad word halts without
  // touching the image.
  for (size_t i = 2; i < w.size(); ++i) {
    struct Known {
      const char* name;
      uint16_t command;
      int args;
    };
    static const Known kKnown[] = {
        {"status", kor::KOR_CMD_GET_STATUS, 0},       {"raw-status", kor::KOR_CMD_GET_RAW_STATUS, 0},
        {"next-boot", kor::KOR_CMD_GET_NEXT_BOOT_STATUS, 0},
        {"boot-state", kor::KOR_CMD_GET_BOOT_STATE, 0}, {"enable", kor::KOR_CMD_ENABLE_NEXT_BOOT, 0},
        {"disable", kor::KOR_CMD_DISABLE_NEXT_BOOT, 1}, {"passwd", kor::KOR_CMD_CHANGE_PASSWORD, 2},
        {"set-password", kor::KOR_CMD_SET_PASSWORD, 1}, {"storage", kor::KOR_CMD_GET_STORAGE_INFO, 0},
        {"edition", kor::KOR_CMD_GET_EDITION, 0},
    };
    const Known* k = nullptr;
    for (const Known& c : kKnown) {
      if (w[i] == c.name) k = &c;
    }
    if (k == nullptr) return BadInput(self, "unknown control command '" + w[i] + "'");
    // There must be k->args further words after the command; for "disable" as the last word, i + 1
    // equals w.size() and the input is rejected.
    if (i + static_cast<size_t>(k->args) >= w.size()) {
      return BadInput(self, std::string(k->name) + " needs " + std::to_string(k->args) +
                                " argument" + (k->args > 1 ? "s" : ""));
    }
    ControlStep step{k->name, k->command, {}};
    for (int a = 0; a < k->args; ++a) {
      if (w[i + 1].size() > 4000) return BadInput(self, "a password of over 4000 bytes");
      // Consumes the argument words by advancing i, so they are not read again as commands.
      step.data.push_back(w[++i]);
    }
    steps.push_back(step);
  }
  std::string error;
  // One boot in the frame asked for; `send` reaches the driver as a volume of the disk would.
  std::unique_ptr<host::DiskBoot> pnp;
  std::unique_ptr<host::LegacyBoot> legacy;
  std::function<kern::Status(uint16_t, const std::vector<uint8_t>&, const std::vector<uint8_t>&,
                             std::vector<uint8_t>*)>
      send;
  if (frame == "pnp") {
    pnp = host::DiskBoot::OverImage(w[1], false, &error);
    if (pnp != nullptr) {
      // The lambda captures pnp by reference; this works because pnp lives until Control returns.
      send = [&](uint16_t c, const auto& d1, const auto& d2, auto* reply) {
        return pnp->Command(c, d1, d2, reply);
      };
    }
  } else {
    legacy = host::LegacyBoot::OverImages({w[1]}, &error);
    if (legacy != nullptr) {
      // The legacy driver filters partition 0 of a protected disk, and partition 1 of a disk
      // whose storage file is there but not protected; without either it cannot be reached.
      std::string target;
      for (const char* name : {"\\Device\\Harddisk0\\Partition0", "\\Device\\Harddisk0\\Partition1"}) {
        // The first partition with a filter wins, Partition0 being tried before Partition1.
        if (target.empty() && legacy->Filter(name) != nullptr) target = name;
      }
      if (target.empty()) {
        std::fprintf(stderr, "korvane disk: the legacy driver attached no filter to this disk "
                             "(no storage file found), so its control code cannot be reached\n");
        return kExitFailure;
      }
      send = [&, target](uint16_t c, const auto& d1, const auto& d2, auto* reply) {
        return legacy->Command(target, c, d1, d2, reply);
      };
    }
  }
  // send stays empty when either boot failed, and error then holds the reason.
  if (!send) {
    std::fprintf(stderr, "korvane disk: %s\n", error.c_str());
    return kExitFailure;
  }
  const bool json = opts.Has("json");
  int exit_code = kExitOk;
  if (json) std::printf("[");
  for (size_t i = 0; i < steps.size(); ++i) {
    const ControlStep& s = steps[i];
    std::vector<uint8_t> d1, d2, reply;
    if (s.command == kor::KOR_CMD_GET_STORAGE_INFO) {
      // Storage info sends its fixed request buffer with byte 0 set to 1, and ignores any command
      // arguments.
      d1.assign(kor::kStorageInfoBytes, 0);
      d1[0] = 1;
    } else if (!s.data.empty()) {
      // Arguments are sent as raw bytes with no terminator: the first in d1, the second in d2.
      d1.assign(s.data[0].begin(), s.data[0].end());
      if (s.data.size() > 1) d2.assign(s.data[1].begin(), s.data[1].end());
    }
    kern::Status st = send(s.command, d1, d2, &reply);
    // A failed call marks the exit status as 1 but the remaining steps still run; a refused driver
    // result inside a returned record does not change the exit status.
    if (!kern::Succeeded(st)) {
      exit_code = kExitFailure;
      if (json) {
        std::printf("%s{\"command\": \"%s\", \"result\": null, \"error\": \"%s\"}", i ? ", " : "",
                    s.name.c_str(), kern::StatusName(st));
      } else {
        std::printf("%s: refused (%s)\n", s.name.c_str(), kern::StatusName(st));
      }
      continue;
    }
    const int16_t result = kor::RecordStatus(reply);
    const auto value = static_cast<unsigned>(static_cast<uint16_t>(result));
    if (json) {
      std::printf("%s{\"command\": \"%s\", \"result\": %u", i ? ", " : "", s.name.c_str(), value);
      if (s.command == kor::KOR_CMD_GET_STORAGE_INFO && result == kor::KOR_OK) {
        // The reply's fields follow the command header as 32-bit values: sub kind, total, used,
        // free sectors, then free and total MB; the text form leaves out the sub kind.
        const uint8_t* p = reply.data() + kor::kCommandHeaderBytes;
        std::printf(", \"sub_kind\": %u, \"total_sectors\": %u, \"used_sectors\": %u, "
                    "\"free_sectors\": %u, \"free_mb\": %u, \"total_mb\": %u",
                    kor::GetU32(p), kor::GetU32(p + 4), kor::GetU32(p + 8), kor::GetU32(p + 12),
                    kor::GetU32(p + 16), kor::GetU32(p + 20));
      }
      std::printf("}");
    } else {
      const char* name = kor::ResultName(result);
      std::printf("%s: %s (0x%04X)", s.name.c_str(), name ? name : std::to_string(result).c_str(),
                  value);
      if (s.command == kor::KOR_CMD_GET_STORAGE_INFO && result == kor::KOR_OK) {
        const uint8_t* p = reply.data() + kor::kCommandHeaderBytes;
        std::printf(" total %u used %u free %u sectors, %u MB free of %u MB", kor::GetU32(p + 4),
                    kor::GetU32(p + 8), kor::GetU32(p + 12), kor::GetU32(p + 16),
                    kor::GetU32(p + 20));
      }
      std::printf("\n");
    }
  }
  if (json) std::printf("]\n");
  return exit_code;
}

// The first positional picks the subcommand, and each subcommand checks the rest itself; --help
// wins over everything after parsing.
int Run(const std::vector<std::string>& args) {
  const Command& self = kDiskCommand;
  ParsedOptions opts;
  std::string error;
  if (!ParseOptions(args, kOptions, &opts, &error)) return BadInput(self, error);
  if (opts.help || opts.positionals.empty()) {
    std::fputs(kUsage, opts.help ? stdout : stderr);
    return opts.help ? kExitOk : kExitBadInput;
  }
  const std::string& what = opts.positionals[0];
  if (what == "locate") return Locate(opts);
  if (what == "scan") return Scan(opts);
  if (what == "control") return Control(opts);
  return BadInput(self, "unknown disk command '" + what + "' (locate, scan or control)");
}

}  // namespace

// The entry that exposes this command as "disk", with its usage text and Run as its handler.
const Command kDiskCommand = {"disk", "look at a disk image as the driver does at start", kUsage,
                              Run};

}  // namespace korvane
