// Unix stream sockets named by a path of any length.
//
// A socket address holds at most 107 bytes of path, and a machine directory can be deeper than
// that; a longer path is reached through its folder, opened on its own, as
// "/proc/self/fd/N/name". Every descriptor is close-on-exec. Failures return -1 with a message
// naming the path and the reason in `error`; errno is kept for the caller.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Replaces whatever file is at `path` with a socket listening there.
int ListenUnixSocket(const std::string& path, int backlog, std::string* error);
// Connects to the socket at `path`, waiting at most `timeout_ms` for room in the listener's
// queue. The socket is blocking, with that send timeout set.
int ConnectUnixSocket(const std::string& path, int timeout_ms, std::string* error);
// Sends all of `bytes` on a stream socket, never raising SIGPIPE; false when the peer is gone or
// the socket's send timeout ran out.
bool SendAll(int fd, const std::vector<uint8_t>& bytes);

}  // namespace host
