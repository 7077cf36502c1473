// A protected disk laid out by hand: a filter device of the protection driver over a disk, with
// protected areas and storage runs given by the caller instead of found by the partition scan.
//
// This is how the redirection engine is run before (and apart from) the partition scan: tests,
// benchmarks and the `korvane` tool build one over an in-memory disk or an image. Creating it
// loads a driver record, attaches the filter, sets the current status, sizes and allocates the
// redirection tables and starts the refill thread, as a device start does. Destroying it is a
// power-off: the map and everything else in memory is gone, and the next stack over the same
// disk starts with an empty map.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kordrv/BaseFunc.h"
#include "kordrv/KorFunc.h"
#include "kordrv/filter_extension.h"

namespace kor {

struct HandLayout {
  struct Area {
    uint32_t start;
    uint32_t end;  // inclusive
    uint8_t type;
  };
  struct Run {
    uint32_t start;
    uint32_t length;
  };
  std::vector<Area> areas;
  std::vector<Run> runs;
  int16_t status = KOR_PROTECTED;
  // The driver's host caps for its redirection tables (none: the designed limits).
  std::optional<HostTableCaps> host_tables;
  // Exact table limits instead, for tests and measurements that need tables of a given
  // coarseness; they win over host_tables.
  std::optional<TableLimits> table_limits;
};

// Parses "START-END[:TYPE],..." (areas) or "START+LENGTH,..." (runs); false with a message.
bool ParseAreas(const std::string& text, std::vector<HandLayout::Area>* out, std::string* error);
bool ParseRuns(const std::string& text, std::vector<HandLayout::Run>* out, std::string* error);

class HandStack {
 public:
  // nullptr when the layout is unusable or memory is short, with the reason in `error`.
  static std::unique_ptr<HandStack> Create(kern::DeviceObject* disk, const HandLayout& layout,
                                           std::string* error);
  ~HandStack();
  HandStack(const HandStack&) = delete;
  HandStack& operator=(const HandStack&) = delete;

  kern::DeviceObject* top() { return filter_; }
  DriveRecord* drive() { return ext()->drive; }
  KorDriver* driver() { return &driver_; }
  FilterExtension* ext() { return static_cast<FilterExtension*>(filter_->extension); }

 private:
  HandStack() = default;
  KorDriver driver_;
  kern::DriverObject object_;
  kern::DeviceObject* disk_ = nullptr;
  kern::DeviceObject* filter_ = nullptr;
};

}  // namespace kor
