#include "common/status_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/blowfish.h"

namespace kor {
namespace {

using Record = std::array<uint8_t, kStatusRecordSize>;
using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& text) {
  return {text.begin(), text.end()};
}

// A record whose every byte is known, so that untouched parts can be checked.
Record Patterned() {
  Record record;
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 37 + 11);
  return record;
}

Bytes MaxLengthPassword() {
  Bytes password(kMaxPasswordLength);
  for (size_t i = 0; i < password.size(); ++i) password[i] = static_cast<uint8_t>(i % 255 + 1);
  return password;
}

int Check(Record record, const Bytes& candidate) {
  RandomState random;
  return CheckPasswordRecord(record.data(), candidate.data(),
                             static_cast<uint32_t>(candidate.size()), random);
}

Record Written(const Bytes& password, uint32_t clock) {
  Record record = Patterned();
  RandomState random;
  EXPECT_TRUE(WritePasswordRecord(record.data(), password.data(),
                                  static_cast<uint32_t>(password.size()), random, clock));
  return record;
}

TEST(PasswordRecord, WrittenPasswordIsAccepted) {
  const Bytes passwords[] = {
      Text("secret"),
      Text("x"),
      Text("\xFF\xFE\x80\x81 negative byte sum"),
      Text("\x01\x01\x01\x01\x01\x01"),
      MaxLengthPassword(),
  };
  for (const auto& password : passwords) {
    const Record first = Written(password, 0);
    const Record second = Written(password, 0xFFFFFFFF);
    const Record pattern = Patterned();
    EXPECT_TRUE(std::equal(first.begin() + kNextBootCodeOffset, first.end(),
                           pattern.begin() + kNextBootCodeOffset))
        << "the next-boot code bytes must be left as they were";
    EXPECT_NE(first, second) << "the random filling follows the clock";
    EXPECT_EQ(Check(first, password), kPasswordMatch) << password.size();
    EXPECT_EQ(Check(second, password), kPasswordMatch) << password.size();

    // In the clear (under the password as key) every byte is non-zero, and every password byte
    // is among them.
    Record clear = first;
    DecipherBlocks(clear.data(), kPasswordAreaSize, password.data(),
                   static_cast<uint32_t>(password.size()));
    const auto clearEnd = clear.begin() + kPasswordAreaSize;
    EXPECT_EQ(std::count(clear.begin(), clearEnd, 0), 0);
    for (const uint8_t byte : password) {
      EXPECT_GE(std::count(clear.begin(), clearEnd, byte),
                std::count(password.begin(), password.end(), byte));
    }
  }
}

// The layout other writers and readers of the record share: the password's bytes sit, in order,
// at the free positions drawn from a generator seeded with the sum of the bytes taken as signed
// 8-bit values, here -1 - 128 + 97 = -32.
TEST(PasswordRecord, PositionsFollowTheSignedByteSum) {
  const Bytes password = {0xFF, 0x80, 'a'};
  Record clear = Written(password, 7);
  DecipherBlocks(clear.data(), kPasswordAreaSize, password.data(), 3);

  RandomState positions;
  SeedRandom(positions, static_cast<uint32_t>(-32));
  std::array<bool, kPasswordAreaSize> used{};
  for (const uint8_t byte : password) {
    int position;
    do position = RandomBetween(positions, 0, kPasswordAreaSize - 1);
    while (used[static_cast<size_t>(position)]);
    used[static_cast<size_t>(position)] = true;
    EXPECT_EQ(clear[static_cast<size_t>(position)], byte) << "position " << position;
  }
}

TEST(PasswordRecord, NearMissesAreRefused) {
  const Record record = Written(Text("protect"), 1234);
  const std::string candidates[] = {
      // One byte different.
      "protecT", "Protect", "protEct",
      // One byte more or less.
      "protect!", "!protect", "protec", "rotect",
      // The same bytes in another order: the same positions are drawn.
      "tcetorp", "protetc",
      // A zero byte cannot match anything in the record.
      std::string("protect\0", 8), std::string("pro\0tect", 8)};
  for (const auto& candidate : candidates) {
    EXPECT_EQ(Check(record, Text(candidate)), kPasswordMismatch) << candidate;
  }

  const Bytes longest = MaxLengthPassword();
  const Record full = Written(longest, 99);
  Bytes shorter(longest.begin(), longest.end() - 1), longer = longest, changed = longest;
  longer.push_back('z');
  changed[kMaxPasswordLength / 2] ^= 0x40;
  for (const auto& candidate : {shorter, longer, changed}) {
    EXPECT_EQ(Check(full, candidate), kPasswordMismatch) << candidate.size();
  }
}

