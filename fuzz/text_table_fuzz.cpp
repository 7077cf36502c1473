// Hostile text table files: the first byte picks how many of the following bytes form an extra
// key to look up (besides every key of the table); the rest is the file. A text never holds a
// quote or a line break and is a piece of the content.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text_table.h"

namespace {

void Check(const kor::TextTable& table, std::string_view file, std::string_view key) {
  const std::string text = table.Lookup(key);
  if (text.find_first_of("\"\r\n") != std::string::npos) std::abort();
  if (auto found = table.Find(key)) {
    if (file.find(*found) == std::string_view::npos) std::abort();
  } else if (text != "ERROR") {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t key_length = data[0] % 32;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view extra_key = rest.substr(0, key_length);
  const std::string_view file = rest.substr(std::min(key_length, rest.size()));
  const kor::TextTable table = kor::TextTable::FromBytes(file);
  if (table.loaded() != (!file.empty() && file.size() <= kor::kMaxTextTableBytes)) std::abort();
  for (const char* key : kor::kTextTableKeys) Check(table, file, key);
  Check(table, file, extra_key);
  return 0;
}
