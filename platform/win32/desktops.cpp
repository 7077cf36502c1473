/*
 * Keeps the station and desktop names as plain strings. Console presence is whether the mark file
 * exists, and its content holds up to 64 bytes of display name. The process station is a global
 * under a mutex, while each thread's desktop is thread_local. The setters pass names through
 * OpenWindowStation and OpenDesktop first, so the stored values always have the constants'
 * spelling. SetThreadDesktop checks the desktop against the process station as it stands at the
 * call.
 */
#include "platform/win32/desktops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

namespace win32 {
namespace {

// Folds ASCII A–Z only; other bytes are compared as they are, so "winsta0" matches "WinSta0".
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::mutex station_lock;
std::string process_station = kInteractiveStation;  // guarded by station_lock
// Each new thread starts on Default; a change reaches only the calling thread.
thread_local std::string thread_desktop = kDefaultDesktop;

std::string ConsoleMark(const std::string& machine_directory) {
  return machine_directory + "/run/console";
}

}  // namespace

bool MachineHasConsole(const std::string& machine_directory) {
  std::error_code ec;
  // The error_code overload makes an unreadable path count as no console instead of throwing.
  return std::filesystem::exists(ConsoleMark(machine_directory), ec);
}

ErrorCode SetMachineConsole(const std::string& machine_directory, bool present,
                            const std::string& display) {
  const std::string mark = ConsoleMark(machine_directory);
  if (!present) {
    // Removing a mark that is already gone counts as success, so a second logoff does not fail.
    return (::unlink(mark.c_str()) == 0 || errno == ENOENT) ? kOk : kErrorAccessDenied;
  }
  std::error_code ec;
  // The run directory is made first so open can create the mark; if that fails, open fails and
  // reports access denied.
  std::filesystem::create_directories(machine_directory + "/run", ec);
  // Truncating makes a shorter display replace a longer earlier one completely.
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return kErrorAccessDenied;
  // Cut to 64 bytes, the most ConsoleDisplay reads back.
  const std::string text = display.substr(0, 64);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written ? kOk : kErrorAccessDenied;
}

std::string ConsoleDisplay(const std::string& machine_directory) {
  const int fd = ::open(ConsoleMark(machine_directory).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char text[65] = {};
  const ssize_t n = ::read(fd, text, 64);
  ::close(fd);
  // Empty both on a read error and for a mark written without a display.
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

std::vector<WindowStationInfo> ListWindowStations(const std::string& machine_directory) {
  return {{kInteractiveStation, MachineHasConsole(machine_directory)}};
}

ErrorCode ListDesktops(std::string_view station, std::vector<std::string>* desktops) {
  if (!SameText(station, kInteractiveStation)) return kErrorFileNotFound;
  *desktops = {kLogonDesktop, kDefaultDesktop};
  return kOk;
}

std::string InputDesktop(const std::string& machine_directory) {
  return MachineHasConsole(machine_directory) ? kDefaultDesktop : kLogonDesktop;
}

ErrorCode OpenWindowStation(std::string_view name, std::string* station) {
  if (!SameText(name, kInteractiveStation)) return kErrorFileNotFound;
  *station = kInteractiveStation;
  return kOk;
}

ErrorCode OpenDesktop(std::string_view station, std::string_view name, std::string* desktop) {
  std::vector<std::string> names;
  // The station is checked first, so an unknown station reports not found before the desktop name
  // is looked at.
  if (ErrorCode e = ListDesktops(station, &names); e != kOk) return e;
  for (const std::string& d : names) {
    if (SameText(d, name)) {
      *desktop = d;
      return kOk;
    }
  }
  return kErrorFileNotFound;
}

std::string ProcessWindowStation() {
  std::lock_guard<std::mutex> hold(station_lock);
  return process_station;
}

ErrorCode SetProcessWindowStation(std::string_view station) {
  std::string canonical;
  if (ErrorCode e = OpenWindowStation(station, &canonical); e != kOk) return e;
  std::lock_guard<std::mutex> hold(station_lock);
  process_station = canonical;
  return kOk;
}

std::string ThreadDesktop() { return thread_desktop; }

ErrorCode SetThreadDesktop(std::string_view desktop) {
  std::string canonical;
  // The process station is read under its lock; the thread desktop itself needs no lock because it
  // is thread_local.
  if (ErrorCode e = OpenDesktop(ProcessWindowStation(), desktop, &canonical); e != kOk) return e;
  thread_desktop = canonical;
  return kOk;
}

}  // namespace win32
