/*
 * Writes the network server and port text to VEDivura.ini in the Windows directory, showing a box
 * instead when NetworkSettingsText rejects them.
 */
#include "setup/network_settings_file.h"

#include "setup/message_box.h"
#include "setup/replace_file.h"

namespace setup {

bool WriteNetworkSettingsFile(const SetupMachine& machine, const char* server, const char* port) {
  const auto text = NetworkSettingsText(server, port);
  if (!text) {
    ShowMessageBox("IP address cannot be empty and port must be valid.  Please enter a valid "
                   "server address and a port from 25010 to 25792.",
                   "IP NULL");
    return false;
  }
  return ReplaceFile(machine, machine.WindowsDirectory() + "\\VEDivura.ini", *text);
}

}  // namespace setup
