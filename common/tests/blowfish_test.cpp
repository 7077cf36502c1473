/*
 * Tests the Blowfish primitives against fixed tables and vectors. It also tests the whole-buffer
 * CipherBlocks wrapper for known answers, round trips, codebook behaviour, direction handling and
 * refusals. The raw helpers split a 64-bit block into a high left word and a low right word, so
 * vectors can be written as single numbers.
 */
#include "common/blowfish.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace kor {
namespace {

// Byte i takes bits 63-8i down to 56-8i, so 0x0123456789ABCDEF gives 01 23 45 67 89 AB CD EF.
std::array<uint8_t, 8> BigEndianBytes(uint64_t value) {
  std::array<uint8_t, 8> bytes;
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return bytes;
}

uint64_t EncipherRaw(const BlowfishContext& context, uint64_t block) {
  // The high 32 bits become the left half and the low 32 the right, and they are joined back the
  // same way.
  uint32_t left = static_cast<uint32_t>(block >> 32), right = static_cast<uint32_t>(block);
  BlowfishEncipher(context, left, right);
  return uint64_t{left} << 32 | right;
}

uint64_t DecipherRaw(const BlowfishContext& context, uint64_t block) {
  uint32_t left = static_cast<uint32_t>(block >> 32), right = static_cast<uint32_t>(block);
  BlowfishDecipher(context, left, right);
  return uint64_t{left} << 32 | right;
}

std::vector<uint8_t> Bytes(const std::string& text) {
  // Text bytes without a terminator, for use as keys.
  return {text.begin(), text.end()};
}

// Checks the first and last words of P and of the S-boxes against fixed values.
TEST(Blowfish, InitialTableIsPi) {
  EXPECT_EQ(kBlowfishInitialTable.p[0], 0x243F6A88u);
  EXPECT_EQ(kBlowfishInitialTable.p[1], 0x85A308D3u);
  EXPECT_EQ(kBlowfishInitialTable.p[17], 0x8979FB1Bu);
  EXPECT_EQ(kBlowfishInitialTable.s[0][0], 0xD1310BA6u);
  EXPECT_EQ(kBlowfishInitialTable.s[0][1], 0x98DFB5ACu);
  EXPECT_EQ(kBlowfishInitialTable.s[3][255], 0x3AC372E6u);
}

// Published 8-byte-key vectors (Eric Young's set), big-endian blocks as published. The key
// schedule reads every table word, so these also check the whole initial table.
TEST(Blowfish, PublishedVectors) {
  const struct {
    uint64_t key, plain, cipher;
  } cases[] = {
      {0x0000000000000000, 0x0000000000000000, 0x4EF997456198DD78},
      {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x51866FD5B85ECB8A},
      {0x3000000000000000, 0x1000000000000001, 0x7D856F9A613063F2},
      {0x1111111111111111, 0x1111111111111111, 0x2466DD878B963C9D},
      {0x0123456789ABCDEF, 0x1111111111111111, 0x61F9C3802281B096},
      {0x1111111111111111, 0x0123456789ABCDEF, 0x7D0CC630AFDA1EC7},
      {0xFEDCBA9876543210, 0x0123456789ABCDEF, 0x0ACEAB0FC6A0A28D},
      {0x7CA110454A1A6E57, 0x01A1D6D039776742, 0x59C68245EB05282B},
      {0x0131D9619DC1376E, 0x5CD54CA83DEF57DA, 0xB1B8CC0B250F09A0},
      {0x3849674C2602319E, 0x51454B582DDF440A, 0xA25E7856CF2651EB},
      {0x584023641ABA6176, 0x004BD6EF09176062, 0x452031C1E4FADA8E},
      {0x1C587F1C13924FEF, 0x305532286D6F295A, 0x55CB3774D13EF201},
      {0x0101010101010101, 0x0123456789ABCDEF, 0xFA34EC4847B268B2},
      {0xE0FEE0FEF1FEF1FE, 0x0123456789ABCDEF, 0xC39E072D9FAC631D},
      {0x0000000000000000, 0xFFFFFFFFFFFFFFFF, 0x014933E0CDAFF6E4},
      {0xFFFFFFFFFFFFFFFF, 0x0000000000000000, 0xF21E9A77B71C49BC},
      {0x0123456789ABCDEF, 0x0000000000000000, 0x245946885754369A},
      {0xFEDCBA9876543210, 0xFFFFFFFFFFFFFFFF, 0x6B5C5A9C5D9E0A5A},
  };
  // Each vector is checked both ways with the same fresh context, so deciphering must exactly undo
  // enciphering.
  for (const auto& c : cases) {
    const auto key = BigEndianBytes(c.key);
    BlowfishContext context;
    BlowfishSetKey(context, key.data(), key.size());
    EXPECT_EQ(EncipherRaw(context, c.plain), c.cipher) << std::hex << c.key;
    EXPECT_EQ(DecipherRaw(context, c.cipher), c.plain) << std::hex << c.key;
  }
}

// Published vectors for keys of other lengths: the first n bytes of one long key, plain text
// FEDCBA9876543210. They check that key bytes are taken cyclically.
TEST(Blowfish, PublishedVariableLengthKeys) {
  static constexpr uint8_t kLongKey[24] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                                           0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F,
                                           0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  const struct {
    size_t length;
    uint64_t cipher;
  } cases[] = {
      {1, 0xF9AD597C49DB005E},  {5, 0xB39E44481BDB1E6E},  {7, 0x8BB77032F960629D},
      {8, 0xE87A244E2CC85E82},  {16, 0x93142887EE3BE15C}, {17, 0x03429E838CE2D14B},
      {24, 0x05044B62FA52D080},
  };
  // Only the first c.length bytes of kLongKey reach the key schedule.
  for (const auto& c : cases) {
    BlowfishContext context;
    BlowfishSetKey(context, kLongKey, c.length);
    // The plain text is fixed; only the key length varies.
    EXPECT_EQ(EncipherRaw(context, 0xFEDCBA9876543210), c.cipher) << "key length " << c.length;
  }
}

// Known answers for the record cipher, worked out with an independent Blowfish over the
// byte-swapped halves: the key is the first 8 digest bytes, blocks are little-endian words.
TEST(CipherBlocks, KnownAnswers) {
  // 256 bytes is the longest key CipherBlocks accepts, as the refusal test shows.
  std::vector<uint8_t> longKey(256);
  for (size_t i = 0; i < longKey.size(); ++i) longKey[i] = static_cast<uint8_t>(i);
  // The cases cover an ordinary key, an empty key (which is accepted) and the longest key.
  const struct {
    std::vector<uint8_t> key;
    std::array<uint8_t, 16> cipher;
  } cases[] = {
      {Bytes("password"),
       {0x4b, 0x90, 0x24, 0xb9, 0x73, 0xb2, 0x65, 0xe6, 0x9c, 0x28, 0x5d, 0x8c, 0x22, 0x1f, 0xc1,
        0x0a}},
      {{},
       {0x0d, 0x1e, 0x57, 0x86, 0x13, 0x28, 0x84, 0xbf, 0x8a, 0xab, 0x7a, 0x15, 0x79, 0x43, 0x34,
        0xba}},
      {longKey,
       {0xbd, 0xe5, 0x06, 0xb5, 0x5b, 0xca, 0xc7, 0x98, 0x60, 0xdd, 0x55, 0x2d, 0xf8, 0x69, 0x3f,
        0xe8}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 16> buffer;
    // The buffer starts as 0..15, so after deciphering each byte must equal its index.
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i);
    const auto keyLength = static_cast<uint32_t>(c.key.size());
    ASSERT_EQ(EncipherBlocks(buffer.data(), 16, c.key.data(), keyLength), kCipherDone);
    EXPECT_EQ(buffer, c.cipher) << "key length " << keyLength;
    ASSERT_EQ(DecipherBlocks(buffer.data(), 16, c.key.data(), keyLength), kCipherDone);
    for (size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], i);
  }
}

