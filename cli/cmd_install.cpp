// korvane install / korvane uninstall: the installer of a running machine. It loads the setup
// library as the product's installer does, places the program files, and calls the library's
// operations in order, printing each call with its result (for an export that returns nothing,
// what it should have left, where that can be seen). Installation ends at the first failed step;
// removal goes on past failed steps, as the library's own removal does.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "machine/machine.h"
#include "machine/mount_record.h"
#include "machine/running_boot.h"
#include "platform/ui/hot_key_names.h"
#include "platform/win32/registry.h"
#include "platform/win32/text_table_file.h"
#include "platform/win32/windows_1252.h"
#include "platform/win32/windows_paths.h"
#include "setup/network_settings_text.h"
#include "cli/command.h"
#include "host/boot_process.h"
#include "cli/drive_mount.h"
#include "cli/program_files.h"
#include "cli/setup_library.h"
#include "machine/process.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// One line per step; the --json list.
class StepReport {
 public:
  explicit StepReport(bool json) : json_(json) {}
  // Records a call of the library: "SetupDLL_UndoReg(0) = 1 ok".
  bool Call(const std::string& call, long result, bool ok) {
    if (!json_) std::printf("%s = %ld %s\n", call.c_str(), result, ok ? "ok" : "FAILED");
    std::fflush(stdout);
    steps_.push_back({{"export", call.substr(0, call.find('('))}, {"call", call}, {"result", result}, {"ok", ok}});
    failed_ |= !ok;
    return ok;
  }
  // Records a call of an export that returns nothing: "SetupDLL_Hotkey(0) = no result", or
  // judged by what it should have left: "... = no result: C:\WINDOWS\VEDivura.ini written ok".
  bool CallWithoutResult(const std::string& call, const std::string& outcome = "", bool ok = true) {
    if (!json_) {
      std::printf("%s = no result%s\n", call.c_str(),
                  outcome.empty() ? "" : (": " + outcome + (ok ? " ok" : " FAILED")).c_str());
    }
    std::fflush(stdout);
    nlohmann::ordered_json step = {{"export", call.substr(0, call.find('('))}, {"call", call}, {"result", nullptr}};
    if (!outcome.empty()) step["outcome"] = outcome;
    step["ok"] = ok;
    steps_.push_back(std::move(step));
    failed_ |= !ok;
    return ok;
  }
  void Note(const std::string& text) {
    if (!json_) std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
  void Failure(const std::string& step, const std::string& text) {
    if (!json_) std::printf("%s: FAILED: %s\n", step.c_str(), text.c_str());
    std::fprintf(stderr, "korvane: %s\n", text.c_str());
    steps_.push_back({{"step", step}, {"ok", false}, {"error", text}});
    failed_ = true;
  }
  bool failed() const { return failed_; }
  void Finish() const {
    if (json_) PrintJson(steps_);
  }

 private:
  bool json_;
  bool failed_ = false;
  nlohmann::ordered_json steps_ = nlohmann::ordered_json::array();
};

std::optional<std::string> HostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The bytes of a file of the machine as its programs see it at its start; nothing when missing.
std::optional<std::string> MachineFile(const machine::Machine& machine, const std::string& windows_path) {
  win32::ResolvedPath r;
  if (win32::WindowsPaths(machine).Resolve(windows_path, &r) != win32::kOk || !r.exists) return std::nullopt;
  return HostFile(r.host_path);
}

std::string Beside(const char* name) {
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  const auto p = self.parent_path() / name;
  return fs::exists(p, ec) ? p.string() : "";
}

// The machine with each drive's folder moved to DIR/run/setup-X: the installer mounts the volumes
// there, since the drive folders hold the program files the machine starts with.
machine::Machine SetupMounts(const machine::Machine& machine) {
  machine::Machine m = machine;
  for (machine::MachineDrive& d : m.drives) {
    d.folder = m.RunDirectory() + "/setup-" + std::string(1, d.letter);
    std::error_code ec;
    fs::create_directories(d.folder, ec);
  }
  return m;
}

// Mounts every drive of the machine that is not mounted yet (on DIR/run/setup-X); the letters
// mounted, for UnmountAll.
std::vector<char> MountAll(const machine::Machine& original, StepReport& report) {
  const machine::Machine machine = SetupMounts(original);
  std::vector<char> mounted;
  const std::vector<char> before = machine::MountedDrives(machine.directory);
  for (const machine::MachineDrive& d : machine.drives) {
    if (std::find(before.begin(), before.end(), d.letter) != before.end()) continue;
    std::string error;
    if (MountDrive(machine, d.letter, [](const std::string&) {}, &error) == MountResult::kDone) {
      mounted.push_back(d.letter);
      report.Note(std::string("mounted ") + d.letter + ":");
    } else {
      report.Note(std::string("drive ") + d.letter + ": not mounted (" + error + ")");
    }
  }
  return mounted;
}

void UnmountAll(const machine::Machine& original, const std::vector<char>& letters, StepReport& report) {
  const machine::Machine machine = SetupMounts(original);
  for (char letter : letters) {
    std::string error;
    if (UnmountDrive(machine, letter, [](const std::string&) {}, &error) == MountResult::kDone) {
      std::error_code ec;
      fs::remove(machine.Drive(letter)->folder, ec);
      report.Note(std::string("unmounted ") + letter + ":");
    } else {
      report.Failure("unmount", std::string("drive ") + letter + ": " + error);
    }
  }
}

bool Reboot(const std::string& directory, StepReport& report) {
  machine::ProgramRun run;
  std::string error;
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (!machine::RunProgram({self, "machine", "reboot", "--machine", directory}, "", 600, &run, &error)) {
    report.Failure("reboot", error + (run.output.empty() ? "" : "\n" + run.output));
    return false;
  }
  report.Note("machine rebooted");
  return true;
}

// While the installer has the machine's volumes mounted, an interrupt waits until they are
// unmounted again (a mount left behind would stop the machine from restarting): it is noted and
// taken once the volumes are down. A handler, unlike a blocked signal, does not pass on to the
// mount programs started meanwhile.
volatile sig_atomic_t g_held_signal = 0;

class HoldInterrupts {
 public:
  HoldInterrupts() {
    struct sigaction note {};
    note.sa_handler = [](int s) { g_held_signal = s; };
    sigemptyset(&note.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &note, &before_[i]);
  }
  ~HoldInterrupts() {
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &before_[i], nullptr);
    if (g_held_signal != 0) ::raise(g_held_signal);
  }
  HoldInterrupts(const HoldInterrupts&) = delete;
  HoldInterrupts& operator=(const HoldInterrupts&) = delete;

