// The machine's desktop session: who is logged on, and the programs the common Startup folder
// names.
//
// A session is logged on by `korvane machine logon` (or `machine start --desktop`) and lives in
// the service manager: it marks the machine's console (platform/win32/desktops.h) and starts every
// program in the common Startup folder as a program of the machine. The session is kept in
// DIR/run/session.json so that it outlives a reboot the machine asks for itself: the next boot's
// manager logs it on again and the Startup programs start afresh, as a machine that logs its user
// on automatically does. Logging off, powering off and a fresh `machine start` end it.
//
// The common Startup folder is the value "Common Startup" under HKEY_LOCAL_MACHINE
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders" (a Windows path of the
// machine). Its programs are the regular files in it that the host may execute and that begin as
// a program does (an ELF image, a "#!" script: an NTFS volume shows every file as executable),
// started in the order of their names (byte order of the host names); anything else in the folder
// is listed as skipped with the reason.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace supervisor {

struct LogonSession {
  // The X display the session's programs show themselves on (":5"); empty for none: the programs
  // then run on Qt's offscreen platform.
  std::string display;
  // The environment the programs get ("NAME=value"), as the logon gave it; DISPLAY,
  // QT_QPA_PLATFORM and KORVANE_MACHINE are set by the manager.
  std::vector<std::string> environment;
};

std::string LogonSessionPath(const std::string& machine_directory);

// Writes the record whole (a temporary file renamed over it). False when it cannot be written.
bool SaveLogonSession(const std::string& machine_directory, const LogonSession& session);
// The record, or nothing when there is none or it cannot be read as one.
std::optional<LogonSession> LoadLogonSession(const std::string& machine_directory);
void RemoveLogonSession(const std::string& machine_directory);

// The environment a session program starts with: the session's, with DISPLAY and
// QT_QPA_PLATFORM for its display (or offscreen) and KORVANE_MACHINE.
std::vector<std::string> SessionProgramEnvironment(const LogonSession& session,
                                                   const std::string& machine_directory);

struct StartupEntry {
  std::string name;       // the file's name in the folder
  std::string host_path;  // where it is on this host
  std::string skipped;    // why it is not started; empty for a program
};

struct StartupFolder {
  std::string windows_path;  // "C:\Documents and Settings\All Users\Start Menu\Programs\Startup"
  std::string host_path;     // empty when the folder is missing
  std::vector<StartupEntry> entries;
};

// Reads the folder's location from the registry and lists it. False with the reason when the
// registry does not name the folder or the name cannot be resolved; a named folder that does not
// exist is an empty one.
bool ListStartupFolder(const machine::Machine& machine, StartupFolder* folder, std::string* error);

}  // namespace supervisor
