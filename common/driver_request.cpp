/*
 * Sends one driver command through a caller-supplied device call. DriverRequest builds the clear
 * record, stores the caller's value in its status field, and enciphers it. It then hands the
 * record to `call`, deciphers what returns, and copies both data areas back at their original
 * lengths. A record that cannot be built or a failed or resized call becomes one of the request's
 * own result codes instead of the record's status.
 */
#include "common/driver_request.h"

#include <cstring>

#include "common/command_record.h"
#include "common/result_codes.h"

namespace kor {

int16_t DriverRequest(uint16_t command, int16_t value, std::vector<uint8_t>* data1,
                      std::vector<uint8_t>* data2, const RecordCall& call,
                      std::vector<uint8_t>* record) {
  std::vector<uint8_t> local;
  // The local buffer stands in when the caller does not want the record back.
  std::vector<uint8_t>& r = record != nullptr ? *record : local;
  const size_t len1 = data1 != nullptr ? data1->size() : 0;
  const size_t len2 = data2 != nullptr ? data2->size() : 0;
  // Lengths are checked before the casts to 16 bits, so a 65536-byte area cannot wrap to 0 and
  // pass.
  if (len1 > 0xFFFF || len2 > 0xFFFF ||
      !BuildCommandRecord(command, len1 ? data1->data() : nullptr, static_cast<uint16_t>(len1),
                          len2 ? data2->data() : nullptr, static_cast<uint16_t>(len2), &r)) {
    r.clear();
    return KOR_NO_RECORD;
  }
  // BuildCommandRecord leaves the status field 0; the caller's value is written before enciphering
  // so the driver receives it.
  PutU16(r.data() + kRecordStatusOffset, static_cast<uint16_t>(value));
  const size_t size = r.size();
  EncipherRecord(&r);
  const bool ok = call(&r);
  // The device hands back a buffer of the size it was given; anything else is a failed call.
  if (!ok || r.size() != size) {
    // The record is restored to the length that was sent and deciphered, so `record` ends as a
    // record-sized buffer even after a failed call.
    r.resize(size);
    DecipherRecord(&r);
    return KOR_DEVICE_CALL_FAILED;
  }
  DecipherRecord(&r);
  // The data areas come back from the same offsets they were written to, so the caller's buffers
  // keep their sizes.
  if (len1 != 0) std::memcpy(data1->data(), r.data() + kCommandHeaderBytes, len1);
  if (len2 != 0) std::memcpy(data2->data(), r.data() + kCommandHeaderBytes + len1, len2);
  return RecordStatus(r);
}

}  // namespace kor
