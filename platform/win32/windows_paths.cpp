/*
 * Maps the Windows paths of the machine's programs onto host files and back. The constructor
 * builds the drive roots from the machine's drives, plus a host drive on the highest free letter
 * mapped to "/". Parse splits a path into a drive letter and normalised names, seeding relative
 * paths from the current directory. Resolve walks those names one folder at a time, using
 * FindEntry for a case-insensitive match and StayInside to keep links within the drive's folder.
 * Find lists a resolved folder and filters its entries with MatchesWildcard, and ToWindowsPath
 * picks the deepest root that holds a host path.
 */
#include "platform/win32/windows_paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "machine/partition_table.h"
#include "platform/win32/windows_1252.h"

namespace win32 {
namespace fs = std::filesystem;

namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

char UpperLetter(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Avoids a doubled slash at the host root: "/" and "usr" give "/usr", while "/srv" and "usr" give
// "/srv/usr".
std::string JoinHost(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// A '/' must follow the prefix, so "/srv/ab" is not inside "/srv/a"; everything is inside "/".
bool InsideFolder(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// The host spelling of the entry of `dir` named `name` (code page 1252) without regard to case:
// the name as written when it exists, else the smallest matching name in byte order.
std::optional<std::string> FindEntry(const std::string& dir, const std::string& name) {
  // The exact spelling is tried first, so an existing name costs one lstat and no folder scan;
  // lstat does not follow links, so a dangling link is still found here and StayInside judges it.
  const std::string exact = Windows1252ToUtf8(name);
  struct stat st;
  if (::lstat(JoinHost(dir, exact).c_str(), &st) == 0) return exact;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<std::string> best;
  std::string converted;
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    // Host names that cannot be converted to code page 1252 are skipped, so they can never be
    // reached.
    if (!Utf8ToWindows1252(entry, &converted) || !EqualIgnoringCase1252(converted, name)) continue;
    // Keeping the smallest name in byte order makes the choice independent of readdir order: with
    // "README" and "readme" both present, asking for "Readme" gives "README", since 'E' sorts
    // before 'e'.
    if (!best || entry < *best) best = entry;
  }
  ::closedir(d);
  return best;
}

// Follows `candidate` when it is a symbolic link: its target must lie inside `root`.
// kOk with *real set to where it leads; kErrorAccessDenied for a link out of the root or one
// that leads nowhere (creating through it would land wherever it points).
ErrorCode StayInside(const std::string& candidate, const std::string& root, std::string* real) {
  struct stat st;
  // A missing name is no link; it is passed back unchanged so callers can still build the path of
  // a file to create.
  if (::lstat(candidate.c_str(), &st) != 0) {
    *real = candidate;
    return kOk;
  }
  if (!S_ISLNK(st.st_mode)) {
    *real = candidate;
    return kOk;
  }
  std::error_code ec;
  // canonical follows the whole chain of links and fails when the target does not exist, which is
  // how a dangling link ends up refused.
  const fs::path target = fs::canonical(candidate, ec);
  if (ec || !InsideFolder(target.string(), root)) return kErrorAccessDenied;
  *real = target.string();
  return kOk;
}

}  // namespace

bool MatchesWildcard(std::string_view pattern, std::string_view name) {
  // So names without a dot match as well.
  if (pattern == "*.*") pattern = "*";
  // Iterative matching with one backtrack point: linear in the product of the lengths at worst.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || UpperCase1252(pattern[p]) == UpperCase1252(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star records where to resume: the pattern position after it and the name position it
      // has absorbed up to.
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star absorbs one more character. For "a*c" against "abc", 'a'
      // matches, the star marks n=1, 'c' fails against 'b', then the retry at n=2 matches 'c'.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

WindowsPaths::WindowsPaths(machine::Machine machine) : machine_(std::move(machine)) {
  // Machine drives come first and the host drive is appended after them, so Root finds a machine
  // drive before the host drive.
  for (const machine::MachineDrive& d : machine_.drives) roots_.push_back({d.letter, d.folder});
  host_drive_ = '\0';
  // The search runs downward from Z, so the host drive takes the highest free letter; when none is
  // free, host_drive_ stays '\0' and no root for "/" is added.
  for (char letter = 'Z'; letter >= 'A'; --letter) {
    if (machine_.Drive(letter) == nullptr) {
      host_drive_ = letter;
      roots_.push_back({letter, "/"});
      break;
    }
  }
  // The first character of the Windows directory is its drive letter; C: is used when no Windows
  // directory is set.
  const char system_drive =
      machine_.windows_directory.empty() ? 'C' : UpperLetter(machine_.windows_directory[0]);
  current_directory_ = std::string(1, system_drive) + ":\\";
}

const WindowsPaths::DriveRoot* WindowsPaths::Root(char letter) const {
  for (const DriveRoot& r : roots_) {
    // Comparing in upper case lets "c" and "C" find the same root; nullptr when the letter is no
    // drive.
    if (r.letter == UpperLetter(letter)) return &r;
  }
  return nullptr;
}

ErrorCode WindowsPaths::Parse(std::string_view p, bool allow_wildcards, char* drive,
                              std::vector<std::string>* names) const {
  names->clear();
  if (p.empty()) return kErrorPathNotFound;
  if (p.size() > kMaxWindowsPath) return kErrorFilenameTooLong;
  // A "\\?\" prefix is stripped and the rest parsed as an ordinary path, except "\\?\UNC\", which
  // is a network path.
  if (p.size() >= 4 && IsSeparator(p[0]) && IsSeparator(p[1]) && p[2] == '?' && IsSeparator(p[3])) {
    p.remove_prefix(4);
    if (p.size() >= 4 && UpperLetter(p[0]) == 'U' && UpperLetter(p[1]) == 'N' &&
        UpperLetter(p[2]) == 'C' && IsSeparator(p[3])) {
      return kErrorBadNetPath;
    }
  } else if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    if (p.size() >= 4 && p[2] == '.' && IsSeparator(p[3])) return kErrorFileNotFound;  // device
    return kErrorBadNetPath;
  }
  std::string_view rest;
  // A drive letter never takes names from the current directory, so "C:a" is read as "C:\a".
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    *drive = UpperLetter(p[0]);
    rest = p.substr(2);
  } else if (IsSeparator(p[0])) {
    *drive = current_directory_[0];
    rest = p;
  } else {
    *drive = current_directory_[0];
    // The current directory's names first, then the relative ones.
    std::string_view cur(current_directory_);
    // Skips the "X:" of the current directory, which is always absolute.
    cur.remove_prefix(2);
    size_t i = 0;
    while (i < cur.size()) {
      while (i < cur.size() && IsSeparator(cur[i])) ++i;
      size_t j = i;
      while (j < cur.size() && !IsSeparator(cur[j])) ++j;
      if (j > i) names->emplace_back(cur.substr(i, j - i));
      i = j;
    }
    rest = p;
  }
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSeparator(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !IsSeparator(rest[j])) ++j;
    std::string name(rest.substr(i, j - i));
    i = j;
    // Empty names from doubled separators are dropped here, as is ".".
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // ".." at the root does nothing, so "C:\..\a" becomes "C:\a" and a path cannot climb above
      // its drive.
      if (!names->empty()) names->pop_back();
      continue;
    }
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    if (name.empty()) continue;
    // The length limit applies to the name after stripping.
    if (name.size() > kMaxWindowsName) return kErrorFilenameTooLong;
    for (char c : name) {
      const unsigned char b = static_cast<unsigned char>(c);
      // '*' and '?' pass this test; they are checked below against allow_wildcards and their
      // position.
      if (b < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|') {
        return kErrorInvalidName;
      }
    }
    names->push_back(std::move(name));
  }
  // Names seeded from the current directory are checked here too. A wildcard outside the last
  // name, as in "C:\*\a", is refused even in a search.
  for (size_t k = 0; k < names->size(); ++k) {
    const bool wild = (*names)[k].find_first_of("*?") != std::string::npos;
    if (wild && (!allow_wildcards || k + 1 != names->size())) return kErrorInvalidName;
  }
  return kOk;
}

