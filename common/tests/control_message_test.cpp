/*
 * Tests encoding and decoding of control requests and replies: input fed in pieces, exact
 * consumption, malformed headers and the length bound.
 */
#include "common/control_message.h"

#include <gtest/gtest.h>

namespace kor {
namespace {

TEST(ControlMessage, RequestAndReplyRoundTripWhenFedByteByByte) {
  ControlRequest request{0x72000, 40, std::vector<uint8_t>(40, 0xA5)};
  const std::vector<uint8_t> wire = EncodeControlRequest(request);
  // Header plus the 40 input bytes; the output length travels as a number, not as bytes.
  ASSERT_EQ(wire.size(), kControlHeaderBytes + 40);
  // Every proper prefix asks for more; the whole message decodes and consumes exactly itself.
  ControlRequest got;
  size_t used = 0;
  // Prefixes of length 0 through size-1, the empty one included.
  for (size_t n = 0; n < wire.size(); ++n) {
    ASSERT_EQ(DecodeControlRequest(wire.data(), n, &got, &used), ControlDecode::kNeedMore) << n;
  }
  // Two messages back to back: used must stop at the end of the first, so a stream can be split.
  std::vector<uint8_t> two = wire;
  two.insert(two.end(), wire.begin(), wire.end());
  ASSERT_EQ(DecodeControlRequest(two.data(), two.size(), &got, &used), ControlDecode::kComplete);
  EXPECT_EQ(used, wire.size());
  EXPECT_EQ(got.code, request.code);
  EXPECT_EQ(got.output_length, 40u);
  EXPECT_EQ(got.input, request.input);

  // A reply with no output still decodes to an empty output.
  ControlReply reply{0xC000000D, 0, {}};
  const std::vector<uint8_t> rw = EncodeControlReply(reply);
  ControlReply back;
  ASSERT_EQ(DecodeControlReply(rw.data(), rw.size(), &back, &used), ControlDecode::kComplete);
  EXPECT_EQ(back.status, 0xC000000Du);
  EXPECT_TRUE(back.output.empty());
}

TEST(ControlMessage, BadMagicAndLengthsOverTheBoundAreMalformed) {
  std::vector<uint8_t> wire = EncodeControlRequest({1, 8, {1, 2, 3}});
  ControlRequest got;
  size_t used = 0;
  struct Case {
    size_t offset;
    uint8_t value;
  };
  // Wrong magic (seen from its first byte), input length 2^24, output length 2^24.
  for (Case c : {Case{0, 'X'}, Case{3, 'X'}, Case{11, 1}, Case{15, 1}}) {
    // Each case damages one byte of an otherwise valid request: offsets 0 and 3 break the magic at
    // either end, and bytes 11 and 15 push a length over the bound.
    std::vector<uint8_t> bad = wire;
    bad[c.offset] = c.value;
    EXPECT_EQ(DecodeControlRequest(bad.data(), bad.size(), &got, &used), ControlDecode::kMalformed)
        << c.offset;
  }
  // One correct byte is not enough to judge the magic, so the decoder asks for more.
  EXPECT_EQ(DecodeControlRequest(wire.data(), 1, &got, &used), ControlDecode::kNeedMore);
  // Nothing over the bound can be encoded either.
  EXPECT_TRUE(EncodeControlRequest({1, kControlMaxLength + 1, {}}).empty());
  EXPECT_TRUE(EncodeControlReply({0, 0, std::vector<uint8_t>(kControlMaxLength + 1)}).empty());
}

}  // namespace
}  // namespace kor
