/*
 * Maps Windows paths of the loaded machine to host paths and finds the Windows drive letter;
 * LoadSetupMachine loads the machine from the directory ResolveMachineDirectory gives for an empty
 * argument.
 */
#include "setup/setup_machine.h"

#include <cctype>

namespace setup {

char SetupMachine::WindowsDriveLetter() const {
  const std::string& w = WindowsDirectory();
  // An empty Windows directory gives 'C'; otherwise the first character is upper-cased, so
  // c:\windows gives 'C'.
  return w.empty() ? 'C' : static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
}

std::string SetupMachine::HostPath(const std::string& windows_path) const {
  win32::ResolvedPath r;
  if (paths.Resolve(windows_path, &r) != win32::kOk) return "";
  return r.host_path;
}

bool SetupMachine::FileExists(const std::string& windows_path) const {
  win32::ResolvedPath r;
  // Only a path that resolves, exists and is not a directory counts.
  return paths.Resolve(windows_path, &r) == win32::kOk && r.exists && !r.is_directory;
}

std::unique_ptr<SetupMachine> LoadSetupMachine(std::string* error) {
  const std::string directory = machine::ResolveMachineDirectory("");
  auto machine = machine::LoadMachine(directory, error);
  if (!machine) return nullptr;
  return std::make_unique<SetupMachine>(*machine);
}

}  // namespace setup
