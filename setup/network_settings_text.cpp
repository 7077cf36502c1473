/*
 * Builds the settings file's bytes from the server and port texts. Both texts are cut at 255
 * bytes, and the port's leading digits become a number. The texts are refused unless the server is
 * non-empty, holds no quote or line break, and the port lies in the manager range.
 */
#include "setup/network_settings_text.h"

#include <cstring>

namespace setup {

std::optional<std::string> NetworkSettingsText(const char* server_text, const char* port_text) {
  const std::string server =
      server_text == nullptr ? "" : std::string(server_text, ::strnlen(server_text, kMaxSettingsText));
  const std::string port = port_text == nullptr ? "" : std::string(port_text, ::strnlen(port_text, kMaxSettingsText));
  // -1 marks a port text that does not start with a digit, so "abc" or "" fails the range check.
  long number = -1;
  size_t i = 0;
  if (i < port.size() && port[i] >= '0' && port[i] <= '9') {
    number = 0;
    for (; i < port.size() && port[i] >= '0' && port[i] <= '9'; ++i) {
      number = number * 10 + (port[i] - '0');
      if (number > 99999) break;  // far past any port: refused below
    }
  }
  if (server.empty() || server.find_first_of("\"\r\n") != std::string::npos ||
      number < kLowestManagerPort || number > kHighestManagerPort) {
    return std::nullopt;
  }
  return "SERVER:  \"" + server + "\"\r\nPORT:  \"" + std::to_string(number) +
         "\"\r\nTRANSPORT:  \"TCP\" \r\nNETWORKCONTROL:  \"YES\" \r\nRECONNECTTIME:  \"5\" \r\n";
}

}  // namespace setup
