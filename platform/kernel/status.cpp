/*
 * Turns a status into printable text: each named constant maps to a string literal, and any other
 * value is formatted as eight hex digits into a buffer private to the calling thread. Text from
 * the hex path stays valid only until the same thread formats another unnamed value, and threads
 * never share that buffer.
 */
#include "platform/kernel/status.h"

#include <cstdio>

namespace kern {

const char* StatusName(Status s) {
  switch (s) {
    case STATUS_SUCCESS: return "STATUS_SUCCESS";
    case STATUS_TIMEOUT: return "STATUS_TIMEOUT";
    case STATUS_PENDING: return "STATUS_PENDING";
    case STATUS_UNSUCCESSFUL: return "STATUS_UNSUCCESSFUL";
    case STATUS_INVALID_PARAMETER: return "STATUS_INVALID_PARAMETER";
    case STATUS_NO_SUCH_DEVICE: return "STATUS_NO_SUCH_DEVICE";
    case STATUS_INVALID_DEVICE_REQUEST: return "STATUS_INVALID_DEVICE_REQUEST";
    case STATUS_MORE_PROCESSING_REQUIRED: return "STATUS_MORE_PROCESSING_REQUIRED";
    case STATUS_INSUFFICIENT_RESOURCES: return "STATUS_INSUFFICIENT_RESOURCES";
    case STATUS_DEVICE_DATA_ERROR: return "STATUS_DEVICE_DATA_ERROR";
    case STATUS_MEDIA_WRITE_PROTECTED: return "STATUS_MEDIA_WRITE_PROTECTED";
    case STATUS_NOT_SUPPORTED: return "STATUS_NOT_SUPPORTED";
    case STATUS_CANCELLED: return "STATUS_CANCELLED";
    case STATUS_IO_DEVICE_ERROR: return "STATUS_IO_DEVICE_ERROR";
    case STATUS_BUFFER_TOO_SMALL: return "STATUS_BUFFER_TOO_SMALL";
    case STATUS_OBJECT_NAME_NOT_FOUND: return "STATUS_OBJECT_NAME_NOT_FOUND";
    case STATUS_OBJECT_NAME_COLLISION: return "STATUS_OBJECT_NAME_COLLISION";
    case STATUS_DEVICE_BUSY: return "STATUS_DEVICE_BUSY";
    default: break;
  }
  // Sized for "0x", eight digits and the terminator (11 bytes); the cast prints failures by their
  // bit pattern, so -1 gives "0xFFFFFFFF".
  static thread_local char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(s));
  return buf;
}

}  // namespace kern