 private:
  static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  std::array<struct sigaction, 4> before_{};
};

struct Common {
  std::string machine_option;
  std::string library;
  bool reboot = false;
  bool json = false;
};

// The machine, running, and the library loaded. Exit status, or -1 to go on.
int Prepare(const std::string& command, const Common& c, machine::Machine* machine, SetupLibrary* lib) {
  const std::string dir = machine::ResolveMachineDirectory(c.machine_option);
  if (NoMachine(command, dir)) return kExitFailure;
  std::string error;
  auto m = machine::LoadMachine(dir, &error);
  if (!m) return BadInput(command, error);
  if (machine::RunningBootPid(m->directory) == 0) {
    std::fprintf(stderr, "korvane %s: the machine %s is not running: start it first (korvane machine start)\n",
                 command.c_str(), m->directory.c_str());
    return kExitFailure;
  }
  // Every drive must be a partition the running boot serves (machine.toml may have changed).
  if (const auto ready = host::ReadBootReady(m->directory, &error)) {
    for (const machine::MachineDrive& d : m->drives) {
      const bool served = std::any_of(ready->exports.begin(), ready->exports.end(),
                                      [&](const host::ServedExport& e) {
                                        return e.disk == d.disk && e.partition == d.partition;
                                      });
      if (!served) {
        return BadInput(command, m->ConfigFile() + ": drive." + std::string(1, d.letter) +
                                     ".partition: the running boot serves no partition " +
                                     std::to_string(d.partition) + " of disk " +
                                     std::to_string(d.disk));
      }
    }
  }
  if (!LoadSetupLibrary(SetupLibraryPath(c.library), m->directory, lib, &error)) {
    std::fprintf(stderr, "korvane %s: %s\n", command.c_str(), error.c_str());
    return kExitFailure;
  }
  *machine = *m;
  return -1;
}

// KeyModifier and VirtualKey under HKLM\Software\Korvane, the status program's primary hot key.
bool StoreHotKey(const machine::Machine& machine, const ui::HotKeyCombination& combination) {
  win32::Registry reg(machine);
  win32::RegistryKey key;
  if (reg.CreateKey(win32::Registry::Root(win32::Hive::kLocalMachine), "Software\\Korvane",
                    win32::kKeyAllAccess, &key, nullptr) != win32::kOk) {
    return false;
  }
  for (const auto& [name, value] : {std::pair<const char*, uint32_t>{"KeyModifier", combination.modifiers},
                                    {"VirtualKey", combination.key}}) {
    uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    if (reg.SetValue(key, name, win32::kRegDword, bytes, 4) != win32::kOk) return false;
  }
  return true;
}

