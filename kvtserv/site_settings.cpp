/*
 * Reads the client's settings text into four optional values and a network-control flag, then
 * turns the port and reconnect texts into checked numbers. ParseSiteSettings trims and upper-cases
 * the text before it calls FindSettingsValue for each key, so keys and values of any case match.
 * The two numeric helpers share LeadingDecimal, which reads only the digits at the front of a
 * value.
 */
#include "kvtserv/site_settings.h"

namespace kvt {

std::optional<std::string> FindSettingsValue(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t open = text.find_first_of("\"\n", at);
  if (open == std::string_view::npos || text[open] == '\n') return std::nullopt;
  const size_t close = text.find_first_of("\"\n", open + 1);
  if (close == std::string_view::npos || text[close] == '\n') return std::nullopt;
  // For `PORT:  "7300"`, open is the first quote and close is the next one, so close - open - 1 is
  // 4 characters and the value is 7300.
  return std::string(text.substr(open + 1, close - open - 1));
}

SiteSettings ParseSiteSettings(std::string_view bytes_read) {
  std::string text(bytes_read.substr(0, kMaxSettingsBytes));
  // Nothing after a zero byte is searched, even when it falls within the first kMaxSettingsBytes.
  if (const size_t zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
  for (char& c : text) {
    // Only ASCII letters change, and values come back upper-cased too: lab-host becomes LAB-HOST.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  SiteSettings s;
  s.server = FindSettingsValue(text, "SERVER:");
  s.port = FindSettingsValue(text, "PORT:");
  s.transport = FindSettingsValue(text, "TRANSPORT:");
  s.reconnect_time = FindSettingsValue(text, "RECONNECTTIME:");
  s.network_control_on = s.server && s.port && s.transport;
  return s;
}

uint32_t LeadingDecimal(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // The check after each digit keeps the 64-bit sum from overflowing. For example, "4294967296"
    // stops at 0xFFFFFFFF, which then falls outside both the port and the reconnect ranges.
    if (value > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(value);
}

uint32_t ReconnectDelaySeconds(const std::optional<std::string>& reconnect_time) {
  if (!reconnect_time) return kDefaultReconnectSeconds;
  const uint32_t v = LeadingDecimal(*reconnect_time);
  if (v < kMinReconnectSeconds || v > kMaxReconnectSeconds) return kDefaultReconnectSeconds;
  return v;
}

uint16_t SettingsPort(const std::optional<std::string>& port) {
  if (!port) return 0;
  const uint32_t v = LeadingDecimal(*port);
  // "25100abc" gives 25100. "65536" gives 0, the same answer as a missing port.
  return v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

}  // namespace kvt