ErrorCode WindowsPaths::SetCurrentDirectory(std::string_view windows_path) {
  ResolvedPath r;
  // Going through Resolve stores the normalised form, and a relative argument is resolved against
  // the old current directory.
  if (ErrorCode e = Resolve(windows_path, &r)) return e;
  // A missing target gives kErrorFileNotFound when its parent folder exists, else
  // kErrorPathNotFound.
  if (!r.exists) return r.parent_exists ? kErrorFileNotFound : kErrorPathNotFound;
  if (!r.is_directory) return kErrorInvalidName;
  current_directory_ = r.windows_path;
  return kOk;
}

ErrorCode WindowsPaths::DriveFolder(char letter, std::string* base) const {
  const DriveRoot* root = Root(letter);
  std::error_code ec;
  *base = fs::canonical(root->folder, ec).string();
  if (ec || !fs::is_directory(*base, ec)) return kErrorNotReady;
  // A drive that is a partition of its disk is there only while its volume is mounted on the
  // folder: what lies in the bare folder is none of the machine's.
  struct stat here {}, up {};
  // The folder counts as a mount point only when its device differs from its parent's.
  const bool mounted = ::stat(base->c_str(), &here) == 0 &&
                       ::stat((*base + "/..").c_str(), &up) == 0 && here.st_dev != up.st_dev;
  if (!mounted) {
    const machine::MachineDrive* drive = machine_.Drive(letter);
    // drive->disk is an index into machine_.disks and is bounds-checked. Only a drive whose disk
    // holds its partition is refused while unmounted; every other drive uses the bare folder.
    if (drive != nullptr && drive->disk >= 0 &&
        static_cast<size_t>(drive->disk) < machine_.disks.size() &&
        machine::DiskHoldsPartition(machine_.disks[static_cast<size_t>(drive->disk)].path,
                                    drive->partition)) {
      return kErrorNotReady;
    }
  }
  return kOk;
}

