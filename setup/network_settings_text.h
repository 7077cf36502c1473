// The text of the network control service's settings file, VEDivura.ini: five lines ending in
// CR LF, each a key, a colon, two blanks and the value in double quotes:
//
//   SERVER:  "<server>"
//   PORT:  "<port>"
//   TRANSPORT:  "TCP" 
//   NETWORKCONTROL:  "YES" 
//   RECONNECTTIME:  "5" 
//
// (the last three with one blank after the closing quote). Each text counts up to its first zero
// byte and at most 255 bytes; a null text is empty. The port is the port text's leading decimal
// number. An empty server, one holding a double quote or a line break, or a port outside
// 25010..25792 is refused. Depends on nothing, so the installer command can check a written file
// against the same bytes the setup library writes.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace setup {

constexpr int kLowestManagerPort = 25010;
constexpr int kHighestManagerPort = 25792;
constexpr size_t kMaxSettingsText = 255;

// The file's bytes, or nothing when the texts are refused.
std::optional<std::string> NetworkSettingsText(const char* server, const char* port);

}  // namespace setup