struct InstallOptions {
  std::string hot_key;
  Common common;
  std::string edition = "guard";
  std::string password_file;
  bool dialogs = false;
  std::string server;
  std::string port;
  bool unprotected = false;
  std::string service_program;
  std::string status_program;
};

int RunInstall(const InstallOptions& o) {
  std::string password;
  if (!o.password_file.empty()) {
    std::ifstream in(o.password_file, std::ios::binary);
    if (!in) return BadInput("install", "cannot read the password file " + o.password_file);
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    std::string utf8 = std::move(password), error;
    if (!win32::PasswordFromUtf8(utf8, &password, &error)) return BadInput("install", error);
    if (password.size() < 6 || password.size() > 256) {
      return BadInput("install", "the password must be 6 to 256 characters long");
    }
  }
  if (!o.dialogs) {
    // Without --dialogs every box is printed and answered by its default, never shown.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
  }
  machine::Machine machine;
  SetupLibrary lib;
  if (int exit = Prepare("install", o.common, &machine, &lib); exit >= 0) return exit;
  const int edition = o.edition == "ravelin" ? 1 : 0;
  StepReport report(o.common.json);

  // The steps in order; the first that fails ends the installation.
  // On a machine where nothing was installed, a failed step takes back what the steps before it
  // did (the registration through the library's removal, the files placed); storage files a
  // failed storage step made stay, as the step replaces existing ones.
  bool fresh = false, placed = false, registering = false;
  const auto stop = [&] {
    if (fresh && placed) {
      std::string error;
      bool undone = true;
      if (registering) {
        HoldInterrupts hold;
        undone = lib.UndoReg(edition);
        report.Call("SetupDLL_UndoReg(" + std::to_string(edition) + ")", undone, undone);
      }
      std::vector<std::string> paths = AllDriverFiles(machine);
      for (const ProgramFile& f : ProgramFilesFor(machine, edition != 0, "", "", &error)) {
        if (f.what != "driver file") paths.push_back(f.windows_path);
      }
      for (const std::string& p : InstalledLeftovers(machine)) paths.push_back(p);
      for (const std::string& p : paths) undone = RemoveProgramFile(machine, p, &error) && undone;
      for (const std::string& p : paths) RemoveEmptyFolders(machine, p);
      const char* said = undone ? "installation failed: the registration and the files it placed "
                                  "were taken back; the machine is as it was"
                                : "installation failed, and taking it back failed too: run "
                                  "'korvane uninstall'";
      report.Note(said);
      std::fprintf(stderr, "korvane install: %s\n", said);
    } else {
      report.Note("installation incomplete: stopped at the failed step above");
    }
    report.Finish();
    return kExitFailure;
  };
  const int status = lib.GetInstallAndProtectStatus();
  fresh = status == 3;
  report.Call("SetupDLL_GetInstallAndProtectStatus()", status, status != 0);
  if (status == 0) {
    report.Failure("install", "protection is on: disable it and restart first");
    report.Finish();
    return kExitFailure;
  }
  const int stopped = lib.StopKorstat();
  // 0x80: it ended without letting go of its mutex, which is ended too.
  if (!report.Call("SetupDLL_StopKorstat()", stopped, stopped == 0 || stopped == 0x80)) return stop();

  // The program files, where the machine's programs find them at its start (no drive mounted).
  const std::vector<char> were_mounted = machine::MountedDrives(machine.directory);
  if (!were_mounted.empty()) {
    report.Failure("program files", "unmount the machine's drives first (korvane machine unmount)");
    return stop();
  }
  std::string error;
  placed = true;
  const std::string service = o.service_program.empty() ? Beside("kvtserv") : o.service_program;
  const std::string status_program = o.status_program.empty() ? Beside("korstat") : o.status_program;
  const auto files = ProgramFilesFor(machine, edition != 0, service, status_program, &error);
  if (!error.empty()) report.Failure("program files", error);
  for (const ProgramFile& f : files) {
    if (f.what != "driver file" && f.source.empty()) {
      report.Note(f.what + ": not built (" + (f.what == "service program" ? "kvtserv" : "korstat") +
                  " is not beside korvane): " + f.windows_path + " is not placed");
      continue;
    }
    if (PlaceProgramFile(machine, f, &error)) {
      report.Note(f.what + ": " + f.windows_path);
    } else {
      report.Failure("program files", error);
    }
  }
  if (report.failed()) return stop();
  const std::string text_table = Beside("korstat.dat");
  if (text_table.empty()) report.Note("text table: no korstat.dat beside korvane, none is copied");

  // The service's settings before its registration, which starts it: it connects at once.
  if (!o.server.empty() || !o.port.empty()) {
    // Nothing comes back: the file tells (a refused text leaves none, or the old one).
    lib.CreateNCLMSettingsFile(o.server.c_str(), o.port.c_str());
    const std::string path = machine.windows_directory + "\\VEDivura.ini";
    const auto written = MachineFile(machine, path);
    const auto expected = setup::NetworkSettingsText(o.server.c_str(), o.port.c_str());
    const bool ok = written && expected && *written == *expected;
    if (!report.CallWithoutResult("SetupDLL_CreateNCLMSettingsFile(\"" + o.server + "\", \"" + o.port + "\")",
                                  path + (ok ? " written" : " not written for these texts"), ok)) {
      return stop();
    }
  }
  registering = true;
  const bool registered = lib.RegistryAndFileMods(edition);
  if (!report.Call("SetupDLL_RegistryAndFileMods(" + std::to_string(edition) + ")", registered, registered)) {
    return stop();
  }
  lib.Hotkey(0);
  report.CallWithoutResult("SetupDLL_Hotkey(0)");
  if (!o.hot_key.empty()) {
    // The installer's own choice, over what the dialog (or its absence) left.
    const bool stored = StoreHotKey(machine, *ui::ParseHotKeyName(o.hot_key));
    report.Note(std::string("hot key ") + o.hot_key +
                (stored ? ": KeyModifier and VirtualKey written" : ": FAILED to write it"));
    if (!stored) return stop();
  }
  const int daylight = lib.ChangeAutoDaylightTimeInRegistry();
  if (!report.Call("SetupDLL_ChangeAutoDaylightTimeInRegistry()", daylight, daylight == 0)) return stop();
  const int novell = lib.NovellNotify(1);
  report.Call("SetupDLL_NovellNotify(1)", novell, true);  // 1 for a Novell client, else 0
  lib.InstallKorstat_Dat();
  if (!text_table.empty()) {
    const std::string path = win32::ProductFolder(machine.windows_directory) + "korstat.dat";
    const auto copied = MachineFile(machine, path);
    const bool ok = copied && copied == HostFile(text_table);
    if (!report.CallWithoutResult("SetupDLL_InstallKorstat_Dat()", path + (ok ? " copied" : " not copied"), ok)) {
      return stop();
    }
  } else {
    report.CallWithoutResult("SetupDLL_InstallKorstat_Dat()");
  }

  // The storage files, on the volumes themselves.
  {
    HoldInterrupts hold;
    const std::vector<char> mounted = MountAll(machine, report);
    const int flags = (o.unprotected ? 0x1 : 0) | (o.dialogs ? 0 : 0x4);
    const int drives = o.dialogs ? lib.DriveListDialog(password.c_str(), "0", flags)
                                 : lib.DriveListDialog(password.c_str(), "1", flags);
    report.Call(std::string("SetupDLL_DriveListDialog(\"***\", \"") + (o.dialogs ? "0" : "1") + "\", " +
                    std::to_string(flags) + ")",
                drives, drives == 1);
    UnmountAll(machine, mounted, report);
  }
  if (report.failed()) return stop();

  report.Note(o.unprotected ? "installed: not protected at the next start"
                            : "installed: protected from the next start");
  if (o.common.reboot) Reboot(machine.directory, report);
  report.Finish();
  return report.failed() ? kExitFailure : kExitOk;
}

