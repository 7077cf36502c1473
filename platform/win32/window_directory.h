// The machine's list of top-level windows, shared by its processes through DIR/run/bus/:
//
//   PID.lock      held (flock, exclusive) by the living process PID for as long as it is on the bus
//   PID.windows   its top-level windows, one JSON array, replaced whole on every change
//   PID.sock      its datagram socket, where posted messages for its windows arrive (bus_endpoint.h)
//
// A process whose lock is free is gone: whoever finds its files removes them, so a killed
// program leaves nothing that counts. A window's handle is its process id in the high 32 bits
// and a serial number in the low ones, so handles of different processes never meet.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/error_codes.h"

namespace win32 {

using WindowHandle = uint64_t;
constexpr WindowHandle kNoWindow = 0;
// Posting to this handle posts to every top-level window of the machine.
constexpr WindowHandle kAllTopLevelWindows = 0xFFFF;

inline uint32_t WindowProcess(WindowHandle window) { return static_cast<uint32_t>(window >> 32); }

struct WindowRecord {
  WindowHandle handle = kNoWindow;
  std::string title;
  std::string class_name;
  std::string station;  // "WinSta0"
  std::string desktop;  // "Default", "Winlogon"
};

std::string BusDirectory(const std::string& machine_directory);  // DIR/run/bus
std::string BusSocketPath(const std::string& machine_directory, uint32_t pid);

// This process's entry in the list. Open() takes the process lock; Publish() replaces the
// process's windows; the destructor removes the entry.
class WindowDirectoryEntry {
 public:
  ~WindowDirectoryEntry();
  static ErrorCode Open(const std::string& machine_directory,
                        std::unique_ptr<WindowDirectoryEntry>* out);
  ErrorCode Publish(const std::vector<WindowRecord>& windows);

 private:
  WindowDirectoryEntry() = default;
  std::string base_;  // DIR/run/bus/PID
  int lock_fd_ = -1;
};

// The processes on the bus that are alive (their lock is held), in pid order; the files of
// dead ones are removed on the way.
std::vector<uint32_t> LiveBusProcesses(const std::string& machine_directory);

// Whether `window` is listed by its process (living or not: the caller's socket send tells).
bool WindowListed(const std::string& machine_directory, WindowHandle window);

// Every top-level window of the machine's living processes, by handle.
std::vector<WindowRecord> EnumerateWindows(const std::string& machine_directory);
// Those on one desktop (names compared without regard to case).
std::vector<WindowRecord> EnumerateDesktopWindows(const std::string& machine_directory,
                                                  const std::string& station,
                                                  const std::string& desktop);
// The first window whose class and title equal the given ones without regard to case; an empty
// string matches any. kNoWindow when none.
WindowHandle FindTopLevelWindow(const std::string& machine_directory,
                                const std::string& class_name, const std::string& title);

}  // namespace win32
