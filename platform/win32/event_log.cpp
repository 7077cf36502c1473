/*
 * Writes, reads and explains event log records. Register looks up the source's log in the
 * machine's registry once and stores it with the machine's directory and computer name. Report
 * checks the type, string count and size, converts texts from Windows-1252 to UTF-8, and appends
 * one JSON line through AppendBoundedLine, which the debug output also uses. ReadEventLog parses
 * both files oldest first with ParseEventRecord, and EventText renders a record using the built-in
 * table of texts.
 */
#include "platform/win32/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/win32/machine_facts.h"
#include "platform/win32/registry.h"
#include "platform/win32/json_fields.h"
#include "platform/win32/windows_1252.h"

namespace win32 {
namespace {

// Programs hand in Windows-1252 text, and the JSON line must be UTF-8.
std::string ToUtf8(const std::string& text) { return Windows1252ToUtf8(text); }

}  // namespace

const char* EventTypeName(uint16_t type) {
  switch (type) {
    case kEventSuccess: return "success";
    case kEventError: return "error";
    case kEventWarning: return "warning";
    case kEventInformation: return "information";
    case kEventAuditSuccess: return "audit-success";
    case kEventAuditFailure: return "audit-failure";
    default: return "unknown";
  }
}

namespace {

struct KnownEvent {
  const char* source;  // compared without regard to case
  uint32_t id;
  const char* text;    // %1, %2: the record's strings
};

// The service manager's records, and those of the network control service under either
// edition's name (it carries no message table of its own, so the texts live here).
constexpr KnownEvent kKnownEvents[] = {
    {"Service Control Manager", 7000, "The %1 service failed to start: error %2."},
    {"Service Control Manager", 7034, "The %1 service ended unexpectedly."},
    {"KvtServ", 104, "The service could not initialise."},
    {"KvtServ", 105, "The service started."},
    {"KvtServ", 106, "The service was sent a request it does not know."},
    {"KvtServ", 107, "The service's log cannot be written: %1"},
    {"KvtServ", 108, "Network control is off: %1"},
    {"KvtServ", 109, "The countdown window reaches no session: %1"},
    {"VirOvir", 104, "The service could not initialise."},
    {"VirOvir", 105, "The service started."},
    {"VirOvir", 106, "The service was sent a request it does not know."},
    {"VirOvir", 107, "The service's log cannot be written: %1"},
    {"VirOvir", 108, "Network control is off: %1"},
    {"VirOvir", 109, "The countdown window reaches no session: %1"},
};

// Bytes go to std::tolower as unsigned char values so that bytes above 127 stay in its valid
// range.
bool SameName(const std::string& a, const char* b) {
  const std::string other(b);
  if (a.size() != other.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(other[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string EventText(const EventRecord& record) {
  for (const KnownEvent& known : kKnownEvents) {
    // The first entry matching both id and source (in any case) supplies the text.
    if (known.id != record.id || !SameName(record.source, known.source)) continue;
    std::string text;
    for (const char* p = known.text; *p != 0; ++p) {
      // Only %1 to %9 are placeholders; any other % is copied. With strings {"Spooler","5"}, id
      // 7000 gives "The Spooler service failed to start: error 5."; a number past the strings
      // becomes empty.
      if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
        const size_t index = static_cast<size_t>(p[1] - '1');
        text += index < record.strings.size() ? record.strings[index] : "";
        ++p;
      } else {
        text.push_back(*p);
      }
    }
    return text;
  }
  std::string joined;
  // {"a","b"} gives "a | b"; an empty first string leaves joined empty, so {"", "b"} gives just
  // "b".
  for (const auto& s : record.strings) joined += (joined.empty() ? "" : " | ") + s;
  return joined;
}

bool AppendBoundedLine(const std::string& path, const std::string& lock_path,
                       const std::string& line, size_t limit) {
  std::error_code ec;
  // Errors are ignored here; a missing directory makes the open below fail, and the call returns
  // false.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return false;
  // Retries when a signal interrupts the wait; the lock is released when its descriptor is closed
  // at the end.
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat st {};
  // With the 1 MiB limit, a 1048000-byte file and a 700-byte line give 1048700 > 1048576, so the
  // file moves first. A file that does not exist yet is never moved, and the move replaces any
  // older .1.
  if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) + line.size() > limit) {
    ::rename(path.c_str(), (path + ".1").c_str());
  }
  bool ok = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // True only when the whole line goes out in a single write.
    ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
  }
  ::close(lock);
  return ok;
}

ErrorCode EventSource::Register(const std::string& name, std::unique_ptr<EventSource>* out) {
  std::string why;
  const MachineFacts* facts = ThisMachine(&why);
  if (facts == nullptr) return kErrorInvalidHandle;
  return Register(facts->machine(), name, out);
}

ErrorCode EventSource::Register(const machine::Machine& machine, const std::string& name,
                                std::unique_ptr<EventSource>* out) {
  // The name becomes part of a registry path below, so a backslash in it is refused.
  if (name.empty() || name.size() > 256 || name.find('\\') != std::string::npos) {
    return kErrorInvalidParameter;
  }
  std::unique_ptr<EventSource> source(new EventSource);
  source->directory_ = machine.directory;
  source->computer_ = machine.computer_name;
  source->name_ = name;
  source->log_ = "Application";
  Registry registry(machine);
  RegistryKey logs;
  if (registry.OpenKey(Registry::Root(Hive::kLocalMachine),
                       "SYSTEM\\CurrentControlSet\\Services\\EventLog", kKeyRead, &logs) == kOk) {
    std::string log;
    // Subkeys are taken by index until EnumKey fails, and the first log holding a subkey named
    // after the source wins. If the registry cannot be read, the source stays in Application,
    // unregistered, and Register still returns kOk.
    for (uint32_t i = 0; registry.EnumKey(logs, i, &log) == kOk; ++i) {
      RegistryKey key;
      if (registry.OpenKey(logs, log + "\\" + name, kKeyRead, &key) == kOk) {
        source->log_ = log;
        source->registered_ = true;
        break;
      }
    }
  }
  *out = std::move(source);
  return kOk;
}

ErrorCode EventSource::Report(uint16_t type, uint16_t category, uint32_t id,
                              const std::vector<std::string>& strings) {
  if (type != kEventSuccess && type != kEventError && type != kEventWarning &&
      type != kEventInformation && type != kEventAuditSuccess && type != kEventAuditFailure) {
    return kErrorInvalidParameter;
  }
  if (strings.size() > kMaxEventStrings) return kErrorInvalidParameter;
  nlohmann::json texts = nlohmann::json::array();
  for (const std::string& s : strings) texts.push_back(ToUtf8(s));
  // ordered_json keeps the keys in the order written here.
  const nlohmann::ordered_json record = {
      {"time", static_cast<int64_t>(std::time(nullptr))},
      {"log", ToUtf8(log_)},
      {"source", ToUtf8(name_)},
      {"registered", registered_},
      {"type", type},
      {"category", category},
      {"id", id},
      {"strings", texts},
      {"computer", computer_},
      {"pid", static_cast<int64_t>(::getpid())}};
  const std::string line = record.dump() + "\n";
  // Measured after serialising, so JSON escaping and the line feed count toward the limit.
  if (line.size() > kMaxEventRecordBytes) return kErrorInvalidParameter;
  const std::string folder = directory_ + "/log";
  if (!AppendBoundedLine(folder + "/events.log", folder + "/events.lock", line,
                         kEventLogFileBytes)) {
    return kErrorWriteFault;
  }
  return kOk;
}

std::optional<EventRecord> ParseEventRecord(std::string_view line) {
  // With exceptions off, text that is not JSON gives a discarded value, which is not an object and
  // so yields nothing.
  const auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  namespace jf = json_fields;
  EventRecord r;
  auto time = jf::IntegerAt<int64_t>(j, "time");
  auto log = jf::TextAt(j, "log");
  auto source = jf::TextAt(j, "source");
  auto type = jf::IntegerAt<uint16_t>(j, "type");
  auto id = jf::IntegerAt<uint32_t>(j, "id");
  const auto* strings = jf::Member(j, "strings");
  if (!time || !log || !source || !type || !id || !strings || !strings->is_array()) {
    return std::nullopt;
  }
  // A single string entry of another kind rejects the whole record.
  for (const auto& s : *strings) {
    if (!s.is_string()) return std::nullopt;
    r.strings.push_back(s.get<std::string>());
  }
  r.time = *time;
  r.log = std::move(*log);
  r.source = std::move(*source);
  r.registered = jf::BoolOr(j, "registered", false);
  r.type = *type;
  r.category = jf::IntegerOr<uint16_t>(j, "category", 0);
  r.id = *id;
  r.computer = jf::TextOr(j, "computer", "");
  r.pid = jf::IntegerOr<int64_t>(j, "pid", 0);
  return r;
}

std::vector<EventRecord> ReadEventLog(const std::string& machine_directory) {
  std::vector<EventRecord> records;
  const std::string path = machine_directory + "/log/events.log";
  // The .1 file holds the older records, so it is read first; a file that is missing gives no
  // lines.
  for (const std::string& file : {path + ".1", path}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (auto r = ParseEventRecord(line)) records.push_back(std::move(*r));
    }
  }
  return records;
}

}  // namespace win32
