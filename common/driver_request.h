// The driver request: how every program asks the protection driver for one command.
//
// The command record (common/command_record.h) is built from the command, the caller's value for
// the status field and the two data areas; enciphered whole; handed to the device as input and
// output buffer of the same length with IOCTL_KOR_REQUEST; deciphered when it comes back; and both
// data areas are copied back into the caller's buffers (their lengths unchanged). The result is
// the record's status field, or one of the request's own results:
//   KOR_NO_RECORD           the record cannot be built (a data area over 65535 bytes, or the
//                           two together too long for the record's 16-bit total length)
//   KOR_DEVICE_CALL_FAILED  the device-control call failed
// (KOR_DEVICE_NOT_OPEN belongs to the caller that holds the device: platform/win32/driver_link.h.)
//
// The host's own requests (host/device_control.h) and the programs' driver link share this one
// implementation; only the way the record reaches the device differs.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace kor {

// Hands the enciphered record to the device: `record` is the input and output buffer, both of
// its size. True when the device-control call succeeded; `record` then holds what came back.
using RecordCall = std::function<bool(std::vector<uint8_t>* record)>;

// One driver request. `data1`/`data2` may be null (no data). When `record` is given it receives
// the record as it stood after deciphering (the clear record when the call failed).
int16_t DriverRequest(uint16_t command, int16_t value, std::vector<uint8_t>* data1,
                      std::vector<uint8_t>* data2, const RecordCall& call,
                      std::vector<uint8_t>* record = nullptr);

}  // namespace kor
