/*
 * Writes and checks the password area and encodes the next-boot code. Writer and checker both seed
 * the generator with the password's byte sum, so they walk the same position sequence, and a check
 * revisits exactly the positions the write filled.
 */
#include "common/status_record.h"

#include <cstring>

#include "common/blowfish.h"

namespace kor {

namespace {

// The generator's seed for a password: the sum of its bytes taken as signed 8-bit values.
uint32_t PasswordSeed(const uint8_t* password, uint32_t length) {
  int32_t sum = 0;
  // Bytes above 0x7F count negatively: 'a' followed by 0xFF gives 97 - 1 = 96.
  for (uint32_t i = 0; i < length; ++i) sum += static_cast<int8_t>(password[i]);
  return static_cast<uint32_t>(sum);
}

uint32_t DrawPosition(RandomState& random) {
  return static_cast<uint32_t>(RandomBetween(random, 0, kPasswordAreaSize - 1));
}

}  // namespace

bool IsStorablePassword(const uint8_t* password, uint32_t length) {
  if (length == 0 || length > kMaxPasswordLength) return false;
  return std::memchr(password, 0, length) == nullptr;
}

bool WritePasswordRecord(uint8_t* record, const uint8_t* password, uint32_t length,
                         RandomState& random, uint32_t clockValue) {
  if (!IsStorablePassword(password, length)) return false;

  // Built aside so that a refusal leaves the record as it was.
  uint8_t clear[kPasswordAreaSize] = {};
  SeedRandom(random, PasswordSeed(password, length));
  uint32_t draws = 0;
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t position;
    // A filled slot is never zero, because a stored password holds no zero byte, so a drawn slot
    // that is already taken is redrawn.
    do {
      if (++draws > kMaxPositionDraws) return false;
      position = DrawPosition(random);
    } while (clear[position] != 0);
    clear[position] = password[i];
  }

  SeedRandomFromClock(random, clockValue);
  for (uint8_t& byte : clear) {
    // Filler is never zero, because the check counts zero bytes as already read.
    if (byte == 0) byte = static_cast<uint8_t>(RandomBetween(random, 1, 255));
  }

  EncipherBlocks(clear, kPasswordAreaSize, password, length);
  std::memcpy(record, clear, kPasswordAreaSize);
  return true;
}

int CheckPasswordRecord(uint8_t* record, const uint8_t* candidate, uint32_t length,
                        RandomState& random) {
  if (length == 0 || length > kMaxPasswordLength) return kPasswordMismatch;

  DecipherBlocks(record, kPasswordAreaSize, candidate, length);
  uint32_t unread = 0;
  // unread counts the nonzero bytes, the ones the walk can still land on.
  for (uint32_t i = 0; i < kPasswordAreaSize; ++i) unread += record[i] != 0;

  SeedRandom(random, PasswordSeed(candidate, length));
  uint32_t draws = 0;
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t position;
    do {
      // Once unread reaches zero, every further draw would be redrawn forever, so the walk ends as
      // a mismatch.
      if (unread == 0 || ++draws > kMaxPositionDraws) return kPasswordMismatch;
      position = DrawPosition(random);
    } while (record[position] == 0);
    const bool same = record[position] == candidate[i];
    // Zeroing a read byte makes a repeated draw skip it, just as the writer skipped filled slots.
    record[position] = 0;
    --unread;
    if (!same) return kPasswordMismatch;
  }
  return kPasswordMatch;
}

void EncodeNextBootCode(uint8_t code, uint8_t* record, RandomState& random, uint32_t clockValue) {
  SeedRandomFromClock(random, clockValue);
  uint8_t sum = 0;
  for (uint32_t i = kNextBootCodeOffset; i < kStatusRecordSize - 1; ++i) {
    record[i] = static_cast<uint8_t>(RandomBetween(random, 0, 255));
    sum = static_cast<uint8_t>(sum + record[i]);
  }
  // Makes the eight bytes sum to the code: a sum of 200 and code 21 give 77, and 200 + 77 = 277,
  // which is 21 mod 256.
  record[kStatusRecordSize - 1] = static_cast<uint8_t>(code - sum);
}

uint8_t DecodeNextBootCode(const uint8_t* record) {
  uint8_t sum = 0;
  for (uint32_t i = kNextBootCodeOffset; i < kStatusRecordSize; ++i) {
    sum = static_cast<uint8_t>(sum + record[i]);
  }
  return sum;
}

}  // namespace kor
