/*
 * Works out where an installation's program files go on a machine, and places or removes them
 * through the machine's Windows paths, which resolve to host files. ProgramFilesFor lists the
 * driver file, the service program and the status program. The status program goes in the common
 * Startup folder, read from the machine's registry. PlaceProgramFile copies a host file for each
 * entry that has a source, and writes a bare version record otherwise. The removal helpers delete
 * single files and list the extra files to delete. RemoveEmptyFolders then prunes the folders that
 * were left empty.
 */
#include "cli/program_files.h"

#include <filesystem>
#include <fstream>

#include "platform/win32/file_version.h"
#include "platform/win32/machine_facts.h"
#include "platform/win32/registry.h"
#include "platform/win32/text_table_file.h"
#include "platform/win32/windows_paths.h"

namespace cli {
namespace fs = std::filesystem;

namespace {

// Picks the driver file by family, build and edition. Outside the NT family it is a .vxd under
// system\iosubsys. Inside it, builds of 2000 or more get the 2k names, so the first edition on
// build 2195 gives system32\drivers\Rv2kDrv.sys.
std::string DriverFile(const machine::Machine& machine, bool first_edition) {
  const win32::MachineFacts facts(machine);
  if (!facts.IsNtFamily()) {
    return machine.windows_directory + (first_edition ? "\\system\\iosubsys\\Rodedu.vxd" : "\\system\\iosubsys\\kordrvr.vxd");
  }
  const bool pnp = facts.Version().build >= 2000;
  const std::string name = first_edition ? (pnp ? "Rv2kDrv.sys" : "RvNtDrv.sys") : (pnp ? "Kor2kDrv.sys" : "KorNtDrv.sys");
  return machine.windows_directory + "\\system32\\drivers\\" + name;
}

}  // namespace

// Lists all six names whatever the machine, so a removal finds a driver left by either edition or
// family.
std::vector<std::string> AllDriverFiles(const machine::Machine& machine) {
  std::vector<std::string> out;
  for (const char* n : {"RvNtDrv.sys", "Kor2kDrv.sys", "Rv2kDrv.sys", "KorNtDrv.sys"}) {
    out.push_back(machine.windows_directory + "\\system32\\drivers\\" + n);
  }
  out.push_back(machine.windows_directory + "\\system\\iosubsys\\Rodedu.vxd");
  out.push_back(machine.windows_directory + "\\system\\iosubsys\\kordrvr.vxd");
  return out;
}

std::vector<ProgramFile> ProgramFilesFor(const machine::Machine& machine, bool first_edition,
                                         const std::string& service_program,
                                         const std::string& status_program, std::string* error) {
  std::vector<ProgramFile> files;
  // An empty source makes PlaceProgramFile write a version record instead of copying.
  files.push_back({"driver file", DriverFile(machine, first_edition), ""});
  files.push_back({"service program", machine.windows_directory + "\\KVTServ.exe", service_program});
  win32::Registry registry(machine);
  win32::RegistryKey key;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // Without the Startup folder the list stops after the driver and service program, with *error
  // set, so the caller still gets those two entries.
  if (registry.OpenKey(win32::Registry::Root(win32::Hive::kLocalMachine),
                       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                       win32::kKeyRead, &key) != win32::kOk ||
      registry.QueryValue(key, "Common Startup", &type, &data) != win32::kOk) {
    *error = "the registry names no common Startup folder";
    return files;
  }
  // The registry value comes as raw bytes; its trailing NULs are cut so that the file name can be
  // appended to the path.
  std::string startup(data.begin(), data.end());
  while (!startup.empty() && startup.back() == '\0') startup.pop_back();
  files.push_back({"status program", startup + "\\korstat.exe", status_program});
  return files;
}

bool PlaceProgramFile(const machine::Machine& machine, const ProgramFile& file, std::string* error) {
  const win32::WindowsPaths paths(machine);
  win32::ResolvedPath r;
  if (win32::ErrorCode e = paths.Resolve(file.windows_path, &r); e != win32::kOk) {
    *error = file.windows_path + " cannot be reached (error " + std::to_string(e) + ")";
    return false;
  }
  std::error_code ec;
  // The host path's parent folders are made first; an error here stops the placement.
  fs::create_directories(fs::path(r.host_path).parent_path(), ec);
  if (ec) {
    *error = "cannot make the folder of " + file.windows_path + ": " + ec.message();
    return false;
  }
  if (!file.source.empty()) {
    // Beside it first, then renamed over it: a program that still runs from the old file keeps it.
    const std::string fresh = r.host_path + ".new";
    fs::copy_file(file.source, fresh, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(fresh, r.host_path, ec);
    // After a failed copy or rename the .new file is removed, so nothing partial stays beside the
    // target.
    if (ec) {
      fs::remove(fresh, ec);
      *error = "cannot copy " + file.source + " to " + file.windows_path + ": " + ec.message();
      return false;
    }
    return true;
  }
  win32::FileVersion mine;
  // The record takes this program's own file version, split from its two 32-bit halves into four
  // 16-bit parts; file_ms 0x00020001 gives 2 and 1 as the first two.
  win32::ReadFileVersion("/proc/self/exe", &mine);
  const win32::VersionRecord record = win32::MakeVersionRecord(
      static_cast<uint16_t>(mine.file_ms >> 16), static_cast<uint16_t>(mine.file_ms),
      static_cast<uint16_t>(mine.file_ls >> 16), static_cast<uint16_t>(mine.file_ls),
      "Korvane disk protection driver");
  // Only the record's bytes are written, replacing any earlier file at that path.
  std::ofstream out(r.host_path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(&record), sizeof record);
  if (!out.flush()) {
    *error = "cannot write " + file.windows_path;
    return false;
  }
  return true;
}

std::vector<std::string> InstalledLeftovers(const machine::Machine& machine) {
  const std::string product = win32::ProductFolder(machine.windows_directory);
  return {machine.windows_directory + "\\VEDivura.ini", machine.windows_directory + "\\KVTServ.log",
          product + "korstat.dat", product + "korvane.log"};
}

void RemoveEmptyFolders(const machine::Machine& machine, const std::string& windows_path) {
  const win32::WindowsPaths paths(machine);
  std::string folder = windows_path;
  for (;;) {
    const size_t cut = folder.find_last_of('\\');
    // "C:\x" has its root at 2: stop before the root itself.
    if (cut == std::string::npos || cut <= 2) return;
    // Each pass cuts off the last component. For "C:\A\B\f.sys" it tries "C:\A\B", then "C:\A",
    // then stops, as the next backslash is at index 2.
    folder.resize(cut);
    win32::ResolvedPath r;
    // Stops at the first folder that cannot be resolved, is missing, is not empty or cannot be
    // removed, so every folder above a non-empty one is kept.
    if (paths.Resolve(folder, &r) != win32::kOk || !r.exists || !r.is_directory) return;
    std::error_code ec;
    if (!fs::is_empty(r.host_path, ec) || ec || !fs::remove(r.host_path, ec)) return;
  }
}

bool RemoveProgramFile(const machine::Machine& machine, const std::string& windows_path, std::string* error) {
  const win32::WindowsPaths paths(machine);
  win32::ResolvedPath r;
  // A path that does not resolve or does not exist counts as already removed.
  if (paths.Resolve(windows_path, &r) != win32::kOk || !r.exists) return true;
  std::error_code ec;
  fs::remove(r.host_path, ec);
  if (ec) {
    *error = "cannot delete " + windows_path + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace cli
