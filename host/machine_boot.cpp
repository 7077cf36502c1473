/*
 * Prepares and runs a whole machine's boot in two phases. Prepare copies the machine and applies
 * the registry's filter choice, then takes the boot lock. It opens each disk, wrapping it in a
 * fault-injecting backend when faults are listed, reads its partition table, and records an export
 * per disk and per partition along with each partition's first sector. Start builds a stack for
 * each disk according to its driver build, points every export's device and base at it, marks the
 * protected partitions and starts the control endpoint, keeping all of this in Running so that one
 * reset removes it. Events collect in events_ until TakeEvents drains them.
 */
#include "host/machine_boot.h"
#include "host/registered_filter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/result_codes.h"
#include "host/boot.h"
#include "host/control_endpoint.h"
#include "host/legacy_boot.h"
#include "kordrv/legacy_frame.h"
#include "machine/running_boot.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/faulty_backend.h"
#include "platform/kernel/file_backend.h"
#include "platform/kernel/partition_table.h"

namespace host {
namespace fs = std::filesystem;

namespace {

// Uses GiB from 1 GiB upward and MiB below that, with one decimal. For example, 1610612736 bytes
// gives "1.5 GiB" and 524288 bytes gives "0.5 MiB".
std::string Size(uint64_t bytes) {
  char text[32];
  if (bytes >= (1ull << 30)) {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1ull << 20));
  }
  return text;
}

// Falls back to the decimal number when ResultName has no name for the status.
std::string StatusText(int16_t status) {
  const char* name = kor::ResultName(status);
  return name != nullptr ? name : std::to_string(status);
}

// A test machine's disk that fails where machine.toml says (below every driver).
std::unique_ptr<kern::BlockBackend> FailingDisk(std::unique_ptr<kern::BlockBackend> disk,
                                                const std::vector<machine::DiskFault>& faults) {
  auto failing = std::make_unique<kern::FaultyBackend>(std::move(disk));
  for (const machine::DiskFault& f : faults) {
    kern::FaultRule rule;
    // Any op other than read or write becomes a rule for both.
    rule.op = f.op == machine::DiskFault::Op::kRead    ? kern::FaultRule::kRead
              : f.op == machine::DiskFault::Op::kWrite ? kern::FaultRule::kWrite
                                                       : kern::FaultRule::kAny;
    rule.first_sector = f.first_sector;
    rule.last_sector = f.last_sector;
    rule.after = f.after;
    rule.persistent = !f.once;
    failing->AddRule(rule);
  }
  return failing;
}

// Joins the faults with ", ". A last sector of UINT64_MAX prints as "end", and "after" appears
// only when it is nonzero. A once-only fault on sectors 100 to 200 after 3 gives its op name
// followed by " sectors 100-200 after 3 once".
std::string FaultsText(const std::vector<machine::DiskFault>& faults) {
  std::string text;
  for (const machine::DiskFault& f : faults) {
    text += std::string(text.empty() ? "" : ", ") + machine::DiskFaultOpName(f.op) + " sectors " +
            std::to_string(f.first_sector) + "-" +
            (f.last_sector == UINT64_MAX ? std::string("end") : std::to_string(f.last_sector)) +
            (f.after ? " after " + std::to_string(f.after) : "") + (f.once ? " once" : "");
  }
  return text;
}

}  // namespace

// Each per-disk vector is indexed by machine disk, and which entry is filled for a disk follows
// that disk's driver build.
struct MachineBoot::Running {
  std::vector<std::unique_ptr<DiskBoot>> pnp;  // by machine disk; null for other builds
  std::unique_ptr<LegacyBoot> legacy;          // every legacy disk, numbered in machine order
  std::vector<int> legacy_number;              // by machine disk; -1 for other builds
  kern::DiskDriver plain_driver;
  std::vector<kern::DeviceObject*> plain;  // by machine disk; null for other builds
  std::unique_ptr<ControlEndpoint> endpoint;

  ~Running() {
    endpoint.reset();  // no control request reaches a stack that is going
    for (auto& b : pnp) b.reset();
    legacy.reset();
    // Plain disks are destroyed in the body, while plain_driver, a member, is still alive.
    for (kern::DeviceObject* d : plain) plain_driver.DestroyDisk(d);
  }
};

