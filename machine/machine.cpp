/*
 * Reads a machine's machine.toml into a Machine, checking every key and stopping at the first bad
 * one with a "file: key: reason" message, and writes a Machine back out as TOML. Relative disk and
 * drive folder paths are resolved against the machine directory when loaded and made relative
 * again when saved, so a machine folder can be moved as a whole. It also derives the paths of the
 * run files (NBD socket, boot pid, lock, ready marker, control sockets) from the machine directory
 * and chooses that directory from an option, the environment or the home folder.
 */
#include "machine/machine.h"

#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace machine {
namespace fs = std::filesystem;

namespace {

// The path is normalized without touching the file system, so symlinks are left unresolved;
// "disks/a.img" with base "/m" gives "/m/disks/a.img", and "../x" gives "/x".
std::string Absolute(const std::string& path, const std::string& base) {
  fs::path p(path);
  if (p.is_relative()) p = fs::path(base) / p;
  return p.lexically_normal().string();
}

// `path` relative to `base` when it lies inside it, else as it is.
std::string RelativeIfInside(const std::string& path, const std::string& base) {
  fs::path rel = fs::path(path).lexically_relative(base);
  // lexically_relative gives an empty path when no relative form exists; a leading ".." means the
  // path lies outside: "/m/drives/C" with base "/m" gives "drives/C", while "/other/x" is returned
  // unchanged.
  if (rel.empty() || *rel.begin() == "..") return path;
  return rel.string();
}

// The shared prefix of every load error, such as "/m/machine.toml: disk[0].path: ".
std::string Where(const std::string& file, const std::string& key) {
  return file + ": " + key + ": ";
}

}  // namespace

// These names are what MachineToToml writes, and they match the driver strings that LoadMachine
// accepts.
const char* DriverBuildName(DriverBuild build) {
  switch (build) {
    case DriverBuild::kPnp:
      return "pnp";
    case DriverBuild::kLegacy:
      return "legacy";
    case DriverBuild::kNone:
      return "none";
  }
  return "none";
}

// LoadMachine compares windows_version against these names, so a name changed here changes what
// the config file must contain.
const char* WindowsVersionName(WindowsVersion version) {
  switch (version) {
    case WindowsVersion::kXp:
      return "xp";
    case WindowsVersion::k2000:
      return "2000";
    case WindowsVersion::kNt4:
      return "nt4";
    case WindowsVersion::k95:
      return "95";
    case WindowsVersion::k98:
      return "98";
    case WindowsVersion::kMe:
      return "me";
  }
  return "xp";
}

namespace {

bool IsComputerNameCharacter(char c) {
  // The cast to unsigned char keeps isalnum defined for bytes above 127.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// [[disk]] faults: a list of tables, each with op and, optionally, first_sector, last_sector,
// after (whole numbers, 0 or more) and once (true or false).
bool ReadDiskFaults(const toml::node& node, const std::string& file, const std::string& at,
                    std::vector<DiskFault>* out, std::string* error) {
  // Each entry starts from a default DiskFault, and its keys may come in any order; entries that
  // were read before a failing one have already been appended to `out`.
  const toml::array* list = node.as_array();
  if (list == nullptr) {
    *error = Where(file, at) + "expected a list of tables such as [{ op = \"write\", "
             "first_sector = 2048, last_sector = 2055 }]";
    return false;
  }
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string here = at + "[" + std::to_string(i) + "]";
    const toml::table* t = (*list)[i].as_table();
    if (t == nullptr) {
      *error = Where(file, here) + "expected a table";
      return false;
    }
    DiskFault f;
    for (const auto& [key, value] : *t) {
      const std::string k(key.str());
      if (k == "op") {
        const auto op = value.value<std::string>();
        if (op && *op == "read") {
          f.op = DiskFault::Op::kRead;
        } else if (op && *op == "write") {
          f.op = DiskFault::Op::kWrite;
        } else if (op && *op == "any") {
          f.op = DiskFault::Op::kAny;
        } else {
          *error = Where(file, here + ".op") + "expected \"read\", \"write\" or \"any\"";
          return false;
        }
      } else if (k == "first_sector" || k == "last_sector" || k == "after") {
        const toml::value<int64_t>* n = value.as_integer();
        // Negative values are rejected before the cast, so the cast to uint64_t never wraps.
        if (n == nullptr || n->get() < 0) {
          *error = Where(file, here + "." + k) + "expected a whole number, 0 or more";
          return false;
        }
        const auto v = static_cast<uint64_t>(n->get());
        (k == "first_sector" ? f.first_sector : k == "last_sector" ? f.last_sector : f.after) = v;
      } else if (k == "once") {
        if (!value.is_boolean()) {
          *error = Where(file, here + ".once") + "expected true or false";
          return false;
        }
        f.once = value.as_boolean()->get();
      } else {
        *error = Where(file, here + "." + k) +
                 "unknown key (expected op, first_sector, last_sector, after or once)";
        return false;
      }
    }
    // op is required, but it can only be checked once every key has been seen.
    if (!t->contains("op")) {
      *error = Where(file, here + ".op") + "expected \"read\", \"write\" or \"any\"";
      return false;
    }
    // first_sector 2055 with last_sector 2048 is rejected; equal values describe a one-sector
    // range.
    if (f.first_sector > f.last_sector) {
      *error = Where(file, here) + "first_sector is past last_sector";
      return false;
    }
    out->push_back(f);
  }
  return true;
}

}  // namespace

