// The driver's control interface: device-control requests that reach a filter device.
//
// IOCTL_KOR_REQUEST carries an enciphered command record (common/command_record.h) that is
// deciphered, run and enciphered again in place; the request succeeds with the output length when
// the record was accepted, and fails with STATUS_INVALID_PARAMETER (nothing comes back) when it
// was not. While protection is active, requests that would change the disk's layout are refused
// with STATUS_MEDIA_WRITE_PROTECTED; everything else passes down.
//
// A record is refused when it is shorter than its 15-byte header, when its length is not a whole
// number of cipher blocks, when its kind is not 3, when its data areas (15 + len1 + len2 bytes)
// reach past the input, when storage information is asked with data 1 shorter than its 24
// bytes, or when the command is unknown.
#pragma once
#include <cstdint>

#include "kordrv/records.h"
#include "platform/kernel/request.h"

namespace kor {

// The layout-changing control codes refused while active; the legacy frame refuses only the
// first kLegacyRefusedCodes of them.
constexpr uint32_t kLayoutCodes[] = {0x7C008, 0x7C010, 0x7C018, 0x7C01C,
                                     0x7C02C, 0x7C0D0, 0x7C100, 0x7C3CC};
constexpr int kLegacyRefusedCodes = 5;

kern::Status DispatchDeviceControl(kern::DeviceObject* device, kern::Request* request);
// Runs one record in place; 0x20 when it was accepted, 0xFFD5 otherwise.
int16_t ProcessCommandRecord(uint8_t* record, uint32_t input_length, uint32_t output_length,
                             DriveRecord* drive);

}  // namespace kor
