// The status record: the 512-byte first sector of every storage file.
//
// Bytes 0..503 hold the password record: the clear text carries the password's bytes at positions
// drawn from a generator seeded with the password's byte sum (bytes taken as signed 8-bit
// values), every other byte is random in 1..255, and the whole is enciphered with EncipherBlocks
// under the password itself. Bytes 504..511 hold the next-boot code: seven random bytes and an
// eighth that makes the sum of the eight, modulo 256, equal to the code.
//
// Every `record` points at kStatusRecordSize bytes. The RandomState is the caller's; the routines
// reseed it. `clockValue` seeds the random filling (the driver passes the low 32 bits of the
// system time, the programs the calendar time in seconds).
//
// A storable password is 1 to kMaxPasswordLength bytes with no zero byte: the cipher takes keys
// of at most 256 bytes (a longer one would leave the record in clear text), and a zero byte
// could never be found again, because a position holding zero counts as free. WritePasswordRecord
// refuses any other password (false) and leaves the record unchanged. CheckPasswordRecord answers
// kPasswordMismatch at once for a candidate that could not have been stored (empty or too long),
// and never loops without bound: a record that runs out of unread bytes, or needs more than
// kMaxPositionDraws draws, is a mismatch. CheckPasswordRecord consumes the record (deciphers it
// in place and zeroes the bytes it reads); callers wipe it afterwards.
#pragma once

#include <cstdint>

#include "common/random.h"

namespace kor {

inline constexpr uint32_t kStatusRecordSize = 512;
inline constexpr uint32_t kPasswordAreaSize = 504;
inline constexpr uint32_t kNextBootCodeOffset = 504;
inline constexpr uint32_t kMaxPasswordLength = 256;
// Far above the draws any storable password needs (a few hundred); only a damaged record or a
// generator fault could reach it.
inline constexpr uint32_t kMaxPositionDraws = 1u << 16;

inline constexpr int kPasswordMatch = 0;
inline constexpr int kPasswordMismatch = 1;

bool IsStorablePassword(const uint8_t* password, uint32_t length);

bool WritePasswordRecord(uint8_t* record, const uint8_t* password, uint32_t length,
                         RandomState& random, uint32_t clockValue);

int CheckPasswordRecord(uint8_t* record, const uint8_t* candidate, uint32_t length,
                        RandomState& random);

void EncodeNextBootCode(uint8_t code, uint8_t* record, RandomState& random, uint32_t clockValue);

// The code held in bytes 504..511: their sum modulo 256.
uint8_t DecodeNextBootCode(const uint8_t* record);

}  // namespace kor
