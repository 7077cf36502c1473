/*
 * Answers a program's questions about its machine from the loaded machine description: the version
 * report, the packed version word, the system directory and the computer name. ThisMachine loads
 * the description once per process and shares it.
 */
#include "platform/win32/machine_facts.h"

#include <mutex>

namespace win32 {

MachineFacts::MachineFacts(machine::Machine machine) : machine_(std::move(machine)) {}

VersionReport MachineFacts::Version() const {
  switch (machine_.windows_version) {
    case machine::WindowsVersion::kXp:
      return {kPlatformNt, 5, 1, 2600};
    case machine::WindowsVersion::k2000:
      return {kPlatformNt, 5, 0, 2195};
    case machine::WindowsVersion::kNt4:
      return {kPlatformNt, 4, 0, 1381};
    case machine::WindowsVersion::k95:
      return {kPlatformWindows9x, 4, 0, 0x040003B6};
    case machine::WindowsVersion::k98:
      return {kPlatformWindows9x, 4, 10, 0x040A07CE};
    case machine::WindowsVersion::kMe:
      return {kPlatformWindows9x, 4, 90, 0x045A0BB8};
  }
  // A version that is not listed falls back to VersionReport's defaults.
  return {};
}

uint32_t MachineFacts::VersionWord() const {
  const VersionReport v = Version();
  // Example: XP's build 2600 (0x0A28) with version 5.1 gives 0x0A280105; 98 keeps 0x07CE of its
  // build and marks it with 0xC000, giving 0xC7CE0A04.
  uint32_t high = v.build & 0xFFFF;
  if (v.platform_id != kPlatformNt) high = 0xC000 | (v.build & 0x3FFF);
  return (high << 16) | (v.minor << 8) | v.major;
}

std::string MachineFacts::SystemDirectory() const {
  return machine_.windows_directory + (IsNtFamily() ? "\\system32" : "\\SYSTEM");
}

std::optional<std::string> MachineFacts::ComputerName() const {
  // An empty name means the machine has none.
  if (machine_.computer_name.empty()) return std::nullopt;
  return machine_.computer_name;
}

const MachineFacts* ThisMachine(std::string* error) {
  static std::once_flag once;
  static std::optional<MachineFacts> facts;
  static std::string load_error;
  // Runs once. A failure is kept as well, so later calls return nullptr with the same error and do
  // not try again.
  std::call_once(once, [] {
    if (auto m = machine::LoadMachine(machine::ResolveMachineDirectory(""), &load_error)) {
      facts.emplace(std::move(*m));
    }
  });
  if (!facts && error != nullptr) *error = load_error;
  return facts ? &*facts : nullptr;
}

}  // namespace win32
