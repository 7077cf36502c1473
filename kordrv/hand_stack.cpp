/*
 * Builds a filter stack over one disk from a layout described by hand. The text parsers fill the
 * layout's protected areas and storage runs. Create checks them against each other and the disk
 * size, creates and attaches the filter device, and fills its drive record. It then sets up the
 * redirection tables and, when the layout says protected, starts the refill thread. Every failure
 * after the device exists returns nullptr, which destroys the partly built stack through the
 * destructor.
 */
#include "kordrv/hand_stack.h"

#include "kordrv/control_interface.h"
#include "kordrv/enable.h"
#include "kordrv/partition_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <sstream>

namespace kor {
namespace {

kern::Status PassThrough(kern::DeviceObject* device, kern::Request* request) {
  return PassDown(static_cast<FilterExtension*>(device->extension)->lower, request);
}

bool ParseU32(const std::string& s, uint32_t* out) {
  // Digits only and at most 10 of them, so strtoull cannot overflow; the range check below rejects
  // values such as 9999999999.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, sep)) parts.push_back(item);
  return parts;
}

}  // namespace

bool ParseAreas(const std::string& text, std::vector<HandLayout::Area>* out, std::string* error) {
  for (const std::string& item : Split(text, ',')) {
    std::string range = item;
    // An area without ":TYPE" gets type 7.
    uint32_t type = 7;
    if (auto colon = item.find(':'); colon != std::string::npos) {
      range = item.substr(0, colon);
      if (!ParseU32(item.substr(colon + 1), &type) || type > 255) {
        *error = "bad partition type in area '" + item + "'";
        return false;
      }
    }
    auto dash = range.find('-');
    HandLayout::Area a{};
    // START and END are both inclusive, so "5-5" is a one-sector area.
    if (dash == std::string::npos || !ParseU32(range.substr(0, dash), &a.start) ||
        !ParseU32(range.substr(dash + 1), &a.end) || a.end < a.start) {
      *error = "bad area '" + item + "': expected START-END[:TYPE] with START <= END";
      return false;
    }
    a.type = static_cast<uint8_t>(type);
    out->push_back(a);
  }
  if (out->empty()) {
    *error = "no protected area given";
    return false;
  }
  return true;
}

bool ParseRuns(const std::string& text, std::vector<HandLayout::Run>* out, std::string* error) {
  for (const std::string& item : Split(text, ',')) {
    auto plus = item.find('+');
    HandLayout::Run r{};
    // The last sector must fit 32 bits: 4294967295+1 is accepted, and 4294967295+2 is rejected.
    if (plus == std::string::npos || !ParseU32(item.substr(0, plus), &r.start) ||
        !ParseU32(item.substr(plus + 1), &r.length) || r.length == 0 ||
        r.start > UINT32_MAX - (r.length - 1)) {
      *error = "bad storage run '" + item + "': expected START+LENGTH";
      return false;
    }
    out->push_back(r);
  }
  if (out->empty()) {
    *error = "no storage run given";
    return false;
  }
  return true;
}

std::unique_ptr<HandStack> HandStack::Create(kern::DeviceObject* disk, const HandLayout& layout,
                                             std::string* error) {
  const uint64_t disk_sectors = DiskSectors(disk);
  // Storage runs must lie on the disk, inside a protected area, and apart from each other:
  // anything else would let a redirected write land outside the storage.
  for (const auto& r : layout.runs) {
    // The run's last sector is computed in 64 bits and compared against the disk's sector count.
    uint64_t end = uint64_t{r.start} + r.length - 1;
    if (end >= disk_sectors) {
      *error = "storage run " + std::to_string(r.start) + "+" + std::to_string(r.length) +
               " reaches past the end of the disk";
      return nullptr;
    }
    bool inside = false;
    // A run must fit wholly within one area; a run that spans two adjacent areas is refused.
    for (const auto& a : layout.areas) inside |= r.start >= a.start && end <= a.end;
    if (!inside) {
      *error = "storage run " + std::to_string(r.start) + "+" + std::to_string(r.length) +
               " does not lie inside one protected area";
      return nullptr;
    }
    for (const auto& o : layout.runs) {
      // Every pair is compared, with &o != &r skipping the run itself. Two runs sharing a single
      // sector already count as overlap.
      if (&o != &r && o.start <= end && r.start <= uint64_t{o.start} + o.length - 1) {
        *error = "storage runs overlap";
        return nullptr;
      }
    }
  }
  std::vector<HandLayout::Area> sorted = layout.areas;
  // Once sorted by start, checking each area against the previous one is enough to detect overlap.
  std::sort(sorted.begin(), sorted.end(), [](auto& x, auto& y) { return x.start < y.start; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].start <= sorted[i - 1].end) {
      *error = "protected areas overlap";
      return nullptr;
    }
  }
  for (const auto& a : layout.areas) {
    if (a.end >= disk_sectors) {
      *error = "protected area " + std::to_string(a.start) + "-" + std::to_string(a.end) +
               " reaches past the end of the disk";
      return nullptr;
    }
  }

