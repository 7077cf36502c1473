/*
 * Looks for a Novell client by scanning the WinLogon key's values for GinaDLL. On install or
 * removal it then creates or deletes the NWCAD.kor marker in the Windows directory and writes
 * DisableCAD in both the WinLogon and Policies\System keys. The marker ties removal to
 * installation: only a machine whose marker exists gets DisableCAD set back to 1.
 */
#include "setup/novell_logon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "setup/message_box.h"
#include "setup/registry_values.h"

namespace setup {
namespace {

bool IsNovellClient(const SetupMachine& machine) {
  win32::RegistryKey key;
  if (machine.registry.OpenKey(win32::Registry::Root(win32::Hive::kLocalMachine), kWinLogonKey,
                               win32::kKeyRead, &key) != win32::kOk) {
    return false;
  }
  // Values are read by index until EnumValue fails, so running out before a GinaDLL value means
  // the machine is not a Novell client.
  for (uint32_t i = 0;; ++i) {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (machine.registry.EnumValue(key, i, &name, &type, &data) != win32::kOk) return false;
    if (name != "GinaDLL") continue;
    const std::string text(data.begin(), data.end());
    // Comparing through c_str stops at the first zero byte, so data stored as "NWGINA.DLL" with a
    // trailing zero still matches; any other case or spelling does not.
    return text.c_str() == std::string("NWGINA.DLL");
  }
}

bool CombinationRequired(const SetupMachine& machine) {
  // The first key that yields a DisableCAD decides; Policies\System is read only when the WinLogon
  // read yields nothing.
  if (auto v = MachineDword(machine, kWinLogonKey, "DisableCAD")) return *v == 0;
  if (auto v = MachineDword(machine, kPoliciesSystemKey, "DisableCAD")) return *v == 0;
  return false;
}

}  // namespace

int AdjustNovellLogon(const SetupMachine& machine, bool install) {
  if (!IsNovellClient(machine)) return 0;
  const std::string marker = machine.HostPath(machine.WindowsDirectory() + "\\NWCAD.kor");
  if (install && !CombinationRequired(machine)) {
    if (!marker.empty()) {
      // O_EXCL leaves an existing marker untouched, and a failed create is ignored; the registry
      // values are written either way.
      const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    if (SetMachineDword(machine, kWinLogonKey, "DisableCAD", 0) != 0) {
      ShowMessageBox("Winlogon Create", "Error");
    }
    SetMachineDword(machine, kPoliciesSystemKey, "DisableCAD", 0);
  } else if (!install && CombinationRequired(machine)) {
    // Without the marker, removal leaves both DisableCAD values as they are.
    if (!marker.empty() && ::access(marker.c_str(), F_OK) == 0) {
      ::unlink(marker.c_str());
      SetMachineDword(machine, kWinLogonKey, "DisableCAD", 1);
      SetMachineDword(machine, kPoliciesSystemKey, "DisableCAD", 1);
    }
  }
  return 1;
}

}  // namespace setup
