// The wire messages byte for byte, the envelope, the checks on short messages and the framer.
#include <gtest/gtest.h>

#include <cstring>

#include "common/blowfish.h"
#include "common/message_framer.h"
#include "common/wire_envelope.h"
#include "common/wire_message.h"

namespace kvt {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = ManagerCommand::Kind;

// The bytes are written out by hand so that any change to a builder's layout shows up here. Byte 1
// holds the total length (48 for the info message), byte 3 the message code, and the station is
// stored little-endian.
TEST(WireMessage, ClientMessagesMatchHandWrittenBytes) {
  const Bytes info = {0x7E, 48, 0, 1, 0x7F, 0,                       // header, station 127
                      0x01, 0xFF, 4, 0, 0, 0,                        // value, 4 blocks
                      4, 0, 0, 0, 'L', 'A', 'B', 0,                  // the name
                      0, 0, 0, 0, 0, 0, 0, 0,                        // two empty blocks
                      12, 0, 0, 0, 0x1F, 0, 0x23, 0,                 // status record
                      0x01, 0xFF, 0x01, 0xFF, 0x01, 0xFF, 0x01, 0xFF,
                      0, 0, 0, 0};
  EXPECT_EQ(BuildClientInfo("LAB", {0x1F, 0x23}), info);
  // An empty name still builds a message, three bytes shorter than the 48 bytes built for "LAB".
  EXPECT_EQ(BuildClientInfo("", {0x1F, 0x23}).size(), 45u);  // no computer name

  const Bytes keepalive = {0x7E, 28, 0, 6, 3, 0, 0x20, 0, 1, 0, 0, 0, 12, 0, 0, 0,
                           0x23, 0, 0x1F, 0, 0x01, 0xFF, 0x01, 0xFF, 0x01, 0xFF, 0x01, 0xFF};
  EXPECT_EQ(BuildKeepAlive(3, {0x23, 0x1F}), keepalive);
  // The signed 16-bit result is stored little-endian: 0xFFE1 becomes 0xE1, 0xFF.
  EXPECT_EQ(BuildStateReply(3, static_cast<int16_t>(0xFFE1)),
            (Bytes{0x7E, 12, 0, 11, 3, 0, 0xE1, 0xFF, 0, 0, 0, 0}));
  EXPECT_EQ(BuildPasswordReply(0, static_cast<int16_t>(0xFFCD)),
            (Bytes{0x7E, 12, 0, 17, 0, 0, 0xCD, 0xFF, 0, 0, 0, 0}));
}

// Each case changes one byte of a valid message at the given offset; the parser must refuse every
// such change.
TEST(WireMessage, ManagerReadsClientMessagesStrictly) {
  std::string error;
  const Bytes info = BuildClientInfo("LAB", {0x1F, 0x23});
  auto m = ParseClientMessage(info.data(), info.size(), &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->name, "LAB");
  EXPECT_EQ(m->status.status_at_start, 0x1F);
  EXPECT_EQ(m->status.next_boot, 0x23);

  struct Case { const char* what; size_t at; uint8_t value; };
  for (const Case& c : {Case{"marker", 0, 0x7F}, Case{"station", 4, 1}, Case{"count", 8, 3},
                        Case{"name length", 12, 9}, Case{"name zero", 19, 'x'},
                        Case{"reserved block", 20, 1}, Case{"status length", 28, 11},
                        Case{"tail", 44, 1}}) {
    Bytes bad = info;
    bad[c.at] = c.value;
    EXPECT_FALSE(ParseClientMessage(bad.data(), bad.size(), &error)) << c.what;
  }
  // Dropping the last byte makes the buffer size disagree with the total in byte 1.
  Bytes cut(info.begin(), info.end() - 1);
  EXPECT_FALSE(ParseClientMessage(cut.data(), cut.size(), &error)) << "total/size mismatch";
  const Bytes ka = BuildKeepAlive(2, {0x1F, 0x23});
  m = ParseClientMessage(ka.data(), ka.size(), &error);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->station, 2);
  EXPECT_EQ(m->status.next_boot, 0x23);
  // The same parser reads state replies and hands their value back as result.
  const Bytes reply = BuildStateReply(2, 0x23);
  m = ParseClientMessage(reply.data(), reply.size(), &error);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->result, 0x23);
}

