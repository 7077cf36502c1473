/*
 * Copies korstat.dat from a host folder into the product folder on the machine's Windows drive.
 * The file is read whole, the product folder is resolved to a host path and created, and the bytes
 * go to ReplaceFile. An empty source folder, an unreadable file, or a failed resolve or create
 * returns false before anything is written.
 */
#include "setup/text_table_copy.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/win32/text_table_file.h"
#include "setup/replace_file.h"

namespace setup {

std::string RunningProgramFolder() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  // On failure this gives an empty string, which CopyTextTableFile treats as having no source.
  return ec ? std::string() : program.parent_path().string();
}

bool CopyTextTableFile(const SetupMachine& machine, const std::string& source_folder) {
  if (source_folder.empty()) return false;
  std::ifstream in(source_folder + "/korstat.dat", std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Because the folder ends in a backslash, the file name can be appended directly in the
  // ReplaceFile call.
  const std::string folder = win32::ProductFolder(machine.WindowsDirectory());  // ends in '\'
  win32::ResolvedPath r;
  if (machine.paths.Resolve(folder, &r) != win32::kOk) return false;
  std::error_code ec;
  std::filesystem::create_directories(r.host_path, ec);
  if (ec) return false;
  return ReplaceFile(machine, folder + "korstat.dat", bytes.str());
}

}  // namespace setup
