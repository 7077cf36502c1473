// Blowfish block cipher, and the block cipher used for every enciphered record of the system.
//
// Raw cipher: BlowfishSetKey runs the standard key schedule from kBlowfishInitialTable, taking
// the key bytes cyclically, most significant byte first (only the first 72 bytes reach the
// subkeys; a key of 0 bytes adds nothing). BlowfishEncipher and BlowfishDecipher run the
// standard 16 rounds over one block held as two 32-bit halves.
//
// Record cipher: CipherBlocks enciphers (direction 1) or deciphers (any other direction) `length`
// bytes in place, in electronic-codebook mode. The Blowfish key is the first 8 bytes of the MD5
// digest of `key`; each 8-byte block is two little-endian 32-bit words, the left half first.
// Results: kCipherDone (0); kCipherBadLength (1) when length is not a multiple of 8, and
// kCipherKeyTooLong (2) when keyLength is above 256; on a refusal the buffer is left unchanged.
// `buffer` may be null when length is 0 and `key` when keyLength is 0 (the empty key is keyed
// by the digest of no bytes). No state is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kor {

// The key schedule's working state; also the layout of the initial table (4168 bytes).
struct BlowfishContext {
  uint32_t p[18];
  uint32_t s[4][256];
};
static_assert(sizeof(BlowfishContext) == 4168);

// The published initial subkeys (the hexadecimal fraction digits of pi).
extern const BlowfishContext kBlowfishInitialTable;

void BlowfishSetKey(BlowfishContext& context, const uint8_t* key, size_t keyLength);
void BlowfishEncipher(const BlowfishContext& context, uint32_t& left, uint32_t& right);
void BlowfishDecipher(const BlowfishContext& context, uint32_t& left, uint32_t& right);

inline constexpr int kCipherDone = 0;
inline constexpr int kCipherBadLength = 1;
inline constexpr int kCipherKeyTooLong = 2;

inline constexpr int kDecipher = 0;
inline constexpr int kEncipher = 1;

inline constexpr uint32_t kCipherBlockSize = 8;
inline constexpr uint32_t kMaxCipherKeyLength = 256;

int CipherBlocks(uint8_t* buffer, uint32_t length, const uint8_t* key, uint32_t keyLength,
                 int direction);
int EncipherBlocks(uint8_t* buffer, uint32_t length, const uint8_t* key, uint32_t keyLength);
int DecipherBlocks(uint8_t* buffer, uint32_t length, const uint8_t* key, uint32_t keyLength);

}  // namespace kor
