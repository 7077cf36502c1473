// Hostile hive files: a hive that parses writes back to a text that parses to the same hive.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/win32/registry_hive.h"

namespace {

// Compares the trees position by position: names, then each value's name, type and data, then
// subkeys recursively, so a reordering after the round trip counts as a difference.
bool Same(const win32::RegistryNode& a, const win32::RegistryNode& b) {
  if (a.name != b.name || a.values.size() != b.values.size() ||
      a.subkeys.size() != b.subkeys.size()) {
    return false;
  }
  for (size_t i = 0; i < a.values.size(); ++i) {
    const auto& x = a.values[i];
    const auto& y = b.values[i];
    if (x.name != y.name || x.type != y.type || x.data != y.data) return false;
  }
  for (size_t i = 0; i < a.subkeys.size(); ++i) {
    if (!Same(a.subkeys[i], b.subkeys[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const auto hive =
      win32::ParseHive(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  // Input that fails to parse is not a finding; only a parsed hive must survive being written as
  // JSON and parsed again.
  if (!hive) return 0;
  const auto again = win32::ParseHive(win32::HiveToJson(*hive), &error);
  if (!again || !Same(*hive, *again)) std::abort();
  return 0;
}
