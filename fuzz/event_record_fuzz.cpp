// Hostile lines of the event log (log/events.log is a file any program of the machine appends
// to): a line is a record or nothing, and a record's fields are what the line held.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/win32/event_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const auto record =
      win32::ParseEventRecord(std::string_view(reinterpret_cast<const char*>(data), size));
  if (record && record->strings.size() > size) std::abort();
  return 0;
}