int RunUninstall(const Common& c) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("QT_QPA_PLATFORM");
  machine::Machine machine;
  SetupLibrary lib;
  if (int exit = Prepare("uninstall", c, &machine, &lib); exit >= 0) return exit;
  if (!machine::MountedDrives(machine.directory).empty()) {
    std::fprintf(stderr, "korvane uninstall: unmount the machine's drives first (korvane machine unmount)\n");
    return kExitFailure;
  }
  StepReport report(c.json);
  const int status = lib.GetInstallAndProtectStatus();
  report.Call("SetupDLL_GetInstallAndProtectStatus()", status, status != 0);
  if (status == 0) {
    report.Failure("uninstall", "protection is on: disable it and restart first");
    report.Finish();
    return kExitFailure;
  }
  const int edition = status == 4 ? 1 : 0;
  const int stopped = lib.StopKorstat();
  // 0x80: it ended without letting go of its mutex, which is ended too.
  report.Call("SetupDLL_StopKorstat()", stopped, stopped == 0 || stopped == 0x80);
  const int novell = lib.NovellNotify(0);
  report.Call("SetupDLL_NovellNotify(0)", novell, true);
  {
    HoldInterrupts hold;
    const std::vector<char> mounted = MountAll(machine, report);
    const bool undone = lib.UndoReg(edition);
    report.Call("SetupDLL_UndoReg(" + std::to_string(edition) + ")", undone, undone);
    UnmountAll(machine, mounted, report);
  }

  std::string error;
  std::vector<std::string> paths = AllDriverFiles(machine);
  for (const ProgramFile& f : ProgramFilesFor(machine, edition != 0, "", "", &error)) {
    if (f.what != "driver file") paths.push_back(f.windows_path);
  }
  for (const std::string& p : InstalledLeftovers(machine)) paths.push_back(p);
  for (const std::string& p : paths) {
    if (!RemoveProgramFile(machine, p, &error)) report.Failure("program files", error);
  }
  // No drive is mounted here: the folders the installation made in the drive folders go too,
  // so that the drives can be mounted on them again.
  for (const std::string& p : paths) RemoveEmptyFolders(machine, p);
  report.Note("program files, settings and logs removed");
  if (!report.failed()) {
    report.Note("uninstalled: no protection filter from the next start");
    if (c.reboot) Reboot(machine.directory, report);
  } else {
    report.Note("removal incomplete: see the failed steps above");
  }
  report.Finish();
  return report.failed() ? kExitFailure : kExitOk;
}

