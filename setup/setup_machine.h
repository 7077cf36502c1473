// The machine the setup library works on: the one named by $KORVANE_MACHINE (else the default
// machine directory), loaded afresh by each export, with its facts, Windows paths and registry.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "machine/machine.h"
#include "platform/win32/machine_facts.h"
#include "platform/win32/registry.h"
#include "platform/win32/windows_paths.h"

namespace setup {

struct SetupMachine {
  explicit SetupMachine(const machine::Machine& m) : machine(m), facts(m), paths(m), registry(m) {}

  machine::Machine machine;
  win32::MachineFacts facts;
  win32::WindowsPaths paths;
  win32::Registry registry;

  // The version word's top bit: the 95 family.
  bool IsWindows9x() const { return (facts.VersionWord() & 0x80000000u) != 0; }
  // NT with a build of 2000 or more.
  bool IsWindows2000OrLater() const { return !IsWindows9x() && facts.Version().build >= 2000; }
  // "C:\WINDOWS".
  const std::string& WindowsDirectory() const { return facts.WindowsDirectory(); }
  // The letter of the drive that holds the Windows directory.
  char WindowsDriveLetter() const;
  // The host path of a Windows path (resolved without regard to case), or "" when it cannot be.
  std::string HostPath(const std::string& windows_path) const;
  bool FileExists(const std::string& windows_path) const;
};

// The machine of $KORVANE_MACHINE; nothing and *error when it cannot be loaded.
std::unique_ptr<SetupMachine> LoadSetupMachine(std::string* error);

}  // namespace setup
