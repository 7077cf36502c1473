#include "host/control_endpoint.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "common/control_message.h"
#include "host/device_control.h"
#include "machine/machine.h"
#include "machine/unix_socket.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using kor::ControlDecode;
using kor::ControlReply;
using kor::ControlRequest;
using kor::kControlHeaderBytes;
using kor::kControlMaxLength;

struct Listener {
  int fd = -1;
  std::string path;
  ControlTarget target;
  std::mutex* disk_turn = nullptr;
};

class Endpoint final : public ControlEndpoint {
 public:
  explicit Endpoint(const ControlEndpointOptions& options) : options_(options) {}
  ~Endpoint() override;
  bool Open(const std::string& machine_directory, const std::vector<ControlTarget>& targets,
            std::string* error);
  void StartThreads() { acceptor_ = std::thread([this] { Accept(); }); }

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void Accept();
  void ReapFinished();
  void Serve(int fd, const Listener& listener);
  // Waits until `fd` is readable or the endpoint stops. 1 readable, 0 timed out, -1 stopping.
  int WaitReadable(int fd, Clock::time_point deadline);
  bool Answer(int fd, const ControlRequest& request, const Listener& listener);

  const ControlEndpointOptions options_;
  int stop_fd_ = -1;
  std::vector<Listener> listeners_;
  std::map<int, std::mutex> disk_turns_;
  std::thread acceptor_;
  std::mutex connections_lock_;
  std::list<Connection> connections_;
};

void SendRefusal(int fd) {
  ControlReply reply;
  reply.status = static_cast<uint32_t>(kern::STATUS_INVALID_PARAMETER);
  machine::SendAll(fd, kor::EncodeControlReply(reply));
}

Endpoint::~Endpoint() {
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(connections_lock_);
    for (Connection& c : connections_) c.thread.join();
    connections_.clear();
  }
  for (Listener& l : listeners_) {
    if (l.fd >= 0) {
      ::close(l.fd);
      ::unlink(l.path.c_str());
    }
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool Endpoint::Open(const std::string& machine_directory, const std::vector<ControlTarget>& targets,
                    std::string* error) {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    *error = "cannot make an event descriptor";
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(machine_directory + "/run", ec);
  for (const ControlTarget& t : targets) {
    const bool duplicate = std::any_of(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
      return l.target.letter == t.letter;
    });
    if (t.letter < 'A' || t.letter > 'Z' || duplicate) {
      *error = std::string("drive letter '") + t.letter + "' is not a letter A to Z given once";
      return false;
    }
    Listener l;
    l.path = machine::ControlSocketPath(machine_directory, t.letter);
    l.target = t;
    l.disk_turn = &disk_turns_[t.disk];
    l.fd = machine::ListenUnixSocket(l.path, 16, error);
    if (l.fd < 0) return false;
    listeners_.push_back(l);
  }
  return true;
}

void Endpoint::Accept() {
  std::vector<pollfd> fds;
  fds.push_back({stop_fd_, POLLIN, 0});
  for (const Listener& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
  for (;;) {
    for (pollfd& p : fds) p.revents = 0;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
          // Out of descriptors or memory: give the system a moment instead of spinning.
          pollfd stop{stop_fd_, POLLIN, 0};
          ::poll(&stop, 1, 100);
        }
        continue;
      }
      ReapFinished();
      std::lock_guard<std::mutex> lock(connections_lock_);
      if (connections_.size() >= static_cast<size_t>(options_.max_connections)) {
        ::close(fd);
        continue;
      }
      Connection& c = connections_.emplace_back();
      const Listener* listener = &listeners_[i - 1];
      c.thread = std::thread([this, fd, listener, &c] {
        Serve(fd, *listener);
        ::close(fd);
        c.done.store(true, std::memory_order_release);
      });
    }
  }
}

void Endpoint::ReapFinished() {
  std::lock_guard<std::mutex> lock(connections_lock_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done.load(std::memory_order_acquire)) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

int Endpoint::WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents != 0) return -1;
    if (n > 0) return 1;
  }
}

void Endpoint::Serve(int fd, const Listener& listener) {
  timeval tv{options_.send_timeout_ms / 1000, (options_.send_timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Never more than one whole request is held: the decoder refuses any length over the bound.
  constexpr size_t kMostHeld = kControlHeaderBytes + kControlMaxLength;
  std::vector<uint8_t> held;
  std::vector<uint8_t> chunk(16384);
  Clock::time_point begun{};
  for (;;) {
    ControlRequest request;
    size_t consumed = 0;
    switch (kor::DecodeControlRequest(held.data(), held.size(), &request, &consumed)) {
      case ControlDecode::kComplete:
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(consumed));
        if (!Answer(fd, request, listener)) return;
        begun = Clock::now();  // what is held already belongs to the next request
        continue;
      case ControlDecode::kMalformed:
        SendRefusal(fd);
        return;
      case ControlDecode::kNeedMore:
        break;
    }
    const auto deadline = held.empty()
                              ? Clock::now() + std::chrono::milliseconds(options_.idle_timeout_ms)
                              : begun + std::chrono::milliseconds(options_.request_timeout_ms);
    const int ready = WaitReadable(fd, deadline);
    if (ready < 0) return;  // the endpoint is stopping
    if (ready == 0) {
      if (!held.empty()) SendRefusal(fd);  // a request that never came whole
      return;
    }
    const size_t room = std::min(chunk.size(), kMostHeld - held.size());
    const ssize_t n = ::recv(fd, chunk.data(), room, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The client hung up (or its end broke). A request cut short is still answered, for a
      // client that only closed its sending side.
      if (n == 0 && !held.empty()) SendRefusal(fd);
      return;
    }
    if (held.empty()) begun = Clock::now();
    held.insert(held.end(), chunk.begin(), chunk.begin() + n);
  }
}

bool Endpoint::Answer(int fd, const ControlRequest& request, const Listener& listener) {
  std::vector<uint8_t> buffer = request.input;
  const auto input_length = static_cast<uint32_t>(request.input.size());
  uintptr_t information = 0;
  kern::Status status;
  {
    std::lock_guard<std::mutex> turn(*listener.disk_turn);
    status = SendControl(listener.target.device, request.code, &buffer, input_length,
                         request.output_length, &information);
  }
  ControlReply reply;
  reply.status = static_cast<uint32_t>(status);
  if (kern::Succeeded(status)) {
    const size_t copied = std::min<size_t>({information, request.output_length, buffer.size()});
    reply.information = static_cast<uint32_t>(copied);
    reply.output.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(copied));
  } else {
    reply.information = static_cast<uint32_t>(std::min<uintptr_t>(information, UINT32_MAX));
  }
  return machine::SendAll(fd, kor::EncodeControlReply(reply));
}

}  // namespace

std::unique_ptr<ControlEndpoint> ControlEndpoint::Start(const std::string& machine_directory,
                                                        const std::vector<ControlTarget>& targets,
                                                        std::string* error,
                                                        const ControlEndpointOptions& options) {
  auto endpoint = std::make_unique<Endpoint>(options);
  if (!endpoint->Open(machine_directory, targets, error)) return nullptr;
  endpoint->StartThreads();
  return endpoint;
}

}  // namespace host
