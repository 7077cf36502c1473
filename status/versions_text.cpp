/*
 * Formats the versions text from a VersionsSource whose lookups are plain functions, so tests can
 * supply paths and answers of their own. For the 95 family each line carries a last-write time;
 * for the NT family it carries a file version, with the driver line falling back to the other
 * edition's driver. MachineVersionsSource fills a source from the machine's version report,
 * Windows directory, registry and path resolution.
 */
#include "status/versions_text.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/win32/file_version.h"
#include "platform/win32/machine_facts.h"
#include "platform/win32/registry.h"
#include "platform/win32/windows_paths.h"

namespace korstat {
namespace {

struct Listed {
  std::string name;
  std::string folder;  // with its trailing backslash; empty: not to be found
};

// Uses the process's local zone through localtime_r, so TZ decides the digits: time 0 under UTC
// gives "    01/01/1970  00:00:00".
std::string TimeText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&t, &local);
  char text[64];
  std::snprintf(text, sizeof text, "    %02d/%02d/%d  %02d:%02d:%02d", local.tm_mon + 1,
                local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace

std::string VersionsText(const std::string& heading, bool second_edition,
                         const VersionsSource& source) {
  const std::string& windows = source.windows_directory;
  std::string text = heading;
  std::vector<Listed> files;
  if (source.system == VersionsSystem::kWindows9x) {
    text += "Windows 95/98/ME:\n\n";
    if (second_edition) {
      files = {{"kordrvr.vxd", windows + "\\system\\iosubsys\\"}, {"kor.exe", "c:\\kor\\"}};
    } else {
      files = {{"Rodedu.vxd", windows + "\\system\\iosubsys\\"},
               {"ravlshd.exe", "c:\\kor\\"},
               {"kvtserv.exe", windows + "\\"}};
    }
    for (const Listed& file : files) {
      std::optional<int64_t> time = source.last_write_of(file.folder + file.name);
      // A missing time gives "\tnot installed", one tab more than a time line, so kor.exe's line
      // ends up with three tabs.
      text += file.name + "\t\t" + (time ? TimeText(*time) : std::string("\tnot installed")) + "\n";
    }
    return text;
  }
  const bool nt4 = source.system == VersionsSystem::kWindowsNt4;
  if (nt4) {
    // The second edition's NT 4.0 line differs only by the space before the colon.
    text += second_edition ? "NT :" : "NT:";
  } else {
    text += "Windows 2000 or XP:";
  }
  text += "\n\n";
  const std::string driver = second_edition ? (nt4 ? "korntdrv.sys" : "kor2kdrv.sys")
                                            : (nt4 ? "rvntdrv.sys" : "rv2kdrv.sys");
  const std::string other_driver = second_edition ? (nt4 ? "rvntdrv.sys" : "rv2kdrv.sys")
                                                  : (nt4 ? "korntdrv.sys" : "kor2kdrv.sys");
  const std::string drivers = windows + "\\system32\\drivers\\";
  files = {{driver, drivers},
           {second_edition ? "virovir.exe" : "kvtserv.exe", windows + "\\"},
           {"korstat.exe", source.startup_folder ? *source.startup_folder + "\\" : ""}};
  for (const Listed& file : files) {
    std::optional<std::string> version;
    std::string name = file.name;
    if (!file.folder.empty()) version = source.version_of(file.folder + file.name);
    // The driver answers one edition for both; the installed driver file says which it is.
    if (!version && file.name == driver) {
      version = source.version_of(drivers + other_driver);
      if (version) name = other_driver;
    }
    text += name + "\t\t" + version.value_or("not installed") + "\n";
  }
  return text;
}

VersionsSource MachineVersionsSource(const machine::Machine& machine) {
  win32::MachineFacts facts(machine);
  VersionsSource source;
  const win32::VersionReport version = facts.Version();
  // Any non-NT platform counts as the 95 family, NT builds below 2000 as NT 4.0, and the rest keep
  // the default, 2000 or later.
  if (version.platform_id != win32::kPlatformNt) {
    source.system = VersionsSystem::kWindows9x;
  } else if (version.build < 2000) {
    source.system = VersionsSystem::kWindowsNt4;
  }
  source.windows_directory = facts.WindowsDirectory();
  win32::Registry registry(machine);
  win32::RegistryKey key;
  if (registry.OpenKey(win32::Registry::Root(win32::Hive::kLocalMachine),
                       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                       win32::kKeyRead, &key) == win32::kOk) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (registry.QueryValue(key, "Common Startup", &type, &data) == win32::kOk &&
        (type == 1 || type == 2)) {
      std::string folder(data.begin(), data.end());
      folder = folder.substr(0, folder.find('\0'));
      if (!folder.empty()) source.startup_folder = folder;
    }
  }
  // Shared so both lookups, and every copy of the returned source, use one WindowsPaths that lives
  // as long as they do.
  auto paths = std::make_shared<win32::WindowsPaths>(machine);
  source.version_of = [paths](const std::string& windows_path) -> std::optional<std::string> {
    win32::ResolvedPath resolved;
    if (paths->Resolve(windows_path, &resolved) != win32::kOk || !resolved.exists ||
        resolved.is_directory) {
      return std::nullopt;
    }
    win32::FileVersion found;
    if (win32::ReadFileVersion(resolved.host_path, &found) != win32::kOk) return std::nullopt;
    return win32::FileVersionText(found);
  };
  source.last_write_of = [paths](const std::string& windows_path) -> std::optional<int64_t> {
    std::vector<win32::FoundFile> found;
    // No match or a directory gives no time; of several matches only the first is used.
    if (paths->Find(windows_path, &found) != win32::kOk || found.empty() ||
        found.front().is_directory) {
      return std::nullopt;
    }
    return found.front().last_write_seconds;
  };
  return source;
}

}  // namespace korstat
