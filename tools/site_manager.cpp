/*
 * Runs a TCP server that station clients connect to, plus an optional Unix control socket through
 * which other processes list those clients and send them commands. Start opens the sockets and a
 * wake pipe, then a single Serve thread polls them all: it accepts clients, frames and handles
 * their messages, and sends periodic keepalive requests. Each control connection gets its own
 * thread, which reads one JSON line and answers it through Clients or Send. Send writes commands
 * under lock_ and blocks on replied_ until HandleClientMessage marks its waiters done, DropClient
 * marks them lost, or the timeout passes. lock_ guards clients_, stations_ and every waiter list,
 * and sink_lock_ serializes events.
 */
#include "tools/site_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/result_codes.h"
#include "kvtserv/wire_envelope.h"

namespace korvane {

using nlohmann::ordered_json;

namespace {

// Cap on one control request; ServeControl stops reading at this many bytes even without a
// newline.
constexpr size_t kMaxControlRequest = 64 * 1024;

// Monotonic seconds as a double, used for keepalive scheduling and ages, so wall-clock changes do
// not shift them.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Used so that names and send targets compare without regard to case, e.g. "lab1" and "LAB1" map
// to one station.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Hex digits may be separated by spaces or colons, e.g. "0a:ff 10" gives the bytes 0A FF 10. Any
// other character, no digits, an odd digit count, or more than kvt::kMaxMessageBytes bytes rejects
// the whole text. Every check runs before the first byte is appended, so out is left untouched on
// rejection.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits.push_back(c);
    } else if (c != ' ' && c != ':') {
      return false;
    }
  }
  if (digits.empty() || digits.size() % 2 != 0 || digits.size() / 2 > kvt::kMaxMessageBytes) {
    return false;
  }
  for (size_t i = 0; i < digits.size(); i += 2) {
    out->push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// Label for a command in event text, e.g. {"command":"reboot","warn":30} gives "reboot-warn 30".
std::string CommandLabel(const ordered_json& j) {
  std::string label = j.value("command", "");
  if (j.contains("warn")) label += "-warn " + std::to_string(j["warn"].get<int>());
  return label;
}

// Prefers the name the client announced, then its peer address, then "?".
std::string Who(const ordered_json& j) {
  const std::string name = j.value("name", "");
  if (!name.empty()) return name;
  return j.value("peer", "?");
}

}  // namespace

// The path includes the uid and the port so managers run by different users or on different ports
// get different sockets, e.g. uid 1000 and port 5000 give /tmp/korvane-manager-1000-5000.sock.
std::string DefaultControlPath(uint16_t port) {
  return "/tmp/korvane-manager-" + std::to_string(::getuid()) + "-" + std::to_string(port) +
         ".sock";
}

// The value is looked up as int16_t; the result is "NAME (0x....)" when kor::ResultName knows the
// code, otherwise just the four-digit hex.
std::string StatusText(uint16_t value) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04X", unsigned(value));
  const char* name = kor::ResultName(static_cast<int16_t>(value));
  return name != nullptr ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

