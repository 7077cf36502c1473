// A machine: one protected workstation kept in a directory, as a prefix keeps one installation.
//
//   DIR/machine.toml   its disks, its drive letters and its Windows directory (below)
//   DIR/run/           sockets, pid and lock files of the running boot (gone with it)
//   DIR/log/           the boots' logs
//   DIR/registry/      the registry's hives, HKLM.json and HKCU.json (platform/win32/registry.h)
//   DIR/run/mutex/     the named mutexes of the machine's programs (platform/win32/named_mutex.h)
//
// machine.toml:
//
//   windows_directory = 'C:\WINDOWS'      # optional; default C:\WINNT for nt4 and 2000,
//                                         # C:\WINDOWS for the others
//   windows_version = "xp"                # optional: the version the machine reports to its
//                                         # programs: xp (default), 2000, nt4, 95, 98 or me
//   computer_name = "LAB1"                # optional: at most 15 letters, digits, '-' or '_';
//                                         # "" for none; default: the directory's name in
//                                         # capitals, other characters as '-', cut to 15
//   mount_drives = false                  # optional: the drives are not mounted when the
//                                         # machine starts (a test machine whose disk only its
//                                         # tests write); default true
//
//   [[disk]]                              # disk 0, 1, ... in the order written
//   path = "disks/disk0.img"              # image file or block device; relative to DIR
//   driver = "pnp"                        # the driver build over this disk: pnp, legacy or none
//
//   [drive.C]                             # a drive letter, A to Z
//   disk = 0                              # the disk that holds the volume
//   partition = 1                         # its partition number on that disk (1, 2, ...)
//   folder = "drives/C"                   # where the volume's files appear when mounted;
//                                         # relative to DIR (default "drives/<letter>")
//
// Every program finds its machine from `--machine DIR`, else $KORVANE_MACHINE, else
// ~/.local/share/korvane/machine.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace machine {

enum class DriverBuild { kPnp, kLegacy, kNone };

enum class WindowsVersion { kXp, k2000, kNt4, k95, k98, kMe };

// "xp", "2000", "nt4", "95", "98", "me".
const char* WindowsVersionName(WindowsVersion version);

constexpr size_t kMaxComputerNameLength = 15;

// "pnp", "legacy", "none".
const char* DriverBuildName(DriverBuild build);

// A failing stretch of a test machine's disk, below the driver: transfers of kind `op` that
// touch a sector from `first_sector` to `last_sector` (absolute on the disk, inclusive) fail as a
// device error, from the transfer after the first `after` such ones on; a `once` fault fails one
// transfer only. In machine.toml: [[disk]] ... faults = [{ op = "write", first_sector = 2048,
// last_sector = 2055, after = 0, once = false }] (op "read", "write" or "any"; only op is needed).
struct DiskFault {
  enum class Op { kRead, kWrite, kAny };
  Op op = Op::kAny;
  uint64_t first_sector = 0;
  uint64_t last_sector = UINT64_MAX;
  uint64_t after = 0;
  bool once = false;
};

// "read", "write", "any".
const char* DiskFaultOpName(DiskFault::Op op);

struct MachineDisk {
  std::string path;  // absolute
  DriverBuild driver = DriverBuild::kPnp;
  std::vector<DiskFault> faults = {};  // none on a real machine
};

struct MachineDrive {
  char letter = 'C';  // upper case
  int disk = 0;
  int partition = 1;
  std::string folder;  // absolute
};

struct Machine {
  std::string directory;  // absolute
  std::string windows_directory = "C:\\WINDOWS";
  WindowsVersion windows_version = WindowsVersion::kXp;
  std::string computer_name;  // may be empty: the machine has none
  bool mount_drives = true;   // whether the machine's start mounts its drives
  std::vector<MachineDisk> disks;
  std::vector<MachineDrive> drives;  // ordered by letter

  std::string ConfigFile() const { return directory + "/machine.toml"; }
  std::string RunDirectory() const { return directory + "/run"; }
  std::string LogDirectory() const { return directory + "/log"; }
  // The drive with this letter (either case), or nullptr.
  const MachineDrive* Drive(char letter) const;
};

// The longest socket path a socket address holds.
constexpr size_t kMaxSocketPathBytes = 107;

// The run-time files of a boot, by their fixed names under DIR/run.
// run/nbd.sock; for a machine so deep that this path is longer than kMaxSocketPathBytes (nbdkit
// and NBD clients cannot reach it), /tmp/korvane-UID/nbd-HASH.sock, the same for every program.
// The boot makes that folder (mode 0700) when it needs it.
std::string NbdSocketPath(const std::string& machine_directory);
std::string BootPidPath(const std::string& machine_directory);    // run/boot.pid
std::string BootLockPath(const std::string& machine_directory);   // run/boot.lock
// Written by a boot once it serves (its pid, the NBD socket and the exports, as JSON).
std::string BootReadyPath(const std::string& machine_directory);  // run/boot.ready
// The control endpoint of drive `letter` ("\\.\C:"): run/control-C.sock (letter upper case).
std::string ControlSocketPath(const std::string& machine_directory, char letter);

// The machine directory named by `option` (may be empty), else $KORVANE_MACHINE, else the default
// under $HOME. Made absolute; not checked.
std::string ResolveMachineDirectory(const std::string& option);

// Why `directory` (as resolved) holds no machine, in words naming it: the folder does not exist,
// or it has no machine.toml. Empty when DIR/machine.toml is there (whether or not it is valid).
std::string NoMachineReason(const std::string& directory);

// Reads DIR/machine.toml. On failure returns nullopt and one message naming the file, the key and
// what was expected.
std::optional<Machine> LoadMachine(const std::string& directory, std::string* error);

// The machine.toml text of `machine` (paths written relative to its directory where they lie
// inside it); LoadMachine reads it back to the same machine.
std::string MachineToToml(const Machine& machine);

// The computer name a machine gets when machine.toml names none: the directory's last name in
// capitals, other characters as '-', at most 15 characters.
std::string DefaultComputerName(const std::string& machine_directory);

}  // namespace machine
