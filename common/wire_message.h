// The messages between the service's network client and the administrator's manager, byte for
// byte. Both ends use this file: the service builds its four messages and reads the manager's
// commands; `korvane manager` builds the commands and checks the client's messages.
//
// Every number is little-endian. A message starts with a 6-byte header:
//   0 u8 marker (0x7E plain, 0x7F envelope) | 1 u16 total length, header included | 3 u8 code |
//   4 u16 station id
// then a 16-bit value (offset 6), a 32-bit field (offset 8: a block count, or 1 in a warning),
// and blocks from offset 12, each a u32 length and that many bytes.
//
// Client messages (always plain):
//   1 CLIENT_INFO  45 + n bytes, station 127: value 0xFF01, count 4, the computer name with its
//                  zero (n + 1 bytes), two empty blocks, the 12-byte status record, 4 zero bytes
//   6 KEEPALIVE    28 bytes: value 0x20, count 1, the status record
//   11 STATE_REPLY, 17 PASSWORD_REPLY  12 bytes: the result as value, count 0
// The status record is six u16: status at start, next-boot status, four times 0xFF01.
//
// Reading the manager's commands (ParseManagerCommand) never reaches outside the bytes it is
// given: a field or block that would lie outside makes the command kMalformed, and the service
// ignores it without reply. A disable block holds at least 1 byte (the password's zero), a
// warning block at least 4 (the seconds).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt {

constexpr uint8_t kPlainMarker = 0x7E;
constexpr uint8_t kEnvelopeMarker = 0x7F;
constexpr size_t kHeaderBytes = 6;
constexpr size_t kMaxMessageBytes = 0xFFFF;
constexpr uint16_t kClientInfoStation = 127;
constexpr uint16_t kReservedValue = 0xFF01;
constexpr size_t kStatusRecordBytes = 12;
constexpr size_t kMaxComputerName = 15;

// Codes from the manager.
constexpr uint8_t kMsgIdentify = 1;
constexpr uint8_t kMsgNop = 4;
constexpr uint8_t kMsgKeepAliveRequest = 5;
constexpr uint8_t kMsgRebootNow = 8;
constexpr uint8_t kMsgEnable = 9;
constexpr uint8_t kMsgDisable = 10;
constexpr uint8_t kMsgRebootWarn = 12;
constexpr uint8_t kMsgCancel = 13;
constexpr uint8_t kMsgChangePassword = 15;
constexpr uint8_t kMsgSetPassword = 16;
constexpr uint8_t kMsgShutdownNow = 25;
constexpr uint8_t kMsgShutdownWarn = 26;
constexpr uint8_t kMsgCancelShutdown = 27;
// Codes from the client.
constexpr uint8_t kMsgClientInfo = 1;
constexpr uint8_t kMsgKeepAlive = 6;
constexpr uint8_t kMsgStateReply = 11;
constexpr uint8_t kMsgPasswordReply = 17;

struct MessageHeader {
  uint8_t marker = kPlainMarker;
  uint16_t total = 0;
  uint8_t code = 0;
  uint16_t station = 0;
};

// The header of `data` (at least kHeaderBytes).
MessageHeader ReadHeader(const uint8_t* data);

uint16_t LoadU16(const uint8_t* p);
uint32_t LoadU32(const uint8_t* p);
void StoreU16(uint8_t* p, uint16_t v);
void StoreU32(uint8_t* p, uint32_t v);

struct StatusPair {
  uint16_t status_at_start = kReservedValue;
  uint16_t next_boot = kReservedValue;
};

// ---- The client's messages.
// `name` longer than kMaxComputerName is cut there.
std::vector<uint8_t> BuildClientInfo(std::string_view name, StatusPair status);
std::vector<uint8_t> BuildKeepAlive(uint16_t station, StatusPair status);
std::vector<uint8_t> BuildStateReply(uint16_t station, int16_t result);
std::vector<uint8_t> BuildPasswordReply(uint16_t station, int16_t result);

// ---- The manager's messages (plain; see wire_envelope.h to wrap one).
std::vector<uint8_t> BuildSimpleCommand(uint8_t code, uint16_t station);  // identify, nop, ...
// Disable: one block, the password and its zero.
std::vector<uint8_t> BuildDisable(uint16_t station, std::string_view password);
// Warning (code 12 or 26): field 1 at offset 8, one 4-byte block with the seconds.
std::vector<uint8_t> BuildWarning(uint8_t code, uint16_t station, uint32_t seconds,
                                  uint32_t field = 1);
// Change (15): old and new password, each a block without a terminator.
std::vector<uint8_t> BuildChangePassword(uint16_t station, std::string_view old_password,
                                         std::string_view new_password);
// Set (16): an empty first block, then the new password.
std::vector<uint8_t> BuildSetPassword(uint16_t station, std::string_view new_password);

// ---- A manager command as the service reads it.
struct ManagerCommand {
  enum class Kind { kIgnored, kMalformed, kIdentify, kNop, kKeepAliveRequest, kRebootNow,
                    kShutdownNow, kEnable, kDisable, kRebootWarn, kShutdownWarn, kCancel,
                    kChangePassword, kSetPassword };
  Kind kind = Kind::kIgnored;
  uint8_t code = 0;
  uint16_t station = 0;              // identify
  std::vector<uint8_t> password;     // disable (without its last byte), set: the new one
  std::vector<uint8_t> old_password;  // change
  std::vector<uint8_t> new_password;  // change
  int32_t seconds = 0;               // warnings, as the signed number the wire carries
  bool warning_requested = false;    // warnings: the field at offset 8 was 1
  std::string problem;               // kMalformed: what lay outside
};

// Reads a plain message of `size` bytes (an envelope's inner message once opened). Fields are
// read inside `size` only; the header's total is not consulted.
ManagerCommand ParseManagerCommand(const uint8_t* data, size_t size);

// ---- A client message as the manager reads it: every field checked.
struct ClientMessage {
  enum class Kind { kClientInfo, kKeepAlive, kStateReply, kPasswordReply };
  Kind kind = Kind::kKeepAlive;
  uint16_t station = 0;
  std::string name;        // client info
  StatusPair status;       // client info, keep-alive
  int16_t result = 0;      // replies
};

// The message `data` of `size` bytes (one whole framed message); nullopt with *error saying
// what is wrong.
std::optional<ClientMessage> ParseClientMessage(const uint8_t* data, size_t size,
                                                std::string* error);

// The name of a manager or client code ("KEEPALIVE_REQUEST"), or "" when unknown.
const char* ManagerCodeName(uint8_t code);

}  // namespace kvt
