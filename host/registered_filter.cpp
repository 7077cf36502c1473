/*
 * Decides from the machine's saved HKLM hive whether a protection filter is registered, and which
 * driver frame every disk then gets. RegisteredFilter reads registry/HKLM.json, parses it with
 * win32::ParseHive and walks SYSTEM\CurrentControlSet. The Windows version picks the rule: 2000
 * and XP read the disk class's UpperFilters, NT 4.0 checks the filter services directly, and any
 * other version finds nothing. Every return path writes *note, so note must not be null.
 */
#include "host/registered_filter.h"

#include <strings.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/win32/registry_hive.h"

namespace host {
namespace {

// 64 << 20 is 64 MiB; a larger file is refused before any of it is read into memory.
constexpr uint64_t kMaxHiveBytes = 64 << 20;  // as the registry itself bounds a hive file
constexpr const char* kDiskClass = "{4D36E967-E325-11CE-BFC1-08002BE10318}";

// Follows the names one subkey at a time. A null start or a missing key anywhere gives nullptr, so
// callers can chain Path calls without checking in between.
const win32::RegistryNode* Path(const win32::RegistryNode* node, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (node == nullptr) return nullptr;
    node = node->Subkey(n);
  }
  return node;
}

// Only a REG_DWORD of exactly four bytes counts. A missing key or value, another type or another
// size gives nullopt, which compares unequal to every number in IsBootDriver.
std::optional<uint32_t> Dword(const win32::RegistryNode* key, const char* name) {
  const win32::RegistryValue* v = key == nullptr ? nullptr : key->Value(name);
  if (v == nullptr || v->type != win32::kRegDword || v->data.size() != 4) return std::nullopt;
  uint32_t out = 0;
  std::memcpy(&out, v->data.data(), 4);
  return out;
}

bool IsBootDriver(const win32::RegistryNode* services, const char* name, const char* group) {
  const win32::RegistryNode* key = services == nullptr ? nullptr : services->Subkey(name);
  if (key == nullptr || Dword(key, "Type") != 1u || Dword(key, "Start") != 0u) return false;
  if (group == nullptr) return true;
  const win32::RegistryValue* g = key->Value("Group");
  // The value bytes are cut at their first NUL by c_str, so a stored "Filter\0" matches "Filter".
  return g != nullptr && std::string(g->data.begin(), g->data.end()).c_str() == std::string(group);
}

}  // namespace

std::optional<machine::DriverBuild> RegisteredFilter(const machine::Machine& machine, std::string* note) {
  std::ifstream in(machine.directory + "/registry/HKLM.json", std::ios::binary);
  if (!in) {
    *note = "registry: no hive yet, the drivers of machine.toml";
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  if (static_cast<uint64_t>(in.tellg()) > kMaxHiveBytes) {
    *note = "registry: HKLM is too large to be a hive, the drivers of machine.toml";
    return std::nullopt;
  }
  // Rewinds after measuring, so the whole file is copied into text.
  in.seekg(0);
  std::ostringstream text;
  text << in.rdbuf();
  std::string error;
  const auto root = win32::ParseHive(text.str(), &error);
  if (!root) {
    *note = "registry: HKLM cannot be read (" + error + "), the drivers of machine.toml";
    return std::nullopt;
  }
  const win32::RegistryNode* set = Path(&*root, {"SYSTEM", "CurrentControlSet"});
  const win32::RegistryNode* services = Path(set, {"Services"});
  if (machine.windows_version == machine::WindowsVersion::kXp || machine.windows_version == machine::WindowsVersion::k2000) {
    const win32::RegistryNode* disk = Path(set, {"Control", "Class", kDiskClass});
    const win32::RegistryValue* filters = disk == nullptr ? nullptr : disk->Value("UpperFilters");
    if (filters != nullptr && filters->type == win32::kRegMultiString) {
      const auto& b = filters->data;
      // Reads the multi-string name by name. For "Rv2kDrv\0PartMgr\0\0" it takes Rv2kDrv (i 0, end
      // 7), then PartMgr (i 8, end 15), then stops at the empty name at 16.
      for (size_t i = 0; i < b.size();) {
        size_t end = i;
        while (end < b.size() && b[end] != 0) ++end;
        if (end == i) break;
        const std::string name(reinterpret_cast<const char*>(b.data()) + i, end - i);
        for (const char* ours : {"Rv2kDrv", "Kor2kDrv"}) {
          // Names match in any case, but the service key is then looked up by the spelling in
          // ours; the first listed filter that passes wins.
          if (::strcasecmp(name.c_str(), ours) == 0 && IsBootDriver(services, ours, nullptr)) {
            *note = std::string("registry: disk class filter ") + ours + ", plug-and-play frame on every disk";
            return machine::DriverBuild::kPnp;
          }
        }
        i = end + 1;
      }
    }
  } else if (machine.windows_version == machine::WindowsVersion::kNt4) {
    // RvNtDrv is tried before KorNtDrv.
    for (const char* ours : {"RvNtDrv", "KorNtDrv"}) {
      if (IsBootDriver(services, ours, "Filter")) {
        *note = std::string("registry: filter service ") + ours + ", legacy frame on every disk";
        return machine::DriverBuild::kLegacy;
      }
    }
  }
  *note = "registry: no protection filter registered, the drivers of machine.toml";
  return std::nullopt;
}

}  // namespace host
