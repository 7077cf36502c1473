/*
 * Turns a person's command (ManagerSend) into the message bytes for one station, and turns the
 * manager's event and reply objects into readable lines. BuildManagerCommand converts any
 * passwords first, checks the argument count for each command and picks a kvt builder. It records
 * in *awaits the reply code the client will send, or 0 when none comes, and wraps the message in
 * an envelope when asked, except for raw. EventText reads the "event" field and otherwise treats
 * the object as a reply from Send, building on StatusText and ResultText.
 */
#include "sitemanager/manager_command.h"

#include <cctype>
#include <cstdio>

#include "common/result_codes.h"
#include "common/wire_envelope.h"
#include "common/wire_message.h"
#include "platform/win32/windows_1252.h"

namespace sitemanager {

using nlohmann::ordered_json;

namespace {

// Takes hex digits that may be split by spaces or colons; any other character fails. It appends to
// *out, so the caller passes an empty vector. Example: "0a:1B ff" collects "0a1Bff" and yields the
// bytes 0x0A 0x1B 0xFF.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits.push_back(c);
    } else if (c != ' ' && c != ':') {
      return false;
    }
  }
  // Fails on no digits, on an odd count (a dangling half byte, as in "abc"), or on more bytes than
  // one message may hold.
  if (digits.empty() || digits.size() % 2 != 0 || digits.size() / 2 > kvt::kMaxMessageBytes) {
    return false;
  }
  for (size_t i = 0; i < digits.size(); i += 2) {
    // Each pair of digits becomes one byte. stoi cannot meet a non-hex character here, because the
    // loop above kept only hex digits.
    out->push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

std::string FormatSeconds(double seconds) {
  char text[32];
  // %g drops trailing zeros: 10.0 gives "10 s" and 2.5 gives "2.5 s".
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

// Example: {"command":"reboot","warn":30} gives "reboot-warn 30"; with no "warn" it is just
// "reboot".
std::string CommandLabel(const ordered_json& j) {
  std::string label = j.value("command", "");
  if (j.contains("warn")) label += "-warn " + std::to_string(j["warn"].get<int>());
  return label;
}

// Uses the station name when there is one, else the peer address, else "?".
std::string Who(const ordered_json& j) {
  const std::string name = j.value("name", "");
  if (!name.empty()) return name;
  return j.value("peer", "?");
}

}  // namespace

std::string StatusText(uint16_t value) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04X", unsigned(value));
  // Looked up as a signed 16-bit value. A known code prints as "NAME (0x....)" and an unknown one
  // as the hex alone.
  const char* name = kor::ResultName(static_cast<int16_t>(value));
  return name != nullptr ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

std::string ResultText(uint16_t value) {
  const char* meaning = kor::ResultMeaning(static_cast<int16_t>(value));
  return meaning != nullptr ? StatusText(value) + ": " + meaning : StatusText(value);
}

// Only enable, disable and the two password commands have a test for done. Every other command,
// and any result not listed, counts as not done.
bool ReplyMeansDone(const std::string& command, uint16_t result) {
  if (command == "enable") return result == 0x001F;
  if (command == "disable") return result == 0x0023 || result == 0xFFDC;
  if (command == "passwd" || command == "set-password") {
    return result == static_cast<uint16_t>(kor::KOR_PASSWORD_CHANGED) ||
           result == static_cast<uint16_t>(kor::KOR_OK);
  }
  return false;
}

std::vector<uint8_t> BuildManagerCommand(const ManagerSend& send, uint16_t station,
                                         uint8_t* awaits, std::string* error) {
  *awaits = 0;
  const std::string& c = send.command;
  auto need = [&](size_t n) {
    if (send.args.size() == n) return true;
    *error = c + " takes " + std::to_string(n) + " argument(s)";
    return false;
  };
  // Passwords go out in the one encoding of every program (code page 1252), as KorStat sends them.
  std::vector<std::string> passwords;
  // Every argument of these three commands is a password. They are converted before the count is
  // checked, so a conversion error can be reported in place of a wrong count.
  if (c == "disable" || c == "passwd" || c == "set-password") {
    for (const std::string& a : send.args) {
      std::string bytes;
      if (!win32::PasswordFromUtf8(a, &bytes, error)) return {};
      passwords.push_back(bytes);
    }
  }
  std::vector<uint8_t> m;
  if (c == "enable") {
    if (!need(0)) return {};
    m = kvt::BuildSimpleCommand(kvt::kMsgEnable, station);
    *awaits = kvt::kMsgStateReply;
  } else if (c == "disable") {
    if (!need(1)) return {};
    m = kvt::BuildDisable(station, passwords[0]);
    *awaits = kvt::kMsgStateReply;
  } else if (c == "passwd") {
    if (!need(2)) return {};
    m = kvt::BuildChangePassword(station, passwords[0], passwords[1]);
    *awaits = kvt::kMsgPasswordReply;
  } else if (c == "set-password") {
    if (!need(1)) return {};
    m = kvt::BuildSetPassword(station, passwords[0]);
    *awaits = kvt::kMsgPasswordReply;
  } else if (c == "reboot" || c == "shutdown") {
    if (!need(0)) return {};
    const bool reboot = c == "reboot";
    // A negative warn_seconds sends the immediate form. Zero or more sends a warning that carries
    // that many seconds.
    if (send.warn_seconds < 0) {
      m = kvt::BuildSimpleCommand(reboot ? kvt::kMsgRebootNow : kvt::kMsgShutdownNow, station);
    } else {
      m = kvt::BuildWarning(reboot ? kvt::kMsgRebootWarn : kvt::kMsgShutdownWarn, station,
                            static_cast<uint32_t>(send.warn_seconds));
    }
  } else if (c == "cancel") {
    if (!need(0)) return {};
    m = kvt::BuildSimpleCommand(kvt::kMsgCancel, station);
  } else if (c == "nop") {
    if (!need(0)) return {};
    m = kvt::BuildSimpleCommand(kvt::kMsgNop, station);
  } else if (c == "keepalive") {
    if (!need(0)) return {};
    m = kvt::BuildSimpleCommand(kvt::kMsgKeepAliveRequest, station);
  } else if (c == "raw") {
    if (!need(1)) return {};
    if (!ParseHex(send.args[0], &m)) {
      *error = "raw takes an even number of hexadecimal digits (at most 65535 bytes)";
      return {};
    }
    // Returns before the envelope step, so envelope has no effect on raw.
    return m;  // as given: no envelope
  } else {
    *error = "unknown command '" + c + "'";
    return {};
  }
  if (send.envelope) m = kvt::WrapInEnvelope(m);
  return m;
}

std::string EventText(const ordered_json& j) {
  const std::string event = j.value("event", "");
  // A status key that is missing prints as the 0xFF01 default.
  auto st = [&](const char* key) { return StatusText(j.value(key, uint16_t{0xFF01})); };
  if (event == "listening") return "listening on " + j.value("address", "");
  if (event == "client-info") {
    return Who(j) + " station " + std::to_string(j.value("station", 0)) + " connected from " +
           j.value("peer", "") + ": now " + st("status_at_start") + ", next start " +
           st("next_boot");
  }
  if (event == "keepalive") return Who(j) + " keepalive: next start " + st("next_boot");
  if (event == "state-reply" || event == "password-reply") {
    return Who(j) + " " + event + ": " + ResultText(static_cast<uint16_t>(j.value("result", 0)));
  }
  if (event == "closed") return Who(j) + " closed";
  if (event == "protocol-error") return Who(j) + " protocol error: " + j.value("error", "");
  if (event == "sent") return Who(j) + " " + CommandLabel(j) + ": sent";
  // A reply of send.
  const std::string head = Who(j) + " " + CommandLabel(j) + ": ";
  auto outcome = [&j] {
    const auto result = static_cast<uint16_t>(j.value("result", 0));
    return ResultText(result) + (j.value("done", false) ? "; carried out" : "; refused");
  };
  // A timed-out reply gives two lines: the time-out, then the late result, or the next start
  // learnt from a keep-alive, or the error text.
  if (j.contains("timed_out_s")) {
    std::string text = head + "no answer within " + FormatSeconds(j["timed_out_s"].get<double>()) +
                       "; the client may still carry it out";
    if (j.contains("result")) return text + "\n" + head + "answered later: " + outcome();
    if (j.contains("next_boot")) {
      return text + "\n" + head + "still no answer; the client's next start is now " +
             ResultText(j["next_boot"].get<uint16_t>());
    }
    return text + "\n" + head + j.value("error", "still no answer");
  }
  if (j.contains("error")) return head + j.value("error", "");
  if (j.contains("result")) return head + outcome();
  return head + "sent";
}

}  // namespace sitemanager