std::unique_ptr<MachineBoot> MachineBoot::Prepare(const machine::Machine& machine, std::string* error,
                                                  const MachineBootOptions& options) {
  std::unique_ptr<MachineBoot> b(new MachineBoot);
  // machine_ is a copy, so the registry's choice below can rewrite each disk's driver without
  // touching the caller's machine.
  b->machine_ = machine;
  b->options_ = options;
  // The filter the machine's registry registers loads over every disk.
  std::string registry_note;
  // When the registry names a filter, it replaces the driver of every disk. registry_note is
  // logged either way.
  if (const auto registered = RegisteredFilter(machine, &registry_note)) {
    for (machine::MachineDisk& d : b->machine_.disks) d.driver = *registered;
  }
  b->events_.push_back(registry_note);
  std::error_code ec;
  fs::create_directories(machine.RunDirectory(), ec);
  if (ec) {
    *error = "cannot make " + machine.RunDirectory() + ": " + ec.message();
    return nullptr;
  }
  b->lock_fd_ = machine::LockBoot(machine.directory, error);
  // A failed lock keeps the message LockBoot wrote, unless BootRunning finds a running boot. That
  // case replaces the message and adds the pid when it is known.
  if (b->lock_fd_ < 0) {
    long pid = 0;
    if (machine::BootRunning(machine.directory, &pid)) {
      *error = "the machine " + machine.directory + " is already running" +
               (pid == 0 ? std::string() : " (pid " + std::to_string(pid) + ")");
    }
    return nullptr;
  }
  // No boot of this machine runs: what a killed one left behind is stale.
  fs::remove(machine::NbdSocketPath(machine.directory), ec);
  fs::remove(machine::BootReadyPath(machine.directory), ec);

  for (size_t i = 0; i < machine.disks.size(); ++i) {
    const machine::MachineDisk& disk = b->machine_.disks[i];
    std::string why;
    // Machine disks are always opened with read_only false.
    auto file = kern::FileBackend::Open(disk.path, false, &why);
    if (file == nullptr) {
      *error = "disk " + std::to_string(i) + ": " + why;
      // Returning nullptr destroys b, and its destructor runs Stop, which closes the lock taken
      // above.
      return nullptr;
    }
    const uint64_t size = file->Size();
    // The partition reader below needs at least sector 0.
    if (size < kern::kSectorBytes) {
      *error = "disk " + std::to_string(i) + ": " + disk.path + " is smaller than one sector";
      return nullptr;
    }
    std::unique_ptr<kern::BlockBackend> disk_backend = std::move(file);
    // The fault wrapper sits below everything, so the partition-table read below and every stack
    // built later both meet the faults.
    if (!disk.faults.empty()) disk_backend = FailingDisk(std::move(disk_backend), disk.faults);
    kern::BlockBackend* backend = disk_backend.get();
    // The reader returns false for a sector whose end lies past the disk size or whose backend
    // read fails. It is given the size rounded down to whole sectors as the sector count.
    auto entries = kern::ReadPartitionTables(
        [backend, size](uint32_t sector, uint8_t* out) {
          const uint64_t at = uint64_t{sector} * kern::kSectorBytes;
          return at + kern::kSectorBytes <= size &&
                 kern::Succeeded(backend->Read(at, out, kern::kSectorBytes));
        },
        size / kern::kSectorBytes);
    // Every disk pushes exactly one backend, and any failure returns, so backends_[i] matches
    // machine disk i; Start relies on this.
    b->backends_.push_back(std::move(disk_backend));

    const std::string name = "disk" + std::to_string(i);
    BootExport whole;
    whole.name = name;
    whole.description = "disk " + std::to_string(i) + " (" + machine::DriverBuildName(disk.driver) +
                        ", " + Size(size) + ")";
    whole.disk = static_cast<int>(i);
    whole.size = size;
    b->exports_.push_back(whole);
    // firsts[p] is the first sector of partition p+1. Start turns it into the export's base and
    // uses it to test protection.
    std::vector<uint32_t> firsts;
    for (size_t p = 0; p < entries.size(); ++p) {
      const kern::PartitionEntry& pe = entries[p];
      char type[8];
      std::snprintf(type, sizeof type, "0x%02X", pe.type);
      BootExport part;
      part.name = name + "p" + std::to_string(p + 1);
      part.description = "disk " + std::to_string(i) + " partition " + std::to_string(p + 1) +
                         " (type " + type + ", " + Size(uint64_t{pe.sectors} * 512) + ")";
      part.disk = static_cast<int>(i);
      part.partition = static_cast<int>(p + 1);
      part.size = uint64_t{pe.sectors} * kern::kSectorBytes;
      b->exports_.push_back(part);
      firsts.push_back(pe.first);
    }
    b->partition_firsts_.push_back(firsts);
    b->events_.push_back(name + ": " + disk.path + ", " + Size(size) + ", " +
                         std::to_string(entries.size()) + " partition(s), driver " +
                         machine::DriverBuildName(disk.driver));
    if (!disk.faults.empty()) {
      b->events_.push_back(name + ": test disk failing on purpose: " + FaultsText(disk.faults));
    }
  }
  // A drive must name a partition its disk has: refused here, before anything is served.
  for (const machine::MachineDrive& d : machine.drives) {
    // Partition numbers start at 1. On a disk with two partitions only 1 and 2 pass, and 0 or 3
    // refuses the whole boot.
    const size_t have = b->partition_firsts_[static_cast<size_t>(d.disk)].size();
    if (d.partition < 1 || static_cast<size_t>(d.partition) > have) {
      *error = machine.ConfigFile() + ": drive." + std::string(1, d.letter) + ".partition: disk " +
               std::to_string(d.disk) + " has no partition " + std::to_string(d.partition) +
               " (it has " + std::to_string(have) + ")";
      return nullptr;
    }
  }
  return b;
}