// Encodes one ManagerSend for a single station. Returns the bytes, or an empty vector with *error
// set. *awaits receives the message code of the reply to wait for, or stays 0 when the command
// gets no reply.
std::vector<uint8_t> BuildManagerCommand(const ManagerSend& send, uint16_t station,
                                         uint8_t* awaits, std::string* error) {
  *awaits = 0;
  const std::string& c = send.command;
  // The argument count must match exactly, so extra arguments are rejected as well as missing
  // ones.
  auto need = [&](size_t n) {
    if (send.args.size() == n) return true;
    *error = c + " takes " + std::to_string(n) + " argument(s)";
    return false;
  };
  std::vector<uint8_t> m;
  if (c == "enable") {
    if (!need(0)) return {};
    m = kvt::BuildSimpleCommand(kvt::kMsgEnable, station);
    *awaits = kvt::kMsgStateReply;
  } else if (c == "disable") {
    if (!need(1)) return {};
    m = kvt::BuildDisable(station, send.args[0]);
    *awaits = kvt::kMsgStateReply;
  } else if (c == "passwd") {
    if (!need(2)) return {};
    m = kvt::BuildChangePassword(station, send.args[0], send.args[1]);
    *awaits = kvt::kMsgPasswordReply;
  } else if (c == "set-password") {
    if (!need(1)) return {};
    m = kvt::BuildSetPassword(station, send.args[0]);
    *awaits = kvt::kMsgPasswordReply;
  } else if (c == "reboot" || c == "shutdown") {
    if (!need(0)) return {};
    const bool reboot = c == "reboot";
    // A negative warn_seconds means act at once; zero or more sends a warning carrying that delay
    // instead.
    if (send.warn_seconds < 0) {
      m = kvt::BuildSimpleCommand(reboot ? kvt::kMsgRebootNow : kvt::kMsgShutdownNow, station);
    } else {
      m = kvt::BuildWarning(reboot ? kvt::kMsgRebootWarn : kvt::kMsgShutdownWarn, station,
                            static_cast<uint32_t>(send.warn_seconds));
    }
  } else if (c == "cancel") {
    if (!need(0)) return {};
    m = kvt::BuildSimpleCommand(kvt::kMsgCancel, station);
  } else if (c == "nop") {
    if (!need(0)) return {};
    m = kvt::BuildSimpleCommand(kvt::kMsgNop, station);
  } else if (c == "keepalive") {
    if (!need(0)) return {};
    m = kvt::BuildSimpleCommand(kvt::kMsgKeepAliveRequest, station);
  } else if (c == "raw") {
    if (!need(1)) return {};
    // Raw bytes go out exactly as parsed, with no station, no envelope and no awaited reply.
    if (!ParseHex(send.args[0], &m)) {
      *error = "raw takes an even number of hexadecimal digits (at most 65535 bytes)";
      return {};
    }
    return m;  // as given: no envelope
  } else {
    *error = "unknown command '" + c + "'";
    return {};
  }
  // Wrapping runs after a branch has built its message, so it applies to every command except raw.
  if (send.envelope) m = kvt::WrapInEnvelope(m);
  return m;
}

// Turns one emitted event, or one entry of a Send reply, into a line of text. Events are
// recognized by their "event" key. Anything else is treated as a Send reply and described by its
// error, its result, or as sent, in that order of precedence.
std::string EventText(const ordered_json& j) {
  const std::string event = j.value("event", "");
  // A missing status field is shown as the 0xFF01 default rather than making the lookup throw.
  auto st = [&](const char* key) { return StatusText(j.value(key, uint16_t{0xFF01})); };
  if (event == "listening") return "listening on " + j.value("address", "");
  if (event == "client-info") {
    return Who(j) + " station " + std::to_string(j.value("station", 0)) + " connected from " +
           j.value("peer", "") + ": now " + st("status_at_start") + ", next start " +
           st("next_boot");
  }
  if (event == "keepalive") return Who(j) + " keepalive: next start " + st("next_boot");
  if (event == "state-reply" || event == "password-reply") {
    return Who(j) + " " + event + ": " + StatusText(static_cast<uint16_t>(j.value("result", 0)));
  }
  if (event == "closed") return Who(j) + " closed";
  if (event == "protocol-error") return Who(j) + " protocol error: " + j.value("error", "");
  if (event == "sent") return Who(j) + " " + CommandLabel(j) + ": sent";
  // A reply of send.
  if (j.contains("error")) return Who(j) + " " + CommandLabel(j) + ": " + j.value("error", "");
  if (j.contains("result")) {
    return Who(j) + " " + CommandLabel(j) + ": " +
           StatusText(static_cast<uint16_t>(j.value("result", 0)));
  }
  return Who(j) + " " + CommandLabel(j) + ": sent";
}

// Stopping here joins the serve and control threads before the members they use are destroyed.
SiteManager::~SiteManager() { Stop(); }

