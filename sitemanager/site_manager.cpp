/*
 * Runs the site manager: a TCP listener for station clients, an optional Unix control socket for
 * local requests, and one poll thread (Serve). Serve accepts clients, frames and handles their
 * messages, and sends periodic keep-alive requests. lock_ guards clients_ and stations_. Send runs
 * on a control thread; it writes commands under that lock and then waits on replied_, which the
 * poll thread signals when a reply, a keep-alive or a lost connection arrives. Events go to the
 * sink through Emit, one at a time under sink_lock_. Stop wakes the poll thread through a pipe,
 * joins every thread and closes every descriptor.
 */
#include "sitemanager/site_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/result_codes.h"
#include "machine/unix_socket.h"
#include "platform/win32/json_fields.h"

namespace sitemanager {

using nlohmann::ordered_json;

namespace {

// When a control request reaches this size without a newline, reading stops and only what was read
// is parsed.
constexpr size_t kMaxControlRequest = 64 * 1024;

// Seconds on the steady clock, used only for keep-alive timing and ages, not wall time.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Station names are keyed in upper case, so "m1" and "M1" share one station number.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The user id and the port keep managers of different users or ports apart. Example: uid 1000 and
// port 9000 give "/tmp/korvane-manager-1000-9000.sock".
std::string DefaultControlPath(uint16_t port) {
  return "/tmp/korvane-manager-" + std::to_string(::getuid()) + "-" + std::to_string(port) +
         ".sock";
}

SiteManager::~SiteManager() { Stop(); }

// Every failure path calls Stop to close what is already open. Only an IPv4 literal is accepted as
// the address.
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
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    *error = "cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " +
             std::strerror(errno);
    Stop();
    return false;
  }
  // Read back from getsockname, so port 0 yields the port the system chose.
  port_ = ntohs(a.sin_port);
  if (!options.control_path.empty()) {
    // A socket file nobody answers on is left from a manager that died: it is replaced.
    std::string why;
    // A connection within 1000 ms means a live manager owns the socket, and Start gives up.
    const int probe = machine::ConnectUnixSocket(options.control_path, 1000, &why);
    if (probe >= 0) {
      ::close(probe);
      *error = "a manager already answers on " + options.control_path;
      Stop();
      return false;
    }
    control_fd_ = machine::ListenUnixSocket(options.control_path, 16, &why);
    if (control_fd_ < 0) {
      *error = "cannot make the control socket: " + why;
      Stop();
      return false;
    }
  }
  // Stop writes a byte to this pipe to wake poll at once. O_NONBLOCK keeps that write from
  // blocking.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "no pipe";
    Stop();
    return false;
  }
  // Emitted before the thread starts, so it is always the first event.
  Emit({{"event", "listening"}, {"address", options.address + ":" + std::to_string(port_)}});
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// Order matters. Set the flag, wake poll, and wake any Send waiting on replied_. Then join the
// poll thread, then the control threads, and only then close descriptors that those threads might
// still use.
void SiteManager::Stop() {
  stopping_ = true;
  if (wake_[1] >= 0) {
    const char b = 1;
    ssize_t ignored = ::write(wake_[1], &b, 1);
    (void)ignored;
  }
  replied_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    std::vector<ControlThread> threads;
    {
      std::lock_guard<std::mutex> hold(control_lock_);
      // The control threads are moved out under control_lock_ and joined outside it.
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
  // Clearing the path afterwards means a later Stop will not unlink a file that another manager
  // has made since.
  if (!options_.control_path.empty()) ::unlink(options_.control_path.c_str());
  options_.control_path.clear();
}

void SiteManager::Emit(ordered_json event) {
  std::lock_guard<std::mutex> hold(sink_lock_);
  if (sink_) sink_(event);
}

// The poll set is rebuilt on every turn, because clients come and go. Slot 0 is the wake pipe,
// slot 1 the listener, slot 2 the control socket when there is one, and the clients follow.
void SiteManager::Serve() {
  double next_keepalive = Now() + options_.keepalive_seconds;
  while (!stopping_) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (control_fd_ >= 0) fds.push_back({control_fd_, POLLIN, 0});
    const size_t first_client = fds.size();
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto& [fd, c] : clients_) fds.push_back({fd, POLLIN, 0});
    }
    // poll waits at most 1 s, and no longer than the time left until the next keep-alive. Example:
    // with 0.4 s left it waits 400 ms, and an overdue keep-alive gives 0.
    int timeout = 1000;
    if (options_.keepalive_seconds > 0) {
      timeout = std::max(0, std::min(timeout, static_cast<int>((next_keepalive - Now()) * 1000)));
    }
    // An interrupted poll just loops; any other poll error ends the thread.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (stopping_) break;
    if (fds[1].revents & POLLIN) AcceptClient();
    if (control_fd_ >= 0 && (fds[2].revents & POLLIN)) {
      const int fd = ::accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard<std::mutex> hold(control_lock_);
        // Finished control threads are joined only here, at the next control connection, or in
        // Stop.
        for (auto it = control_threads_.begin(); it != control_threads_.end();) {
          if (*it->done) {
            it->thread.join();
            it = control_threads_.erase(it);
          } else {
            ++it;
          }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        control_threads_.push_back({std::thread([this, fd, done] {
                                      ServeControl(fd);
                                      *done = true;
                                    }),
                                    done});
      }
    }
    for (size_t i = first_client; i < fds.size(); ++i) {
      // Any revents, including a hang-up or an error, goes to ReadClient, which drops the client
      // when recv fails or returns 0.
      if (fds[i].revents != 0) ReadClient(fds[i].fd);
    }
    if (options_.keepalive_seconds > 0 && Now() >= next_keepalive) {
      next_keepalive = Now() + options_.keepalive_seconds;
      std::lock_guard<std::mutex> hold(lock_);
      std::vector<int> failed;
      for (auto& [fd, c] : clients_) {
        // Only identified clients have a station number to address. Failed sends are gathered
        // first and dropped after the loop, because DropClient erases from clients_.
        if (!c.identified) continue;
        if (!SendBytes(fd, kvt::BuildSimpleCommand(kvt::kMsgKeepAliveRequest, c.station))) {
          failed.push_back(fd);
        }
      }
      for (int fd : failed) DropClient(fd, nullptr);
    }
  }
}

