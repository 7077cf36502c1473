// The versions text: which files of the system are installed and their file versions, for the
// versions dialog.
//
//   VERSIONS text, then the system block:
//   Windows 2000 or later:  "Windows 2000 or XP:\n\n" and per file  NAME "\t\t" VERSION "\n"
//   Windows NT 4.0:         "NT:" (first edition) or "NT :" (second), "\n\n", the same lines
//   Windows 95/98/ME:       "Windows 95/98/ME:\n\n" and per file  NAME "\t\t" TIME "\n", where TIME
//                           is the last-write time "    MM/DD/YYYY  hh:mm:ss" (local time) or
//                           "\tnot installed"
//
// VERSION is the file version as four upper-case hexadecimal parts ("1.A.0.3"), or
// "not installed" when the file is missing or has no version record.
//
// Files and where they are looked for, by system and edition:
//   NT family:  the driver in WINDOWS\system32\drivers\, the service in WINDOWS\, KorStat in the
//               common Startup folder (value "Common Startup" of the key HKLM
//               "SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders"; when it
//               cannot be read KorStat counts as not installed):
//               2000 or later  rv2kdrv.sys  kvtserv.exe  korstat.exe | kor2kdrv.sys virovir.exe korstat.exe
//               NT 4.0         rvntdrv.sys  kvtserv.exe  korstat.exe | korntdrv.sys virovir.exe korstat.exe
//               The edition is the one the driver answers; when its driver file is not installed but
//               the other edition's is, that file is listed (under its own name) instead, so the
//               installed driver is shown whichever edition the installer placed.
//   95 family:  Rodedu.vxd in WINDOWS\system\iosubsys\, ravlshd.exe in c:\kor\, kvtserv.exe in
//               WINDOWS\ (second edition: kordrvr.vxd, kor.exe in the first two)
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "machine/machine.h"

namespace korstat {

enum class VersionsSystem { kWindows2000OrLater, kWindowsNt4, kWindows9x };

// What the text needs of the machine: every lookup takes a Windows path.
struct VersionsSource {
  VersionsSystem system = VersionsSystem::kWindows2000OrLater;
  std::string windows_directory;             // "C:\WINDOWS"
  std::optional<std::string> startup_folder;  // "C:\...\Startup" (no trailing backslash)
  // The version text of a file ("1.A.0.3"), nothing when missing or without a version record.
  std::function<std::optional<std::string>(const std::string& windows_path)> version_of;
  // The last-write time of a file (seconds since 1970), nothing when it cannot be opened.
  std::function<std::optional<int64_t>(const std::string& windows_path)> last_write_of;
};

std::string VersionsText(const std::string& versions_heading, bool second_edition,
                         const VersionsSource& source);

// The source for the machine: its version, Windows directory, registry and files.
VersionsSource MachineVersionsSource(const machine::Machine& machine);

}  // namespace korstat