// Everything is set up before the serve thread starts, so Serve never sees a partly built state.
// Each failure calls Stop to close what was already opened, then returns false with *error set.
bool SiteManager::Start(const ManagerOptions& options, EventSink sink, std::string* error) {
  options_ = options;
  sink_ = std::move(sink);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.address.c_str(), &a.sin_addr) != 1) {
    *error = "not an IPv4 address: " + options.address;
    Stop();
    return false;
  }
  socklen_t size = sizeof a;
  // getsockname reads back the bound port, which matters when options.port is 0 and the kernel
  // picks one; port_ and the listening event then show the real port.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    *error = "cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " +
             std::strerror(errno);
    Stop();
    return false;
  }
  port_ = ntohs(a.sin_port);
  if (!options.control_path.empty()) {
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence >= rather than >.
    if (options.control_path.size() >= sizeof u.sun_path) {
      *error = "control socket path too long: " + options.control_path;
      Stop();
      return false;
    }
    std::strcpy(u.sun_path, options.control_path.c_str());
    // A socket file nobody answers on is left from a manager that died: it is replaced.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A successful connect means a live manager owns the path, which is then left alone. A failed
    // connect falls through to unlink the file.
    if (::connect(probe, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0) {
      ::close(probe);
      *error = "a manager already answers on " + options.control_path;
      Stop();
      return false;
    }
    ::close(probe);
    ::unlink(options.control_path.c_str());
    control_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(control_fd_, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0 ||
        ::listen(control_fd_, 16) != 0) {
      *error = "cannot make the control socket " + options.control_path + ": " +
               std::strerror(errno);
      Stop();
      return false;
    }
  }
  // The wake pipe lets Stop interrupt Serve's poll at once. Its write end is non-blocking, so
  // Stop's one-byte write cannot block even if the pipe is full.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "no pipe";
    Stop();
    return false;
  }
  // Emitted before the thread starts, so the listening event always precedes any client event.
  Emit({{"event", "listening"}, {"address", options.address + ":" + std::to_string(port_)}});
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// Order matters: it sets stopping_, wakes Serve through the pipe and blocked Send calls through
// replied_, and joins the threads before closing the sockets they may still use. It can run more
// than once, because each descriptor is reset to -1 and the control path is cleared after
// unlinking.
void SiteManager::Stop() {
  stopping_ = true;
  if (wake_[1] >= 0) {
    const char b = 1;
    ssize_t ignored = ::write(wake_[1], &b, 1);
    (void)ignored;
  }
  // Blocked Send calls return because their wait predicate is true once stopping_ is set.
  replied_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    // Threads are swapped out under control_lock_ and joined after releasing it, so the lock is
    // not held while waiting.
    std::vector<ControlThread> threads;
    {
      std::lock_guard<std::mutex> hold(control_lock_);
      threads.swap(control_threads_);
    }
    for (ControlThread& t : threads) t.thread.join();
  }
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& [fd, c] : clients_) ::close(fd);
  clients_.clear();
  for (int* fd : {&listen_fd_, &control_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (!options_.control_path.empty()) ::unlink(options_.control_path.c_str());
  options_.control_path.clear();
}

// Serializes calls to the sink, so events from the serve thread and from control threads never run
// concurrently. It is often called with lock_ already held.
void SiteManager::Emit(ordered_json event) {
  std::lock_guard<std::mutex> hold(sink_lock_);
  if (sink_) sink_(event);
}

// Loop of the single serve thread. The poll set is rebuilt on each pass: index 0 is the wake pipe,
// index 1 the TCP listener, index 2 the control socket when there is one, then one entry per
// client, copied under lock_.
void SiteManager::Serve() {
  double next_keepalive = Now() + options_.keepalive_seconds;
  while (!stopping_) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (control_fd_ >= 0) fds.push_back({control_fd_, POLLIN, 0});
    // Client entries start at this index whether or not the control socket is present.
    const size_t first_client = fds.size();
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto& [fd, c] : clients_) fds.push_back({fd, POLLIN, 0});
    }
    // Poll waits at most one second, or less when the next keepalive is due sooner. For example,
    // 300 ms until the keepalive gives a timeout of 300, and an overdue keepalive gives 0.
    int timeout = 1000;
    if (options_.keepalive_seconds > 0) {
      timeout = std::max(0, std::min(timeout, static_cast<int>((next_keepalive - Now()) * 1000)));
    }
    // EINTR just reruns the loop; any other poll failure ends serving.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (stopping_) break;
    if (fds[1].revents & POLLIN) AcceptClient();
    if (control_fd_ >= 0 && (fds[2].revents & POLLIN)) {
      const int fd = ::accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard<std::mutex> hold(control_lock_);
        // Finished control threads are joined and removed only when a new control connection
        // arrives, so the list holds live connections plus those that finished since the last
        // accept.
        for (auto it = control_threads_.begin(); it != control_threads_.end();) {
          if (*it->done) {
            it->thread.join();
            it = control_threads_.erase(it);
          } else {
            ++it;
          }
        }
        // The flag is shared so the thread can mark itself finished after ServeControl returns,
        // without touching control_threads_.
        auto done = std::make_shared<std::atomic<bool>>(false);
        control_threads_.push_back({std::thread([this, fd, done] {
                                      ServeControl(fd);
                                      *done = true;
                                    }),
                                    done});
      }
    }
    // A client dropped earlier in this pass still has an entry in fds. ReadClient looks it up
    // again and returns if it is gone.
    for (size_t i = first_client; i < fds.size(); ++i) {
      if (fds[i].revents != 0) ReadClient(fds[i].fd);
    }
    // Keepalive requests go only to identified clients, since the others have no station yet.
    // Failed sends are collected and dropped after the loop, because DropClient erases from
    // clients_.
    if (options_.keepalive_seconds > 0 && Now() >= next_keepalive) {
      next_keepalive = Now() + options_.keepalive_seconds;
      std::lock_guard<std::mutex> hold(lock_);
      std::vector<int> failed;
      for (auto& [fd, c] : clients_) {
        if (!c.identified) continue;
        if (!SendBytes(fd, kvt::BuildSimpleCommand(kvt::kMsgKeepAliveRequest, c.station))) {
          failed.push_back(fd);
        }
      }
      for (int fd : failed) DropClient(fd, nullptr);
    }
  }
}

