/*
 * Gives each message name one machine-wide number, kept in a text table under the machine's run
 * folder. RegisterMessageName takes an exclusive flock on a separate lock file, reads the table,
 * and looks the name up without regard to ASCII case. A new name gets the next free number, and
 * the table is rewritten through a temporary file and rename before the lock is released.
 */
#include "platform/win32/registered_messages.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace win32 {
namespace {

std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII A-Z fold; other bytes must match exactly.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Entry {
  uint32_t number;
  std::string name;
};

std::vector<Entry> ReadTable(const std::string& path) {
  std::vector<Entry> table;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // A valid line has four characters, a blank, then a name of at least one character.
    if (line.size() < 6 || line[4] != ' ') continue;  // a torn line cannot occur; skip junk
    char* end = nullptr;
    const unsigned long n = std::strtoul(line.substr(0, 4).c_str(), &end, 16);
    // Lines whose number does not parse into the registered range are dropped.
    if (n < kFirstRegisteredMessage || n > kLastRegisteredMessage) continue;
    table.push_back({static_cast<uint32_t>(n), line.substr(5)});
  }
  return table;
}

bool WriteTable(const std::string& path, const std::vector<Entry>& table) {
  const std::string temp = path + ".tmp";
  std::ostringstream text;
  for (const Entry& e : table) {
    char number[8];
    // Numbers never exceed 0xFFFF, so %04X always writes the four digits ReadTable reads.
    std::snprintf(number, sizeof number, "%04X", e.number);
    text << number << ' ' << e.name << '\n';
  }
  const std::string bytes = text.str();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Flushed before rename so the new table has its bytes on disk when it takes the old one's
  // place.
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

ErrorCode RegisterMessageName(const std::string& machine_directory, std::string_view name,
                              uint32_t* number) {
  *number = 0;
  if (name.empty() || name.size() > kMaxMessageName ||
      name.find_first_of("\r\n") != std::string_view::npos) {
    return kErrorInvalidParameter;
  }
  const std::string run = machine_directory + "/run";
  std::error_code ec;
  std::filesystem::create_directories(run, ec);
  const int lock = ::open((run + "/messages.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return kErrorAccessDenied;
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  const std::string path = run + "/messages";
  std::vector<Entry> table = ReadTable(path);
  const std::string key = Folded(name);
  ErrorCode result = kOk;
  uint32_t next = kFirstRegisteredMessage;
  for (const Entry& e : table) {
    if (Folded(e.name) == key) {
      *number = e.number;
      break;
    }
    // One past the largest number read, not the count: with C000 and C005 in the table the next is
    // C006.
    next = std::max(next, e.number + 1);
  }
  if (*number == 0) {
    // 0xC000 to 0xFFFF allows 16384 names; after that a new name gets this error.
    if (next > kLastRegisteredMessage) {
      result = kErrorNotEnoughMemory;
    } else {
      table.push_back({next, std::string(name)});
      if (WriteTable(path, table)) {
        *number = next;
      } else {
        result = kErrorAccessDenied;
      }
    }
  }
  ::close(lock);  // releases the lock
  return result;
}

}  // namespace win32
