// korvane install / korvane uninstall: the installer of a running machine. It loads the setup
// library as the product's installer does, places the program files, and calls the library's
// operations in order, printing each call with its result (for an export that returns nothing,
// what it should have left, where that can be seen). Installation ends at the first failed step;
// removal goes on past failed steps, as the library's own removal does.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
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
#include "setup/storage_answers.h"
#include "cli/command.h"
#include "host/boot_process.h"
#include "machine/drive_mount.h"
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

// Mounts every drive of the running machine that is not mounted yet (the machine mounted them
// when it started, unless one was unmounted since). True when the Windows directory's drive is
// mounted: the program files and settings live there.
bool MountDrives(const machine::Machine& machine, StepReport& report) {
  machine::MountMachineDrives(machine, [&](const std::string& line) { report.Note(line); });
  const std::vector<char> mounted = machine::MountedDrives(machine.directory);
  const char windows_drive = machine.windows_directory.empty()
                                 ? 'C'
                                 : static_cast<char>(std::toupper(
                                       static_cast<unsigned char>(machine.windows_directory[0])));
  if (std::find(mounted.begin(), mounted.end(), windows_drive) == mounted.end()) {
    report.Failure("drives", std::string(1, windows_drive) + ": (the Windows directory's drive) "
                   "is not mounted: see the lines above");
    return false;
  }
  return true;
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
  // The storage files chosen here instead of in the dialogs.
  int64_t storage_mb = -1;
  std::string storage;  // "C:=400,D:=0"
  std::string drives;   // "C:,D:"
  std::string storage_answers;  // the answers the library gets (setup/storage_answers.h)
};

// The letter of "C:" or "C", or 0.
char LetterOf(std::string text) {
  if (text.size() == 2 && text[1] == ':') text.pop_back();
  if (text.size() != 1 || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
}

// The storage answers of --drives, --storage-mb and --storage for `machine`, or nothing with
// *error: every drive named must be one of the machine's, every size whole megabytes, the
// Windows directory's drive 350 MB or more. Empty answers when none of the options was given.
std::optional<std::string> StorageAnswers(const InstallOptions& o, const machine::Machine& machine,
                                          std::string* error) {
  if (o.storage_mb < 0 && o.storage.empty() && o.drives.empty()) return std::string();
  const auto drive_of = [&](const std::string& text, char* letter) {
    *letter = LetterOf(text);
    if (*letter == 0) {
      *error = "'" + text + "' is not a drive (C: or C)";
      return false;
    }
    if (machine.Drive(*letter) == nullptr) {
      *error = std::string(1, *letter) + ": is not a drive of the machine (" + machine.ConfigFile() + ")";
      return false;
    }
    return true;
  };
  std::map<char, int64_t> answers;
  const int64_t size = o.storage_mb >= 0 ? o.storage_mb : setup::kPresetSize;
  if (o.drives.empty()) {
    for (const machine::MachineDrive& d : machine.drives) answers[d.letter] = size;
  } else {
    std::stringstream list(o.drives);
    for (std::string item; std::getline(list, item, ',');) {
      char letter = 0;
      if (!drive_of(item, &letter)) return std::nullopt;
      answers[letter] = size;
    }
  }
  std::stringstream list(o.storage);
  for (std::string item; std::getline(list, item, ',');) {
    const size_t eq = item.find('=');
    char letter = 0;
    if (eq == std::string::npos) {
      *error = "'" + item + "' is not DRIVE=MB (C:=400)";
      return std::nullopt;
    }
    if (!drive_of(item.substr(0, eq), &letter)) return std::nullopt;
    const std::string mb = item.substr(eq + 1);
    if (mb.empty() || mb.size() > 10 || mb.find_first_not_of("0123456789") != std::string::npos ||
        std::stoll(mb) > setup::kMaxAnsweredMegabytes) {
      *error = "the size in '" + item + "' must be whole megabytes (0 for none)";
      return std::nullopt;
    }
    answers[letter] = std::stoll(mb);
  }
  const char windows_drive = machine.windows_directory.empty()
                                 ? 'C'
                                 : static_cast<char>(std::toupper(
                                       static_cast<unsigned char>(machine.windows_directory[0])));
  const auto it = answers.find(windows_drive);
  if (it != answers.end() && it->second > 0 && it->second < 350) {
    // The size dialog's own words.
    *error = std::string(1, windows_drive) + ": Storage area must be 350 MB or greater.";
    return std::nullopt;
  }
  if (std::none_of(answers.begin(), answers.end(), [](const auto& a) { return a.second != 0; })) {
    *error = "no drive is to get a storage file";
    return std::nullopt;
  }
  return setup::StorageAnswersText(answers);
}

int Install(const InstallOptions& o, const machine::Machine& machine, SetupLibrary& lib,
            const std::string& password);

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
  InstallOptions chosen = o;
  {
    std::string error;
    const auto answers = StorageAnswers(o, machine, &error);
    if (!answers) return BadInput("install", error);
    chosen.storage_answers = *answers;
  }
  return Install(chosen, machine, lib, password);
}