// New clients start unidentified and must send client information before anything else. The
// five-second send timeout bounds how long SendBytes can block under lock_ on a client that stops
// reading.
void SiteManager::AcceptClient() {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&a), &size, SOCK_CLOEXEC);
  if (fd < 0) return;
  timeval t{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  std::lock_guard<std::mutex> hold(lock_);
  Client& c = clients_[fd];
  c.fd = fd;
  c.peer = std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// Repeats send until every byte is out, resuming after partial sends and EINTR. MSG_NOSIGNAL turns
// a closed peer into an error instead of SIGPIPE. Returns false on any other error or on a
// zero-byte send.
bool SiteManager::SendBytes(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Caller must hold lock_. Every pending waiter of the client is marked lost and Send is woken, so
// it reports "lost connection" instead of waiting for its timeout. A null why means an ordinary
// close; otherwise a protocol-error event carries the reason. An unknown fd is ignored, so
// dropping the same client twice does nothing.
void SiteManager::DropClient(int fd, const char* why) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  Client& c = it->second;
  for (auto& w : c.waiters) w->lost = true;
  replied_.notify_all();
  // The event is built before close and erase because c refers into clients_, and erase
  // invalidates it.
  ordered_json event;
  if (why != nullptr) {
    event = {{"event", "protocol-error"}, {"peer", c.peer}, {"name", c.name}, {"error", why}};
  } else {
    event = {{"event", "closed"}, {"station", c.station}, {"name", c.name}, {"peer", c.peer}};
  }
  ::close(fd);
  clients_.erase(it);
  Emit(event);
}

// Takes lock_ itself. It drains all data available now with MSG_DONTWAIT, feeds it to the client's
// framer, and handles each complete message in order. A zero-length read, or an error other than
// EINTR and EAGAIN, means the connection ended.
void SiteManager::ReadClient(int fd) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  Client& c = it->second;
  uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      DropClient(fd, nullptr);
      return;
    }
    c.framer.Append(chunk, static_cast<size_t>(n));
    std::vector<uint8_t> m;
    for (;;) {
      const auto next = c.framer.Take(&m);
      if (next == kvt::MessageFramer::Next::kNeedMore) break;
      // The framer found a header whose total length is below 6, so the stream can no longer be
      // split into messages and the client is dropped.
      if (next == kvt::MessageFramer::Next::kBadLength) {
        DropClient(fd, "header total below 6");
        return;
      }
      std::string error;
      // Each message is validated here before HandleClientMessage, which parses it again.
      if (!kvt::ParseClientMessage(m.data(), m.size(), &error)) {
        DropClient(fd, error.c_str());
        return;
      }
      HandleClientMessage(c, m);
      // HandleClientMessage may have dropped the client, which leaves c dangling, so the map is
      // checked before the next message.
      if (clients_.find(fd) == clients_.end()) return;
    }
  }
}

