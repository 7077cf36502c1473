/*
 * Implements the Blowfish key schedule and block rounds, and the record cipher built on them.
 * CipherBlocks first refuses a bad length or an overlong key without touching the buffer. It then
 * hashes the key with MD5 and keys a fresh context with 8 digest bytes. Finally it runs each
 * 8-byte block in place through BlowfishEncipher or BlowfishDecipher as two little-endian words.
 * No state outlives a call.
 */
#include "common/blowfish.h"

#include "common/md5.h"

namespace kor {

namespace {

constexpr int kRounds = 16;

// Each byte of the half selects an entry from its own box, the high byte from box 0; the results
// are combined by add, xor, add modulo 2^32.
uint32_t Feistel(const BlowfishContext& context, uint32_t half) {
  const uint32_t a = context.s[0][half >> 24];
  const uint32_t b = context.s[1][(half >> 16) & 0xFF];
  const uint32_t c = context.s[2][(half >> 8) & 0xFF];
  const uint32_t d = context.s[3][half & 0xFF];
  return ((a + b) ^ c) + d;
}

uint32_t LoadLittle32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

void StoreLittle32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

void BlowfishEncipher(const BlowfishContext& context, uint32_t& left, uint32_t& right) {
  uint32_t l = left, r = right;
  // Each round mixes in the subkey p[round] and then swaps the halves, so after 16 rounds the
  // halves sit swapped.
  for (int round = 0; round < kRounds; ++round) {
    l ^= context.p[round];
    r ^= Feistel(context, l);
    const uint32_t swap = l;
    l = r;
    r = swap;
  }
  // Undo the last swap, then whiten with the two remaining subkeys.
  left = r ^ context.p[kRounds + 1];
  right = l ^ context.p[kRounds];
}

void BlowfishDecipher(const BlowfishContext& context, uint32_t& left, uint32_t& right) {
  uint32_t l = left, r = right;
  // Uses the subkeys in reverse, p[17] down to p[2], then whitens with p[1] and p[0]: the exact
  // inverse of BlowfishEncipher.
  for (int round = kRounds + 1; round > 1; --round) {
    l ^= context.p[round];
    r ^= Feistel(context, l);
    const uint32_t swap = l;
    l = r;
    r = swap;
  }
  left = r ^ context.p[0];
  right = l ^ context.p[1];
}

void BlowfishSetKey(BlowfishContext& context, const uint8_t* key, size_t keyLength) {
  context = kBlowfishInitialTable;
  size_t next = 0;
  // Key bytes are taken cyclically, most significant first. The key {1,2,3} gives words
  // 0x01020301, 0x02030102, and so on. With keyLength 0 the inner loop never runs, so the key is
  // never read and every word is 0.
  for (uint32_t& subkey : context.p) {
    uint32_t word = 0;
    for (int i = 0; i < 4 && keyLength != 0; ++i) {
      word = (word << 8) | key[next];
      next = (next + 1) % keyLength;
    }
    subkey ^= word;
  }

  // The same two halves chain through all 521 encipherments (9 for p, 512 for the boxes). Each
  // encipherment uses the table as rewritten so far, so the order of these loops is part of the
  // schedule.
  uint32_t left = 0, right = 0;
  for (size_t i = 0; i < 18; i += 2) {
    BlowfishEncipher(context, left, right);
    context.p[i] = left;
    context.p[i + 1] = right;
  }
  for (auto& box : context.s) {
    for (size_t i = 0; i < 256; i += 2) {
      BlowfishEncipher(context, left, right);
      box[i] = left;
      box[i + 1] = right;
    }
  }
}

int CipherBlocks(uint8_t* buffer, uint32_t length, const uint8_t* key, uint32_t keyLength,
                 int direction) {
  // Both checks come before any write, which is why a refused call leaves the buffer unchanged.
  if (length % kCipherBlockSize != 0) return kCipherBadLength;
  if (keyLength > kMaxCipherKeyLength) return kCipherKeyTooLong;

  uint8_t digest[kMd5DigestSize];
  MD5Digest(key, keyLength, digest);
  BlowfishContext context;
  // Only the first 8 of the digest's bytes key Blowfish, since kCipherBlockSize is passed as the
  // key length.
  BlowfishSetKey(context, digest, kCipherBlockSize);

  for (uint8_t* block = buffer; block != buffer + length; block += kCipherBlockSize) {
    uint32_t left = LoadLittle32(block);
    uint32_t right = LoadLittle32(block + 4);
    // Any direction other than kEncipher deciphers.
    if (direction == kEncipher) {
      BlowfishEncipher(context, left, right);
    } else {
      BlowfishDecipher(context, left, right);
    }
    StoreLittle32(block, left);
    StoreLittle32(block + 4, right);
  }
  return kCipherDone;
}

int EncipherBlocks(uint8_t* buffer, uint32_t length, const uint8_t* key, uint32_t keyLength) {
  return CipherBlocks(buffer, length, key, keyLength, kEncipher);
}

int DecipherBlocks(uint8_t* buffer, uint32_t length, const uint8_t* key, uint32_t keyLength) {
  return CipherBlocks(buffer, length, key, keyLength, kDecipher);
}

}  // namespace kor
