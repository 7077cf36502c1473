#include "common/result_codes.h"

namespace kor {

const char* ResultName(int16_t value) {
  switch (value) {
    case KOR_OK: return "KOR_OK";
    case KOR_PASSWORD_CHANGED: return "KOR_PASSWORD_CHANGED";
    case KOR_PASSWORD_MATCHES: return "KOR_PASSWORD_MATCHES";
    case 0x001F: return "KOR_PROTECTED";
    case 0x0023: return "KOR_NOT_PROTECTED";
    case static_cast<int16_t>(0xFF01): return "KOR_UNKNOWN";
    case KOR_BAD_PASSWORD: return "KOR_BAD_PASSWORD";
    case KOR_NO_TRIES_LEFT: return "KOR_NO_TRIES_LEFT";
    case KOR_PASSWORD_TOO_SHORT: return "KOR_PASSWORD_TOO_SHORT";
    case KOR_PASSWORD_UNUSABLE: return "KOR_PASSWORD_UNUSABLE";
    case KOR_SECTOR_IO_FAILED: return "KOR_SECTOR_IO_FAILED";
    case KOR_SECTOR_OUT_OF_RANGE: return "KOR_SECTOR_OUT_OF_RANGE";
    case KOR_NO_RECORD: return "KOR_NO_RECORD";
    case static_cast<int16_t>(0xFFDC): return "KOR_RECORD_CODE_23";
    case static_cast<int16_t>(0xFFDD): return "KOR_RECORD_DAMAGED";
    case KOR_NOT_SUPPORTED: return "KOR_NOT_SUPPORTED";
    case KOR_REFUSED: return "KOR_REFUSED";
    case KOR_DEVICE_NOT_OPEN: return "KOR_DEVICE_NOT_OPEN";
    case KOR_DEVICE_CALL_FAILED: return "KOR_DEVICE_CALL_FAILED";
    default: return nullptr;
  }
}

}  // namespace kor