void AddCommonOptions(CLI::App* cmd, Common* c) {
  AddMachineOption(cmd, &c->machine_option);
  cmd->add_option("--library", c->library, "the setup library (default: build/lib/libwardsetup.so)");
  cmd->add_flag("--reboot", c->reboot, "restart the machine at the end");
  AddJsonFlag(cmd, &c->json);
}

}  // namespace

void AddInstallCommands(CLI::App& app) {
  static InstallOptions install;
  CLI::App* cmd = app.add_subcommand(
      "install",
      "installs the protection on a running, unprotected machine through the setup library: the "
      "status query, the program files, the driver and service registration, the settings, and a "
      "storage file on every drive (with --password-file) or chosen in the dialogs (--dialogs). "
      "Each call is printed with its result; the first failed step ends it with exit status 1.");
  AddCommonOptions(cmd, &install.common);
  cmd->add_option("--edition", install.edition, "guard (default) or ravelin")
      ->check(CLI::IsMember({"guard", "ravelin"}));
  auto* pw = cmd->add_option("--password-file", install.password_file,
                             "a file whose first line is the protection password (6 to 256 bytes)");
  auto* dl = cmd->add_flag("--dialogs", install.dialogs, "choose drives, sizes and the password in the dialogs");
  pw->excludes(dl);
  cmd->add_option("--server", install.server, "the manager's address, for VEDivura.ini");
  cmd->add_option("--port", install.port, "the manager's port (25010 to 25792)");
  cmd->add_option("--hot-key", install.hot_key,
                  "the status program's hot key, such as Windows+Alt+F10 (modifiers Alt, Control, "
                  "Shift, Windows joined by + to F1-F24, A-Z or 0-9)")
      ->check([](const std::string& v) {
        return ui::ParseHotKeyName(v) ? std::string() : "not a hot key: " + v;
      });
  cmd->add_flag("--unprotected", install.unprotected, "write the storage files with protection off");
  cmd->add_option("--service-program", install.service_program, "the service program (default: kvtserv beside korvane)");
  cmd->add_option("--status-program", install.status_program, "the status program (default: korstat beside korvane)");
  cmd->callback([] {
    if (install.password_file.empty() && !install.dialogs) {
      SetExitCode(BadInput("install", "give --password-file FILE or --dialogs"));
      return;
    }
    SetExitCode(RunInstall(install));
  });

  static Common uninstall;
  CLI::App* un = app.add_subcommand(
      "uninstall",
      "removes the protection from a running machine whose protection is off: the registration, "
      "the service, the storage files and the program files.");
  AddCommonOptions(un, &uninstall);
  un->callback([] { SetExitCode(RunUninstall(uninstall)); });
}

}  // namespace cli
