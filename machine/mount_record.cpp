/*
 * Builds the file names under DIR/run that mark a drive's mount, lists which letters have such a
 * record, and builds the NBD URI a mount opens for a disk or partition export on the machine's
 * socket. Each letter is upper-cased first, so 'c' and 'C' name the same files.
 */
#include "machine/mount_record.h"

#include <cctype>
#include <filesystem>

#include "machine/machine.h"

namespace machine {

namespace {
// The cast through unsigned char keeps a negative char from reaching toupper, which it does not
// accept.
char Upper(char letter) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
}
}  // namespace

std::string MountRecordPath(const std::string& dir, char letter) {
  return dir + "/run/mount-" + std::string(1, Upper(letter)) + ".json";
}

std::string MountDeviceFilePath(const std::string& dir, char letter) {
  return dir + "/run/drive-" + std::string(1, Upper(letter)) + ".nbd";
}

std::vector<char> MountedDrives(const std::string& dir) {
  std::vector<char> out;
  std::error_code ec;
  for (char c = 'A'; c <= 'Z'; ++c) {
    // The error_code overload makes an unreadable path count as no record instead of throwing.
    if (std::filesystem::exists(MountRecordPath(dir, c), ec)) out.push_back(c);
  }
  return out;
}

std::string ExportUri(const std::string& dir, int disk, int partition) {
  std::string name = "disk" + std::to_string(disk);
  // Partition 0 (or below) names the whole disk: disk 0 with partition 1 gives disk0p1, with
  // partition 0 gives disk0.
  if (partition > 0) name += "p" + std::to_string(partition);
  // The socket path is a query value: anything but plain path characters is percent-encoded.
  std::string socket;
  for (unsigned char c : NbdSocketPath(dir)) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
      socket += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      socket += '%';
      // Each other byte becomes two upper-case hex digits: a space, 0x20, has 2 above and 0 below,
      // so it becomes %20.
      socket += kHex[c >> 4];
      socket += kHex[c & 15];
    }
  }
  return "nbd+unix:///" + name + "?socket=" + socket;
}

}  // namespace machine
