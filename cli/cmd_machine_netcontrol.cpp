// korvane machine netcontrol SERVER PORT: the network control service's settings file written
// by the setup library.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "machine/machine.h"
#include "machine/running_boot.h"
#include "platform/win32/windows_paths.h"
#include "cli/command.h"
#include "cli/setup_library.h"
#include "setup/network_settings_text.h"

namespace cli {
namespace {

// Filled by CLI11; library may stay empty and is passed through SetupLibraryPath, while server and
// port stay text for the library.
struct NetControlOptions {
  std::string machine_option;
  std::string library;
  std::string server;
  std::string port;
};

// Checks the settings by the library's rules, loads the machine and the library, maps the Windows
// file to a host path, lets the library write it, then judges success by the file's modification
// time and prints it.
int RunNetControl(const NetControlOptions& o) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("QT_QPA_PLATFORM");
  // The library's own rules, checked first so that a refused setting is said as such whatever
  // state the machine is in.
  if (!setup::NetworkSettingsText(o.server.c_str(), o.port.c_str())) {
    return BadInput("machine netcontrol",
                    "the server must not be empty and the port must be 25010 to 25792 (the setup "
                    "library takes no other)");
  }
  const std::string dir = machine::ResolveMachineDirectory(o.machine_option);
  if (NoMachine("machine netcontrol", dir)) return kExitFailure;
  std::string error;
  auto machine = machine::LoadMachine(dir, &error);
  if (!machine) return BadInput("machine netcontrol", error);
  SetupLibrary lib;
  if (!LoadSetupLibrary(SetupLibraryPath(o.library), machine->directory, &lib, &error)) {
    std::fprintf(stderr, "korvane machine netcontrol: %s\n", error.c_str());
    return kExitFailure;
  }
  // Kept in Windows form; its first character is the drive letter named in the not-mounted message
  // below.
  const std::string file = machine->windows_directory + "\\VEDivura.ini";
  win32::ResolvedPath r;
  const win32::WindowsPaths paths(*machine);
  const win32::ErrorCode resolved = paths.Resolve(file, &r);
  // Only the not-ready code means an unmounted volume; BootRunning then picks which hint to give.
  if (resolved == win32::kErrorNotReady) {
    // The drive is a volume that is not mounted: the machine is off, or it was unmounted.
    long pid = 0;
    const bool running = machine::BootRunning(machine->directory, &pid);
    std::fprintf(stderr, "korvane machine netcontrol: %c: is not mounted: %s\n", file[0],
                 running ? "mount it first (korvane machine mount)"
                         : "the machine is not running; start it first (korvane machine start)");
    return kExitFailure;
  }
  if (resolved != win32::kOk || !r.parent_exists) {
    std::fprintf(stderr, "korvane machine netcontrol: %s cannot be reached (is the Windows directory there?)\n",
                 file.c_str());
    return kExitFailure;
  }
  std::error_code ec;
  // An absent file gets the smallest time, so a file the library creates always differs from it.
  const auto before = std::filesystem::exists(r.host_path, ec) ? std::filesystem::last_write_time(r.host_path, ec)
                                                               : std::filesystem::file_time_type::min();
  std::filesystem::remove(r.host_path + ".new", ec);
  // The call returns nothing that is checked; success is read from the file afterwards.
  lib.CreateNCLMSettingsFile(o.server.c_str(), o.port.c_str());
  // A file still missing or with its old modification time is taken as the library refusing the
  // settings.
  if (!std::filesystem::exists(r.host_path, ec) || std::filesystem::last_write_time(r.host_path, ec) == before) {
    std::fprintf(stderr, "korvane machine netcontrol: the settings were refused: the server must not be "
                         "empty and the port must be 25010 to 25792\n");
    return kExitBadInput;
  }
  // The written file is read back in binary and printed whole after its Windows name.
  std::ifstream in(r.host_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::printf("%s:\n%s", file.c_str(), text.str().c_str());
  return kExitOk;
}

}  // namespace

void AddMachineNetControlCommands(CLI::App& machine) {
  // Static so the capture-less callback can reach it; it lives for the whole program.
  static NetControlOptions o;
  CLI::App* cmd = machine.add_subcommand(
      "netcontrol",
      "writes the network control service's settings file (VEDivura.ini in the Windows directory) "
      "through the setup library: the manager's SERVER and PORT (25010 to 25792).");
  AddMachineOption(cmd, &o.machine_option);
  cmd->add_option("--library", o.library, "the setup library (default: build/lib/libwardsetup.so)");
  cmd->add_option("SERVER", o.server, "the manager's address")->required();
  cmd->add_option("PORT", o.port, "the manager's port")->required();
  cmd->callback([] { SetExitCode(RunNetControl(o)); });
}

}  // namespace cli
