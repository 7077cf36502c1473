#include "platform/win32/volume_device.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/command_record.h"
#include "common/control_message.h"
#include "machine/machine.h"
#include "machine/running_boot.h"
#include "machine/unix_socket.h"

namespace win32 {
namespace {

constexpr uint32_t kNotSent = 0xFFFFFFFF;

// The letter of "\\.\X:", or 0 for any other name.
char VolumeLetter(const std::string& name) {
  if (name.size() != 6 || name.compare(0, 4, "\\\\.\\") != 0 || name[5] != ':') return 0;
  const auto c = static_cast<unsigned char>(name[4]);
  return std::isalpha(c) ? static_cast<char>(std::toupper(c)) : 0;
}

// Why drive `letter` of the machine cannot be reached, in words for a person.
std::string WhyNotOpen(const std::string& dir, char letter, const std::string& connect_error) {
  const std::string drive = std::string(1, letter) + ":";
  std::string load_error;
  if (std::string none = machine::NoMachineReason(dir); !none.empty()) return none;
  auto machine = machine::LoadMachine(dir, &load_error);
  if (machine && machine->Drive(letter) == nullptr) {
    return "the machine at " + dir + " has no drive " + drive;
  }
  if (machine::RunningBootPid(dir) == 0) {
    return "no boot of the machine at " + dir + " is running (start it with 'korvane machine start')";
  }
  return "the running boot of the machine at " + dir + " does not answer for drive " + drive +
         " (" + connect_error + ")";
}

bool ReceiveReply(int fd, kor::ControlReply* reply) {
  std::vector<uint8_t> held;
  uint8_t chunk[4096];
  for (;;) {
    size_t used = 0;
    switch (kor::DecodeControlReply(held.data(), held.size(), reply, &used)) {
      case kor::ControlDecode::kComplete: return used == held.size();
      case kor::ControlDecode::kMalformed: return false;
      case kor::ControlDecode::kNeedMore: break;
    }
    // Never ask for more than the reply still lacks: nothing of a later message is taken.
    const size_t want = held.size() < kor::kControlHeaderBytes
                            ? kor::kControlHeaderBytes - held.size()
                            : kor::kControlHeaderBytes + kor::GetU32(held.data() + 12) - held.size();
    const ssize_t n = ::recv(fd, chunk, std::min(want, sizeof chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the boot went away, or the wait ran out
    held.insert(held.end(), chunk, chunk + n);
  }
}

}  // namespace

VolumeDevice::~VolumeDevice() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<VolumeDevice> OpenVolumeDevice(const std::string& device_name,
                                               const std::string& machine_directory,
                                               std::string* error, int timeout_ms) {
  std::string ignored;
  std::string& why = error != nullptr ? *error : ignored;
  const char letter = VolumeLetter(device_name);
  if (letter == 0) {
    why = "'" + device_name + "' is not a volume device (\\\\.\\C: names drive C:)";
    return nullptr;
  }
  const std::string dir = machine::ResolveMachineDirectory(machine_directory);
  std::string connect_error;
  const int fd = machine::ConnectUnixSocket(machine::ControlSocketPath(dir, letter), timeout_ms,
                                         &connect_error);
  if (fd < 0) {
    why = WhyNotOpen(dir, letter, connect_error);
    return nullptr;
  }
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return std::unique_ptr<VolumeDevice>(new VolumeDevice(fd, letter));
}

bool SendDeviceControl(VolumeDevice* device, uint32_t code, const void* input,
                       uint32_t input_length, void* output, uint32_t output_length,
                       uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  if (device == nullptr) return false;
  std::lock_guard<std::mutex> lock(device->lock_);
  device->last_status_ = kNotSent;
  if (device->fd_ < 0 || input_length > kor::kControlMaxLength ||
      output_length > kor::kControlMaxLength || (input_length != 0 && input == nullptr) ||
      (output_length != 0 && output == nullptr)) {
    return false;
  }
  kor::ControlRequest request;
  request.code = code;
  request.output_length = output_length;
  if (input_length != 0) {
    const auto* in = static_cast<const uint8_t*>(input);
    request.input.assign(in, in + input_length);
  }
  kor::ControlReply reply;
  if (!machine::SendAll(device->fd_, kor::EncodeControlRequest(request)) ||
      !ReceiveReply(device->fd_, &reply) || reply.output.size() > output_length) {
    // The connection is out of step or gone: no later call may use it.
    ::close(device->fd_);
    device->fd_ = -1;
    return false;
  }
  device->last_status_ = reply.status;
  if (static_cast<int32_t>(reply.status) < 0) return false;
  if (!reply.output.empty()) std::memcpy(output, reply.output.data(), reply.output.size());
  if (returned != nullptr) *returned = static_cast<uint32_t>(reply.output.size());
  return true;
}

}  // namespace win32
