// What a program of the machine learns about "its computer": the Windows and system
// directories, the version the machine reports, and the computer name. All of it comes from the
// machine's machine.toml (machine/machine.h); nothing here looks at the Linux host.
//
// Versions as reported (platform 2 is the NT family, 1 the 95 family):
//
//   machine.toml   platform  major.minor  build        system directory
//   xp             2         5.1          2600         <Windows directory>\system32
//   2000           2         5.0          2195         <Windows directory>\system32
//   nt4            2         4.0          1381         <Windows directory>\system32
//   95             1         4.0          0x040003B6   <Windows directory>\SYSTEM
//   98             1         4.10         0x040A07CE   <Windows directory>\SYSTEM
//   me             1         4.90         0x045A0BB8   <Windows directory>\SYSTEM
//
// (the 95 family's build number carries major and minor in its high word). The version word
// (the short form of the version query) holds the major version in its low byte, the minor in
// the next, and in its high word the build for the NT family or 0xC000 | build for the 95
// family, so its top bit tells the families apart.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "machine/machine.h"

namespace win32 {

struct VersionReport {
  uint32_t platform_id = 2;
  uint32_t major = 5;
  uint32_t minor = 1;
  uint32_t build = 2600;
};

constexpr uint32_t kPlatformWindows9x = 1;
constexpr uint32_t kPlatformNt = 2;

class MachineFacts {
 public:
  explicit MachineFacts(machine::Machine machine);

  const machine::Machine& machine() const { return machine_; }

  // "C:\WINDOWS" as machine.toml gives it (no trailing backslash).
  const std::string& WindowsDirectory() const { return machine_.windows_directory; }
  // "C:\WINDOWS\system32" (NT family) or "C:\WINDOWS\SYSTEM" (95 family).
  std::string SystemDirectory() const;

  VersionReport Version() const;
  uint32_t VersionWord() const;
  bool IsNtFamily() const { return Version().platform_id == kPlatformNt; }

  // The computer name (at most 15 characters), or nothing when the machine has none.
  std::optional<std::string> ComputerName() const;

 private:
  machine::Machine machine_;
};

// The machine of this process, read once from $KORVANE_MACHINE (else the default machine
// directory). nullptr when it cannot be loaded; *error then says why (every later call gives the
// same answer).
const MachineFacts* ThisMachine(std::string* error);

}  // namespace win32