ErrorCode WindowsPaths::Resolve(std::string_view windows_path, ResolvedPath* out) const {
  char drive = 'C';
  std::vector<std::string> names;
  // Wildcards are never allowed when resolving.
  if (ErrorCode e = Parse(windows_path, false, &drive, &names)) return e;
  if (Root(drive) == nullptr) return kErrorPathNotFound;
  std::string base;
  if (ErrorCode e = DriveFolder(drive, &base)) return e;
  std::error_code ec;

  *out = ResolvedPath();
  out->drive = drive;
  out->windows_path = std::string(1, drive) + ":\\";
  std::string host = base;
  size_t found = 0;
  bool is_dir = true;  // whether `host` (the last found name) is a folder
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out->windows_path += "\\";
    out->windows_path += names[k];
    // Names are matched only while every earlier name was found and was a folder. After the first
    // miss, the rest are appended as written, in UTF-8, so host_path still names where the file
    // would be created.
    if (found == k && is_dir) {
      if (std::optional<std::string> entry = FindEntry(host, names[k])) {
        std::string real;
        // Each found entry is checked against base, and a link is replaced by its canonical
        // target, so later names are looked up in the real folder.
        if (ErrorCode e = StayInside(JoinHost(host, *entry), base, &real)) return e;
        host = real;
        ++found;
        // is_directory follows links; an error counts as not a folder.
        is_dir = fs::is_directory(host, ec);
        continue;
      }
    }
    host = JoinHost(host, Windows1252ToUtf8(names[k]));
  }
  out->host_path = host;
  out->exists = found == names.size();
  out->is_directory = out->exists && is_dir;
  // For names {a,b,c}, found=2 with a\b a folder gives true, while found=1 gives false. No names
  // at all (the root) counts as having a parent.
  out->parent_exists = names.empty() || (found + 1 >= names.size() && (found == names.size() || is_dir));
  return kOk;
}

