/*
 * Builds the starting tree of one hive for a machine, in memory, chosen by its Windows version.
 * Key walks a backslash path and creates each missing key on the way, and the small Text, Expand
 * and Number helpers set typed values through a node pointer. ShellFolders and ProfilesOf fill the
 * shell folder keys from the profile paths of that version. DefaultHive returns early for the
 * current-user hive, and for the local-machine hive it returns again before the device class and
 * service keys when the version is not in the NT family. Nothing here touches a file.
 */
#include "platform/win32/registry_defaults.h"

#include <string>

#include "platform/win32/machine_facts.h"

namespace win32 {

namespace {

// Takes one name per backslash-separated part and reuses any existing key whose name matches
// without regard to case. An empty path gives root itself, and a trailing backslash adds no key.
RegistryNode* Key(RegistryNode* root, const std::string& path) {
  RegistryNode* at = root;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string::npos) j = path.size();
    bool created = false;
    at = at->AddSubkey(path.substr(i, j - i), &created);
    i = j + 1;
  }
  return at;
}

// StringBytes adds one terminating zero, so "Explorer.exe" is stored as 13 bytes.
void Text(RegistryNode* key, const char* name, const std::string& text) {
  key->SetValue(name, kRegString, StringBytes(text));
}
void Expand(RegistryNode* key, const char* name, const std::string& text) {
  key->SetValue(name, kRegExpandString, StringBytes(text));
}
// DwordBytes stores the number as four little-endian bytes.
void Number(RegistryNode* key, const char* name, uint32_t value) {
  key->SetValue(name, kRegDword, DwordBytes(value));
}

struct Profiles {
  std::string all_users;         // as a path
  std::string all_users_expand;  // as an expandable string
  std::string user;
  std::string user_expand;
};

// drive is the first two characters of the Windows directory, such as "C:" from "C:\WINDOWS".
// Versions not named in the switch get folders under the Windows directory, and there the user
// profile is the Windows directory itself.
Profiles ProfilesOf(const machine::Machine& m) {
  const std::string& windows = m.windows_directory;
  const std::string drive = windows.substr(0, 2);
  switch (m.windows_version) {
    case machine::WindowsVersion::kXp:
    case machine::WindowsVersion::k2000:
      return {drive + "\\Documents and Settings\\All Users", "%ALLUSERSPROFILE%",
              drive + "\\Documents and Settings\\User", "%USERPROFILE%"};
    case machine::WindowsVersion::kNt4:
      return {windows + "\\Profiles\\All Users", "%SystemRoot%\\Profiles\\All Users",
              windows + "\\Profiles\\User", "%USERPROFILE%"};
    default:
      return {windows + "\\All Users", windows + "\\All Users", windows, windows};
  }
}

// Pointers into a hive move when a sibling is added: every value is set through its path.
void ShellFolders(RegistryNode* root, const std::string& explorer, const std::string& base,
                  const std::string& expand_base, bool common) {
  const struct {
    const char* common_name;
    const char* user_name;
    const char* below;
  } folders[] = {
      {"Common Startup", "Startup", "\\Start Menu\\Programs\\Startup"},
      {"Common Programs", "Programs", "\\Start Menu\\Programs"},
      {"Common Start Menu", "Start Menu", "\\Start Menu"},
      {"Common Desktop", "Desktop", "\\Desktop"},
      {"Common AppData", "AppData", "\\Application Data"},
      {"Common Documents", "Personal", common ? "\\Documents" : "\\My Documents"},
  };
  for (const auto& f : folders) {
    // The common flag picks the all-users name and the documents folder: "Common Documents" with
    // "\Documents" for the machine, or "Personal" with "\My Documents" for the user.
    const char* name = common ? f.common_name : f.user_name;
    Text(Key(root, explorer + "\\Shell Folders"), name, base + f.below);
    Expand(Key(root, explorer + "\\User Shell Folders"), name, expand_base + f.below);
  }
}

}  // namespace

