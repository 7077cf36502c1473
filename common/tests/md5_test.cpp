#include "common/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kor {
namespace {

std::string Hex(const uint8_t* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string DigestOf(const std::string& message) {
  uint8_t digest[kMd5DigestSize];
  MD5Digest(message.data(), message.size(), digest);
  return Hex(digest, sizeof digest);
}

struct DigestCase {
  std::string message;
  const char* digest;
};

// The test suite published with the algorithm (RFC 1321, appendix A.5).
TEST(Md5, PublishedTestSuite) {
  const DigestCase cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890"
       "123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestOf(c.message), c.digest) << '"' << c.message << '"';
}

// Lengths around the padding boundaries: 55 bytes leave room for the length in the last block,
// 56 to 63 force an extra block, 64 and 128 are exact blocks.
TEST(Md5, PaddingBoundaries) {
  const struct {
    size_t length;
    const char* digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
      {57, "652b906d60af96844ebd21b674f35e93"},  {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},  {65, "c743a45e0d2e6a95cb859adae0248435"},
      {119, "8a7bd0732ed6a28ce75f6dabc90e1613"}, {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
      {128, "e510683b3f5ffe4093d021808bc6ff70"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestOf(std::string(c.length, 'a')), c.digest) << c.length;
}

// Data given in pieces of every size from 1 to 70 (crossing the block buffer at every offset)
// digests as in one piece; a million bytes checks the length count past 2^16 and 2^20 bits.
TEST(Md5, PiecewiseUpdatesMatchOneShot) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  uint8_t whole[kMd5DigestSize];
  MD5Digest(data.data(), data.size(), whole);

  for (size_t piece = 1; piece <= 70; ++piece) {
    Md5Context context;
    for (size_t at = 0; at < data.size(); at += piece) {
      context.Update(data.data() + at, std::min(piece, data.size() - at));
      context.Update(nullptr, 0);
    }
    uint8_t digest[kMd5DigestSize];
    context.Final(digest);
    EXPECT_EQ(Hex(digest, sizeof digest), Hex(whole, sizeof whole)) << "piece " << piece;
  }

  Md5Context million;
  const std::string thousand(1000, 'a');
  for (int i = 0; i < 1000; ++i) million.Update(thousand.data(), thousand.size());
  uint8_t digest[kMd5DigestSize];
  million.Final(digest);
  EXPECT_EQ(Hex(digest, sizeof digest), "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace
}  // namespace kor
