// Window stations and desktops of a machine, kept as bookkeeping: nothing is drawn on them, they
// only say where a program's windows belong and which station a person can see.
//
// The machine has one window station, "WinSta0", with the desktops "Winlogon" and "Default".
// WinSta0 is visible while the machine has a console: a desktop session is logged on, marked by
// the file DIR/run/console (written by the session's logon, removed at its end). The input
// desktop is "Default" while the console is there and "Winlogon" otherwise.
//
// Every thread has a desktop ("WinSta0\Default" until it sets another) and the windows it makes
// belong to it; the process has a window station. Names are compared without regard to case.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/error_codes.h"

namespace win32 {

constexpr const char* kInteractiveStation = "WinSta0";
constexpr const char* kLogonDesktop = "Winlogon";
constexpr const char* kDefaultDesktop = "Default";

struct WindowStationInfo {
  std::string name;
  bool visible = false;
};

bool MachineHasConsole(const std::string& machine_directory);
// Marks the console as there (or gone); the session's logon and logoff call it. `display` is the
// X display the session shows its windows on (":5"), kept in the mark; empty for none.
ErrorCode SetMachineConsole(const std::string& machine_directory, bool present,
                            const std::string& display = "");
// The X display the console's session shows its windows on; empty without a console or when the
// session has no display.
std::string ConsoleDisplay(const std::string& machine_directory);

std::vector<WindowStationInfo> ListWindowStations(const std::string& machine_directory);
// The station's desktops; kErrorFileNotFound for a station the machine does not have.
ErrorCode ListDesktops(std::string_view station, std::vector<std::string>* desktops);
std::string InputDesktop(const std::string& machine_directory);

// The canonical spelling of a station or desktop name, or kErrorFileNotFound.
ErrorCode OpenWindowStation(std::string_view name, std::string* station);
ErrorCode OpenDesktop(std::string_view station, std::string_view name, std::string* desktop);

// The calling process's window station and the calling thread's desktop.
std::string ProcessWindowStation();
ErrorCode SetProcessWindowStation(std::string_view station);
std::string ThreadDesktop();
ErrorCode SetThreadDesktop(std::string_view desktop);

}  // namespace win32
