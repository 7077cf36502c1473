/*
 * Maps each result or status value to its name and to a sentence for people, through two parallel
 * switches that return nullptr for any other value.
 */
#include "common/result_codes.h"

namespace kor {

const char* ResultName(int16_t value) {
  switch (value) {
    case KOR_OK: return "KOR_OK";
    case KOR_PASSWORD_CHANGED: return "KOR_PASSWORD_CHANGED";
    case KOR_PASSWORD_MATCHES: return "KOR_PASSWORD_MATCHES";
    // 0x001F and 0x0023 have no named constant, so their raw values are matched.
    case 0x001F: return "KOR_PROTECTED";
    case 0x0023: return "KOR_NOT_PROTECTED";
    // The cast is needed because the switch value is a promoted int16_t: a bare 0xFF01 (65281)
    // could never match, while the cast gives -255.
    case static_cast<int16_t>(0xFF01): return "KOR_UNKNOWN";
    case KOR_BAD_PASSWORD: return "KOR_BAD_PASSWORD";
    case KOR_NO_TRIES_LEFT: return "KOR_NO_TRIES_LEFT";
    case KOR_PASSWORD_TOO_SHORT: return "KOR_PASSWORD_TOO_SHORT";
    case KOR_PASSWORD_UNUSABLE: return "KOR_PASSWORD_UNUSABLE";
    case KOR_SECTOR_IO_FAILED: return "KOR_SECTOR_IO_FAILED";
    case KOR_SECTOR_OUT_OF_RANGE: return "KOR_SECTOR_OUT_OF_RANGE";
    case KOR_NO_RECORD: return "KOR_NO_RECORD";
    // Likewise 0xFFDC and 0xFFDD become -36 and -35.
    case static_cast<int16_t>(0xFFDC): return "KOR_RECORD_CODE_23";
    case static_cast<int16_t>(0xFFDD): return "KOR_RECORD_DAMAGED";
    case KOR_NOT_SUPPORTED: return "KOR_NOT_SUPPORTED";
    case KOR_REFUSED: return "KOR_REFUSED";
    case KOR_DEVICE_NOT_OPEN: return "KOR_DEVICE_NOT_OPEN";
    case KOR_DEVICE_CALL_FAILED: return "KOR_DEVICE_CALL_FAILED";
    // Callers must handle nullptr, for example for the edition number or any value outside this
    // list.
    default: return nullptr;
  }
}

const char* ResultMeaning(int16_t value) {
  // Lists the same values as ResultName, so the two return nullptr for exactly the same inputs; a
  // value added to one switch needs adding to the other.
  switch (value) {
    case KOR_OK: return "done";
    case KOR_PASSWORD_CHANGED: return "password changed";
    case KOR_PASSWORD_MATCHES: return "the password matches";
    case 0x001F: return "protected";
    case 0x0023: return "not protected";
    case static_cast<int16_t>(0xFF01): return "unknown";
    case KOR_BAD_PASSWORD:
      return "wrong password; three in a row lock the password until the next start";
    case KOR_NO_TRIES_LEFT: return "too many wrong passwords: locked until the next start";
    case KOR_PASSWORD_TOO_SHORT: return "the password is too short (at least 6 characters)";
    case KOR_PASSWORD_UNUSABLE:
      return "the new password cannot be kept (over 256 bytes, or a zero byte)";
    case KOR_SECTOR_IO_FAILED: return "the disk could not be read or written";
    case KOR_SECTOR_OUT_OF_RANGE: return "a sector outside the disk";
    case KOR_NO_RECORD: return "no command record could be built";
    case static_cast<int16_t>(0xFFDC): return "not protected (the record's next-start code is 23)";
    case static_cast<int16_t>(0xFFDD): return "the status record is damaged";
    case KOR_NOT_SUPPORTED: return "this driver does not support the command";
    case KOR_REFUSED: return "refused by the driver";
    case KOR_DEVICE_NOT_OPEN: return "the drive cannot be reached (no running boot serves it)";
    case KOR_DEVICE_CALL_FAILED:
      return "the driver did not answer (not loaded, or its boot has ended)";
    default: return nullptr;
  }
}

}  // namespace kor
