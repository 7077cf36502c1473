/*
 * Holds one opened volume device per link and passes each driver request's record through it as a
 * single device-control call in which the same buffer is both input and output.
 */
#include "platform/win32/driver_link.h"

#include "common/command_record.h"
#include "common/driver_request.h"
#include "common/result_codes.h"

namespace win32 {

DriverLink::DriverLink(const std::string& machine_directory, char letter, int timeout_ms) {
  // Drive 'D' gives the device name \\.\D:.
  const std::string name = std::string("\\\\.\\") + letter + ":";
  device_ = OpenVolumeDevice(name, machine_directory, &open_error_, timeout_ms);
}

int16_t DriverLink::Request(uint16_t command, int16_t value, std::vector<uint8_t>* data1,
                            std::vector<uint8_t>* data2) {
  if (device_ == nullptr) return kor::KOR_DEVICE_NOT_OPEN;
  return kor::DriverRequest(command, value, data1, data2, [this](std::vector<uint8_t>* record) {
    const auto n = static_cast<uint32_t>(record->size());
    uint32_t returned = 0;
    // Success only when the call succeeds and returns exactly as many bytes as were sent; the
    // reply overwrites the record in place.
    return SendDeviceControl(device_.get(), kor::IOCTL_KOR_REQUEST, record->data(), n,
                             record->data(), n, &returned) &&
           returned == n;
  });
}

}  // namespace win32
