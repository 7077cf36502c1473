/*
 * Handles device-control requests on a filter device. A command record is deciphered in place,
 * validated and dispatched to the protection functions; the command's 16-bit answer goes into the
 * record's status field, and the record is enciphered again. Layout-changing codes are completed
 * with write protection while the disk is active and protected. Everything else is passed to the
 * lower device.
 */
#include "kordrv/control_interface.h"

#include "common/blowfish.h"
#include "common/command_record.h"
#include "common/result_codes.h"
#include "kordrv/BaseFunc.h"
#include "kordrv/KorFunc.h"
#include "kordrv/enable.h"
#include "kordrv/filter_extension.h"
#include "kordrv/trace.h"

namespace kor {
namespace {

// The key bytes are the text constant reinterpreted; its length comes from kTransferKeyLength, not
// from a terminator.
const uint8_t* TransferKey() { return reinterpret_cast<const uint8_t*>(kTransferKeyText); }

int16_t StorageInfo(uint8_t* record, uint16_t len1, DriveRecord* drive) {
  if (drive->storage_runs == nullptr) return KOR_NO_RECORD;
  // len1 of 0 answers OK without writing anything back. The caller has already refused nonzero
  // lengths too short for the 24 bytes written below.
  if (len1 == 0) return KOR_OK;
  uint8_t* data = record + kCommandHeaderBytes;
  if (GetU32(data) != 1) return KOR_NOT_SUPPORTED;
  uint32_t total = drive->storage_runs->length;
  uint32_t used = kern::InterlockedRead(&drive->sectors_used);
  // Clamped at 0 so that a used count above the total cannot wrap to a huge free count.
  uint32_t free = total >= used ? total - used : 0;
  PutU32(data + 4, total);
  PutU32(data + 8, used);
  PutU32(data + 12, free);
  // Shifting by 11 divides by 2048: 4096 free sectors report 2, and anything under 2048 reports 0.
  PutU32(data + 16, free >> 11);
  PutU32(data + 20, total >> 11);
  return KOR_OK;
}

bool IsLayoutCode(uint32_t code, bool legacy) {
  // The legacy frame checks only the first kLegacyRefusedCodes entries of kLayoutCodes.
  int n = legacy ? kLegacyRefusedCodes : static_cast<int>(std::size(kLayoutCodes));
  for (int i = 0; i < n; ++i) {
    if (kLayoutCodes[i] == code) return true;
  }
  return false;
}

}  // namespace

int16_t ProcessCommandRecord(uint8_t* record, uint32_t in, uint32_t out, DriveRecord* drive) {
  if (record == nullptr || in < kCommandHeaderBytes || out < kCommandHeaderBytes ||
      in % 8 != 0 || drive == nullptr) {
    if (record != nullptr) EncipherBlocks(record, in, TransferKey(), kTransferKeyLength);
    return KOR_NOT_SUPPORTED;
  }
  // From here on, every exit enciphers the record again, so the caller always gets it back in
  // enciphered form.
  DecipherBlocks(record, in, TransferKey(), kTransferKeyLength);
  auto refuse = [&] {
    EncipherBlocks(record, in, TransferKey(), kTransferKeyLength);
    return KOR_NOT_SUPPORTED;
  };
  if (GetU32(record + kRecordKindOffset) != kCommandRecordKind) return refuse();
  const uint16_t len1 = GetU16(record + kRecordLen1Offset);
  const uint16_t len2 = GetU16(record + kRecordLen2Offset);
  // len1 and len2 are 16-bit values added in 32 bits, so the sum cannot wrap. Example: len1 24 and
  // len2 0 need in of at least 15 + 24 = 39.
  if (kCommandHeaderBytes + uint32_t{len1} + len2 > in) return refuse();
  const uint8_t* data1 = record + kCommandHeaderBytes;
  const uint8_t* data2 = data1 + len1;
  KorDriver* driver = drive->driver;
  int16_t result;
  switch (GetU16(record + kRecordCommandOffset)) {
    case KOR_CMD_GET_STATUS:
      result = GetCurrentProtectionStatus(driver, "ProcessCommandRecord");
      break;
    case KOR_CMD_GET_RAW_STATUS:
      result = kern::InterlockedRead(&driver->current_status);
      break;
    case KOR_CMD_RESERVED:
      result = KOR_NOT_SUPPORTED;
      break;
    case KOR_CMD_DISABLE_NEXT_BOOT:
      result = DisableNextBoot(data1, len1, drive);
      break;
    case KOR_CMD_ENABLE_NEXT_BOOT:
      result = EnableNextBoot(drive);
      break;
    case KOR_CMD_CHANGE_PASSWORD:
      result = ChangePassword(data1, len1, data2, len2, drive);
      break;
    case KOR_CMD_GET_EDITION:
      result = kEditionAnswer;
      break;
    case KOR_CMD_SET_PASSWORD:
      result = KOR_REFUSED;
      break;
    case KOR_CMD_GET_NEXT_BOOT_STATUS:
      result = EvaluateNextBootStatus(driver);
      break;
    case KOR_CMD_GET_STORAGE_INFO:
      // len1 of 0 is allowed through; StorageInfo then only reports whether storage exists.
      if (len1 != 0 && len1 < kStorageInfoBytes) return refuse();
      result = StorageInfo(record, len1, drive);
      break;
    case KOR_CMD_GET_BOOT_STATE:
      result = drive->storage_runs == nullptr ? KOR_NO_RECORD : EvaluateNextBootStatus(driver);
      break;
    default:
      return refuse();
  }
  // Only accepted records reach this point. The command's own answer, including refusals such as
  // KOR_REFUSED, goes into the record, while the function itself returns KOR_OK.
  PutU16(record + kRecordStatusOffset, static_cast<uint16_t>(result));
  EncipherBlocks(record, in, TransferKey(), kTransferKeyLength);
  return KOR_OK;
}

kern::Status DispatchDeviceControl(kern::DeviceObject* device, kern::Request* request) {
  auto* ext = static_cast<FilterExtension*>(device->extension);
  kern::StackLocation* loc = kern::CurrentLocation(request);
  const uint32_t code = loc->parameters.control.code;
  if (ext == nullptr || ext->drive == nullptr) {
    kern::CompleteWith(request, kern::STATUS_INSUFFICIENT_RESOURCES, 0);
    return kern::STATUS_INSUFFICIENT_RESOURCES;
  }
  DriveRecord* drive = ext->drive;
  // Any status other than KOR_NOT_PROTECTED counts as active, including an unknown one.
  bool inactive = ext->active == 0 || GetCurrentProtectionStatus(drive->driver,
                                                                 "DispatchDeviceControl") ==
                                          KOR_NOT_PROTECTED;
  if (code == IOCTL_KOR_REQUEST) {
    const uint32_t in = loc->parameters.control.input_length;
    const uint32_t out = loc->parameters.control.output_length;
    // On success the whole output length is reported, because the record is returned in place in
    // the system buffer.
    int16_t r = ProcessCommandRecord(static_cast<uint8_t*>(request->system_buffer), in, out, drive);
    if (r == KOR_OK) {
      kern::CompleteWith(request, kern::STATUS_SUCCESS, out);
      return kern::STATUS_SUCCESS;
    }
    kern::CompleteWith(request, kern::STATUS_INVALID_PARAMETER, 0);
    return kern::STATUS_INVALID_PARAMETER;
  }
  // Layout codes pass down freely while inactive, so partitioning works on an unprotected disk.
  if (!inactive && IsLayoutCode(code, drive->driver->legacy_frame)) {
    kern::CompleteWith(request, kern::STATUS_MEDIA_WRITE_PROTECTED, 0);
    return kern::STATUS_MEDIA_WRITE_PROTECTED;
  }
  return PassDown(ext->lower, request);
}

}  // namespace kor
