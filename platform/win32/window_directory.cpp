/*
 * Keeps each process's entry in the bus directory and reads the entries of others. A process holds
 * an exclusive flock on PID.lock for its whole life through WindowDirectoryEntry, rewrites
 * PID.windows whole with Publish, and removes its files in the destructor. Readers treat a held
 * lock as a living process and a free one as a stale entry, which they clear on the spot. They
 * then read each living process's listing, keep the handles of that process, and merge them sorted
 * by handle.
 */
#include "platform/win32/window_directory.h"
#include "platform/win32/json_fields.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace win32 {
namespace fs = std::filesystem;

namespace {

// Case folding covers ASCII letters only (adding 32 turns 'A'..'Z' into 'a'..'z'), so "WinSta0"
// equals "WINSTA0", but every other byte, accented letters included, must match exactly.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void RemoveEntryFiles(const std::string& base) {
  for (const char* suffix : {".windows", ".sock", ".lock"}) ::unlink((base + suffix).c_str());
}

// Whether `fd` is the file that `path` names now (not one unlinked or replaced meanwhile).
bool StillNamed(int fd, const std::string& path) {
  // Same device and inode means the same file: after an unlink stat fails, and after a re-creation
  // the inode differs.
  struct stat open_file, named;
  return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// True when some living process holds the entry's lock. A free lock is an entry left by a dead
// process: its files are removed while we hold that lock ourselves, so a process that is just
// opening the same file (it has not locked it yet) finds it unlinked and makes a new one instead
// of keeping a lock nobody else can see.
bool HeldOrRemoved(const std::string& base) {
  const std::string lock_path = base + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  // Only EWOULDBLOCK means another process holds the lock; any other failure counts as not alive
  // and is not retried.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    held = errno == EWOULDBLOCK;
  } else if (StillNamed(fd, lock_path)) {
    RemoveEntryFiles(base);
  }
  ::close(fd);
  return held;
}

}  // namespace

std::string BusDirectory(const std::string& machine_directory) {
  return machine_directory + "/run/bus";
}

std::string BusSocketPath(const std::string& machine_directory, uint32_t pid) {
  // With machine directory "/m" and pid 42 this gives "/m/run/bus/42.sock".
  return BusDirectory(machine_directory) + "/" + std::to_string(pid) + ".sock";
}

WindowDirectoryEntry::~WindowDirectoryEntry() {
  // Files are unlinked before the lock is released, so no reader finds the lock free while they
  // still exist; an entry dropped by a failed Open has lock_fd_ -1 and removes nothing.
  if (lock_fd_ >= 0) {
    RemoveEntryFiles(base_);
    ::close(lock_fd_);
  }
}

ErrorCode WindowDirectoryEntry::Open(const std::string& machine_directory,
                                     std::unique_ptr<WindowDirectoryEntry>* out) {
  std::error_code ec;
  fs::create_directories(BusDirectory(machine_directory), ec);
  std::unique_ptr<WindowDirectoryEntry> entry(new WindowDirectoryEntry);
  entry->base_ = BusDirectory(machine_directory) + "/" + std::to_string(::getpid());
  const std::string lock_path = entry->base_ + ".lock";
  // Another process may be removing a dead process's entry of the same number: it holds the
  // lock for a moment and unlinks the file, so wait that out and lock the file the name has.
  for (int attempt = 0; attempt < 400; ++attempt) {
    // Up to 400 tries 5 ms apart, about two seconds in all; the file's content is never used, only
    // its name and its lock.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return kErrorAccessDenied;
    // A lock taken on a file unlinked after our open would be invisible to readers, who open the
    // name, so the descriptor is closed and the name opened again, which creates a fresh file.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(fd, lock_path)) {
      entry->lock_fd_ = fd;
      *out = std::move(entry);
      return kOk;
    }
    ::close(fd);
    ::usleep(5000);
  }
  return kErrorAccessDenied;
}

