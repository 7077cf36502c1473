/*
 * Builds the clear command record with little-endian field helpers and enciphers or deciphers it
 * whole under the transfer key. BuildCommandRecord lays out the header and both data areas in a
 * zero-filled buffer whose length is a multiple of 8. That buffer is exactly what EncipherRecord
 * and DecipherRecord need for the block cipher.
 */
#include "common/command_record.h"

#include <cstring>

#include "common/blowfish.h"

namespace kor {

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool BuildCommandRecord(uint16_t command, const uint8_t* data1, uint16_t len1,
                        const uint8_t* data2, uint16_t len2, std::vector<uint8_t>* record) {
  // The header plus data is rounded up to a whole cipher block: len1 4 and len2 0 give 19, rounded
  // to 24. Even two maximal areas stay within 32 bits, so the check below sees the true size.
  uint32_t total = (kCommandHeaderBytes + len1 + len2 + 7) / 8 * 8;
  if (total > 0xFFFF) return false;
  // Zero-filling leaves the status field, the reserved byte and the padding at 0.
  record->assign(total, 0);
  uint8_t* r = record->data();
  PutU32(r + kRecordKindOffset, kCommandRecordKind);
  PutU16(r + kRecordLengthOffset, static_cast<uint16_t>(total));
  PutU16(r + kRecordCommandOffset, command);
  PutU16(r + kRecordLen1Offset, len1);
  PutU16(r + kRecordLen2Offset, len2);
  if (len1 != 0) std::memcpy(r + kCommandHeaderBytes, data1, len1);
  if (len2 != 0) std::memcpy(r + kCommandHeaderBytes + len1, data2, len2);
  return true;
}

void EncipherRecord(std::vector<uint8_t>* record) {
  // Only the first kTransferKeyLength bytes of the key text are used, and the whole record length
  // is enciphered, padding included.
  EncipherBlocks(record->data(), static_cast<uint32_t>(record->size()),
                 reinterpret_cast<const uint8_t*>(kTransferKeyText), kTransferKeyLength);
}

void DecipherRecord(std::vector<uint8_t>* record) {
  DecipherBlocks(record->data(), static_cast<uint32_t>(record->size()),
                 reinterpret_cast<const uint8_t*>(kTransferKeyText), kTransferKeyLength);
}

}  // namespace kor