MachineBoot::~MachineBoot() { Stop(); }

bool MachineBoot::Start(std::string* error) {
  // The stacks are built in a local Running and moved into running_ only at the end. Any early
  // return therefore destroys everything built so far when r goes out of scope.
  auto r = std::make_unique<Running>();
  const size_t n = machine_.disks.size();
  r->pnp.resize(n);
  r->plain.assign(n, nullptr);
  r->legacy_number.assign(n, -1);
  std::vector<kern::BlockBackend*> legacy_disks;
  for (size_t i = 0; i < n; ++i) {
    switch (machine_.disks[i].driver) {
      case machine::DriverBuild::kPnp:
        r->pnp[i] = DiskBoot::OverBackend(backends_[i].get(), options_.workers, options_.host_tables);
        break;
      case machine::DriverBuild::kLegacy:
        // Legacy disks are numbered densely in machine order. With machine disks pnp, legacy,
        // legacy, disk 1 gets legacy number 0 and disk 2 gets legacy number 1.
        r->legacy_number[i] = static_cast<int>(legacy_disks.size());
        legacy_disks.push_back(backends_[i].get());
        break;
      case machine::DriverBuild::kNone:
        r->plain[i] = r->plain_driver.CreateDisk(backends_[i].get(), options_.workers);
        if (r->plain[i] == nullptr) {
          *error = "disk " + std::to_string(i) + ": cannot create the disk device";
          return false;
        }
        break;
    }
  }
  if (!legacy_disks.empty()) {
    LegacyBootOptions lo;
    lo.workers = options_.workers;
    lo.host_tables = options_.host_tables;
    // One LegacyBoot serves every legacy disk, so one driver instance sees all of them.
    r->legacy = LegacyBoot::OverBackends(legacy_disks, lo);
    // The file systems mount their volumes now that the driver is loaded.
    for (size_t i = 0; i < n; ++i) {
      if (r->legacy_number[i] < 0) continue;
      // Every partition of every legacy disk is mounted, from 1 up to its count, and Mount's
      // result is ignored.
      for (size_t p = 1; p <= partition_firsts_[i].size(); ++p) {
        r->legacy->Mount(kern::PartitionDeviceName(static_cast<uint32_t>(r->legacy_number[i]),
                                                   static_cast<uint32_t>(p)));
      }
    }
  }

  // Point every export at its device.
  for (BootExport& e : exports_) {
    const auto i = static_cast<size_t>(e.disk);
    // Whole-disk exports start at byte 0. A partition starts at its first sector times 512, so a
    // first sector of 2048 gives a base of 1048576.
    const uint64_t first =
        e.partition == 0 ? 0 : uint64_t{partition_firsts_[i][e.partition - 1]} * 512;
    if (r->pnp[i] != nullptr) {
      e.device = r->pnp[i]->top();
      e.base = first;
    } else if (r->plain[i] != nullptr) {
      e.device = r->plain[i];
      e.base = first;
    } else {
      e.device = r->legacy->Target(kern::PartitionDeviceName(
          static_cast<uint32_t>(r->legacy_number[i]), static_cast<uint32_t>(e.partition)));
      // The partition device already bounds and offsets requests, so the base stays 0. Here alone,
      // a missing device fails the start.
      e.base = 0;
      if (e.device == nullptr) {
        *error = "disk " + std::to_string(i) + ": no device for " + e.name;
        return false;
      }
    }
  }
  // Which partitions the driver protects: those whose first sector lies in one of its areas of a
  // partition type (the partition-table areas, type 0, are no volume).
  for (BootExport& e : exports_) {
    const auto i = static_cast<size_t>(e.disk);
    e.protected_area = false;
    // Whole-disk exports are never marked.
    if (e.partition == 0) continue;
    const kor::DriveRecord* drive = nullptr;
    if (r->pnp[i] != nullptr) {
      drive = r->pnp[i]->drive();
    } else if (r->legacy != nullptr && r->legacy_number[i] >= 0) {
      const kor::LegacyExtension* f = r->legacy->Filter(kern::PartitionDeviceName(
          static_cast<uint32_t>(r->legacy_number[i]), static_cast<uint32_t>(e.partition)));
      drive = f != nullptr ? f->common.drive : nullptr;
    }
    const uint32_t first = partition_firsts_[i][e.partition - 1];
    for (const kor::ProtectedArea* a = drive != nullptr ? drive->first_area : nullptr;
         a != nullptr; a = a->next) {
      // A partition is protected when its first sector lies within start..end, inclusive, of any
      // area whose type is nonzero. For example, first sector 2048 inside an area 2048..409599 of
      // type 7 marks it.
      if (a->type != 0 && a->start <= first && first <= a->end) e.protected_area = true;
    }
  }
  // Legacy disks get no line here; they share the single line written after this loop.
  for (size_t i = 0; i < n; ++i) {
    const std::string name = "disk" + std::to_string(i);
    if (r->pnp[i] != nullptr) {
      events_.push_back(name + ": plug-and-play filter started (" +
                        kern::StatusName(r->pnp[i]->start_status()) + "), " +
                        (r->pnp[i]->active() ? "active" : "not active") + ", status " +
                        StatusText(r->pnp[i]->driver()->current_status));
    } else if (r->plain[i] != nullptr) {
      events_.push_back(name + ": plain disk, no driver");
    }
  }
  if (r->legacy != nullptr) {
    events_.push_back("legacy driver loaded over " +
                      std::to_string(legacy_disks.size()) + " disk(s), status " +
                      StatusText(r->legacy->driver()->current_status));
  }

  // The control endpoint: where the volume of each drive letter sends its device control.
  std::vector<ControlTarget> targets;
  for (const machine::MachineDrive& d : machine_.drives) {
    const auto i = static_cast<size_t>(d.disk);
    const std::string drive = std::string(1, d.letter) + ":";
    if (d.partition < 1 || static_cast<size_t>(d.partition) > partition_firsts_[i].size()) {
      events_.push_back("drive " + drive + ": disk " + std::to_string(i) + " has no partition " +
                        std::to_string(d.partition) + "; no control endpoint");
      continue;
    }
    kern::DeviceObject* device = nullptr;
    if (r->pnp[i] != nullptr) {
      device = r->pnp[i]->top();
    } else if (r->plain[i] != nullptr) {
      device = r->plain[i];
    } else {
      device = r->legacy->Target(kern::PartitionDeviceName(
          static_cast<uint32_t>(r->legacy_number[i]), static_cast<uint32_t>(d.partition)));
    }
    // A drive whose legacy partition has no device is left out of the endpoint and does not fail
    // the start.
    if (device == nullptr) continue;
    targets.push_back(ControlTarget{d.letter, d.disk, device});
  }
  r->endpoint = ControlEndpoint::Start(machine_.directory, targets, error);
  if (r->endpoint == nullptr) {
    *error = "control endpoint: " + *error;
    // Exports lose their device pointers before r, and every stack with it, is destroyed on
    // return.
    for (BootExport& e : exports_) e.device = nullptr;
    return false;
  }
  running_ = std::move(r);
  return true;
}

// After the first call running_ is null, backends_ is empty and lock_fd_ is -1. A later call, such
// as the destructor's after an explicit Stop, therefore changes nothing.
void MachineBoot::Stop() {
  if (running_ != nullptr) {
    // Export device pointers are cleared before the stacks they point into are destroyed.
    for (BootExport& e : exports_) e.device = nullptr;
    running_.reset();
    events_.push_back("stacks removed");
  }
  // Backends are released only after the stacks that read them are gone.
  backends_.clear();
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

const BootExport* MachineBoot::Find(const std::string& name) const {
  const std::string wanted = name.empty() ? "disk0" : name;
  for (const BootExport& e : exports_) {
    if (e.name == wanted) return &e;
  }
  return nullptr;
}

std::vector<std::string> MachineBoot::TakeEvents() {
  std::vector<std::string> out;
  // The swap hands over the lines and leaves events_ empty in one step.
  out.swap(events_);
  return out;
}

}  // namespace host
