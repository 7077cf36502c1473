/*
 * Carries JSON objects, one per line, over a Unix stream socket to the machine's service manager,
 * with descriptors passed as SCM_RIGHTS ancillary data. Connect opens the socket and hands it to a
 * channel that owns it. Send writes a message whole under send_lock_ and attaches descriptors to
 * its first sendmsg only. Receive keeps bytes read past a line in buffer_, and descriptors
 * received in fds_, across calls until a full line is there. Call is one Send followed by one
 * Receive.
 */
#include "platform/win32/manager_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "machine/unix_socket.h"

namespace win32 {

// Each path is the directory plus a fixed suffix: "/m" gives "/m/run/services.sock".
std::string ServiceManagerSocketPath(const std::string& dir) { return dir + "/run/services.sock"; }
std::string ServiceManagerPidPath(const std::string& dir) { return dir + "/run/services.pid"; }
std::string ServiceManagerReadyPath(const std::string& dir) { return dir + "/run/services.ready"; }

ManagerChannel::~ManagerChannel() {
  // Descriptors received but not yet handed out with a message are owned here, so they close with
  // the socket.
  for (int fd : fds_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<ManagerChannel> ManagerChannel::Connect(const std::string& machine_directory) {
  std::string ignored;
  // Every connection failure becomes a null result; the error text written into ignored is
  // dropped.
  const int fd = machine::ConnectUnixSocket(ServiceManagerSocketPath(machine_directory), 5000,
                                            &ignored);
  if (fd < 0) return nullptr;
  // Sends wait for as long as they take, as before the connection was made.
  const timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return std::make_unique<ManagerChannel>(fd);
}

void ManagerChannel::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

bool ManagerChannel::Send(const nlohmann::json& message, const std::vector<int>& fds) {
  // A compact dump escapes newlines inside strings, so the appended '\n' is the only one in the
  // line; invalid UTF-8 is replaced instead of throwing.
  std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  // The limit counts the newline, so a body of exactly kMaxManagerMessage bytes is refused and
  // nothing is sent.
  if (line.size() > kMaxManagerMessage) return false;
  // Held across all partial writes so another thread's message cannot land in the middle of this
  // one.
  std::lock_guard<std::mutex> hold(send_lock_);
  size_t done = 0;
  bool first = true;
  while (done < line.size()) {
    iovec iov{line.data() + done, line.size() - done};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    // Descriptors go only with the first sendmsg that succeeds; retries for the remaining bytes
    // carry none, so the peer gets them once.
    if (first && !fds.empty()) {
      control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      // An interrupted sendmsg sent nothing, so the same piece, with its descriptors if still
      // first, is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    first = false;
    done += static_cast<size_t>(n);
  }
  return true;
}

ManagerChannel::Received ManagerChannel::Receive(nlohmann::json* message, int timeout_ms,
                                                 std::vector<int>* fds) {
  // A negative timeout counts as zero: buffered lines are still returned, then a single poll that
  // does not wait.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      const std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (fds != nullptr) {
        // Every descriptor gathered since the last returned line is given with this line.
        fds->insert(fds->end(), fds_.begin(), fds_.end());
      } else {
        for (int fd : fds_) ::close(fd);
      }
      fds_.clear();
      *message = nlohmann::json::parse(line, nullptr, false);
      // A discarded parse or a valid non-object such as 42 is reported as kClosed.
      if (message->is_discarded() || !message->is_object()) return Received::kClosed;
      return Received::kMessage;
    }
    // Checked only when no newline is buffered, so an over-long line ends reading instead of
    // growing buffer_ further.
    if (buffer_.size() > kMaxManagerMessage) return Received::kClosed;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left < 0) left = 0;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Received::kClosed;
    if (r == 0) {
      // Rounding the remaining time down can make poll return early with time left; the loop
      // recomputes it and polls again.
      if (left == 0) return Received::kTimeout;
      continue;
    }
    char data[65536];
    iovec iov{data, sizeof data};
    // Room for eight descriptors per read; alignas keeps the cmsghdr reads aligned.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes is end of stream, also after Shutdown; a partial line left in buffer_ is not
    // returned.
    if (n <= 0) return Received::kClosed;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // Payload length over the int size gives the count: a cmsg_len of CMSG_LEN(0) + 8 holds
        // two descriptors.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          fds_.push_back(fd);
        }
      }
    }
    buffer_.append(data, static_cast<size_t>(n));
  }
}

ManagerChannel::Received ManagerChannel::Call(const nlohmann::json& request, nlohmann::json* reply,
                                              int timeout_ms) {
  // A send failure is reported the same way as a closed connection.
  if (!Send(request)) return Received::kClosed;
  return Receive(reply, timeout_ms);
}

}  // namespace win32
