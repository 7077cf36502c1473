// The error numbers the programs see from our Win32 layer: the values the platform reports, under
// our own names. Operations return them (0 for success) instead of keeping a last-error per thread.
#pragma once
#include <cstdint>

namespace win32 {

using ErrorCode = uint32_t;

constexpr ErrorCode kOk = 0;
constexpr ErrorCode kErrorFileNotFound = 2;
constexpr ErrorCode kErrorPathNotFound = 3;
constexpr ErrorCode kErrorAccessDenied = 5;
constexpr ErrorCode kErrorInvalidHandle = 6;
constexpr ErrorCode kErrorNotEnoughMemory = 8;
constexpr ErrorCode kErrorInvalidData = 13;
constexpr ErrorCode kErrorInvalidDrive = 15;
constexpr ErrorCode kErrorNotReady = 21;
constexpr ErrorCode kErrorWriteFault = 29;
constexpr ErrorCode kErrorReadFault = 30;
constexpr ErrorCode kErrorSharingViolation = 32;
constexpr ErrorCode kErrorBadNetPath = 53;
constexpr ErrorCode kErrorFileExists = 80;
constexpr ErrorCode kErrorInvalidParameter = 87;
constexpr ErrorCode kErrorBufferOverflow = 111;
constexpr ErrorCode kErrorInvalidName = 123;
constexpr ErrorCode kErrorBadPathName = 161;
constexpr ErrorCode kErrorAlreadyExists = 183;
constexpr ErrorCode kErrorFilenameTooLong = 206;
constexpr ErrorCode kErrorMoreData = 234;
constexpr ErrorCode kErrorNoMoreItems = 259;
constexpr ErrorCode kErrorBadDatabase = 1009;  // a hive file that cannot be read as one
constexpr ErrorCode kErrorKeyDeleted = 1018;

// Results of waiting on an object.
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitAbandoned = 0x80;
constexpr uint32_t kWaitTimeout = 0x102;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr uint32_t kInfinite = 0xFFFFFFFF;

}  // namespace win32