void SiteManager::AcceptClient() {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&a), &size, SOCK_CLOEXEC);
  if (fd < 0) return;
  // A 5 s send time-out keeps SendBytes, which runs under lock_, from blocking the manager forever
  // on a stalled client.
  timeval t{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  std::lock_guard<std::mutex> hold(lock_);
  // The client starts unidentified, and no event is emitted until its client information arrives.
  Client& c = clients_[fd];
  c.fd = fd;
  c.peer = std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// Loops until every byte is written. MSG_NOSIGNAL turns a closed peer into an error instead of
// SIGPIPE, and a return of 0 also counts as failure.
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

// The caller holds lock_. Every waiter of this client is marked lost and woken, so Send stops
// waiting for it. A null `why` gives a "closed" event, otherwise a "protocol-error".
void SiteManager::DropClient(int fd, const char* why) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  Client& c = it->second;
  for (auto& w : c.waiters) w->lost = true;
  replied_.notify_all();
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

// Drains the socket without blocking until EAGAIN; a recv of 0 means the peer closed.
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
    // The framer keeps a partial message until the rest arrives, and each Take yields one complete
    // message.
    c.framer.Append(chunk, static_cast<size_t>(n));
    std::vector<uint8_t> m;
    for (;;) {
      const auto next = c.framer.Take(&m);
      if (next == kvt::MessageFramer::Next::kNeedMore) break;
      if (next == kvt::MessageFramer::Next::kBadLength) {
        DropClient(fd, "header total below 6");
        return;
      }
      std::string error;
      if (!kvt::ParseClientMessage(m.data(), m.size(), &error)) {
        DropClient(fd, error.c_str());
        return;
      }
      HandleClientMessage(c, m);
      // Handling may have dropped the client, which leaves `c` dangling, so the map is checked
      // before the next message.
      if (clients_.find(fd) == clients_.end()) return;
    }
  }
}

