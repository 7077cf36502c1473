// Volume devices of a machine and device control on them, as the programs reach the driver.
//
// "\\.\C:" names the volume device of drive C: of the machine; opening it connects to the control
// endpoint of the running boot that serves the disk holding that volume (host/control_endpoint.h,
// a Unix socket under the machine's run folder). Device control then carries one request there:
// the code, the input bytes and the output length go out; the status, the count of bytes returned
// and those bytes come back (common/control_message.h). Every wait is bounded: a boot that does
// not answer within the device's timeout fails the call, and the device is then unusable (the
// connection cannot be trusted to be in step any more).
//
// A device is used by one thread at a time; calls from several threads are taken in turn.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace win32 {

constexpr int kDeviceTimeoutMs = 30000;

class VolumeDevice {
 public:
  ~VolumeDevice();
  VolumeDevice(const VolumeDevice&) = delete;
  VolumeDevice& operator=(const VolumeDevice&) = delete;

  char letter() const { return letter_; }
  // The status of the last call as the boot gave it (0 success, 0xC... failures), or 0xFFFFFFFF
  // when the call never reached the boot.
  uint32_t last_status() const { return last_status_; }

 private:
  friend std::unique_ptr<VolumeDevice> OpenVolumeDevice(const std::string&, const std::string&,
                                                        std::string*, int);
  friend bool SendDeviceControl(VolumeDevice*, uint32_t, const void*, uint32_t, void*, uint32_t,
                                uint32_t*);
  VolumeDevice(int fd, char letter) : fd_(fd), letter_(letter) {}
  std::mutex lock_;
  int fd_;
  char letter_;
  uint32_t last_status_ = 0;
};

// Opens `device_name` ("\\.\C:", the letter in either case) of the machine in
// `machine_directory` ("" for $KORVANE_MACHINE or the default: machine/machine.h). nullptr with a
// message in `error` (may be null) when the name is not a volume device, the machine has no such
// drive, or no running boot serves it.
std::unique_ptr<VolumeDevice> OpenVolumeDevice(const std::string& device_name,
                                               const std::string& machine_directory,
                                               std::string* error = nullptr,
                                               int timeout_ms = kDeviceTimeoutMs);

// Sends one buffered device-control request: `input_length` bytes of `input` go down, and on
// success up to `output_length` bytes come back into `output` (which may be the input buffer),
// their count in `returned`. True when the request succeeded; false when it failed, could not be
// sent, or the lengths are over the endpoint's bound (64 KiB); `returned` is then 0.
bool SendDeviceControl(VolumeDevice* device, uint32_t code, const void* input,
                       uint32_t input_length, void* output, uint32_t output_length,
                       uint32_t* returned);

}  // namespace win32