TEST(CipherBlocks, RoundTripsAndIsBlockwise) {
  const auto key = Bytes("transfer key");
  // Length 0 must succeed as a no-op, and 504 is the password area size.
  for (uint32_t length : {0u, 8u, 16u, 504u}) {
    std::vector<uint8_t> original(length);
    for (uint32_t i = 0; i < length; ++i) original[i] = static_cast<uint8_t>(i * 31 + 1);
    auto buffer = original;
    // Key length 12 is all of "transfer key".
    ASSERT_EQ(EncipherBlocks(buffer.data(), length, key.data(), 12), kCipherDone);
    // An empty buffer cannot change, so inequality is only checked when there is data.
    if (length != 0) {
      EXPECT_NE(buffer, original) << length;
    }
    ASSERT_EQ(DecipherBlocks(buffer.data(), length, key.data(), 12), kCipherDone);
    EXPECT_EQ(buffer, original) << length;
  }

  // Electronic codebook: equal clear blocks give equal cipher blocks, wherever they stand.
  uint8_t twice[16];
  // Bytes A0..A7 appear twice, so both 8-byte blocks are equal before enciphering.
  for (int i = 0; i < 16; ++i) twice[i] = static_cast<uint8_t>(0xA0 + i % 8);
  ASSERT_EQ(EncipherBlocks(twice, 16, key.data(), 12), kCipherDone);
  // Equal cipher halves show that each block is enciphered alone, without chaining.
  EXPECT_EQ(std::memcmp(twice, twice + 8, 8), 0);

  // Only direction 1 enciphers; the others decipher.
  uint8_t encipher[8] = {1, 2, 3, 4, 5, 6, 7, 8}, decipher[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CipherBlocks(encipher, 8, key.data(), 12, 1);
  CipherBlocks(decipher, 8, key.data(), 12, 0);
  // Direction 2 shows that any value other than 1 deciphers.
  CipherBlocks(other, 8, key.data(), 12, 2);
  // Directions 1 and 0 must give different bytes, or the direction flag would be ignored.
  EXPECT_NE(std::memcmp(encipher, decipher, 8), 0);
  EXPECT_EQ(std::memcmp(other, decipher, 8), 0);
}

TEST(CipherBlocks, RefusalsLeaveBufferUnchanged) {
  // The key is 300 bytes so that every key length in the cases can be cut from one buffer.
  const std::vector<uint8_t> key(300, 0x5A);
  // A length that is not a multiple of 8 gives kCipherBadLength even with a too-long key, keys
  // over 256 bytes give kCipherKeyTooLong, and 256 passes.
  const struct {
    uint32_t length, keyLength;
    int result;
  } cases[] = {
      {15, 8, kCipherBadLength},    {1, 8, kCipherBadLength},
      {17, 300, kCipherBadLength},  // the length is checked first
      {16, 257, kCipherKeyTooLong}, {16, 300, kCipherKeyTooLong},
      {16, 256, kCipherDone},
  };
  for (const auto& c : cases) {
    // 24 bytes exceed every tested length, so a write past the length would also show.
    uint8_t original[24];
    for (int i = 0; i < 24; ++i) original[i] = static_cast<uint8_t>(i * 13);
    uint8_t buffer[24];
    std::memcpy(buffer, original, sizeof buffer);
    for (int direction : {kEncipher, kDecipher}) {
      // Each case runs in both directions, kEncipher and kDecipher.
      EXPECT_EQ(CipherBlocks(buffer, c.length, key.data(), c.keyLength, direction), c.result);
      const bool unchanged = std::memcmp(buffer, original, sizeof buffer) == 0;
      // A refusal must leave all 24 bytes as they were; a success must change some of them.
      EXPECT_EQ(unchanged, c.result != kCipherDone) << c.length << " " << c.keyLength;
      // Restored so the second direction starts from the same bytes.
      std::memcpy(buffer, original, sizeof buffer);
    }
  }
}

}  // namespace
}  // namespace kor
