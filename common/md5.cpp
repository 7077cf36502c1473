/*
 * Implements incremental MD5 over a context that holds the four state words, the running bit count
 * and one partial 64-byte block. Update buffers bytes until a block is whole and transforms full
 * blocks straight from the input. Final pads the message, appends the bit count, and writes the
 * state out little-endian. MD5Digest runs one Update and one Final on a fresh context.
 */
#include "common/md5.h"

#include <cstring>

namespace kor {

namespace {

// Sine constants: the integer part of |sin(i + 1)| * 2^32.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Every count used here comes from kShift and lies between 4 and 23, so neither shift reaches 32.
constexpr uint32_t RotateLeft(uint32_t value, int count) {
  return (value << count) | (value >> (32 - count));
}

uint32_t LoadLittle32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

void StoreLittle32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

Md5Context::Md5Context()
    : m_state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, m_bitCount(0), m_block{} {}

// The 16 words are read little-endian. Each round picks them in its own order: in round 1, step 17
// uses word (5*17+1)%16 = 6.
void Md5Context::Transform(const uint8_t block[64]) {
  uint32_t words[16];
  for (int i = 0; i < 16; ++i) words[i] = LoadLittle32(block + 4 * i);

  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
  for (int step = 0; step < 64; ++step) {
    const int round = step / 16;
    uint32_t mix;
    int index;
    switch (round) {
      case 0:
        mix = (b & c) | (~b & d);
        index = step;
        break;
      case 1:
        mix = (b & d) | (c & ~d);
        index = (5 * step + 1) % 16;
        break;
      case 2:
        mix = b ^ c ^ d;
        index = (3 * step + 5) % 16;
        break;
      default:
        mix = c ^ (b | ~d);
        index = (7 * step) % 16;
        break;
    }
    const uint32_t rotated =
        RotateLeft(a + mix + kSine[step] + words[index], kShift[round][step % 4]);
    // The four registers rotate each step, and only b takes the new value.
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  // The block's result is added to the running state, so every block depends on all before it.
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
}

void Md5Context::Update(const void* data, size_t length) {
  if (length == 0) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Bytes already waiting in m_block: a count of 800 bits is 100 bytes, leaving 36 in the partial
  // block.
  size_t used = static_cast<size_t>((m_bitCount / 8) % 64);
  // The count is raised before any transform, so it always covers every byte given, including ones
  // still buffered.
  m_bitCount += static_cast<uint64_t>(length) * 8;

  if (used != 0) {
    const size_t take = length < 64 - used ? length : 64 - used;
    std::memcpy(m_block + used, bytes, take);
    used += take;
    bytes += take;
    length -= take;
    // The partial block is still not full, so everything was absorbed into it.
    if (used < 64) return;
    Transform(m_block);
  }
  // Whole blocks are transformed straight from the caller's data without copying.
  for (; length >= 64; bytes += 64, length -= 64) Transform(bytes);
  if (length != 0) std::memcpy(m_block, bytes, length);
}

void Md5Context::Final(uint8_t out[kMd5DigestSize]) {
  uint8_t lengthBytes[8];
  // The length is captured before padding, because the padding Updates raise m_bitCount.
  const uint64_t bitCount = m_bitCount;
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(bitCount >> (8 * i));

  // Pad with 0x80 and zeros to 56 bytes modulo 64, then append the bit length.
  static constexpr uint8_t kPadding[64] = {0x80};
  const size_t used = static_cast<size_t>((bitCount / 8) % 64);
  // Padding brings the data to 56 bytes past a block boundary: 20 used bytes take 36 padding
  // bytes, and 60 take 60, reaching 120. The 8 length bytes then complete the last block.
  Update(kPadding, used < 56 ? 56 - used : 120 - used);
  Update(lengthBytes, sizeof lengthBytes);

  for (int i = 0; i < 4; ++i) StoreLittle32(out + 4 * i, m_state[i]);
}

void MD5Digest(const void* data, size_t length, uint8_t out[kMd5DigestSize]) {
  Md5Context context;
  context.Update(data, length);
  context.Final(out);
}

}  // namespace kor