// Handles one validated message from client c, with lock_ held. Client information assigns a
// station number by uppercased name, so a station that reconnects keeps its number. Any other
// message must come from an identified client and carry its station number, or the client is
// dropped.
void SiteManager::HandleClientMessage(Client& c, const std::vector<uint8_t>& bytes) {
  std::string error;
  const kvt::ClientMessage m = *kvt::ParseClientMessage(bytes.data(), bytes.size(), &error);
  using Kind = kvt::ClientMessage::Kind;
  if (m.kind == Kind::kClientInfo) {
    const std::string key = Upper(m.name);
    auto found = stations_.find(key);
    // A known name reuses its number and a new one takes next_station_. For example, "lab1" and a
    // later "LAB1" get the same station.
    if (found == stations_.end()) found = stations_.emplace(key, next_station_++).first;
    c.station = found->second;
    c.name = m.name;
    c.status = m.status;
    c.identified = true;
    // The identify message tells the client its station number; if it cannot be sent, the client
    // is dropped.
    if (!SendBytes(c.fd, kvt::BuildSimpleCommand(kvt::kMsgIdentify, c.station))) {
      DropClient(c.fd, nullptr);
      return;
    }
    Emit({{"event", "client-info"}, {"station", c.station}, {"name", c.name}, {"peer", c.peer},
          {"status_at_start", m.status.status_at_start}, {"next_boot", m.status.next_boot}});
    return;
  }
  if (!c.identified || m.station != c.station) {
    DropClient(c.fd, c.identified ? "wrong station id" : "message before client information");
    return;
  }
  if (m.kind == Kind::kKeepAlive) {
    c.status = m.status;
    c.last_keepalive = Now();
    Emit({{"event", "keepalive"}, {"station", c.station}, {"name", c.name},
          {"status_at_start", m.status.status_at_start}, {"next_boot", m.status.next_boot}});
    return;
  }
  // Any other kind is treated as a reply and matched to the earliest waiter expecting the same
  // code. Two outstanding commands with the same reply type therefore complete in the order they
  // were sent. The event is emitted even when no waiter matches.
  const uint8_t code = m.kind == Kind::kStateReply ? kvt::kMsgStateReply : kvt::kMsgPasswordReply;
  for (auto it = c.waiters.begin(); it != c.waiters.end(); ++it) {
    if ((*it)->code == code) {
      (*it)->done = true;
      (*it)->result = m.result;
      c.waiters.erase(it);
      replied_.notify_all();
      break;
    }
  }
  Emit({{"event", code == kvt::kMsgStateReply ? "state-reply" : "password-reply"},
        {"station", c.station}, {"name", c.name}, {"result", static_cast<uint16_t>(m.result)}});
}

