/*
 * Encodes and decodes the client and manager messages. Every builder chains one anonymous Builder,
 * which writes the plain header, appends little-endian values and length-prefixed blocks, and
 * writes the total last in Done. Both parsers read blocks through Reader, whose checks keep each
 * read inside the given bytes. ParseManagerCommand always returns a command, classing bad input as
 * kMalformed or kIgnored. ParseClientMessage checks every field and answers nullopt with a reason.
 */
#include "common/wire_message.h"

#include <algorithm>

namespace kvt {

uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void StoreU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The six bytes are read without a bounds check, so callers make sure the header is there first.
MessageHeader ReadHeader(const uint8_t* data) {
  return {data[0], LoadU16(data + 1), data[3], LoadU16(data + 4)};
}

namespace {

// A message under construction: header first, fields appended, the total set at the end.
class Builder {
 public:
  // The total at bytes 1 and 2 stays zero here; only Done writes it, once every field has been
  // appended.
  Builder(uint8_t code, uint16_t station) : bytes_(kHeaderBytes, 0) {
    bytes_[0] = kPlainMarker;
    bytes_[3] = code;
    StoreU16(&bytes_[4], station);
  }
  Builder& U16(uint16_t v) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 2);
    StoreU16(&bytes_[at], v);
    return *this;
  }
  Builder& U32(uint32_t v) {
    const size_t at = bytes_.size();
    bytes_.resize(at + 4);
    StoreU32(&bytes_[at], v);
    return *this;
  }
  // A u32 length, then the bytes. A zero size appends only the length, which is how the empty
  // blocks are written.
  Builder& Block(const void* data, size_t size) {
    U32(static_cast<uint32_t>(size));
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    return *this;
  }
  // A 16-byte block: the length 12, then the two status values and four times 0xFF01.
  Builder& Status(StatusPair s) {
    U32(kStatusRecordBytes);
    U16(s.status_at_start).U16(s.next_boot);
    for (int i = 0; i < 4; ++i) U16(kReservedValue);
    return *this;
  }
  // Over 0xFFFF bytes the total cannot fit its 16 bits, so the result is empty. bytes_ is moved
  // out, so one Builder gives one message.
  std::vector<uint8_t> Done() {
    if (bytes_.size() > kMaxMessageBytes) return {};
    StoreU16(&bytes_[1], static_cast<uint16_t>(bytes_.size()));
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
};

std::string WithZero(std::string_view text) {
  std::string s(text);
  s.push_back('\0');
  return s;
}

// Reads blocks of a message, never outside its bytes.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Compares width with size_ - at rather than at + width with size_, so a huge width cannot wrap:
  // size 20, at 16, width 8 is refused since 8 > 4.
  bool Has(size_t at, size_t width) const { return at <= size_ && width <= size_ - at; }
  // The block at `*at`: its bytes, and *at moved past it. False when it does not fit.
  bool Block(size_t* at, std::vector<uint8_t>* out) const {
    // On failure *at and out are left as they were. Once Has(*at, 4) passes, *at + 4 is at most
    // size_, so the second check cannot wrap.
    if (!Has(*at, 4)) return false;
    const uint32_t length = LoadU32(data_ + *at);
    if (!Has(*at + 4, length)) return false;
    out->assign(data_ + *at + 4, data_ + *at + 4 + length);
    *at += 4 + static_cast<size_t>(length);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

// 12 bytes of header, value and count, a name block of 4 + n + 1, two empty blocks of 4, the
// 16-byte status block and 4 zero bytes give 45 + n. The name "PC01" makes 49.
std::vector<uint8_t> BuildClientInfo(std::string_view name, StatusPair status) {
  const std::string named = WithZero(name.substr(0, kMaxComputerName));
  return Builder(kMsgClientInfo, kClientInfoStation)
      .U16(kReservedValue)
      .U32(4)
      .Block(named.data(), named.size())
      .Block(nullptr, 0)
      .Block(nullptr, 0)
      .Status(status)
      .U32(0)
      .Done();
}

std::vector<uint8_t> BuildKeepAlive(uint16_t station, StatusPair status) {
  return Builder(kMsgKeepAlive, station).U16(0x20).U32(1).Status(status).Done();
}

// A 12-byte message. A negative result travels as its 16-bit pattern, so -1 becomes 0xFFFF.
std::vector<uint8_t> BuildStateReply(uint16_t station, int16_t result) {
  return Builder(kMsgStateReply, station).U16(static_cast<uint16_t>(result)).U32(0).Done();
}

std::vector<uint8_t> BuildPasswordReply(uint16_t station, int16_t result) {
  return Builder(kMsgPasswordReply, station).U16(static_cast<uint16_t>(result)).U32(0).Done();
}

std::vector<uint8_t> BuildSimpleCommand(uint8_t code, uint16_t station) {
  return Builder(code, station).U16(0).U32(0).Done();
}

// The password keeps its zero here; ParseManagerCommand drops the block's last byte.
std::vector<uint8_t> BuildDisable(uint16_t station, std::string_view password) {
  const std::string named = WithZero(password);
  return Builder(kMsgDisable, station).U16(0).U32(1).Block(named.data(), named.size()).Done();
}

// Gives 20 bytes. A field other than 1 is read by the service as no countdown requested.
std::vector<uint8_t> BuildWarning(uint8_t code, uint16_t station, uint32_t seconds,
                                  uint32_t field) {
  uint8_t block[4];
  StoreU32(block, seconds);
  return Builder(code, station).U16(0).U32(field).Block(block, 4).Done();
}

std::vector<uint8_t> BuildChangePassword(uint16_t station, std::string_view old_password,
                                         std::string_view new_password) {
  return Builder(kMsgChangePassword, station)
      .U16(0)
      .U32(2)
      .Block(old_password.data(), old_password.size())
      .Block(new_password.data(), new_password.size())
      .Done();
}

std::vector<uint8_t> BuildSetPassword(uint16_t station, std::string_view new_password) {
  return Builder(kMsgSetPassword, station)
      .U16(0)
      .U32(2)
      .Block(nullptr, 0)
      .Block(new_password.data(), new_password.size())
      .Done();
}

ManagerCommand ParseManagerCommand(const uint8_t* data, size_t size) {
  using Kind = ManagerCommand::Kind;
  ManagerCommand c;
  const Reader reader(data, size);
  // With fewer than six bytes not even the code can be read.
  if (!reader.Has(0, kHeaderBytes)) {
    c.kind = Kind::kMalformed;
    c.problem = "shorter than its header";
    return c;
  }
  c.code = data[3];
  // A malformed result carries no password bytes: whatever a block already put in the vectors is
  // cleared before the copy of c is returned.
  auto malformed = [&](const char* what) {
    c.kind = Kind::kMalformed;
    c.problem = what;
    c.password.clear();
    c.old_password.clear();
    c.new_password.clear();
    return c;
  };
  switch (c.code) {
    case kMsgIdentify:
      c.kind = Kind::kIdentify;
      c.station = LoadU16(data + 4);
      return c;
    case kMsgNop: c.kind = Kind::kNop; return c;
    case kMsgKeepAliveRequest: c.kind = Kind::kKeepAliveRequest; return c;
    case kMsgRebootNow: c.kind = Kind::kRebootNow; return c;
    case kMsgShutdownNow: c.kind = Kind::kShutdownNow; return c;
    case kMsgEnable: c.kind = Kind::kEnable; return c;
    case kMsgCancel:
    case kMsgCancelShutdown: c.kind = Kind::kCancel; return c;
    case kMsgDisable: {
      // Blocks start after the header, the 16-bit value and the 32-bit field; the field is not
      // consulted here.
      size_t at = 12;
      if (!reader.Block(&at, &c.password)) return malformed("password block outside the message");
      if (c.password.empty()) return malformed("empty password block");
      // The last byte is dropped whatever its value, so a 1-byte block gives an empty password.
      c.password.pop_back();
      c.kind = Kind::kDisable;
      return c;
    }
    case kMsgRebootWarn:
    case kMsgShutdownWarn: {
      // The kind is set first, so a warning without a countdown still comes back as a warning.
      c.kind = c.code == kMsgRebootWarn ? Kind::kRebootWarn : Kind::kShutdownWarn;
      if (!reader.Has(8, 4)) return malformed("warning field outside the message");
      // Any field other than exactly 1 means no countdown: seconds stays 0 and no block is read.
      c.warning_requested = LoadU32(data + 8) == 1;
      if (!c.warning_requested) return c;
      std::vector<uint8_t> block;
      size_t at = 12;
      if (!reader.Block(&at, &block)) return malformed("seconds block outside the message");
      // Bytes past the first four are ignored; 0xFFFFFFFF reads as -1.
      if (block.size() < 4) return malformed("seconds block shorter than 4 bytes");
      c.seconds = static_cast<int32_t>(LoadU32(block.data()));
      return c;
    }
    case kMsgChangePassword: {
      size_t at = 12;
      // Either block may be empty. A failed second block also clears the first through malformed.
      if (!reader.Block(&at, &c.old_password) || !reader.Block(&at, &c.new_password)) {
        return malformed("password block outside the message");
      }
      c.kind = Kind::kChangePassword;
      return c;
    }
    case kMsgSetPassword: {
      size_t at = 12;
      std::vector<uint8_t> unused;
      if (!reader.Block(&at, &unused) || !reader.Block(&at, &c.password)) {
        return malformed("password block outside the message");
      }
      // The first block's content is not used and is overwritten with zeros before it is dropped.
      std::fill(unused.begin(), unused.end(), 0);
      c.kind = Kind::kSetPassword;
      return c;
    }
    default:
      // An unknown code is not an error: it stays in c.code and nothing else is read.
      c.kind = Kind::kIgnored;
      return c;
  }
}

std::optional<ClientMessage> ParseClientMessage(const uint8_t* data, size_t size,
                                                std::string* error) {
  auto fail = [&](std::string what) -> std::optional<ClientMessage> {
    *error = std::move(what);
    return std::nullopt;
  };
  if (size < kHeaderBytes) return fail("shorter than a header");
  const MessageHeader h = ReadHeader(data);
  if (h.marker != kPlainMarker) return fail("marker is not 0x7E");
  // Unlike ParseManagerCommand, this parser requires the header's total to equal the bytes given,
  // so trailing or missing bytes are refused.
  if (h.total != size) return fail("total length does not match the message");
  ClientMessage m;
  m.station = h.station;
  const Reader reader(data, size);
  auto status_at = [&](size_t at) {
    return StatusPair{LoadU16(data + at), LoadU16(data + at + 2)};
  };
  switch (h.code) {
    case kMsgClientInfo: {
      m.kind = ClientMessage::Kind::kClientInfo;
      // 45 bytes is the size with an empty name, and it also covers the fixed fields at offsets 6
      // and 8 read next.
      if (size < 45) return fail("client info shorter than 45 bytes");
      if (h.station != kClientInfoStation) return fail("client info station is not 127");
      if (LoadU16(data + 6) != kReservedValue) return fail("client info value is not 0xFF01");
      if (LoadU32(data + 8) != 4) return fail("client info block count is not 4");
      size_t at = 12;
      std::vector<uint8_t> name, b2, b3, status;
      if (!reader.Block(&at, &name) || !reader.Block(&at, &b2) || !reader.Block(&at, &b3) ||
          !reader.Block(&at, &status)) {
        return fail("client info block outside the message");
      }
      // The name must end in its zero and hold no other zero; once that zero is dropped, at most
      // 15 characters may remain.
      if (name.empty() || name.back() != 0) return fail("computer name without its zero");
      name.pop_back();
      if (name.size() > kMaxComputerName) return fail("computer name over 15 characters");
      if (std::find(name.begin(), name.end(), 0) != name.end()) {
        return fail("computer name holds a zero byte");
      }
      if (!b2.empty() || !b3.empty()) return fail("reserved blocks are not empty");
      if (status.size() != kStatusRecordBytes) return fail("status record is not 12 bytes");
      // The size test comes first, so the tail is read only when exactly 4 bytes remain after the
      // status block.
      if (at + 4 != size || LoadU32(data + at) != 0) return fail("client info tail is wrong");
      m.name.assign(name.begin(), name.end());
      // Only the first two values of the record are kept; the four reserved ones are not checked.
      m.status = {LoadU16(status.data()), LoadU16(status.data() + 2)};
      return m;
    }
    case kMsgKeepAlive:
      m.kind = ClientMessage::Kind::kKeepAlive;
      if (size != 28) return fail("keep-alive is not 28 bytes");
      if (LoadU16(data + 6) != 0x20 || LoadU32(data + 8) != 1 ||
          LoadU32(data + 12) != kStatusRecordBytes) {
        return fail("keep-alive fields are wrong");
      }
      // Offset 16 is the record itself, after its 4-byte length at offset 12.
      m.status = status_at(16);
      return m;
    case kMsgStateReply:
    case kMsgPasswordReply:
      m.kind = h.code == kMsgStateReply ? ClientMessage::Kind::kStateReply
                                        : ClientMessage::Kind::kPasswordReply;
      if (size != 12) return fail("reply is not 12 bytes");
      if (LoadU32(data + 8) != 0) return fail("reply block count is not 0");
      // The value is read as signed, so 0xFFFF gives -1.
      m.result = static_cast<int16_t>(LoadU16(data + 6));
      return m;
    default:
      return fail("unknown client code " + std::to_string(h.code));
  }
}

// Only manager codes have names: client code 1 shares IDENTIFY's number and gets that name, while
// 6, 11 and 17 give "".
const char* ManagerCodeName(uint8_t code) {
  switch (code) {
    case kMsgIdentify: return "IDENTIFY";
    case kMsgNop: return "NOP";
    case kMsgKeepAliveRequest: return "KEEPALIVE_REQUEST";
    case kMsgRebootNow: return "REBOOT_NOW";
    case kMsgEnable: return "ENABLE";
    case kMsgDisable: return "DISABLE";
    case kMsgRebootWarn: return "REBOOT_WARN";
    case kMsgCancel: return "CANCEL";
    case kMsgChangePassword: return "CHANGE_PASSWORD";
    case kMsgSetPassword: return "SET_PASSWORD";
    case kMsgShutdownNow: return "SHUTDOWN_NOW";
    case kMsgShutdownWarn: return "SHUTDOWN_WARN";
    case kMsgCancelShutdown: return "CANCEL_SHUTDOWN";
    default: return "";
  }
}

}  // namespace kvt
