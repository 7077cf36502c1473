// Windows paths of the machine's programs, resolved into the machine's folders.
//
// A drive letter of machine.toml ([drive.X]) is the folder where that volume's files appear; a
// path on it is looked up one name at a time without regard to case (code page 1252 letters),
// taking the name as written when it exists and otherwise the first matching name in byte order,
// so the same path always reaches the same file. Names are code page 1252 in the program and
// UTF-8 on the host; a host name outside the code page cannot be reached.
//
// The host drive: the last letter no drive of the machine uses (Z: normally) reaches the host's
// own files ("Z:\usr\bin" is /usr/bin). It is no volume of the machine; it exists so that a
// program started from outside the machine still has a Windows path of its own.
//
// Forms accepted: "C:\a\b", "c:/a/b", doubled separators ("C:\\a\\\\b"), "\\?\C:\a", "C:a" and
// "C:" (taken from the root), "\a" (on the current drive) and "a\b" (from the current
// directory, by default the root of the Windows directory's drive). "." is dropped, ".." goes up
// one level and stops at the root, trailing dots and blanks of a name are dropped, as the
// platform does. Refused: names holding < > : " | ? * or control characters (123; wildcards
// are allowed in the last name of a search), names over 255 bytes or paths over 32767 (206),
// UNC paths (53), devices such as "\\.\C:" (2: they are reached through the driver link, not as
// files), letters that are no drive (3), a drive whose folder is missing (21), and a drive that is
// a partition of its disk while its volume is not mounted on the folder (21): nothing
// of the machine's is read from or written into a bare drive folder. The machine mounts its NTFS
// volumes when it starts; a FAT volume is reached through its root files only (fixed_drives.h).
//
// A path never leaves its drive's folder: ".." stops at the root, and a symbolic link whose
// target lies outside the folder is refused (5).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.h"
#include "platform/win32/error_codes.h"

namespace win32 {

constexpr size_t kMaxWindowsPath = 32767;
constexpr size_t kMaxWindowsName = 255;

// Where a Windows path leads on the host.
struct ResolvedPath {
  char drive = 'C';
  std::string windows_path;  // normalised: "C:\WINDOWS\system32" (names as written)
  std::string host_path;     // found names in their host spelling, the rest as written (UTF-8)
  bool exists = false;         // every name was found
  bool parent_exists = false;  // every name but the last was found, as folders
  bool is_directory = false;
};

// One entry of a folder search.
struct FoundFile {
  std::string name;  // code page 1252
  std::string host_path;
  bool is_directory = false;
  uint64_t size = 0;
  int64_t last_write_seconds = 0;  // seconds since 1970
};

class WindowsPaths {
 public:
  explicit WindowsPaths(machine::Machine machine);

  const machine::Machine& machine() const { return machine_; }

  // The letter of the host drive ('\0' when all 26 letters are drives of the machine).
  char HostDriveLetter() const { return host_drive_; }

  // The current directory for relative paths ("C:\" unless set); must be an absolute path.
  ErrorCode SetCurrentDirectory(std::string_view windows_path);
  const std::string& CurrentDirectory() const { return current_directory_; }

  // Resolves `windows_path` (code page 1252). kOk with *out filled, else the error number.
  ErrorCode Resolve(std::string_view windows_path, ResolvedPath* out) const;

  // The entries matching `pattern` ("C:\x\*.bmp"; '*' and '?' in its last name only, matched
  // without regard to case; "*.*" is everything), without "." and "..", ordered by their names
  // without regard to case, then by bytes. kErrorFileNotFound when none matches, kErrorPath...
  // when the folder is missing.
  ErrorCode Find(std::string_view pattern, std::vector<FoundFile>* out) const;

  // The Windows path of a host file: on the drive whose folder holds it (the deepest one), else
  // on the host drive. Nothing when no letter is left for the host drive or a name lies outside
  // code page 1252.
  std::optional<std::string> ToWindowsPath(const std::string& host_path) const;

  // The running program's own file as a Windows path.
  std::optional<std::string> ModuleFileName() const;

 private:
  struct DriveRoot {
    char letter;
    std::string folder;  // as configured
  };
  const DriveRoot* Root(char letter) const;
  // The host folder of drive `letter` (which exists), or kErrorNotReady: the folder is missing, or
  // the drive is a partition of its disk whose volume is not mounted on it.
  ErrorCode DriveFolder(char letter, std::string* base) const;
  // Splits and normalises `path` into its drive and names.
  ErrorCode Parse(std::string_view path, bool allow_wildcards, char* drive,
                  std::vector<std::string>* names) const;

  machine::Machine machine_;
  std::vector<DriveRoot> roots_;
  char host_drive_ = 'Z';
  std::string current_directory_;
};

// Matches `name` against a pattern of '*' and '?' without regard to case (code page 1252).
bool MatchesWildcard(std::string_view pattern, std::string_view name);

}  // namespace win32
