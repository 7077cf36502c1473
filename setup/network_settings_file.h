// The network control service's settings file, VEDivura.ini in the Windows directory: five lines
// ending in CR LF, each a key, a colon, two blanks and the value in double quotes:
//
//   SERVER:  "<server>"
//   PORT:  "<port>"
//   TRANSPORT:  "TCP" 
//   NETWORKCONTROL:  "YES" 
//   RECONNECTTIME:  "5" 
//
// (the last three with one blank after the closing quote). The port is the port text's leading
// decimal number. An empty server, one holding a double quote or a line break, or a port outside
// 25010..25792 gets the "IP NULL" warning and no file. The file replaces an earlier one whole.
#pragma once
#include <optional>
#include <string>

#include "setup/setup_machine.h"

namespace setup {

constexpr int kLowestManagerPort = 25010;
constexpr int kHighestManagerPort = 25792;
constexpr size_t kMaxSettingsText = 255;

// The file's bytes, or nothing when the texts are refused.
std::optional<std::string> NetworkSettingsText(const char* server, const char* port);

// Writes the file (or shows the warning). True when it was written.
bool WriteNetworkSettingsFile(const SetupMachine& machine, const char* server, const char* port);

}  // namespace setup
