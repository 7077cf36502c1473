// MD5 message digest (RFC 1321).
//
// MD5Digest(data, length, out) writes the 16-byte digest of `length` bytes at `data` into `out`.
// Md5Context computes the same digest over data given in pieces: Update() any number of times,
// then Final() once; the context must not be updated after Final(). `data` may be null only when
// the length is 0. Nothing here allocates, throws or keeps state between contexts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kor {

inline constexpr size_t kMd5DigestSize = 16;

class Md5Context {
 public:
  Md5Context();

  void Update(const void* data, size_t length);
  void Final(uint8_t out[kMd5DigestSize]);

 private:
  void Transform(const uint8_t block[64]);

  uint32_t m_state[4];
  uint64_t m_bitCount;  // message length in bits, modulo 2^64
  uint8_t m_block[64];  // bytes waiting for a whole block
};

void MD5Digest(const void* data, size_t length, uint8_t out[kMd5DigestSize]);

}  // namespace kor
