// The network control service's settings file, VEDivura.ini in the Windows directory, written
// from the texts an installer gives (its bytes: network_settings_text.h). Refused texts get the
// "IP NULL" warning and no file. The file replaces an earlier one whole.
#pragma once

#include "setup/network_settings_text.h"
#include "setup/setup_machine.h"

namespace setup {

// Writes the file (or shows the warning). True when it was written.
bool WriteNetworkSettingsFile(const SetupMachine& machine, const char* server, const char* port);

}  // namespace setup
