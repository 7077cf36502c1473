// Result codes of the driver's control interface and of the protection-state operations: signed
// 16-bit values carried in the command record's status field. Shared by the driver and every
// program that talks to it.
#pragma once
#include <cstdint>

namespace kor {

constexpr int16_t KOR_OK = 0x0020;
constexpr int16_t KOR_PASSWORD_CHANGED = 0x0021;
constexpr int16_t KOR_PASSWORD_MATCHES = 0x0022;
constexpr int16_t KOR_BAD_PASSWORD = static_cast<int16_t>(0xFFE1);
constexpr int16_t KOR_NO_TRIES_LEFT = static_cast<int16_t>(0xFFD8);
constexpr int16_t KOR_PASSWORD_TOO_SHORT = static_cast<int16_t>(0xFFD7);
// A new password this system cannot store: longer than 256 bytes or holding a zero byte.
constexpr int16_t KOR_PASSWORD_UNUSABLE = static_cast<int16_t>(0xFFD6);
constexpr int16_t KOR_SECTOR_IO_FAILED = static_cast<int16_t>(0xFFD9);
constexpr int16_t KOR_SECTOR_OUT_OF_RANGE = static_cast<int16_t>(0xFFDA);
constexpr int16_t KOR_NO_RECORD = static_cast<int16_t>(0xFFDB);
constexpr int16_t KOR_NOT_SUPPORTED = static_cast<int16_t>(0xFFD5);
constexpr int16_t KOR_REFUSED = static_cast<int16_t>(0xFFCD);
// Results of the driver request itself (common/driver_request.h, platform/win32/driver_link.h),
// never of the driver: the volume device could not be opened (no running boot serves the drive,
// or there is no such drive), or the device-control call failed.
constexpr int16_t KOR_DEVICE_NOT_OPEN = static_cast<int16_t>(0xFFD2);
constexpr int16_t KOR_DEVICE_CALL_FAILED = static_cast<int16_t>(0xFFE2);

// Next-boot codes stored in the status record.
constexpr uint8_t kNextBootProtect = 21;
constexpr uint8_t kNextBootDoNotProtect = 22;
constexpr uint8_t kNextBootCode23 = 23;

// The name of a result or status value ("KOR_BAD_PASSWORD"), or nullptr for a value without one
// (such as the edition number).
const char* ResultName(int16_t value);

// What a result or status value means to a person ("wrong password; three in a row lock the
// password until the next start"), or nullptr where ResultName has no name either.
const char* ResultMeaning(int16_t value);

}  // namespace kor