ErrorCode WindowDirectoryEntry::Publish(const std::vector<WindowRecord>& windows) {
  nlohmann::json list = nlohmann::json::array();
  for (const WindowRecord& w : windows) {
    list.push_back({{"handle", w.handle},
                    {"title", w.title},
                    {"class", w.class_name},
                    {"station", w.station},
                    {"desktop", w.desktop}});
  }
  // Titles are code page 1252 bytes, not UTF-8: keep them as they are.
  const std::string text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The list goes to PID.windows.tmp and is renamed over PID.windows; a rename within one
  // directory replaces the name in one step, so readers see the old list or the new one, never a
  // half-written file.
  const std::string path = base_ + ".windows";
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return kErrorAccessDenied;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return kErrorWriteFault;
  }
  return kOk;
}

std::vector<uint32_t> LiveBusProcesses(const std::string& machine_directory) {
  std::vector<uint32_t> pids;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(BusDirectory(machine_directory), ec)) {
    const std::string name = item.path().filename().string();
    if (name.size() < 6 || name.substr(name.size() - 5) != ".lock") continue;
    const std::string digits = name.substr(0, name.size() - 5);
    // At most 9 digits keeps the number below 1,000,000,000, so stoul cannot throw and the value
    // fits uint32_t; sockets, listings and temporary files are skipped by the suffix test.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    const std::string base = BusDirectory(machine_directory) + "/" + digits;
    // The lock check removes a dead process's files as a side effect, which is how stale entries
    // disappear.
    if (HeldOrRemoved(base)) pids.push_back(static_cast<uint32_t>(std::stoul(digits)));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

namespace {

std::vector<WindowRecord> ReadListing(const std::string& machine_directory, uint32_t pid) {
  std::vector<WindowRecord> windows;
  std::ifstream in(BusDirectory(machine_directory) + "/" + std::to_string(pid) + ".windows");
  if (!in) return windows;
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions gives a discarded value on malformed text, and that value is not an
  // array, so a damaged listing reads as no windows.
  const nlohmann::json list = nlohmann::json::parse(text.str(), nullptr, false);
  if (!list.is_array()) return windows;
  for (const auto& w : list) {
    if (!w.is_object()) continue;
    WindowRecord r;
    r.handle = json_fields::IntegerOr<uint64_t>(w, "handle", 0);
    r.title = json_fields::TextOr(w, "title", "");
    r.class_name = json_fields::TextOr(w, "class", "");
    r.station = json_fields::TextOr(w, "station", "");
    r.desktop = json_fields::TextOr(w, "desktop", "");
    // A record is kept only when the high 32 bits of its handle equal the file's pid: handle
    // 0x0000002A00000003 passes in 42.windows and nowhere else.
    if (WindowProcess(r.handle) == pid) windows.push_back(std::move(r));
  }
  return windows;
}

}  // namespace

bool WindowListed(const std::string& machine_directory, WindowHandle window) {
  for (const WindowRecord& w : ReadListing(machine_directory, WindowProcess(window))) {
    if (w.handle == window) return true;
  }
  return false;
}

std::vector<WindowRecord> EnumerateWindows(const std::string& machine_directory) {
  std::vector<WindowRecord> windows;
  for (uint32_t pid : LiveBusProcesses(machine_directory)) {
    for (WindowRecord& r : ReadListing(machine_directory, pid)) windows.push_back(std::move(r));
  }
  std::sort(windows.begin(), windows.end(),
            [](const WindowRecord& a, const WindowRecord& b) { return a.handle < b.handle; });
  return windows;
}

std::vector<WindowRecord> EnumerateDesktopWindows(const std::string& machine_directory,
                                                  const std::string& station,
                                                  const std::string& desktop) {
  std::vector<WindowRecord> out;
  for (WindowRecord& w : EnumerateWindows(machine_directory)) {
    if (SameText(w.station, station) && SameText(w.desktop, desktop)) out.push_back(std::move(w));
  }
  return out;
}

WindowHandle FindTopLevelWindow(const std::string& machine_directory,
                                const std::string& class_name, const std::string& title) {
  for (const WindowRecord& w : EnumerateWindows(machine_directory)) {
    // The lowest matching handle wins because the list is sorted; with both strings empty that is
    // the machine's lowest handle.
    if ((class_name.empty() || SameText(w.class_name, class_name)) &&
        (title.empty() || SameText(w.title, title))) {
      return w.handle;
    }
  }
  return kNoWindow;
}

}  // namespace win32