TEST(WireMessage, ManagerCommandsReadTheirFields) {
  Bytes d = BuildDisable(1, "abc");
  // The password is padded into a block: three characters and the zero fill 4 bytes, giving 20
  // bytes in all.
  EXPECT_EQ(d.size(), 20u);  // block of 4: three characters and the zero
  ManagerCommand c = ParseManagerCommand(d.data(), d.size());
  EXPECT_EQ(c.kind, Kind::kDisable);
  EXPECT_EQ(c.password, (Bytes{'a', 'b', 'c'}));

  Bytes w = BuildWarning(kMsgRebootWarn, 1, 30);
  c = ParseManagerCommand(w.data(), w.size());
  EXPECT_EQ(c.kind, Kind::kRebootWarn);
  EXPECT_TRUE(c.warning_requested);
  EXPECT_EQ(c.seconds, 30);
  w = BuildWarning(kMsgShutdownWarn, 1, 0x80000000u);
  // 0x80000000 read as a signed 32-bit value is the most negative int, so seconds comes back below
  // zero.
  EXPECT_LT(ParseManagerCommand(w.data(), w.size()).seconds, 0);  // signed on the wire
  w = BuildWarning(kMsgRebootWarn, 1, 30, 2);
  // With a fourth argument of 2, the parsed warning_requested is false, unlike the three-argument
  // form above.
  EXPECT_FALSE(ParseManagerCommand(w.data(), w.size()).warning_requested);

  Bytes p = BuildChangePassword(1, "oldpw1", "newpw22");
  c = ParseManagerCommand(p.data(), p.size());
  EXPECT_EQ(c.kind, Kind::kChangePassword);
  EXPECT_EQ(std::string(c.old_password.begin(), c.old_password.end()), "oldpw1");
  EXPECT_EQ(std::string(c.new_password.begin(), c.new_password.end()), "newpw22");
  p = BuildSetPassword(1, "fresh1");
  c = ParseManagerCommand(p.data(), p.size());
  EXPECT_EQ(c.kind, Kind::kSetPassword);
  EXPECT_EQ(std::string(c.password.begin(), c.password.end()), "fresh1");

  const Bytes id = BuildSimpleCommand(kMsgIdentify, 9);
  EXPECT_EQ(ParseManagerCommand(id.data(), id.size()).station, 9);
  const Bytes unknown = BuildSimpleCommand(99, 0);
  // An unknown code is ignored rather than malformed, so it is not treated as an error.
  EXPECT_EQ(ParseManagerCommand(unknown.data(), unknown.size()).kind, Kind::kIgnored);
}

// Every code cut short at every length: commands that read fields are malformed (never read
// outside), the others keep their meaning.
TEST(WireMessage, ShortMessagesOfEveryCodeNeverReadOutside) {
  // One full message per listed code, each to be cut to every shorter length.
  const std::vector<Bytes> full = {
      BuildSimpleCommand(kMsgIdentify, 1), BuildSimpleCommand(kMsgNop, 1),
      BuildSimpleCommand(kMsgKeepAliveRequest, 1), BuildSimpleCommand(kMsgRebootNow, 1),
      BuildSimpleCommand(kMsgEnable, 1), BuildDisable(1, "pw"),
      BuildWarning(kMsgRebootWarn, 1, 5), BuildSimpleCommand(kMsgCancel, 1),
      BuildChangePassword(1, "a", "b"), BuildSetPassword(1, "c"),
      BuildSimpleCommand(kMsgShutdownNow, 1), BuildWarning(kMsgShutdownWarn, 1, 5),
      BuildSimpleCommand(kMsgCancelShutdown, 1)};
  for (const Bytes& m : full) {
    for (size_t size = 0; size < m.size(); ++size) {
      // A copy of exactly `size` bytes on the heap, so a read past it is caught by ASan.
      std::unique_ptr<uint8_t[]> copy(new uint8_t[size + 1]);
      std::memcpy(copy.get(), m.data(), size);
      const ManagerCommand c = ParseManagerCommand(copy.get(), size);
      // These codes read blocks after the header; cut short at any length, they must come back as
      // malformed.
      const bool reads_blocks = m[3] == kMsgDisable || m[3] == kMsgRebootWarn ||
                                m[3] == kMsgShutdownWarn || m[3] == kMsgChangePassword ||
                                m[3] == kMsgSetPassword;
      // Below the header length every code is malformed. Longer prefixes of the other codes may
      // still parse as their own kind, so they are not checked.
      if (size < kHeaderBytes || reads_blocks) {
        EXPECT_EQ(c.kind, Kind::kMalformed) << int(m[3]) << " at " << size;
      }
    }
  }
  // A disable message with one block whose length word is zero carries no password and is refused.
  const Bytes empty_pw = {0x7E, 16, 0, kMsgDisable, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ParseManagerCommand(empty_pw.data(), empty_pw.size()).kind, Kind::kMalformed);
  // The block claims 3 bytes, but the 32-bit seconds field needs 4, so the message is malformed
  // rather than read past its end.
  const Bytes short_seconds = {0x7E, 19, 0, kMsgRebootWarn, 0, 0, 0, 0, 1, 0, 0, 0,
                               3, 0, 0, 0, 5, 0, 0};
  EXPECT_EQ(ParseManagerCommand(short_seconds.data(), short_seconds.size()).kind,
            Kind::kMalformed);
}

