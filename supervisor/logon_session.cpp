/*
 * Keeps the desktop session record in run/session.json and lists the machine's common Startup
 * folder. SaveLogonSession writes a .partial file and renames it over the record, so
 * LoadLogonSession sees the old record or the new one whole. LoadLogonSession refuses a file over
 * 1 MiB and any that does not parse to an object with a string display and a string-array
 * environment. SessionProgramEnvironment filters the saved environment and appends the manager's
 * own variables. ListStartupFolder goes from the registry value through WindowsPaths to a host
 * directory, then classifies each entry and sorts the entries by name.
 */
#include "supervisor/logon_session.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/win32/registry.h"
#include "platform/win32/windows_paths.h"

namespace supervisor {
namespace {

namespace fs = std::filesystem;

// 1 << 20 is 1048576 bytes; the size is checked before parsing, so an oversized file is never
// read.
constexpr size_t kMaxSessionFileBytes = 1 << 20;

// True only when entry assigns exactly this name: "DISPLAY=:5" matches DISPLAY, but "DISPLAYX=1"
// and a bare "DISPLAY" do not, because the character after the name must be '='.
bool NamesVariable(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

}  // namespace

std::string LogonSessionPath(const std::string& dir) { return dir + "/run/session.json"; }

bool SaveLogonSession(const std::string& dir, const LogonSession& session) {
  const std::string path = LogonSessionPath(dir);
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << nlohmann::json{{"display", session.display}, {"environment", session.environment}}
               .dump()
        << "\n";
    out.flush();
    // Checked after the flush, so a failed write returns false before the rename and the previous
    // record stays in place.
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(partial, path, ec);
  return !ec;
}

std::optional<LogonSession> LoadLogonSession(const std::string& dir) {
  const std::string path = LogonSessionPath(dir);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxSessionFileBytes) return std::nullopt;
  std::ifstream in(path);
  // With false as the third argument, parse returns a discarded value instead of throwing on bad
  // JSON, and is_object then rejects it.
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  LogonSession s;
  // at throws on a missing key and get throws on a wrong type; either way the result is nullopt.
  try {
    s.display = j.at("display").get<std::string>();
    s.environment = j.at("environment").get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return s;
}

void RemoveLogonSession(const std::string& dir) {
  std::error_code ec;
  fs::remove(LogonSessionPath(dir), ec);
}

std::vector<std::string> SessionProgramEnvironment(const LogonSession& session,
                                                   const std::string& dir) {
  std::vector<std::string> env;
  for (const std::string& e : session.environment) {
    // Entries without '=' are dropped, and so are the three variables the manager sets, so a
    // DISPLAY left over from the logon cannot compete with the ones appended below.
    if (NamesVariable(e, "DISPLAY") || NamesVariable(e, "QT_QPA_PLATFORM") ||
        NamesVariable(e, "KORVANE_MACHINE") || e.find('=') == std::string::npos) {
      continue;
    }
    env.push_back(e);
  }
  // An empty display gives offscreen Qt; ":5" gives DISPLAY=:5 with the xcb platform.
  if (session.display.empty()) {
    env.push_back("QT_QPA_PLATFORM=offscreen");
  } else {
    env.push_back("DISPLAY=" + session.display);
    env.push_back("QT_QPA_PLATFORM=xcb");
  }
  env.push_back("KORVANE_MACHINE=" + dir);
  return env;
}

namespace {

// Whether the file begins as a program does: an ELF image or a script's "#!" line.
bool LooksLikeProgram(const std::string& path) {
  char head[4] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(head, sizeof head);
  if (in.gcount() >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) return true;
  // A file shorter than two bytes matches neither test and is not a program.
  return in.gcount() >= 2 && head[0] == '#' && head[1] == '!';
}

}  // namespace

bool ListStartupFolder(const machine::Machine& machine, StartupFolder* folder, std::string* error) {
  using namespace win32;
  Registry registry(machine);
  RegistryKey key;
  const char* const kShellFolders =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (registry.OpenKey(Registry::Root(Hive::kLocalMachine), kShellFolders, kKeyRead, &key) !=
          kOk ||
      registry.QueryValue(key, "Common Startup", &type, &data) != kOk ||
      (type != kRegString && type != kRegExpandString)) {
    *error = std::string("the registry names no common Startup folder (HKEY_LOCAL_MACHINE\\") +
             kShellFolders + ", value \"Common Startup\")";
    return false;
  }
  std::string windows_path(data.begin(), data.end());
  while (!windows_path.empty() && windows_path.back() == '\0') windows_path.pop_back();
  folder->windows_path = windows_path;
  WindowsPaths paths(machine);
  ResolvedPath resolved;
  if (const ErrorCode e = paths.Resolve(windows_path, &resolved); e != kOk) {
    *error = "the common Startup folder " + windows_path + " cannot be reached (error " +
             std::to_string(e) + ")";
    return false;
  }
  folder->entries.clear();
  // A folder that is named but missing, or is not a directory, lists as empty with no host path
  // (entries were already cleared above).
  if (!resolved.exists || !resolved.is_directory) {
    folder->host_path.clear();
    return true;
  }
  folder->host_path = resolved.host_path;
  std::error_code ec;
  // A directory that cannot be opened sets ec and yields no items, so it also lists as empty.
  for (const auto& item : fs::directory_iterator(resolved.host_path, ec)) {
    StartupEntry entry;
    entry.name = item.path().filename().string();
    entry.host_path = item.path().string();
    std::error_code kind_ec;
    if (!item.is_regular_file(kind_ec)) {
      entry.skipped = "not a file";
    } else if (::access(entry.host_path.c_str(), X_OK) != 0 || !LooksLikeProgram(entry.host_path)) {
      // An NTFS volume shows every file as executable: what a file holds decides.
      entry.skipped = "not a program (not executable)";
    }
    folder->entries.push_back(std::move(entry));
  }
  // std::string comparison gives the byte order of the host names, which is the order LogOnAgain
  // starts the programs in.
  std::sort(folder->entries.begin(), folder->entries.end(),
            [](const StartupEntry& a, const StartupEntry& b) { return a.name < b.name; });
  return true;
}

}  // namespace supervisor