// Sends one command to every identified client matching send.to, which is "all", a name compared
// without case, or a station number as text. It then waits on replied_ until each awaited reply
// has arrived or been lost, stopping_ is set, or timeout_ms passes. Returns {"replies":[...]} with
// one entry per matched client, or {"error":...}.
ordered_json SiteManager::Send(const ManagerSend& send) {
  struct Pending {
    ordered_json reply;
    std::shared_ptr<Waiter> waiter;
  };
  std::vector<Pending> pending;
  std::unique_lock<std::mutex> hold(lock_);
  const bool all = send.to == "all";
  for (auto& [fd, c] : clients_) {
    if (!c.identified) continue;
    if (!all && Upper(c.name) != Upper(send.to) && std::to_string(c.station) != send.to) continue;
    ordered_json reply = {{"name", c.name}, {"station", c.station}, {"command", send.command}};
    if (send.warn_seconds >= 0) reply["warn"] = send.warn_seconds;
    uint8_t awaits = 0;
    std::string error;
    const std::vector<uint8_t> bytes = BuildManagerCommand(send, c.station, &awaits, &error);
    // A build error comes from send itself, so the whole call answers with that one error.
    if (bytes.empty()) return {{"error", error}};
    if (!SendBytes(fd, bytes)) {
      reply["error"] = "lost connection";
      pending.push_back({reply, nullptr});
      continue;
    }
    std::shared_ptr<Waiter> w;
    // A command that has a reply gets a Waiter, shared between the client and this call so both
    // see done, result and lost. A command without a reply is reported as sent at once.
    if (awaits != 0) {
      w = std::make_shared<Waiter>();
      w->code = awaits;
      c.waiters.push_back(w);
    } else {
      reply["sent"] = true;
    }
    pending.push_back({reply, w});
  }
  if (pending.empty()) return {{"error", "no such client: " + send.to}};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(send.timeout_ms);
  // wait_until releases lock_ while waiting, which lets the serve thread handle replies and fill
  // in the waiters.
  replied_.wait_until(hold, deadline, [&] {
    if (stopping_) return true;
    for (const Pending& p : pending) {
      if (p.waiter && !p.waiter->done && !p.waiter->lost) return false;
    }
    return true;
  });
  ordered_json replies = ordered_json::array();
  for (Pending& p : pending) {
    if (p.waiter) {
      if (p.waiter->done) {
        p.reply["result"] = static_cast<uint16_t>(p.waiter->result);
      } else {
        p.reply["error"] = p.waiter->lost ? "lost connection" : "time-out";
        // A reply that comes later must not be taken for the next command's.
        for (auto& [fd, c] : clients_) {
          std::erase(c.waiters, p.waiter);
        }
      }
    }
    replies.push_back(p.reply);
  }
  return {{"replies", replies}};
}

// Snapshot of identified clients, sorted by station number. keepalive_age is the number of seconds
// since the last keepalive, or null when none has arrived yet.
ordered_json SiteManager::Clients() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<const Client*> list;
  for (auto& [fd, c] : clients_) {
    if (c.identified) list.push_back(&c);
  }
  std::sort(list.begin(), list.end(),
            [](const Client* a, const Client* b) { return a->station < b->station; });
  ordered_json out = ordered_json::array();
  for (const Client* c : list) {
    ordered_json j = {{"station", c->station}, {"name", c->name}, {"peer", c->peer},
                      {"status_at_start", c->status.status_at_start},
                      {"next_boot", c->status.next_boot}};
    j["keepalive_age"] =
        c->last_keepalive > 0 ? ordered_json(Now() - c->last_keepalive) : ordered_json(nullptr);
    out.push_back(j);
  }
  return out;
}

// Runs on its own thread for each control connection. It reads one newline-terminated JSON request
// of up to 64 KiB, with five-second socket timeouts, writes one JSON line in reply, then closes
// the connection. Parse and type errors thrown by the json library are answered as a malformed
// request.
void SiteManager::ServeControl(int fd) {
  timeval t{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  std::string line;
  char chunk[1024];
  while (line.find('\n') == std::string::npos && line.size() < kMaxControlRequest &&
         !stopping_) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    line.append(chunk, static_cast<size_t>(n));
  }
  ordered_json reply;
  try {
    // Only the text before the first newline is parsed; without a newline, the whole buffer is
    // parsed.
    const ordered_json request = ordered_json::parse(line.substr(0, line.find('\n')));
    const std::string op = request.value("op", "");
    if (op == "clients") {
      reply = {{"clients", Clients()}};
    } else if (op == "send") {
      ManagerSend s;
      s.to = request.value("to", "");
      s.command = request.value("command", "");
      s.args = request.value("args", std::vector<std::string>{});
      s.warn_seconds = request.value("warn", -1);
      s.envelope = request.value("envelope", false);
      // The timeout is clamped to the range 0 to 600000 ms, e.g. 900000 becomes 600000 and -5
      // becomes 0.
      s.timeout_ms = std::clamp(request.value("timeout_ms", kDefaultReplyTimeoutMs), 0, 600000);
      reply = Send(s);
    } else {
      reply = {{"error", "unknown request"}};
    }
  } catch (const std::exception& e) {
    reply = {{"error", std::string("malformed request: ") + e.what()}};
  }
  // error_handler_t::replace keeps invalid UTF-8, for example in a client name, from throwing
  // during dump.
  const std::string text = reply.dump(-1, ' ', false, ordered_json::error_handler_t::replace) +
                           "\n";
  SendBytes(fd, std::vector<uint8_t>(text.begin(), text.end()));
  ::close(fd);
}

}  // namespace korvane
