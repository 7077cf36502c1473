// Unix stream sockets named by a path of any length.
//
// A socket address holds at most 107 bytes of path, and a machine directory can be deeper than
// that; a longer path is reached through its folder, opened on its own, as
// "/proc/self/fd/N/name". Every descriptor is close-on-exec. Failures return -1 with a message
// naming the path and the reason in `error`; errno is kept for the caller.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>
#include <vector>

namespace machine {

// The address of the socket at `path`, for calls that take one (bind, connect, sendto). A long
// path is reached through its folder, held open while the address lives. ok() is false (errno
// says why) when no address can be made.
class UnixAddress {
 public:
  explicit UnixAddress(const std::string& path);
  ~UnixAddress();
  UnixAddress(const UnixAddress&) = delete;
  UnixAddress& operator=(const UnixAddress&) = delete;

  bool ok() const { return ok_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return static_cast<socklen_t>(sizeof address_); }

 private:
  sockaddr_un address_{};
  int folder_fd_ = -1;
  bool ok_ = false;
};

// Replaces whatever file is at `path` with a socket listening there.
int ListenUnixSocket(const std::string& path, int backlog, std::string* error);
// Connects to the socket at `path`, waiting at most `timeout_ms` for room in the listener's
// queue. The socket is blocking, with that send timeout set.
int ConnectUnixSocket(const std::string& path, int timeout_ms, std::string* error);
// Sends all of `bytes` on a stream socket, never raising SIGPIPE; false when the peer is gone or
// the socket's send timeout ran out.
bool SendAll(int fd, const std::vector<uint8_t>& bytes);

}  // namespace machine
