// The manager's commands as a person gives them (`korvane manager send`), the bytes they become
// on the wire, and the text of the manager's events and replies.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sitemanager {

constexpr int kDefaultReplyTimeoutMs = 10000;

// One command for clients.
struct ManagerSend {
  std::string to;        // a name (any case), a station number, or "all"
  std::string command;   // enable, disable, passwd, set-password, reboot, shutdown, cancel, nop,
                         // keepalive, raw
  std::vector<std::string> args;  // passwords; the hex bytes for raw
  int warn_seconds = -1;          // reboot/shutdown: -1 at once, else the warning's seconds
  bool envelope = false;
  int timeout_ms = kDefaultReplyTimeoutMs;
  uint16_t exact_station = 0;  // not 0: this station only, whatever `to` says
};

// The message bytes of a command for `station`; empty with *error for bad arguments.
// *awaits tells whether the client answers it (and with which code).
std::vector<uint8_t> BuildManagerCommand(const ManagerSend& send, uint16_t station,
                                         uint8_t* awaits, std::string* error);

// Whether a client's answer to `command` says it was carried out: enable answers the next start's
// status (protected), disable too (not protected), a password command KOR_PASSWORD_CHANGED or
// KOR_OK; anything else (a wrong password, a driver failure) is a refusal.
bool ReplyMeansDone(const std::string& command, uint16_t result);

// One event or reply as a person reads it ("M1 disable: KOR_NOT_PROTECTED (0x0023): not
// protected; done"). A reply that timed out gives two lines: the time-out, then what was learnt
// after it.
std::string EventText(const nlohmann::ordered_json& event);
// "KOR_PROTECTED (0x001F)".
std::string StatusText(uint16_t value);
// "KOR_BAD_PASSWORD (0xFFE1): wrong password; ..." (the words where the value has them).
std::string ResultText(uint16_t value);

}  // namespace sitemanager