// Each node pointer held below is used before any sibling of its key, or of a key above it, is
// added. Moving a Key call ahead of a pointer's last use can break that order.
RegistryNode DefaultHive(Hive hive, const machine::Machine& machine) {
  RegistryNode root;
  const MachineFacts facts(machine);
  const bool nt = facts.IsNtFamily();
  // pnp is true only for XP and 2000, and only those versions get the device class keys and the
  // PartMgr driver.
  const bool pnp = machine.windows_version == machine::WindowsVersion::kXp ||
                   machine.windows_version == machine::WindowsVersion::k2000;
  const Profiles profiles = ProfilesOf(machine);
  const std::string drive = machine.windows_directory.substr(0, 2);

  // The current-user hive holds only its shell folders and an empty Run key.
  if (hive == Hive::kCurrentUser) {
    const std::string explorer = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
    ShellFolders(&root, explorer, profiles.user, profiles.user_expand, false);
    Key(&root, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    return root;
  }

  const std::string current = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  RegistryNode* cv = Key(&root, current);
  Text(cv, "ProgramFilesDir", drive + "\\Program Files");
  Text(cv, "CommonFilesDir", drive + "\\Program Files\\Common Files");
  ShellFolders(&root, current + "\\Explorer", profiles.all_users, profiles.all_users_expand,
               true);
  Key(&root, current + "\\Run");
  if (nt) {
    Key(&root, current + "\\Policies\\System");
  } else {
    Key(&root, current + "\\RunServices");
  }

  const VersionReport v = facts.Version();
  if (nt) {
    RegistryNode* ntcv = Key(&root, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    Text(ntcv, "CurrentVersion", std::to_string(v.major) + "." + std::to_string(v.minor));
    Text(ntcv, "CurrentBuildNumber", std::to_string(v.build));
    Text(ntcv, "SystemRoot", machine.windows_directory);
    RegistryNode* winlogon =
        Key(&root, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon");
    Text(winlogon, "Shell", "Explorer.exe");
    Text(winlogon, "Userinit", facts.SystemDirectory() + "\\userinit.exe,");
  } else {
    // Only the low 16 bits of the build are written: minor 10 with build 0x00011111 gives
    // "4.10.4369".
    Text(cv, "VersionNumber", "4." + std::to_string(v.minor) + "." + std::to_string(v.build & 0xFFFF));
  }

  const std::string control = "SYSTEM\\CurrentControlSet\\Control";
  // Without a computer name, only the ComputerName key is made, with no value, and
  // ActiveComputerName is not created.
  if (auto name = facts.ComputerName()) {
    Text(Key(&root, control + "\\ComputerName\\ComputerName"), "ComputerName", *name);
    Text(Key(&root, control + "\\ComputerName\\ActiveComputerName"), "ComputerName", *name);
  } else {
    Key(&root, control + "\\ComputerName\\ComputerName");
  }
  RegistryNode* tz = Key(&root, control + "\\TimeZoneInformation");
  Number(tz, "Bias", 0);
  Text(tz, "StandardName", "Coordinated Universal Time");
  Number(tz, "StandardBias", 0);
  Text(tz, "DaylightName", "Coordinated Universal Time");
  Number(tz, "DaylightBias", 0);
  Number(tz, "ActiveTimeBias", 0);

  // Versions outside the NT family stop here, with no Class or Services keys.
  if (!nt) return root;

  if (pnp) {
    const std::string classes = control + "\\Class\\";
    RegistryNode* disk = Key(&root, classes + "{4D36E967-E325-11CE-BFC1-08002BE10318}");
    // An empty name sets the key's default value.
    Text(disk, "", "Disk drives");
    Text(disk, "Class", "DiskDrive");
    disk->SetValue("UpperFilters", kRegMultiString, MultiStringBytes({"PartMgr"}));
    RegistryNode* floppy = Key(&root, classes + "{4D36E980-E325-11CE-BFC1-08002BE10318}");
    Text(floppy, "", "Floppy disk drives");
    Text(floppy, "Class", "FloppyDisk");
    RegistryNode* fdc = Key(&root, classes + "{4D36E969-E325-11CE-BFC1-08002BE10318}");
    Text(fdc, "", "Floppy disk controllers");
    Text(fdc, "Class", "fdc");
  }

  const std::string services = "SYSTEM\\CurrentControlSet\\Services\\";
  // Every driver gets the same five values. ImagePath is relative, for example
  // "System32\DRIVERS\Disk.sys" for Disk.
  const auto driver = [&](const char* name, const char* group, uint32_t start,
                          uint32_t error_control) {
    RegistryNode* s = Key(&root, services + name);
    Number(s, "Type", 1);
    Number(s, "Start", start);
    Number(s, "ErrorControl", error_control);
    Text(s, "Group", group);
    Expand(s, "ImagePath", std::string("System32\\DRIVERS\\") + name + ".sys");
  };
  if (pnp) driver("PartMgr", "Filter", 0, 1);
  driver("Disk", "SCSI Class", 0, 1);
  driver("Fdc", "System Bus Extender", 3, 1);
  // Floppy's Start value differs between the versions with and without pnp.
  driver("Floppy", "Primary disk", pnp ? 3 : 1, 0);
  RegistryNode* netlogon = Key(&root, services + "Netlogon");
  Number(netlogon, "Type", 0x20);
  Number(netlogon, "Start", 3);
  Number(netlogon, "ErrorControl", 1);
  Expand(netlogon, "ImagePath", "%SystemRoot%\\System32\\lsass.exe");
  // These keys are created with no values. The second EventLog path reuses the EventLog key made
  // by the first.
  Key(&root, services + "Netlogon\\Parameters");
  Key(&root, services + "EventLog\\Application");
  Key(&root, services + "EventLog\\System");
  return root;
}

}  // namespace win32
