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
// An open device stays usable for as long as it is held, however long it is idle: the endpoint
// closes connections that sit idle, and a device whose connection was closed without a request in
// it connects again before its next call, to the same endpoint only. The endpoint a device opened
// is known by its socket file (device, inode and change time: each boot makes its own); once a
// new boot serves the drive, or none does, the device fails every call (a new boot is a new
// device) and says so once in the machine's debug log (debug_output.h), as it does a connection
// it could not make again. A call is never sent twice: it is sent again only when the endpoint
// closed the connection without reading it.
//
// A device is used by one thread at a time; calls from several threads are taken in turn.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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
  // Which endpoint a socket file is: its device, inode and change time.
  struct EndpointId {
    uint64_t device = 0, inode = 0;
    int64_t changed_ns = 0;
    bool operator==(const EndpointId&) const = default;
  };
  static bool Identify(const std::string& socket, EndpointId* id);
  VolumeDevice(int fd, char letter, std::string directory, int timeout_ms, EndpointId endpoint)
      : fd_(fd), letter_(letter), directory_(std::move(directory)), timeout_ms_(timeout_ms),
        endpoint_(endpoint) {}
  // Connects again to the endpoint the device opened, after it closed an idle connection. False
  // (and the device closed for good, with a line in the debug log) when that endpoint is gone.
  bool Reconnect(const char* why);
  std::mutex lock_;
  int fd_;
  char letter_;
  std::string directory_;
  int timeout_ms_;
  EndpointId endpoint_;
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
