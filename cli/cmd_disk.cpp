// korvane disk: looks at a whole disk image the way the driver does at start (locate, scan) and
// talks to the complete driver booted over it (control).
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>
#include <string>

#include "common/command_record.h"
#include "common/driver_request.h"
#include "common/result_codes.h"
#include "host/boot.h"
#include "host/image_drive.h"
#include "host/legacy_boot.h"
#include "kordrv/BaseFunc.h"
#include "kordrv/enable.h"
#include "kordrv/partition_scan.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/file_backend.h"
#include "cli/command.h"
#include "cli/control_steps.h"

namespace cli {
namespace {

// Help footer for `disk locate`; its exit statuses follow Locate: 0 also when LocateStorage
// returns no list, 1 when ImageDrive::Open fails, 2 when ParseType rejects --type.
constexpr const char kLocateAbout[] =
    "Finds STORAGE.KOR in the root directory of the volume whose first sector is S (T: ntfs,\n"
    "fat12, fat16, fat32, or a partition type such as 7 or 0x0C) by reading raw sectors, as the\n"
    "driver does, and prints its sectors as runs of absolute sectors, one 'START LENGTH' per\n"
    "line, then the total. With --json: {\"total\": T, \"runs\": [{\"start\": S, \"length\": L},\n"
    "...]}, or null when there is no usable storage file. Only reads the image.\n"
    "\n"
    "exit status: 0 done (also when no storage file is found); 1 the image could not be read;\n"
    "2 bad input.\n";

// Help footer for `disk scan`; --no-repair sets the flag that Scan passes as ImageDrive::Open's
// second argument, the same slot Locate fills with true for its read-only open.
constexpr const char kScanAbout[] =
    "Reads the partition tables (the master boot record and the extended chain) and shows the\n"
    "partitions, the protected areas, the storage runs (the two status-record sectors of each\n"
    "storage file split off), the status records found and the current status the start would\n"
    "set. On a protected NTFS or FAT32 volume the start sets two bytes of WINDOWS\\BOOTSTAT.DAT\n"
    "(or WINNT\\BOOTSTAT.DAT); --no-repair opens the image read-only so that nothing is written.\n"
    "\n"
    "exit status: 0 done; 1 the image could not be read; 2 bad input.\n";

// Help footer for `disk control`; exit status 1 covers a failed boot, a legacy boot with no filter
// on either partition name, and a false result from RunControlSteps.
constexpr const char kControlAbout[] =
    "Boots the complete driver over the image (the plug-and-play frame, or the legacy frame that\n"
    "attaches to partitions by name), sends the control commands in order through the filter as\n"
    "a volume would (enciphered command records), prints each result, and powers off.\n"
    "Commands: status, raw-status, next-boot, boot-state, enable, disable PASSWORD,\n"
    "passwd OLD NEW, set-password NEW, storage, edition. Writes only what the commands write\n"
    "(the status records). This is the way to switch protection on or off for the next start of\n"
    "an image offline; for a running machine use 'korvane enable' and 'korvane disable'.\n"
    "\n"
    "exit status: 0 done; 1 the image could not be read, or a control request was refused;\n"
    "2 bad input.\n";

// A single instance is shared by all three subcommands, so each reads only the fields its own
// options fill; the rest keep these defaults.
struct DiskOptions {
  std::string image;
  // Held as 64 bits so CLI11 can range-check up to UINT32_MAX before Locate narrows it to uint32_t
  // without loss.
  uint64_t first_sector = 0;
  std::string type;
  bool no_repair = false;
  // CLI11 limits this to "pnp" or "legacy"; Control treats any value other than "pnp" as legacy.
  std::string frame = "pnp";
  std::vector<std::string> commands;
  bool json = false;
};

// Names map straight to a type byte; other text is read by strtoul with base 0, so "12", "0x0C"
// and "014" all give 12. The result passes only if it is one of the seven types checked below, so
// "5" parses but is rejected.
bool ParseType(const std::string& text, uint8_t* type) {
  if (text == "ntfs") *type = 0x07;
  else if (text == "fat12") *type = 0x01;
  else if (text == "fat16") *type = 0x06;
  else if (text == "fat32") *type = 0x0C;
  else {
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // The empty check is needed because strtoul on "" leaves end at the terminator and yields 0.
    // Text such as "-1" wraps to ULONG_MAX and fails the 255 limit.
    if (text.empty() || *end != '\0' || v > 255) return false;
    *type = static_cast<uint8_t>(v);
  }
  // Named types always land in this set; numeric ones outside it (extended 0x05, 0x0F, and the
  // rest) return false.
  return *type == 0x01 || *type == 0x04 || *type == 0x06 || *type == 0x0E || *type == 0x07 ||
         *type == 0x0B || *type == 0x0C;
}

// The list starts with a head node whose length is the total, as Locate and Scan print it; runs
// start at head->next. A null list gives an empty array.
nlohmann::ordered_json RunsJson(const kor::RunNode* list) {
  auto runs = nlohmann::ordered_json::array();
  for (const kor::RunNode* r = list ? list->next : nullptr; r != nullptr; r = r->next) {
    runs.push_back({{"start", r->start}, {"length", r->length}});
  }
  return runs;
}

// Same walk as RunsJson, one "START LENGTH" per line with the given prefix; a null list prints
// nothing.
void PrintRuns(const kor::RunNode* list, const char* indent) {
  for (const kor::RunNode* r = list ? list->next : nullptr; r != nullptr; r = r->next) {
    std::printf("%s%u %u\n", indent, r->start, r->length);
  }
}

int Locate(const DiskOptions& opts) {
  std::string error;
  uint8_t type = 0;
  if (!ParseType(opts.type, &type)) {
    return BadInput("disk locate",
                    "--type must be ntfs, fat12, fat16, fat32 or one of their partition "
                    "types (1, 4, 6, 7, 0x0B, 0x0C, 0x0E)");
  }
  // The true here matches the footer's "Only reads the image".
  auto d = host::ImageDrive::Open(opts.image, true, &error);
  if (d == nullptr) {
    std::fprintf(stderr, "korvane disk: %s\n", error.c_str());
    return kExitFailure;
  }
  // FAT16 is the default, so types 0x04, 0x06 and 0x0E all use it; 0x01 picks FAT12, 0x0B or 0x0C
  // picks FAT32, and 0x07 picks NTFS.
  host::StorageVolume volume = host::StorageVolume::kFat16;
  if (type == 0x07) volume = host::StorageVolume::kNtfs;
  if (type == 0x01) volume = host::StorageVolume::kFat12;
  if (type == 0x0B || type == 0x0C) volume = host::StorageVolume::kFat32;
  kor::RunNode* list = d->LocateStorage(volume, static_cast<uint32_t>(opts.first_sector));
  if (opts.json) {
    nlohmann::ordered_json j = nullptr;
    // With no list, JSON null is printed; otherwise the head node's length becomes "total".
    if (list != nullptr) j = {{"total", list->length}, {"runs", RunsJson(list)}};
    PrintJson(j);
  } else if (list == nullptr) {
    std::printf("no storage file\n");
  } else {
    PrintRuns(list, "");
    std::printf("total %u\n", list->length);
  }
  // Reached after every output branch, so the list is released once whether JSON or text was
  // printed.
  kor::FreeRunList(list);
  return kExitOk;
}

// Gives "?" for any value kor::ResultName has no name for.
const char* ResultText(int16_t v) {
  const char* n = kor::ResultName(v);
  return n != nullptr ? n : "?";
}

// Partition data comes from the ScanContext filled by GetStorageParameters. Areas, storage runs,
// status records and current status are read from the drive and driver objects after that call,
// then printed as JSON or text.
int Scan(const DiskOptions& opts) {
  std::string error;
  auto d = host::ImageDrive::Open(opts.image, opts.no_repair, &error);
  if (d == nullptr) {
    std::fprintf(stderr, "korvane disk: %s\n", error.c_str());
    return kExitFailure;
  }
  auto scan = std::make_unique<kor::ScanContext>();
  kor::GetStorageParameters(d->drive(), d->disk(), scan.get());
  const kor::AreaBlock* blocks = d->drive()->area_blocks;
  // With no area block the area list is empty and both output forms print no areas.
  const kor::ProtectedArea* areas = blocks != nullptr ? blocks->list_head : nullptr;
  const kor::RunNode* runs = d->drive()->storage_runs;
  // The status records as the image holds them: the next-boot code is the sum of the last
  // eight bytes of the record's sector.
  struct Found {
    uint32_t sector;
    std::optional<unsigned> code;
  };
  std::vector<Found> records;
  uint8_t sector[512];
  for (const kor::StatusRecordEntry* e = d->driver()->status_records; e != nullptr; e = e->next) {
    // A record without a reserved run is listed at sector 0 and treated as unreadable.
    uint32_t at = e->reserved != nullptr ? e->reserved->start : 0;
    // uint64_t{at} keeps the byte offset from overflowing 32 bits. For example, sector 0x01000000
    // times 512 is 8 GiB, past what uint32_t can hold.
    bool ok = e->reserved != nullptr && e->reserved->length != 0 &&
              d->file()->Read(uint64_t{at} * 512, sector, 512) == kern::STATUS_SUCCESS;
    unsigned code = 0;
    // Adds bytes 504 to 511 modulo 256. For example, bytes of 10 and 11 with the rest zero give
    // 21, shown as "protect".
    for (int i = 504; ok && i < 512; ++i) code = (code + sector[i]) & 0xFF;
    // An unreadable record stores nullopt, which prints as "-" in text and null in JSON.
    records.push_back({at, ok ? std::optional<unsigned>(code) : std::nullopt});
  }
  const int16_t status = d->driver()->current_status;
  // Going through uint16_t stops sign extension, so a status of -1 shows as 0xFFFF (65535) instead
  // of a 32-bit all-ones value.
  const auto status_value = static_cast<unsigned>(static_cast<uint16_t>(status));

  if (opts.json) {
    nlohmann::ordered_json j;
    j["disk_sectors"] = scan->disk_sectors;
    j["partitions"] = nlohmann::ordered_json::array();
    for (int i = 0; i < scan->entry_count; ++i) {
      const auto& e = scan->entries[i];
      j["partitions"].push_back({{"table", e.table}, {"type", e.type}, {"start", e.first},
                                 {"count", e.count}, {"depth", e.depth}});
    }
    j["protected_areas"] = nlohmann::ordered_json::array();
    for (const kor::ProtectedArea* a = areas; a != nullptr; a = a->next) {
      j["protected_areas"].push_back({{"start", a->start}, {"end", a->end}, {"type", a->type}});
    }
    j["storage_total"] = runs ? runs->length : 0;
    j["storage_runs"] = RunsJson(runs);
    j["status_records"] = nlohmann::ordered_json::array();
    for (const Found& f : records) {
      nlohmann::ordered_json code = nullptr;
      if (f.code) code = *f.code;
      j["status_records"].push_back({{"sector", f.sector}, {"next_boot_code", code}});
    }
    j["current_status"] = status_value;
    PrintJson(j);
    return kExitOk;
  }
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
  PrintRuns(runs, "  ");
  std::printf("storage total: %u sectors\nstatus records (sector, next-boot code, meaning):\n",
              runs ? runs->length : 0);
  for (const Found& f : records) {
    // Codes 21, 22 and 23 get names; any other readable sum counts as damaged.
    const char* meaning = !f.code ? "unreadable" : *f.code == 21 ? "protect"
                        : *f.code == 22 ? "do not protect" : *f.code == 23 ? "code 23" : "damaged";
    // The temporary string from to_string lives until the end of the full expression, so its c_str
    // stays valid for the whole printf call.
    std::printf("  %u %s (%s)\n", f.sector, f.code ? std::to_string(*f.code).c_str() : "-",
                meaning);
  }
  std::printf("current status: %s (0x%04X)\n", ResultText(status), status_value);
  return kExitOk;
}

int Control(const DiskOptions& opts) {
  std::vector<ControlStep> steps;
  std::string error;
  // Empty command lists and parse errors are rejected before anything is booted.
  if (opts.commands.empty()) return BadInput("disk control", "no control command given");
  if (!ParseControlSteps(opts.commands, &steps, &error)) return BadInput("disk control", error);
  // One boot in the frame asked for; `control` reaches the driver as a volume of the disk would.
  std::unique_ptr<host::DiskBoot> pnp;
  // Only one of pnp or legacy is set. The control lambdas capture them by reference, which works
  // because both live until Control returns.
  std::unique_ptr<host::LegacyBoot> legacy;
  std::function<kern::Status(std::vector<uint8_t>*)> control;
  if (opts.frame == "pnp") {
    pnp = host::DiskBoot::OverImage(opts.image, false, &error);
    if (pnp != nullptr) {
      // The record's size is passed as both the input length and the output length, so the answer
      // comes back in the same buffer.
      control = [&](std::vector<uint8_t>* record) {
        const auto n = static_cast<uint32_t>(record->size());
        return pnp->Control(kor::IOCTL_KOR_REQUEST, record, n, n);
      };
    }
  } else {
    legacy = host::LegacyBoot::OverImages({opts.image}, &error);
    if (legacy != nullptr) {
      // The legacy driver filters partition 0 of a protected disk, and partition 1 of a disk
      // whose storage file is there but not protected; without either it cannot be reached.
      std::string target;
      // Partition0 is tried first; the first name with an attached filter becomes the target.
      for (const char* name : {"\\Device\\Harddisk0\\Partition0", "\\Device\\Harddisk0\\Partition1"}) {
        if (target.empty() && legacy->Filter(name) != nullptr) target = name;
      }
      if (target.empty()) {
        std::fprintf(stderr, "korvane disk: the legacy driver attached no filter to this disk "
                             "(no storage file found), so its control code cannot be reached\n");
        return kExitFailure;
      }
      // The target is captured by value because it is a local of this block.
      control = [&, target](std::vector<uint8_t>* record) {
        const auto n = static_cast<uint32_t>(record->size());
        return legacy->Control(target, kor::IOCTL_KOR_REQUEST, record, n, n);
      };
    }
  }
  // Control stays empty when either boot returned null; the boot call's error text is printed
  // then.
  if (!control) {
    std::fprintf(stderr, "korvane disk: %s\n", error.c_str());
    return kExitFailure;
  }
  // For each step, ControlStepData fills the two data buffers and DriverRequest sends the command
  // record through control. The last device status is kept in st so failures can be told apart
  // below.
  const bool ok = RunControlSteps(
      steps, opts.json,
      [&](const ControlStep& s, ControlAnswer* answer, std::vector<ControlStep>*) {
        std::vector<uint8_t> d2;
        ControlStepData(s, &answer->data1, &d2);
        kern::Status st = kern::STATUS_SUCCESS;
        const int16_t result = kor::DriverRequest(s.command, 0, &answer->data1, &d2,
                                                  [&](std::vector<uint8_t>* record) {
                                                    st = control(record);
                                                    return kern::Succeeded(st);
                                                  });
        // Only a failed device call becomes an error that stops the steps. A driver refusal is
        // returned as an ordinary result, and RunControlSteps decides what that means for the exit
        // status.
        if (result == kor::KOR_DEVICE_CALL_FAILED && !kern::Succeeded(st)) {
          answer->error = kern::StatusName(st);
          return false;
        }
        answer->result = result;
        return true;
      });
  return ok ? kExitOk : kExitFailure;
}

}  // namespace

// The shared_ptr is copied into each callback, so the options outlive this function.
// require_subcommand(1) makes `disk` need exactly one subcommand.
void AddDiskCommands(CLI::App& app) {
  auto opts = std::make_shared<DiskOptions>();
  CLI::App* disk = app.add_subcommand("disk", "look at a disk image as the driver does at start");
  disk->require_subcommand(1);

  CLI::App* locate = disk->add_subcommand("locate", "find the storage file of one volume");
  locate->footer(kLocateAbout);
  locate->add_option("IMAGE", opts->image, "the disk image or block device")->required();
  // Clearing the validator's description keeps the range out of the help text.
  locate->add_option("--first-sector", opts->first_sector, "the volume's first sector on the disk")
      ->type_name("S")
      ->required()
      ->check(CLI::Range(uint64_t{0}, uint64_t{UINT32_MAX}).description(""));
  locate->add_option("--type", opts->type, "the file system")->required()->type_name("T");
  AddJsonFlag(locate, &opts->json);
  locate->callback([opts] { SetExitCode(Locate(*opts)); });

  CLI::App* scan = disk->add_subcommand("scan", "the partition scan of a start");
  scan->footer(kScanAbout);
  scan->add_option("IMAGE", opts->image, "the disk image or block device")->required();
  // disable_flag_override rejects forms such as --no-repair=false.
  scan->add_flag("--no-repair", opts->no_repair, "write nothing")->disable_flag_override();
  AddJsonFlag(scan, &opts->json);
  scan->callback([opts] { SetExitCode(Scan(*opts)); });

  CLI::App* control = disk->add_subcommand("control", "boot the driver over an image and send it commands");
  control->footer(kControlAbout);
  control->add_option("IMAGE", opts->image, "the disk image or block device")->required();
  // This positional collects every remaining word and is not required; Control rejects an empty
  // list with exit status 2.
  control->add_option("COMMAND", opts->commands, "the commands, in order, with their passwords");
  control->add_option("--frame", opts->frame, "the driver frame to boot: pnp (default) or legacy")
      ->type_name("F")
      ->check(CLI::IsMember({"pnp", "legacy"}));
  AddJsonFlag(control, &opts->json);
  control->callback([opts] { SetExitCode(Control(*opts)); });
}

}  // namespace cli
