/*
 * Reads and writes single REG_DWORD values under HKEY_LOCAL_MACHINE through the machine's
 * registry; turning off the automatic daylight-saving adjustment is one such write.
 */
#include "setup/registry_values.h"

#include <cstring>
#include <vector>

namespace setup {

int SetMachineDword(const SetupMachine& machine, const std::string& key_path, const char* name,
                    uint32_t value) {
  win32::Registry r = machine.registry;
  win32::RegistryKey key;
  // CreateKey opens the key or makes it when missing; its error number is returned unchanged, so 0
  // means both the key and the value were written.
  if (win32::ErrorCode e = r.CreateKey(win32::Registry::Root(win32::Hive::kLocalMachine), key_path,
                                       win32::kKeyAllAccess, &key);
      e != win32::kOk) {
    return static_cast<int>(e);
  }
  const auto bytes = win32::DwordBytes(value);
  return static_cast<int>(r.SetValue(key, name, win32::kRegDword, bytes.data(), bytes.size()));
}

std::optional<uint32_t> MachineDword(const SetupMachine& machine, const std::string& key_path,
                                     const char* name) {
  win32::RegistryKey key;
  if (machine.registry.OpenKey(win32::Registry::Root(win32::Hive::kLocalMachine), key_path,
                               win32::kKeyRead, &key) != win32::kOk) {
    return std::nullopt;
  }
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // A value of another type, or one that is not exactly four bytes, reads as nothing, just like a
  // missing key or value.
  if (machine.registry.QueryValue(key, name, &type, &data) != win32::kOk || type != win32::kRegDword ||
      data.size() != 4) {
    return std::nullopt;
  }
  uint32_t v = 0;
  // The four bytes are read in the host's byte order.
  std::memcpy(&v, data.data(), 4);
  return v;
}

int SwitchOffAutomaticDaylight(const SetupMachine& machine) {
  return SetMachineDword(machine, kTimeZoneKey, "DisableAutoDaylightTimeSet", 1);
}

}  // namespace setup
