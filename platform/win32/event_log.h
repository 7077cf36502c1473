// The machine's event log: records of what services and programs report, kept in
// DIR/log/events.log, one JSON object per line:
//
//   {"time": 1797000000, "log": "Application", "source": "KvtServ", "registered": true,
//    "type": 4, "category": 0, "id": 105, "strings": ["..."], "computer": "LAB1", "pid": 123}
//
// A source belongs to the log whose registry key names it
// (HKLM\SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>); a source no log names
// writes to "Application" with "registered": false, as the platform lets it.
//
// Each record is written whole by one append under the log's lock (DIR/log/events.lock), so
// records of several processes never mix. The file is bounded: a record that would take it past
// kEventLogFileBytes first moves it to events.log.1 (replacing the one before), so the newest
// records are kept. A record is at most kMaxEventRecordBytes with at most kMaxEventStrings
// strings; a larger one is refused (87), as is a type the platform does not know.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/win32/error_codes.h"

namespace win32 {

constexpr uint16_t kEventSuccess = 0;
constexpr uint16_t kEventError = 1;
constexpr uint16_t kEventWarning = 2;
constexpr uint16_t kEventInformation = 4;
constexpr uint16_t kEventAuditSuccess = 8;
constexpr uint16_t kEventAuditFailure = 16;

constexpr size_t kEventLogFileBytes = 1 << 20;
constexpr size_t kMaxEventRecordBytes = 64 << 10;
constexpr size_t kMaxEventStrings = 256;

struct EventRecord {
  int64_t time = 0;  // seconds since 1970
  std::string log;
  std::string source;
  bool registered = false;
  uint16_t type = kEventInformation;
  uint16_t category = 0;
  uint32_t id = 0;
  std::vector<std::string> strings;
  std::string computer;
  int64_t pid = 0;
};

// "error", "warning", "information", "audit-success", "audit-failure", "success".
const char* EventTypeName(uint16_t type);

// What a record says, in words: the text of the machine's own event ids (the service manager's,
// the network control service's) with the record's strings in their places, else its strings
// joined by " | ".
std::string EventText(const EventRecord& record);

class EventSource {
 public:
  // The source `name` of `machine` (its log looked up in the registry now).
  static ErrorCode Register(const machine::Machine& machine, const std::string& name,
                            std::unique_ptr<EventSource>* out);
  // The same for the machine of this process ($KORVANE_MACHINE).
  static ErrorCode Register(const std::string& name, std::unique_ptr<EventSource>* out);

  ErrorCode Report(uint16_t type, uint16_t category, uint32_t id,
                   const std::vector<std::string>& strings);

  const std::string& log() const { return log_; }

 private:
  EventSource() = default;
  std::string directory_;
  std::string computer_;
  std::string name_;
  std::string log_;
  bool registered_ = false;
};

// Every record kept (events.log.1, then events.log), oldest first; lines that are not records
// are skipped.
std::vector<EventRecord> ReadEventLog(const std::string& machine_directory);

// One line of the log as a record: nothing when it is not JSON, lacks a field the record needs
// (time, log, source, type, id, strings) or holds one of another kind or out of its range; the
// optional fields (registered, category, computer, pid) then take their defaults.
std::optional<EventRecord> ParseEventRecord(std::string_view line);

// Appends `line` (which ends in a line feed) to `path` under `lock_path`, first moving the file
// to `path`.1 when the line would take it past `limit` bytes. False when it cannot be written.
bool AppendBoundedLine(const std::string& path, const std::string& lock_path,
                       const std::string& line, size_t limit);

}  // namespace win32