ErrorCode WindowsPaths::Find(std::string_view pattern, std::vector<FoundFile>* out) const {
  out->clear();
  char drive = 'C';
  std::vector<std::string> names;
  if (ErrorCode e = Parse(pattern, true, &drive, &names)) return e;
  if (names.empty()) return kErrorFileNotFound;
  const std::string last = names.back();
  std::string folder = std::string(1, drive) + ":\\";
  // The folder is rebuilt from all but the last name, then parsed again by Resolve; the names are
  // already normalised, so they pass through unchanged.
  for (size_t k = 0; k + 1 < names.size(); ++k) folder += names[k] + "\\";
  ResolvedPath dir;
  if (ErrorCode e = Resolve(folder, &dir)) return e;
  if (!dir.exists || !dir.is_directory) return kErrorPathNotFound;
  std::string base;
  // Resolve does not hand back base, and StayInside needs it for each entry.
  if (ErrorCode e = DriveFolder(drive, &base)) return e;

  DIR* d = ::opendir(dir.host_path.c_str());
  if (d == nullptr) return kErrorPathNotFound;
  std::string converted;
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    // Names outside code page 1252 are skipped, just as in FindEntry.
    if (!Utf8ToWindows1252(entry, &converted) || !MatchesWildcard(last, converted)) continue;
    std::string real;
    // Links leading out of the drive or nowhere are left out of the list; they do not fail the
    // search.
    if (StayInside(JoinHost(dir.host_path, entry), base, &real) != kOk) continue;
    struct stat st;
    // Type and size come from the link's target, while host_path below is the entry as listed.
    if (::stat(real.c_str(), &st) != 0) continue;
    FoundFile f;
    f.name = converted;
    f.host_path = JoinHost(dir.host_path, entry);
    f.is_directory = S_ISDIR(st.st_mode);
    f.size = f.is_directory ? 0 : static_cast<uint64_t>(st.st_size);
    f.last_write_seconds = st.st_mtim.tv_sec;
    out->push_back(std::move(f));
  }
  ::closedir(d);
  // The key is the upper-cased name, with bytes as the tie-break, so "A.TXT" comes before "a.txt"
  // in a fixed order.
  std::sort(out->begin(), out->end(), [](const FoundFile& a, const FoundFile& b) {
    std::string ua = a.name, ub = b.name;
    for (char& c : ua) c = UpperCase1252(c);
    for (char& c : ub) c = UpperCase1252(c);
    return ua != ub ? ua < ub : a.name < b.name;
  });
  // A folder whose entries all fail the filters also gives kErrorFileNotFound.
  return out->empty() ? kErrorFileNotFound : kOk;
}

std::optional<std::string> WindowsPaths::ToWindowsPath(const std::string& host_path) const {
  std::error_code ec;
  // weakly_canonical resolves links in the existing prefix, so a path that does not exist yet can
  // still be compared with the canonical root folders.
  const std::string path = fs::weakly_canonical(fs::absolute(host_path, ec), ec).string();
  if (ec) return std::nullopt;
  const DriveRoot* best = nullptr;
  std::string best_folder;
  for (const DriveRoot& r : roots_) {
    std::string folder = fs::weakly_canonical(r.folder, ec).string();
    if (ec) continue;
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The longest holding folder wins, so a file under a drive's folder gets that drive rather
    // than the host drive "/". On equal lengths the earlier root in roots_ wins.
    if (InsideFolder(path, folder) && (best == nullptr || folder.size() > best_folder.size())) {
      best = &r;
      best_folder = folder;
    }
  }
  if (best == nullptr) return std::nullopt;
  // For the "/" root only the leading '/' is skipped. Otherwise the folder and its separator go,
  // so "/srv/c/win/a" under a C: folder "/srv/c" becomes "C:\win\a".
  std::string rest = path.substr(best_folder == "/" ? 1 : best_folder.size());
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  std::string converted;
  if (!Utf8ToWindows1252(rest, &converted)) return std::nullopt;
  std::replace(converted.begin(), converted.end(), '/', '\\');
  return std::string(1, best->letter) + ":\\" + converted;
}

std::optional<std::string> WindowsPaths::ModuleFileName() const {
  std::error_code ec;
  // /proc/self/exe is the link the kernel keeps to the running executable.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return ToWindowsPath(self.string());
}

}  // namespace win32