// The first message must be client information. A name seen before gets its old station number
// back; a new one takes next_station_.
void SiteManager::HandleClientMessage(Client& c, const std::vector<uint8_t>& bytes) {
  std::string error;
  const kvt::ClientMessage m = *kvt::ParseClientMessage(bytes.data(), bytes.size(), &error);
  using Kind = kvt::ClientMessage::Kind;
  if (m.kind == Kind::kClientInfo) {
    const std::string key = Upper(m.name);
    auto found = stations_.find(key);
    if (found == stations_.end()) found = stations_.emplace(key, next_station_++).first;
    c.station = found->second;
    c.name = m.name;
    c.status = m.status;
    c.identified = true;
    // The client is told its station number at once; if that send fails, the client is dropped
    // with no client-info event.
    if (!SendBytes(c.fd, kvt::BuildSimpleCommand(kvt::kMsgIdentify, c.station))) {
      DropClient(c.fd, nullptr);
      return;
    }
    Emit({{"event", "client-info"}, {"station", c.station}, {"name", c.name}, {"peer", c.peer},
          {"status_at_start", m.status.status_at_start}, {"next_boot", m.status.next_boot}});
    return;
  }
  // Every later message must carry the station number assigned above.
  if (!c.identified || m.station != c.station) {
    DropClient(c.fd, c.identified ? "wrong station id" : "message before client information");
    return;
  }
  if (m.kind == Kind::kKeepAlive) {
    c.status = m.status;
    c.last_keepalive = Now();
    replied_.notify_all();  // a command that timed out waits for the client's state
    Emit({{"event", "keepalive"}, {"station", c.station}, {"name", c.name},
          {"status_at_start", m.status.status_at_start}, {"next_boot", m.status.next_boot}});
    return;
  }
  const uint8_t code = m.kind == Kind::kStateReply ? kvt::kMsgStateReply : kvt::kMsgPasswordReply;
  // An enable or disable that went through answers the next start's status: `clients` shows it
  // at once, not at the next keep-alive.
  if (m.kind == Kind::kStateReply) {
    const auto value = static_cast<uint16_t>(m.result);
    if (value == 0x001F || value == 0x0023 || value == 0xFFDC) c.status.next_boot = value;
  }
  // Waiters are appended in send order, so the oldest one waiting for this reply code takes the
  // result, and only that one.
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

// Chooses clients by exact_station when it is set, else by "all", by name in any case, or by
// station number as text. An argument error returns at once with only that error.
ordered_json SiteManager::Send(const ManagerSend& send) {
  struct Pending {
    ordered_json reply;
    std::shared_ptr<Waiter> waiter;
    int fd = -1;
  };
  std::vector<Pending> pending;
  std::unique_lock<std::mutex> hold(lock_);
  const bool all = Upper(send.to) == "ALL";
  for (auto& [fd, c] : clients_) {
    if (!c.identified) continue;
    if (send.exact_station != 0) {
      if (c.station != send.exact_station) continue;
    } else if (!all && Upper(c.name) != Upper(send.to) && std::to_string(c.station) != send.to) {
      continue;
    }
    ordered_json reply = {{"name", c.name}, {"station", c.station}, {"command", send.command}};
    if (send.warn_seconds >= 0) reply["warn"] = send.warn_seconds;
    uint8_t awaits = 0;
    std::string error;
    const std::vector<uint8_t> bytes = BuildManagerCommand(send, c.station, &awaits, &error);
    if (bytes.empty()) return {{"error", error}};
    // A failed send carries an error and no waiter, so it counts as answered.
    if (!SendBytes(fd, bytes)) {
      reply["error"] = "lost connection";
      pending.push_back({reply, nullptr, fd});
      continue;
    }
    std::shared_ptr<Waiter> w;
    if (awaits != 0) {
      w = std::make_shared<Waiter>();
      w->code = awaits;
      c.waiters.push_back(w);
    } else {
      // Commands with no reply code are marked sent and not waited on.
      reply["sent"] = true;
    }
    pending.push_back({reply, w, fd});
  }
  if (pending.empty()) {
    return {{"error", all ? std::string("no clients are connected")
                          : "no such client: " + send.to}};
  }
  auto answered = [&](const Pending& p) {
    return !p.waiter || p.waiter->done || p.waiter->lost;
  };
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(send.timeout_ms);
  // wait_until releases lock_, so the poll thread can take replies and notify while Send waits.
  replied_.wait_until(hold, deadline, [&] {
    if (stopping_) return true;
    return std::all_of(pending.begin(), pending.end(), answered);
  });
  // A time-out does not mean the command was not carried out: the client may be slow. Ask each
  // such client its state (a keep-alive request, answered after the command because a client
  // takes its messages in order) and wait once more, as long again (2 to 30 s), for the late
  // answer or the state.
  const double asked = Now();
  bool any_late = false;
  for (Pending& p : pending) {
    if (answered(p)) continue;
    any_late = true;
    // In seconds: timeout_ms 10000 gives 10.
    p.reply["timed_out_s"] = send.timeout_ms / 1000.0;
    auto c = clients_.find(p.fd);
    if (c != clients_.end()) {
      SendBytes(p.fd, kvt::BuildSimpleCommand(kvt::kMsgKeepAliveRequest, c->second.station));
    }
  }
  // True when a keep-alive from that client arrived after the state was asked for.
  auto state_heard = [&](const Pending& p) {
    auto c = clients_.find(p.fd);
    return c != clients_.end() && c->second.last_keepalive >= asked;
  };
  if (any_late && !stopping_) {
    const auto follow = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::clamp(send.timeout_ms, 2000, 30000));
    replied_.wait_until(hold, follow, [&] {
      if (stopping_) return true;
      return std::all_of(pending.begin(), pending.end(),
                         [&](const Pending& p) { return answered(p) || state_heard(p); });
    });
  }
  ordered_json replies = ordered_json::array();
  for (Pending& p : pending) {
    if (p.waiter) {
      if (p.waiter->done) {
        const auto result = static_cast<uint16_t>(p.waiter->result);
        p.reply["result"] = result;
        if (const char* meaning = kor::ResultMeaning(p.waiter->result)) p.reply["meaning"] = meaning;
        p.reply["done"] = ReplyMeansDone(send.command, result);
      } else {
        // next_boot is reported only when a keep-alive came after the question, so it reflects the
        // state after the command.
        if (state_heard(p)) p.reply["next_boot"] = clients_.find(p.fd)->second.status.next_boot;
        p.reply["error"] = p.waiter->lost ? "lost connection" : "still no answer";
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

// Identified clients only, sorted by station number. keepalive_age is the number of seconds since
// the last keep-alive, or null before the first one.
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

// One request per connection: a single JSON line with an "op", answered with one JSON line before
// the socket is closed. The 5 s time-outs bound a client that stays silent.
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
    const ordered_json request = ordered_json::parse(line.substr(0, line.find('\n')));
    const std::string op = request.value("op", "");
    if (op == "clients") {
      reply = {{"clients", Clients()}};
    } else if (op == "send") {
      ManagerSend s;
      s.to = request.value("to", "");
      s.command = request.value("command", "");
      s.args = request.value("args", std::vector<std::string>{});
      s.warn_seconds = win32::json_fields::IntegerOr(request, "warn", -1);
      s.envelope = win32::json_fields::BoolOr(request, "envelope", false);
      // A time-out outside 0 to 600000 ms is clamped into that range.
      s.timeout_ms = std::clamp(
          win32::json_fields::IntegerOr(request, "timeout_ms", kDefaultReplyTimeoutMs), 0, 600000);
      reply = Send(s);
    } else {
      reply = {{"error", "unknown request"}};
    }
  } catch (const std::exception& e) {
    // Parse errors and wrong field types from value() both come back as an error reply instead of
    // ending the thread.
    reply = {{"error", std::string("malformed request: ") + e.what()}};
  }
  // The replace handler puts a substitute for invalid UTF-8, for example in a client's name, so
  // dump does not throw.
  const std::string text = reply.dump(-1, ' ', false, ordered_json::error_handler_t::replace) +
                           "\n";
  SendBytes(fd, std::vector<uint8_t>(text.begin(), text.end()));
  ::close(fd);
}

}  // namespace sitemanager
