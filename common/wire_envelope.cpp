/*
 * Frames a plain message for the wire. WrapInEnvelope writes the 6-byte envelope header and
 * enciphers the zero-padded inner message after it. OpenEnvelope reverses this in place. Both rely
 * on WireCipher, which lets any length be worked as whole 8-byte blocks.
 */
#include "common/wire_envelope.h"

#include <cstring>

#include "common/blowfish.h"
#include "common/wire_message.h"

namespace kvt {

const uint8_t kWireKey[16] = {'H', 'q', '7', 'Z', 'p', 'R', '2', 'x',
                              'W', 'b', '9', 'L', 'm', 'T', '4', 0};

void WireCipher(uint8_t* data, size_t length, bool encipher) {
  const size_t padded = (length + 7) / 8 * 8;
  std::vector<uint8_t> work(padded, 0);
  if (length != 0) std::memcpy(work.data(), data, length);
  kor::CipherBlocks(work.data(), static_cast<uint32_t>(padded), kWireKey, sizeof kWireKey,
                    encipher ? kor::kEncipher : kor::kDecipher);
  if (length != 0) std::memcpy(data, work.data(), length);
}

std::vector<uint8_t> WrapInEnvelope(const std::vector<uint8_t>& inner) {
  const size_t n = (inner.size() + 7) / 8 * 8;
  // The inner header must exist so bytes 3 to 5 can be copied. A 28-byte inner message pads to 32
  // and makes a 38-byte envelope.
  if (inner.size() < kHeaderBytes || kHeaderBytes + n > kMaxMessageBytes) return {};
  std::vector<uint8_t> out(kHeaderBytes + n, 0);
  out[0] = kEnvelopeMarker;
  StoreU16(&out[1], static_cast<uint16_t>(out.size()));
  out[3] = inner[3];
  out[4] = inner[4];
  out[5] = inner[5];
  std::memcpy(&out[kHeaderBytes], inner.data(), inner.size());
  WireCipher(&out[kHeaderBytes], n, true);
  return out;
}

size_t OpenEnvelope(uint8_t* data, size_t size) {
  if (size <= kHeaderBytes) return 0;
  const size_t n = size - kHeaderBytes;
  WireCipher(data + kHeaderBytes, n, false);
  std::memmove(data, data + kHeaderBytes, n);
  return n;
}

}  // namespace kvt
