/*
 * Makes Unix socket addresses and wraps listening, connecting and sending on stream sockets.
 * UnixAddress copies a path that fits into sun_path. A longer path has its folder opened with
 * O_PATH and is addressed as /proc/self/fd/N/name, with that folder open for as long as the
 * address lives, so bind or connect must run while it exists. Fail closes a half-made socket and
 * keeps errno for the caller.
 */
#include "machine/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace machine {

UnixAddress::UnixAddress(const std::string& path) {
  address_.sun_family = AF_UNIX;
  std::string name = path;
  // At or above the buffer size there is no room for the terminating NUL.
  if (path.size() >= sizeof address_.sun_path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      errno = ENAMETOOLONG;
      return;
    }
    // A slash at index 0 means the socket sits directly in "/".
    folder_fd_ = ::open(slash == 0 ? "/" : path.substr(0, slash).c_str(),
                        O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) return;
    // substr(slash) keeps the leading slash. With folder descriptor 5 and path ".../s" the name
    // becomes "/proc/self/fd/5/s".
    name = "/proc/self/fd/" + std::to_string(folder_fd_) + path.substr(slash);
    // A final component too long on its own still cannot be addressed.
    if (name.size() >= sizeof address_.sun_path) {
      errno = ENAMETOOLONG;
      return;
    }
  }
  std::memcpy(address_.sun_path, name.c_str(), name.size() + 1);
  ok_ = true;
}

UnixAddress::~UnixAddress() {
  if (folder_fd_ >= 0) {
    // On failure paths this destructor runs after Fail has set errno, so the close must not change
    // it.
    const int saved = errno;
    ::close(folder_fd_);
    errno = saved;
  }
}

namespace {

int Fail(const std::string& what, const std::string& path, int fd, std::string* error) {
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  if (error != nullptr) *error = "cannot " + what + " " + path + ": " + std::strerror(saved);
  errno = saved;
  return -1;
}

}  // namespace

int ListenUnixSocket(const std::string& path, int backlog, std::string* error) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("make a socket for", path, -1, error);
  // bind fails on an existing file, so a stale socket is removed first. ENOENT just means there
  // was nothing to remove.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail("replace", path, fd, error);
  const UnixAddress address(path);
  if (!address.ok() || ::bind(fd, address.get(), address.size()) != 0) {
    return Fail("bind", path, fd, error);
  }
  if (::listen(fd, backlog) != 0) return Fail("listen on", path, fd, error);
  return fd;
}

int ConnectUnixSocket(const std::string& path, int timeout_ms, std::string* error) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("make a socket for", path, -1, error);
  // A connect to a listener whose queue is full waits, for as long as the send timeout allows.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const UnixAddress address(path);
  if (!address.ok() || ::connect(fd, address.get(), address.size()) != 0) {
    return Fail("connect to", path, fd, error);
  }
  return fd;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE. A send timeout fails the
    // call as well, and either way ends the loop with false.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace machine
