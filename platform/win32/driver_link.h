// The driver link: how the programs (service, status program, setup library, the korvane
// command) talk to the protection driver of a running machine.
//
// A link opens the volume device "\\.\C:" (or another drive's) of the machine and sends driver
// requests through it (common/driver_request.h): the command record built, enciphered, sent with
// IOCTL_KOR_REQUEST, deciphered, both data areas copied back. The result is the driver's answer
// or one of the link's own:
//   KOR_DEVICE_NOT_OPEN     the device could not be opened (no running boot serves the drive, or
//                           the machine has no such drive); every request answers this
//   KOR_NO_RECORD           the record could not be built
//   KOR_DEVICE_CALL_FAILED  the device-control call failed (the driver refused the record, the
//                           boot went away, or it did not answer in time)
// A link is used by one thread at a time; it has no state besides its open device.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/volume_device.h"

namespace win32 {

class DriverLink {
 public:
  // Opens drive `letter` of the machine in `machine_directory` ("" for $KORVANE_MACHINE or the
  // default).
  explicit DriverLink(const std::string& machine_directory = "", char letter = 'C',
                      int timeout_ms = kDeviceTimeoutMs);

  bool is_open() const { return device_ != nullptr; }
  // Why the device could not be opened, for a person; empty when it is open.
  const std::string& open_error() const { return open_error_; }

  // One driver request. `value` goes into the record's status field; `data1`/`data2` (may be
  // null) are sent and get the driver's bytes back.
  int16_t Request(uint16_t command, int16_t value = 0, std::vector<uint8_t>* data1 = nullptr,
                  std::vector<uint8_t>* data2 = nullptr);

 private:
  std::unique_ptr<VolumeDevice> device_;
  std::string open_error_;
};

}  // namespace win32
