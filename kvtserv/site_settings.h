// The network client's settings file, vedivura.ini beside the program (the setup library writes
// it as VEDivura.ini: five lines SERVER:, PORT:, TRANSPORT:, NETWORKCONTROL:, RECONNECTTIME:,
// each value between double quotes).
//
// Reading, as the client always has:
//   - at most the first kMaxSettingsBytes bytes count, up to the first zero byte;
//   - the whole text is turned to upper case;
//   - a key is found at its first occurrence anywhere, also inside a longer key ("PORT:" inside
//     "TRANSPORT:" when that stands first);
//   - from the key, the first double quote or line feed: a line feed (or neither) first means no
//     value; else the value runs to the next double quote or line feed, and again a line feed (or
//     neither) means no value.
// Network control is on when SERVER, PORT and TRANSPORT all have values.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvt {

constexpr size_t kMaxSettingsBytes = 1024;
constexpr uint32_t kDefaultReconnectSeconds = 30;
constexpr uint32_t kMinReconnectSeconds = 5;
constexpr uint32_t kMaxReconnectSeconds = 600;

struct SiteSettings {
  std::optional<std::string> server;
  std::optional<std::string> port;
  std::optional<std::string> transport;
  std::optional<std::string> reconnect_time;
  bool network_control_on = false;
};

// The value of `key` in `text` by the rule above (no change of case here).
std::optional<std::string> FindSettingsValue(std::string_view text, std::string_view key);

// The settings from the bytes read from the file.
SiteSettings ParseSiteSettings(std::string_view bytes_read);

// The leading decimal digits of `text` as a number (0 when there are none; saturates).
uint32_t LeadingDecimal(std::string_view text);

// Seconds between attempts: the reconnect time, 30 when missing or outside 5..600.
uint32_t ReconnectDelaySeconds(const std::optional<std::string>& reconnect_time);

// The port in 1..65535, or 0 when the text gives none.
uint16_t SettingsPort(const std::optional<std::string>& port);

}  // namespace kvt