int Install(const InstallOptions& o, const machine::Machine& machine, SetupLibrary& lib,
            const std::string& password) {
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

  // The program files, on the machine's volumes.
  if (!MountDrives(machine, report)) return stop();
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
    // Sizes and drives chosen on the command line answer the dialogs (setup/answered_dialogs.h).
    const bool answered = !o.storage_answers.empty();
    if (answered) ::setenv(setup::kStorageAnswersVariable, o.storage_answers.c_str(), 1);
    const bool dialog_mode = o.dialogs || answered;
    const int flags = (o.unprotected ? 0x1 : 0) | (o.dialogs ? 0 : 0x4);
    const int drives = lib.DriveListDialog(password.c_str(), dialog_mode ? "0" : "1", flags);
    if (answered) ::unsetenv(setup::kStorageAnswersVariable);
    report.Call(std::string("SetupDLL_DriveListDialog(\"***\", \"") + (dialog_mode ? "0" : "1") +
                    "\", " + std::to_string(flags) + ")",
                drives, drives == 1);
    if (drives == 0) {
      report.Failure("storage files", o.dialogs ? "cancelled in the dialogs"
                                                : "refused: see the message above");
    }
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
  StepReport report(c.json);
  if (!MountDrives(machine, report)) {
    report.Finish();
    return kExitFailure;
  }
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
  const bool undone = lib.UndoReg(edition);
  report.Call("SetupDLL_UndoReg(" + std::to_string(edition) + ")", undone, undone);

  std::string error;
  std::vector<std::string> paths = AllDriverFiles(machine);
  for (const ProgramFile& f : ProgramFilesFor(machine, edition != 0, "", "", &error)) {
    if (f.what != "driver file") paths.push_back(f.windows_path);
  }
  for (const std::string& p : InstalledLeftovers(machine)) paths.push_back(p);
  for (const std::string& p : paths) {
    if (!RemoveProgramFile(machine, p, &error)) report.Failure("program files", error);
  }
  // The folders the installation made go too, when nothing else is left in them.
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
  auto* mb = cmd->add_option("--storage-mb", install.storage_mb,
                             "the storage file's size in MB on every drive (default: each drive's "
                             "preset size; the Windows drive takes 350 MB or more)")
                 ->check(CLI::Range(int64_t{0}, setup::kMaxAnsweredMegabytes));
  auto* per_drive = cmd->add_option("--storage", install.storage,
                                    "sizes per drive in MB, e.g. C:=400,D:=0 (0: no storage file)");
  auto* drives = cmd->add_option("--drives", install.drives,
                                 "the drives to get a storage file, e.g. C:,D: (default: all)");
  for (auto* option : {mb, per_drive, drives}) option->excludes(dl);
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