const char* DiskFaultOpName(DiskFault::Op op) {
  switch (op) {
    case DiskFault::Op::kRead:
      return "read";
    case DiskFault::Op::kWrite:
      return "write";
    case DiskFault::Op::kAny:
      return "any";
  }
  return "any";
}

std::string DefaultComputerName(const std::string& directory) {
  // The name is taken from the folder's last part, cut to kMaxComputerNameLength and upper-cased,
  // with every other character turned into '-': "/home/u/my.box" gives "MY-BOX". A path that ends
  // in '/' gives an empty name.
  std::string name = fs::path(directory).filename().string();
  if (name.size() > kMaxComputerNameLength) name.resize(kMaxComputerNameLength);
  for (char& c : name) {
    c = IsComputerNameCharacter(c) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                                   : '-';
  }
  return name;
}

const MachineDrive* Machine::Drive(char letter) const {
  // The lookup ignores case, so 'c' finds drive 'C'; it returns nullptr when no drive has that
  // letter.
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const MachineDrive& d : drives) {
    if (d.letter == upper) return &d;
  }
  return nullptr;
}

std::string NbdSocketPath(const std::string& dir) {
  std::string path = dir + "/run/nbd.sock";
  if (path.size() <= kMaxSocketPathBytes) return path;
  // nbdkit and every NBD client take the socket by its path, which a socket address holds only
  // up to 107 bytes: a deeper machine's socket lives in a folder of this user's under /tmp, named
  // by a hash of the machine's directory (the same for every program that asks).
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  // The hash runs over the directory string exactly as given, so every caller must pass the same
  // spelling (ResolveMachineDirectory normalizes it) to reach the same socket.
  for (unsigned char c : dir) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char name[80];
  // Putting the user id in the folder keeps different users apart; the result is under 50 bytes,
  // which fits easily in the 80-byte buffer.
  std::snprintf(name, sizeof name, "/tmp/korvane-%u/nbd-%016llx.sock",
                static_cast<unsigned>(::getuid()), static_cast<unsigned long long>(hash));
  return name;
}
std::string BootPidPath(const std::string& dir) {
  return dir + "/run/boot.pid";
}
std::string BootLockPath(const std::string& dir) {
  return dir + "/run/boot.lock";
}
std::string BootReadyPath(const std::string& dir) {
  return dir + "/run/boot.ready";
}
std::string ControlSocketPath(const std::string& dir, char letter) {
  // The letter is upper-cased, so 'c' and 'C' name the same socket.
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  return dir + "/run/control-" + std::string(1, upper) + ".sock";
}

