// Small registry values the installer sets: numbers under HKEY_LOCAL_MACHINE, and the automatic
// daylight-saving switch.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "setup/setup_machine.h"

namespace setup {

constexpr const char* kTimeZoneKey = "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";

// Sets a REG_DWORD under HKLM\key_path (the key made when missing); 0 or the error number.
int SetMachineDword(const SetupMachine& machine, const std::string& key_path, const char* name,
                    uint32_t value);
// A REG_DWORD under HKLM\key_path, or nothing when it cannot be read as one.
std::optional<uint32_t> MachineDword(const SetupMachine& machine, const std::string& key_path,
                                     const char* name);

// DisableAutoDaylightTimeSet = 1 under the time-zone key: 0 or the error number.
int SwitchOffAutomaticDaylight(const SetupMachine& machine);

}  // namespace setup