  std::unique_ptr<HandStack> s(new HandStack);
  s->disk_ = disk;
  kern::InitializeDriverObject(&s->object_, "kordrv");
  // Every major function passes down except read, write and device control.
  for (auto& d : s->object_.dispatch) d = PassThrough;
  s->object_.dispatch[kern::kMajorRead] = RedirectReadWrite;
  s->object_.dispatch[kern::kMajorWrite] = RedirectReadWrite;
  s->object_.dispatch[kern::kMajorDeviceControl] = DispatchDeviceControl;
  s->object_.context = &s->driver_;
  s->driver_.driver_object = &s->object_;

  if (!kern::Succeeded(kern::CreateDevice(&s->object_, sizeof(FilterExtension), "",
                                          kern::kDeviceTypeDisk, 0, false, &s->filter_))) {
    *error = "out of memory";
    return nullptr;
  }
  s->filter_->flags |= kern::kDeviceDirectIo;
  auto* ext = s->ext();
  ext->driver = &s->object_;
  ext->filter = s->filter_;
  ext->physical = disk;
  ext->lower = kern::AttachToStack(s->filter_, disk);
  ext->drive = NewDriveRecord(&s->driver_, ext->lower);
  // The device is marked ready only after it is attached and its drive record is set.
  s->filter_->flags &= ~kern::kDeviceInitializing;
  DriveRecord* d = ext->drive;
  // From here on, returning nullptr runs the destructor, which detaches and deletes the filter.
  if (d == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  SetDriveDefaults(d);
  SetCurrentProtectionStatus(&s->driver_, layout.status);
  bool ok = d->lock != nullptr;
  for (const auto& a : layout.areas) ok = ok && InsertProtectedArea(d, a.start, a.end, a.type);
  std::vector<uint32_t> flat;
  for (const auto& r : layout.runs) {
    // Pairs are laid out as length then start, matching the [n][2] rows NewRunList reads.
    flat.push_back(r.length);
    flat.push_back(r.start);
  }
  RunNode* runs = ok ? NewRunList(reinterpret_cast<const uint32_t(*)[2]>(flat.data()),
                                  layout.runs.size())
                     : nullptr;
  ok = ok && runs != nullptr;
  if (ok) AppendRunList(d, runs);
  s->driver_.host_tables = layout.host_tables;
  // Explicit table limits size the tables directly; otherwise the default set-up decides the
  // sizes.
  if (layout.table_limits.has_value()) {
    TableSizes sizes{};
    ok = ok && SizeRedirectionTables(&sizes, &*layout.table_limits, d) &&
         AllocateRedirectionTables(sizes, d);
  } else {
    ok = ok && SetUpRedirectionTables(d);
  }
  if (!ok) {
    *error = "out of memory";
    return nullptr;
  }
  // Any other status leaves the stack inactive with no refill thread, so every request passes down
  // unredirected.
  if (layout.status == KOR_PROTECTED) {
    StartRefillThread(d);
    ext->active = 1;
  }
  return s;
}

HandStack::~HandStack() {
  // filter_ is null only when CreateDevice failed, and then nothing was attached.
  if (filter_ == nullptr) return;
  FilterExtension* e = ext();
  if (e->drive != nullptr) ReleaseDriveRecord(e->drive);
  DropAllStatusRecords(&driver_);
  kern::DetachFromStack(disk_);
  kern::DeleteDevice(filter_);
}

}  // namespace kor