std::string ResolveMachineDirectory(const std::string& option) {
  // The order is: the option, then KORVANE_MACHINE when it is set and non-empty, then the default
  // under HOME, or under /root when HOME is unset or empty.
  std::string dir = option;
  if (dir.empty()) {
    const char* env = std::getenv("KORVANE_MACHINE");
    if (env != nullptr && *env != '\0') dir = env;
  }
  if (dir.empty()) {
    const char* home = std::getenv("HOME");
    dir = std::string(home != nullptr && *home != '\0' ? home : "/root") +
          "/.local/share/korvane/machine";
  }
  std::string out = fs::absolute(fs::path(dir)).lexically_normal().string();
  // A trailing '/' that is left after normalizing is dropped, while "/" itself is kept by the size
  // check.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// An empty string means a machine is present; a failed file-system check counts as absent.
std::string NoMachineReason(const std::string& directory) {
  std::error_code ec;
  if (!fs::exists(directory, ec)) {
    return "no machine at " + directory + ": the folder does not exist (make one with "
           "'korvane machine init " + directory + " --sample')";
  }
  if (!fs::is_regular_file(directory + "/machine.toml", ec)) {
    return "no machine at " + directory + ": it holds no machine.toml (make one with "
           "'korvane machine init DIR --sample' in an empty folder)";
  }
  return "";
}

std::optional<Machine> LoadMachine(const std::string& directory, std::string* error) {
  Machine m;
  // An empty `directory` becomes ".", so LoadMachine always loads the current folder and never
  // falls back to KORVANE_MACHINE or HOME.
  m.directory = ResolveMachineDirectory(directory.empty() ? "." : directory);
  const std::string file = m.ConfigFile();
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    *error = file + ": no machine here (create one with 'korvane machine init " + m.directory +
             " --sample')";
    return std::nullopt;
  }
  toml::table doc;
  try {
    doc = toml::parse_file(file);
  } catch (const toml::parse_error& e) {
    std::ostringstream s;
    // TOML syntax errors are reported as file:line:column followed by the parser's description.
    s << file << ":" << e.source().begin.line << ":" << e.source().begin.column << ": "
      << e.description();
    *error = s.str();
    return std::nullopt;
  }

  // Unknown top-level keys are rejected before any value is read, so a misspelled key fails the
  // load instead of being ignored.
  for (const auto& [key, value] : doc) {
    if (key != "windows_directory" && key != "windows_version" && key != "computer_name" &&
        key != "mount_drives" && key != "disk" && key != "drive") {
      *error = Where(file, std::string(key.str())) +
               "unknown key (expected windows_directory, windows_version, computer_name, "
               "mount_drives, [[disk]] or [drive.X])";
      return std::nullopt;
    }
  }
  if (const toml::node* v = doc.get("windows_version")) {
    auto s = v->value<std::string>();
    bool known = false;
    // A value that is not a string gives an empty optional, matches no name and is rejected.
    for (WindowsVersion version : {WindowsVersion::kXp, WindowsVersion::k2000,
                                   WindowsVersion::kNt4, WindowsVersion::k95,
                                   WindowsVersion::k98, WindowsVersion::kMe}) {
      if (s && *s == WindowsVersionName(version)) {
        m.windows_version = version;
        known = true;
      }
    }
    if (!known) {
      *error = Where(file, "windows_version") +
               "expected \"xp\", \"2000\", \"nt4\", \"95\", \"98\" or \"me\"";
      return std::nullopt;
    }
  }
  // NT4 and 2000 default to C:\WINNT; an explicit windows_directory is read further down and
  // overrides this default.
  if (m.windows_version == WindowsVersion::kNt4 || m.windows_version == WindowsVersion::k2000) {
    m.windows_directory = "C:\\WINNT";
  }
  // The name derived from the folder is used only when computer_name is absent; "" passes the
  // check, because all_of is true on an empty range, and means no name.
  m.computer_name = DefaultComputerName(m.directory);
  if (const toml::node* c = doc.get("computer_name")) {
    auto s = c->value<std::string>();
    if (!s || s->size() > kMaxComputerNameLength ||
        !std::all_of(s->begin(), s->end(), IsComputerNameCharacter)) {
      *error = Where(file, "computer_name") +
               "expected at most 15 letters, digits, '-' or '_' (\"\" for none)";
      return std::nullopt;
    }
    m.computer_name = *s;
  }
  if (const toml::node* v = doc.get("mount_drives")) {
    auto b = v->value<bool>();
    // Both checks must pass, so only a TOML boolean is accepted.
    if (!b || !v->is_boolean()) {
      *error = Where(file, "mount_drives") + "expected true or false";
      return std::nullopt;
    }
    m.mount_drives = *b;
  }
  if (const toml::node* w = doc.get("windows_directory")) {
    auto s = w->value<std::string>();
    // The value needs a letter, a colon and a backslash: "C:\WINDOWS" passes, while "C:/WINDOWS"
    // and "C:" fail.
    if (!s || s->size() < 3 || !std::isalpha(static_cast<unsigned char>((*s)[0])) ||
        (*s)[1] != ':' || (*s)[2] != '\\') {
      *error = Where(file, "windows_directory") + "expected a Windows path such as 'C:\\WINDOWS'";
      return std::nullopt;
    }
    m.windows_directory = *s;
  }

  const toml::node* disks = doc.get("disk");
  // Disks are read before drives because a drive's disk number is checked against how many disks
  // there are.
  if (disks == nullptr || !disks->is_array_of_tables() || disks->as_array()->empty()) {
    *error = Where(file, "disk") + "expected at least one [[disk]] table with a path";
    return std::nullopt;
  }
  int index = 0;
  for (const toml::node& n : *disks->as_array()) {
    // as_table cannot return null here, because is_array_of_tables held above.
    const toml::table& t = *n.as_table();
    const std::string at = "disk[" + std::to_string(index) + "]";
    for (const auto& [key, value] : t) {
      if (key != "path" && key != "driver" && key != "faults") {
        *error = Where(file, at + "." + std::string(key.str())) +
                 "unknown key (expected path, driver or faults)";
        return std::nullopt;
      }
    }
    MachineDisk disk;
    auto path = t["path"].value<std::string>();
    if (!path || path->empty()) {
      *error = Where(file, at + ".path") + "expected the path of an image file or block device";
      return std::nullopt;
    }
    disk.path = Absolute(*path, m.directory);
    // When driver is omitted, the MachineDisk default is kept.
    if (const toml::node* d = t.get("driver")) {
      auto s = d->value<std::string>();
      if (s && *s == "pnp")
        disk.driver = DriverBuild::kPnp;
      else if (s && *s == "legacy")
        disk.driver = DriverBuild::kLegacy;
      else if (s && *s == "none")
        disk.driver = DriverBuild::kNone;
      else {
        *error = Where(file, at + ".driver") + "expected \"pnp\", \"legacy\" or \"none\"";
        return std::nullopt;
      }
    }
    if (const toml::node* f = t.get("faults")) {
      if (!ReadDiskFaults(*f, file, at + ".faults", &disk.faults, error)) return std::nullopt;
    }
    m.disks.push_back(disk);
    ++index;
  }

  if (const toml::node* drives = doc.get("drive")) {
    if (!drives->is_table()) {
      *error = Where(file, "drive") + "expected tables [drive.C], [drive.D], ...";
      return std::nullopt;
    }
    for (const auto& [key, value] : *drives->as_table()) {
      const std::string name(key.str());
      const std::string at = "drive." + name;
      if (name.size() != 1 || !std::isalpha(static_cast<unsigned char>(name[0]))) {
        *error = Where(file, at) + "expected a drive letter A to Z";
        return std::nullopt;
      }
      if (!value.is_table()) {
        *error = Where(file, at) + "expected a table with disk and partition";
        return std::nullopt;
      }
      const toml::table& t = *value.as_table();
      for (const auto& [k, v] : t) {
        if (k != "disk" && k != "partition" && k != "folder") {
          *error = Where(file, at + "." + std::string(k.str())) +
                   "unknown key (expected disk, partition or folder)";
          return std::nullopt;
        }
      }
      MachineDrive drive;
      drive.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      // Letters are upper-cased before this check, so [drive.c] and [drive.C] collide.
      if (m.Drive(drive.letter) != nullptr) {
        *error = Where(file, at) + "drive letter given twice";
        return std::nullopt;
      }
      auto disk = t["disk"].value<int64_t>();
      // With two disks the only valid numbers are 0 and 1; disks is non-empty at this point, so
      // size() - 1 cannot wrap.
      if (!disk || *disk < 0 || *disk >= static_cast<int64_t>(m.disks.size())) {
        *error = Where(file, at + ".disk") + "expected a disk number from 0 to " +
                 std::to_string(m.disks.size() - 1);
        return std::nullopt;
      }
      auto partition = t["partition"].value<int64_t>();
      if (!partition || *partition < 1 || *partition > 128) {
        *error = Where(file, at + ".partition") + "expected a partition number from 1 to 128";
        return std::nullopt;
      }
      drive.disk = static_cast<int>(*disk);
      drive.partition = static_cast<int>(*partition);
      // The default folder is drives/<letter> under the machine directory, for example
      // /m/drives/C.
      std::string folder = "drives/" + std::string(1, drive.letter);
      if (const toml::node* f = t.get("folder")) {
        auto s = f->value<std::string>();
        if (!s || s->empty()) {
          *error = Where(file, at + ".folder") + "expected a folder path";
          return std::nullopt;
        }
        folder = *s;
      }
      drive.folder = Absolute(folder, m.directory);
      m.drives.push_back(drive);
    }
    // Drives are sorted by letter, so the order does not depend on the order of the TOML table.
    std::sort(m.drives.begin(), m.drives.end(),
              [](const MachineDrive& a, const MachineDrive& b) { return a.letter < b.letter; });
  }
  return m;
}

