// The control endpoints of one boot: for each drive letter of the machine, the volume device
// "\\.\C:" is a Unix stream socket (machine/machine.h: machine::ControlSocketPath) on which user-mode programs
// send device-control requests (common/control_message.h). Each request is sent down the stack of
// the disk that holds the volume as a buffered device-control request, the way a volume sends it,
// and the reply carries the status, the information and the bytes copied back.
//
// Requests to one disk are taken one at a time, whichever drive they came through. A malformed or
// truncated request is answered with STATUS_INVALID_PARAMETER and the connection is closed; a
// client that hangs up mid-request harms nothing. Serving threads start in Start (after the
// server has forked) and are all joined by the destructor, which also removes the sockets.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/request.h"

namespace host {

// How long the endpoint waits on its clients. A slow client never holds a disk: a request is
// read whole before it takes its disk's turn, and the reply is written after the turn ends.
struct ControlEndpointOptions {
  int idle_timeout_ms = 60000;     // a connection with no request begun for this long is closed
  int request_timeout_ms = 10000;  // a request not whole this long after its first byte is
                                   // answered as truncated and the connection closed
  int send_timeout_ms = 10000;     // a reply the client does not take within this is dropped
                                   // with its connection
  int max_connections = 64;        // connections served at once; more are closed at once
};

struct ControlTarget {
  char letter;                 // the drive letter, upper case
  int disk;                    // the disk holding the volume; requests per disk are serialised
  kern::DeviceObject* device;  // where the volume sends its device-control requests
};

class ControlEndpoint {
 public:
  // Listens on every target's socket (a stale socket file is replaced). nullptr with the reason
  // in `error` when a socket cannot be made.
  static std::unique_ptr<ControlEndpoint> Start(const std::string& machine_directory,
                                                const std::vector<ControlTarget>& targets,
                                                std::string* error,
                                                const ControlEndpointOptions& options = {});
  virtual ~ControlEndpoint() = default;

 protected:
  ControlEndpoint() = default;
};

}  // namespace host