// Passwords that could not be found again, or would be stored in the clear, are refused before
// anything is written.
TEST(PasswordRecord, UnstorablePasswordsAreRefused) {
  const Bytes passwords[] = {
      {},
      Bytes(kMaxPasswordLength + 1, 'a'),
      Bytes(kPasswordAreaSize, 'a'),
      Bytes(kPasswordAreaSize + 1, 'a'),
      Bytes(100000, 'a'),
      Text(std::string("\0secret", 7)),
      Text(std::string("sec\0ret", 7)),
      Text(std::string("secret\0", 7)),
  };
  for (const auto& password : passwords) {
    const auto length = static_cast<uint32_t>(password.size());
    Record record = Patterned();
    RandomState random;
    EXPECT_FALSE(IsStorablePassword(password.data(), length));
    EXPECT_FALSE(WritePasswordRecord(record.data(), password.data(), length, random, 5));
    EXPECT_EQ(record, Patterned()) << length;
  }
}

// Candidates the record cannot hold, and records that run out of readable bytes, are mismatches
// that come back at once rather than draws without end.
TEST(PasswordRecord, ImpossibleCandidatesAreMismatches) {
  const Record record = Written(Text("secret"), 42);
  const Bytes tooLong[] = {{},
                           Bytes(kMaxPasswordLength + 1, 'a'),
                           Bytes(kPasswordAreaSize + 1, 'a'),
                           Bytes(100000, 'a')};
  for (const auto& candidate : tooLong) {
    EXPECT_EQ(Check(record, candidate), kPasswordMismatch) << candidate.size();
  }

  // Clear texts enciphered under the candidate itself: all zero, or five readable bytes that
  // all match. Five bytes match a five-byte candidate; a longer one runs out and is refused.
  const Bytes candidate(10, 'a');
  for (size_t readable : {0, 5}) {
    Record crafted{};
    for (size_t i = 0; i < readable; ++i) crafted[i * 100] = 'a';
    EncipherBlocks(crafted.data(), kPasswordAreaSize, candidate.data(), 10);
    EXPECT_EQ(Check(crafted, candidate), kPasswordMismatch) << readable;
  }
  const Bytes five(5, 'a');
  Record crafted{};
  for (size_t i = 0; i < 5; ++i) crafted[i * 100] = 'a';
  EncipherBlocks(crafted.data(), kPasswordAreaSize, five.data(), 5);
  EXPECT_EQ(Check(crafted, five), kPasswordMatch);
}

TEST(NextBootCode, EightBytesSumToTheCode) {
  for (const uint8_t code : std::array<uint8_t, 5>{0, 21, 22, 23, 255}) {
    for (uint32_t clock : {0u, 12345u, 0xFFFFFFFFu}) {
      Record record = Patterned(), again = Patterned();
      RandomState random;
      EncodeNextBootCode(code, record.data(), random, clock);
      EncodeNextBootCode(code, again.data(), random, clock);
      EXPECT_EQ(record, again) << "the same clock gives the same bytes";

      unsigned sum = 0;
      for (size_t i = kNextBootCodeOffset; i < kStatusRecordSize; ++i) sum += record[i];
      EXPECT_EQ(sum % 256, code) << "clock " << clock;
      EXPECT_EQ(DecodeNextBootCode(record.data()), code);
      const Record pattern = Patterned();
      EXPECT_TRUE(std::equal(record.begin(), record.begin() + kPasswordAreaSize, pattern.begin()))
          << "the password record must be left as it was";
    }
  }

  Record early{}, late{};
  RandomState random;
  EncodeNextBootCode(21, early.data(), random, 1000);
  EncodeNextBootCode(21, late.data(), random, 1001);
  EXPECT_NE(early, late) << "the seven leading bytes are random";
}

TEST(NextBootCode, DecodesASumThatIsNoCode) {
  Record record{};
  const uint8_t tail[8] = {10, 20, 30, 40, 50, 60, 70, 65};  // 345, which is 89 modulo 256
  std::copy(std::begin(tail), std::end(tail), record.begin() + kNextBootCodeOffset);
  EXPECT_EQ(DecodeNextBootCode(record.data()), 89);
}

}  // namespace
}  // namespace kor
