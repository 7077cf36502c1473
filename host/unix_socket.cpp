/*
 * Opens Unix stream sockets for listening or connecting, and sends whole buffers on them. Both
 * openers build the address through WithAddress. When the path does not fit in sun_path,
 * WithAddress opens the parent folder with O_PATH and names the socket through /proc/self/fd/N,
 * keeping that descriptor only while bind or connect runs. Every failure goes through Fail, which
 * closes the half-made socket, writes a message naming the step and the path, and leaves errno as
 * the failing call set it.
 */
#include "host/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {
namespace {

// Runs `op` with an address for `path`, through the folder's descriptor when the path is long.
template <typename Op>
int WithAddress(const std::string& path, Op op) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  int dir_fd = -1;
  std::string name = path;
  // A path exactly as long as sun_path is rerouted too, because the copy below needs room for the
  // terminating zero.
  if (path.size() >= sizeof addr.sun_path) {
    const size_t slash = path.rfind('/');
    // A long name with no slash has no folder to open, so it cannot be shortened.
    if (slash == std::string::npos) {
      errno = ENAMETOOLONG;
      return -1;
    }
    // A slash at position 0 means the folder is the root; substr(0, 0) would give an empty path.
    dir_fd = ::open(slash == 0 ? "/" : path.substr(0, slash).c_str(),
                    O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return -1;
    // substr(slash) keeps the leading slash. For example, /a/b/sock with folder descriptor 5
    // becomes /proc/self/fd/5/sock.
    name = "/proc/self/fd/" + std::to_string(dir_fd) + path.substr(slash);
    // The rewritten name can still be too long when the last component alone is long.
    if (name.size() >= sizeof addr.sun_path) {
      ::close(dir_fd);
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  // Copies the terminating zero as well; the checks above keep it inside sun_path.
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  const int result = op(reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(sizeof addr));
  // close can change errno, so the value left by bind or connect is saved around it.
  const int saved = errno;
  if (dir_fd >= 0) ::close(dir_fd);
  errno = saved;
  return result;
}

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
  // Removes an earlier file at the path so bind can create the socket; a missing file is not an
  // error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail("replace", path, fd, error);
  if (WithAddress(path, [fd](sockaddr* a, socklen_t n) { return ::bind(fd, a, n); }) != 0) {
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
  if (WithAddress(path, [fd](sockaddr* a, socklen_t n) { return ::connect(fd, a, n); }) != 0) {
    return Fail("connect to", path, fd, error);
  }
  return fd;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // A short send loops for the rest, and MSG_NOSIGNAL turns a closed peer into an error return.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes, or any error other than EINTR (a send timeout included), ends the send.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace host