// windows_directory and computer_name are always written, even an empty name, so a reload does not
// depend on the defaults; mount_drives is written only when false. Paths inside the machine
// directory are written as relative paths.
std::string MachineToToml(const Machine& m) {
  toml::table doc;
  doc.insert("windows_directory", m.windows_directory);
  doc.insert("windows_version", WindowsVersionName(m.windows_version));
  doc.insert("computer_name", m.computer_name);
  if (!m.mount_drives) doc.insert("mount_drives", false);
  toml::array disks;
  for (const MachineDisk& d : m.disks) {
    toml::table disk{{"path", RelativeIfInside(d.path, m.directory)},
                     {"driver", DriverBuildName(d.driver)}};
    if (!d.faults.empty()) {
      toml::array faults;
      for (const DiskFault& f : d.faults) {
        toml::table t{{"op", DiskFaultOpName(f.op)}};
        // Fault keys are written only when they differ from 0, UINT64_MAX and false.
        if (f.first_sector != 0) t.insert("first_sector", static_cast<int64_t>(f.first_sector));
        if (f.last_sector != UINT64_MAX) t.insert("last_sector", static_cast<int64_t>(f.last_sector));
        if (f.after != 0) t.insert("after", static_cast<int64_t>(f.after));
        if (f.once) t.insert("once", true);
        faults.push_back(std::move(t));
      }
      disk.insert("faults", std::move(faults));
    }
    disks.push_back(std::move(disk));
  }
  doc.insert("disk", std::move(disks));
  toml::table drives;
  for (const MachineDrive& d : m.drives) {
    drives.insert(std::string(1, d.letter),
                  toml::table{{"disk", d.disk},
                              {"partition", d.partition},
                              {"folder", RelativeIfInside(d.folder, m.directory)}});
  }
  // The [drive] table is left out entirely when there are no drives, which LoadMachine accepts.
  if (!drives.empty()) doc.insert("drive", std::move(drives));
  std::ostringstream s;
  s << doc << "\n";
  return s.str();
}

}  // namespace machine
