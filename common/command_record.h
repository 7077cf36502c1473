// The command record: the one format between the user programs and the protection driver.
//
// Little-endian and packed: kind u32 (always 3) | total length u16 | command u16 | status i16 |
// len1 u16 | len2 u16 | reserved u8 | data 1 (len1 bytes) | data 2 (len2 bytes) | padding to the
// total length, which is 15 + len1 + len2 rounded up to a multiple of 8. The whole record is
// enciphered under the transfer key (the first 11 bytes of "RQF_VGCU_IVRUHEAH") before it is sent
// with the device-control code IOCTL_KOR_REQUEST, and deciphered after it comes back; the driver
// does the reverse and leaves the command's result in the status field.
#pragma once
#include <cstdint>
#include <vector>

namespace kor {

constexpr uint32_t IOCTL_KOR_REQUEST = 0x72000;
constexpr uint32_t kCommandRecordKind = 3;
constexpr uint32_t kCommandHeaderBytes = 15;
constexpr char kTransferKeyText[] = "RQF_VGCU_IVRUHEAH";
constexpr uint32_t kTransferKeyLength = 11;

// Offsets of the header fields.
constexpr uint32_t kRecordKindOffset = 0;
constexpr uint32_t kRecordLengthOffset = 4;
constexpr uint32_t kRecordCommandOffset = 6;
constexpr uint32_t kRecordStatusOffset = 8;
constexpr uint32_t kRecordLen1Offset = 10;
constexpr uint32_t kRecordLen2Offset = 12;

// Command numbers.
constexpr uint16_t KOR_CMD_GET_STATUS = 2;
constexpr uint16_t KOR_CMD_RESERVED = 6;
constexpr uint16_t KOR_CMD_DISABLE_NEXT_BOOT = 10;
constexpr uint16_t KOR_CMD_ENABLE_NEXT_BOOT = 18;
constexpr uint16_t KOR_CMD_CHANGE_PASSWORD = 21;
constexpr uint16_t KOR_CMD_GET_EDITION = 35;
constexpr uint16_t KOR_CMD_SET_PASSWORD = 36;
constexpr uint16_t KOR_CMD_GET_RAW_STATUS = 37;
constexpr uint16_t KOR_CMD_GET_NEXT_BOOT_STATUS = 38;
constexpr uint16_t KOR_CMD_GET_STORAGE_INFO = 241;
constexpr uint16_t KOR_CMD_GET_BOOT_STATE = 242;

constexpr int16_t kEditionAnswer = 61;
constexpr uint32_t kStorageInfoBytes = 24;

// Little-endian field access within a record buffer.
uint16_t GetU16(const uint8_t* p);
uint32_t GetU32(const uint8_t* p);
void PutU16(uint8_t* p, uint16_t v);
void PutU32(uint8_t* p, uint32_t v);

// Builds a clear record (not yet enciphered). False when the data would not fit the 16-bit
// lengths.
bool BuildCommandRecord(uint16_t command, const uint8_t* data1, uint16_t len1,
                        const uint8_t* data2, uint16_t len2, std::vector<uint8_t>* record);
// Enciphers or deciphers a whole record in place under the transfer key.
void EncipherRecord(std::vector<uint8_t>* record);
void DecipherRecord(std::vector<uint8_t>* record);
inline int16_t RecordStatus(const std::vector<uint8_t>& r) {
  return static_cast<int16_t>(GetU16(r.data() + kRecordStatusOffset));
}

}  // namespace kor