TEST(WireEnvelope, InnerMessageComesBackAndNeedsTheKeysZeroByte) {
  const Bytes inner = BuildSimpleCommand(kMsgKeepAliveRequest, 4);  // 12 bytes, padded to 16
  Bytes env = WrapInEnvelope(inner);
  // 22 is the inner message padded to 16 bytes plus the 6 bytes before the payload; the length
  // stored at offset 1 repeats it.
  ASSERT_EQ(env.size(), 22u);
  EXPECT_EQ(env[0], kEnvelopeMarker);
  EXPECT_EQ(LoadU16(&env[1]), 22);
  // The payload is enciphered, so it does not equal the inner message.
  EXPECT_NE(Bytes(env.begin() + 6, env.begin() + 18), inner);

  // Deciphered with the 15 characters alone, the bytes are not the message.
  Bytes wrong(env.begin() + 6, env.end());
  kor::CipherBlocks(wrong.data(), 16, kWireKey, 15, kor::kDecipher);
  EXPECT_NE(Bytes(wrong.begin(), wrong.begin() + 12), inner);

  // OpenEnvelope deciphers in place, puts the payload at the front and returns its padded length,
  // 16. The command still parses because its own length byte says 12.
  const size_t n = OpenEnvelope(env.data(), env.size());
  ASSERT_EQ(n, 16u);
  EXPECT_EQ(Bytes(env.begin(), env.begin() + 12), inner);
  EXPECT_EQ(ParseManagerCommand(env.data(), n).kind, Kind::kKeepAliveRequest);

  // Any length: the extension is zero-filled and only the first bytes come back.
  Bytes odd = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // WireCipher on 11 bytes must equal the first 11 bytes of enciphering the same data zero-padded
  // to 16 with the full 16-byte key.
  WireCipher(odd.data(), odd.size(), true);
  Bytes padded = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 0, 0, 0, 0};
  kor::CipherBlocks(padded.data(), 16, kWireKey, 16, kor::kEncipher);
  EXPECT_EQ(odd, Bytes(padded.begin(), padded.begin() + 11));
}

TEST(MessageFramer, BytesOneByOneAndTwoInOneSegment) {
  const Bytes a = BuildKeepAlive(1, {0x1F, 0x1F});
  const Bytes b = BuildStateReply(1, 0x20);
  MessageFramer f;
  Bytes out;
  // Every prefix shorter than the whole message must ask for more bytes, not yield a partial
  // message.
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    f.Append(&a[i], 1);
    EXPECT_EQ(f.Take(&out), MessageFramer::Next::kNeedMore);
  }
  f.Append(&a.back(), 1);
  ASSERT_EQ(f.Take(&out), MessageFramer::Next::kMessage);
  EXPECT_EQ(out, a);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  // Two messages in one append come out one after the other, leaving nothing behind.
  f.Append(both.data(), both.size());
  ASSERT_EQ(f.Take(&out), MessageFramer::Next::kMessage);
  EXPECT_EQ(out, a);
  ASSERT_EQ(f.Take(&out), MessageFramer::Next::kMessage);
  EXPECT_EQ(out, b);
  EXPECT_EQ(f.Take(&out), MessageFramer::Next::kNeedMore);
  // A declared total of 5, smaller than the 12 bytes of the shortest built message, is rejected at
  // once instead of waiting for more bytes.
  const Bytes bad = {0x7E, 5, 0, 1, 0, 0};
  f.Append(bad.data(), bad.size());
  EXPECT_EQ(f.Take(&out), MessageFramer::Next::kBadLength);
}

}  // namespace
}  // namespace kvt
