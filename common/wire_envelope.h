// The enciphered envelope in which the manager may wrap a message: marker 0x7F, total 6 + N,
// and N bytes of the whole inner message (header and payload) enciphered with Blowfish under the
// wire key, padded with zeros to a multiple of 8. The wire key is the 15 characters
// "Hq7ZpR2xWb9LmT4" and their terminating zero (16 bytes), digested by MD5 (common/blowfish.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvt {

extern const uint8_t kWireKey[16];

// Enciphers or deciphers `length` bytes in place with the wire key, whatever the length: a
// length that is not a multiple of 8 is worked on a copy extended with zeros to the next
// multiple, of which the first `length` bytes are copied back.
void WireCipher(uint8_t* data, size_t length, bool encipher);

// The envelope around `inner` (a plain message). Bytes 3 to 5 carry the inner code and station
// (the client does not read them). Empty when the result would exceed the 16-bit total.
std::vector<uint8_t> WrapInEnvelope(const std::vector<uint8_t>& inner);

// Opens an envelope of `size` bytes in place: deciphers the bytes after the header and moves them
// to the start. Answers the inner length (size - 6).
size_t OpenEnvelope(uint8_t* data, size_t size);

}  // namespace kvt
