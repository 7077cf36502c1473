#include "platform/win32/volume_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "platform/win32/debug_output.h"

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

// Whether the endpoint has closed the connection (nothing is ever sent to a device unasked, so
// anything readable between calls is the end of the connection).
bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) return true;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

int Connect(const std::string& socket, int timeout_ms, std::string* error) {
  const int fd = machine::ConnectUnixSocket(socket, timeout_ms, error);
  if (fd < 0) return -1;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// The reply's fate: taken whole, or lost before its first byte (`error` is then recv's errno, 0
// for an end of the connection), or lost later.
enum class Received { kWhole, kNothing, kPart };

Received ReceiveReply(int fd, kor::ControlReply* reply, int* error) {
  std::vector<uint8_t> held;
  uint8_t chunk[4096];
  for (;;) {
    size_t used = 0;
    switch (kor::DecodeControlReply(held.data(), held.size(), reply, &used)) {
      case kor::ControlDecode::kComplete: return used == held.size() ? Received::kWhole : Received::kPart;
      case kor::ControlDecode::kMalformed: return Received::kPart;
      case kor::ControlDecode::kNeedMore: break;
    }
    // Never ask for more than the reply still lacks: nothing of a later message is taken.
    const size_t want = held.size() < kor::kControlHeaderBytes
                            ? kor::kControlHeaderBytes - held.size()
                            : kor::kControlHeaderBytes + kor::GetU32(held.data() + 12) - held.size();
    const ssize_t n = ::recv(fd, chunk, std::min(want, sizeof chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // the boot went away, or the wait ran out
      *error = n < 0 ? errno : 0;
      return held.empty() ? Received::kNothing : Received::kPart;
    }
    held.insert(held.end(), chunk, chunk + n);
  }
}

}  // namespace

bool VolumeDevice::Identify(const std::string& socket, EndpointId* id) {
  struct stat s;
  if (::stat(socket.c_str(), &s) != 0 || !S_ISSOCK(s.st_mode)) return false;
  id->device = s.st_dev;
  id->inode = s.st_ino;
  id->changed_ns = static_cast<int64_t>(s.st_ctim.tv_sec) * 1000000000 + s.st_ctim.tv_nsec;
  return true;
}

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
  const std::string socket = machine::ControlSocketPath(dir, letter);
  const int fd = Connect(socket, timeout_ms, &connect_error);
  VolumeDevice::EndpointId endpoint;
  if (fd < 0 || !VolumeDevice::Identify(socket, &endpoint)) {
    if (fd >= 0) ::close(fd);
    why = WhyNotOpen(dir, letter, connect_error);
    return nullptr;
  }
  return std::unique_ptr<VolumeDevice>(new VolumeDevice(fd, letter, dir, timeout_ms, endpoint));
}

bool VolumeDevice::Reconnect(const char* why) {
  ::close(fd_);
  fd_ = -1;
  const std::string name = std::string("\\\\.\\") + letter_ + ":";
  const std::string socket = machine::ControlSocketPath(directory_, letter_);
  EndpointId now;
  std::string error;
  if (Identify(socket, &now) && now == endpoint_) {
    fd_ = Connect(socket, timeout_ms_, &error);
    // The endpoint may have been replaced between the look and the connection.
    EndpointId after;
    if (fd_ >= 0 && (!Identify(socket, &after) || !(after == endpoint_))) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) return true;
  }
  OutputDebugText(directory_, "volume device " + name + " " + why + "; " +
                                  (error.empty() ? "the boot it was opened on has ended: the "
                                                   "device is closed for good"
                                                 : "it cannot be connected again: " + error));
  return false;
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
  // An idle connection the endpoint closed is made again before the call.
  if (PeerClosed(device->fd_) && !device->Reconnect("the endpoint closed the idle connection")) {
    return false;
  }
  const std::vector<uint8_t> bytes = kor::EncodeControlRequest(request);
  kor::ControlReply reply;
  Received got = Received::kPart;
  int error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    error = 0;
    if (machine::SendAll(device->fd_, bytes)) {
      got = ReceiveReply(device->fd_, &reply, &error);
    } else {
      got = Received::kNothing;
      error = errno;
    }
    // A connection reset before any reply means the endpoint closed it with the request unread
    // (it was closing the connection as idle when the request came): sent again, once.
    if (got != Received::kNothing || (error != ECONNRESET && error != EPIPE) || attempt == 1 ||
        !device->Reconnect("the endpoint closed the connection as the request came")) {
      break;
    }
  }
  if (got != Received::kWhole || reply.output.size() > output_length) {
    // The connection is out of step or gone: no later call may use it.
    if (device->fd_ >= 0) ::close(device->fd_);
    device->fd_ = -1;
    OutputDebugText(device->directory_, std::string("volume device \\\\.\\") + device->letter_ +
                                            ": lost the connection to the boot during a "
                                            "call; the device is closed");
    return false;
  }
  device->last_status_ = reply.status;
  if (static_cast<int32_t>(reply.status) < 0) return false;
  if (!reply.output.empty()) std::memcpy(output, reply.output.data(), reply.output.size());
  if (returned != nullptr) *returned = static_cast<uint32_t>(reply.output.size());
  return true;
}

}  // namespace win32
