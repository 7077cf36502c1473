// Completion status values of our kernel layer.
//
// A status is a signed 32-bit value; negative values (the top bit set) are failures. The numbers
// are those the driver reports to its callers, so they are fixed.
#pragma once
#include <cstdint>

namespace kern {

using Status = int32_t;

constexpr Status Code(uint32_t v) { return static_cast<Status>(v); }

constexpr Status STATUS_SUCCESS = 0;
constexpr Status STATUS_TIMEOUT = 0x00000102;
constexpr Status STATUS_PENDING = 0x00000103;
constexpr Status STATUS_UNSUCCESSFUL = Code(0xC0000001);
constexpr Status STATUS_INVALID_PARAMETER = Code(0xC000000D);
constexpr Status STATUS_NO_SUCH_DEVICE = Code(0xC000000E);
constexpr Status STATUS_INVALID_DEVICE_REQUEST = Code(0xC0000010);
constexpr Status STATUS_MORE_PROCESSING_REQUIRED = Code(0xC0000016);
constexpr Status STATUS_INSUFFICIENT_RESOURCES = Code(0xC000009A);
constexpr Status STATUS_DEVICE_DATA_ERROR = Code(0xC000009C);
constexpr Status STATUS_MEDIA_WRITE_PROTECTED = Code(0xC00000A2);
constexpr Status STATUS_NOT_SUPPORTED = Code(0xC00000BB);
constexpr Status STATUS_CANCELLED = Code(0xC0000120);
constexpr Status STATUS_IO_DEVICE_ERROR = Code(0xC0000185);
constexpr Status STATUS_BUFFER_TOO_SMALL = Code(0xC0000023);
constexpr Status STATUS_OBJECT_NAME_NOT_FOUND = Code(0xC0000034);
constexpr Status STATUS_OBJECT_NAME_COLLISION = Code(0xC0000035);
constexpr Status STATUS_DEVICE_BUSY = Code(0x80000011);

inline bool Succeeded(Status s) { return s >= 0; }

// A short name for a status, for messages ("STATUS_MEDIA_WRITE_PROTECTED"), or its hex value.
const char* StatusName(Status s);

}  // namespace kern
