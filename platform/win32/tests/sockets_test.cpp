// Sockets notified through window messages, against a plain loopback peer on another thread:
// the order of events, nothing lost before a close, half-close, reset, refused connect, host
// lookup.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <algorithm>
#include <functional>
#include <thread>

#include "platform/win32/host_lookup.h"
#include "platform/win32/sockets.h"
#include "platform/win32/tests/bus_test_support.h"
#include "platform/win32/window.h"

namespace win32 {
namespace {
using test::PumpUntil;

// The window callback sorts its messages by these numbers: socket notifications arrive under
// kSocketMessage with the socket in wparam, and lookup answers arrive under kLookupMessage with
// the task in wparam.
constexpr uint32_t kSocketMessage = 200;
constexpr uint32_t kLookupMessage = 1027;
constexpr uint32_t kLoopback = 0x7F000001;

// A listening socket on 127.0.0.1; the peer's work runs on its own thread on the accepted
// connection (a plain blocking socket with a receive time-out).
class LoopbackPeer {
 public:
  // Binds port 0 so the system picks a free port, then reads the chosen port back with
  // getsockname. A failure in any of the three calls marks the test failed but still builds the
  // object; after a bind failure the port stays 0.
  LoopbackPeer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t size = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    // Kept in network byte order, as sockaddr_in holds it, so callers pass it on unchanged.
    port_be_ = a.sin_port;
  }
  ~LoopbackPeer() {
    // Joins before closing the listener so the serving thread is never left polling or accepting
    // on a closed descriptor.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  uint16_t port_be() const { return port_be_; }

  // Starts one thread that waits up to 10 s for one connection and runs `work` on it. If no
  // connection comes in time, or accept fails, `work` never runs. Call it at most once per peer:
  // assigning to a still-joinable std::thread terminates the process.
  void Serve(std::function<void(int fd)> work) {
    thread_ = std::thread([this, work] {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Ten-second send and receive time-outs bound every blocking call inside `work`, so a failed
      // test cannot leave the peer thread blocked indefinitely.
      timeval t{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
      // `work` receives the accepted descriptor, and each test's work closes it itself.
      work(fd);
    });
  }
  // Only valid after Serve; the destructor's joinable check then skips a second join.
  void Join() { thread_.join(); }

 private:
  int listen_fd_ = -1;
  uint16_t port_be_ = 0;
  std::thread thread_;
};

// One recorded notification: the event kind and the error delivered with it. The defaulted == and
// the printer below let EXPECT_EQ compare and show whole events and sequences.
struct Event {
  uint32_t event;
  SocketError error;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{" << e.event << "," << e.error << "}";
}

// A client socket on a hidden window of this thread; `on_event` runs for each notification
// after it is recorded.
class Client : public testing::Test {
 protected:
  // Starts the layer, creates a hidden window whose callback records notifications, then opens a
  // stream socket and routes its events to that window. The callback compares wparam with socket_,
  // so only this fixture's socket is recorded. Recording happens before on_event_ runs, so a
  // handler sees its own event as events_.back().
  void SetUp() override {
    uint16_t granted = 0;
    // Requests version 0x0101 and expects exactly that version to be granted.
    ASSERT_EQ(StartSocketLayer(0x0101, &granted), kSocketOk);
    EXPECT_EQ(granted, 0x0101);
    ASSERT_EQ(Window::Create("SocketTest", "socket",
                             [this](Window&, uint32_t m, uint64_t wp, int64_t lp) -> int64_t {
                               if (m == kSocketMessage && wp == socket_) {
                                 events_.push_back({SocketEventOf(lp), SocketErrorOf(lp)});
                                 if (on_event_) on_event_(events_.back());
                               } else if (m == kLookupMessage) {
                                 lookups_.push_back({wp, SocketErrorOf(lp)});
                               }
                               return 0;
                             },
                             &window_),
              kOk);
    ASSERT_EQ(OpenSocket(kAddressFamilyIpv4, kSocketTypeStream, ProtocolNumber("TCP"), &socket_),
              kSocketOk);
    ASSERT_EQ(SelectSocketEvents(socket_, window_->handle(), kSocketMessage, 0x33), kSocketOk);
  }
  // Undoes SetUp in reverse order: the socket, then the window, then the layer.
  void TearDown() override {
    CloseSocket(socket_);
    window_.reset();
    StopSocketLayer();
  }

  // Connect never completes at once on this socket: it returns would-block, and the result comes
  // later as the connect event, carrying an error for a refused port.
  void Connect(uint16_t port_be) {
    EXPECT_EQ(ConnectSocket(socket_, htonl(kLoopback), port_be), kSocketWouldBlock);
    EXPECT_EQ(LastSocketError(), kSocketWouldBlock);
  }
  // True only while the latest recorded event is a close; the pumps below use it as their stop
  // condition.
  bool Closed() const { return !events_.empty() && events_.back().event == kSocketEventClose; }

  // Receives once into `received_` (as a program does on a read event).
  SocketError ReceiveSome(size_t size) {
    // Appends only the n bytes actually read, so a short read or the end of the stream (where n
    // stays 0) leaves received_ correct; the error is returned for the caller to check.
    std::string chunk(size, '\0');
    size_t n = 0;
    const SocketError e = ReceiveFromSocket(socket_, chunk.data(), chunk.size(), &n);
    received_.append(chunk.data(), n);
    return e;
  }

  std::unique_ptr<Window> window_;
  SocketHandle socket_ = kInvalidSocket;
  std::vector<Event> events_;
  std::vector<std::pair<uint64_t, SocketError>> lookups_;
  // Optional per-test reaction, run inside the window callback after each recorded socket event.
  std::function<void(const Event&)> on_event_;
  std::string received_;
};

// Deterministic filler whose letter cycle shifts every 251 bytes, so a chunk placed at the wrong
// offset does not match by chance. For example, i = 251 gives (1757 + 1) % 26 = 16, which is 'q',
// where the plain seven-step cycle would give 'p'.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST_F(Client, PeerSendsAndClosesAtOnceEverythingArrivesBeforeTheClose) {
  // 300000 bytes is far more than one 4096-byte receive, so many read events must occur before the
  // close.
  const std::string sent = Pattern(300000);
  LoopbackPeer peer;
  peer.Serve([&](int fd) {
    size_t off = 0;
    while (off < sent.size()) {
      const ssize_t n = ::send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  int reads = 0;
  // Counting the reads shows the data arrived over more than one announcement.
  on_event_ = [&](const Event& e) {
    if (e.event == kSocketEventRead) {
      ++reads;
      EXPECT_EQ(ReceiveSome(4096), kSocketOk);  // a part only: the rest is announced again
    }
  };
  Connect(peer.port_be());
  // The peer closes its end right after sending, long before most data is read here; the close
  // must still be reported only after every byte has been delivered.
  ASSERT_TRUE(PumpUntil([&] { return Closed(); }));
  peer.Join();

  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_[0], (Event{kSocketEventConnect, 0}));
  EXPECT_EQ(events_[1], (Event{kSocketEventWrite, 0}));
  // Every event between the write event and the final close must be a read.
  for (size_t i = 2; i + 1 < events_.size(); ++i) EXPECT_EQ(events_[i].event, kSocketEventRead);
  EXPECT_EQ(events_.back(), (Event{kSocketEventClose, 0}));
  EXPECT_GT(reads, 1);
  EXPECT_EQ(received_.size(), sent.size());
  EXPECT_TRUE(received_ == sent);
  // After the close: the end of the stream, still without error; sending is still allowed.
  EXPECT_EQ(ReceiveSome(16), kSocketOk);
  EXPECT_EQ(received_.size(), sent.size());
  // One more pass over pending events shows that no second close was queued after the end of the
  // stream was received.
  QCoreApplication::processEvents();
  EXPECT_EQ(events_.back(), (Event{kSocketEventClose, 0}));  // reported once
}

TEST_F(Client, ReadIsAnnouncedOnceUntilReceivedThenAgainWhileDataRemains) {
  LoopbackPeer peer;
  // The test writes to this pipe when the peer may close; until then the connection stays open, so
  // read announcements can be watched without a close.
  int go_on[2];
  ASSERT_EQ(::pipe(go_on), 0);
  peer.Serve([&](int fd) {
    ::send(fd, "abc", 3, MSG_NOSIGNAL);
    pollfd told{go_on[0], POLLIN, 0};
    ::poll(&told, 1, 10000);  // bounded: a failed test does not keep the peer waiting
    ::close(fd);
  });
  Connect(peer.port_be());
  auto reads = [&] {
    return std::count_if(events_.begin(), events_.end(),
                         [](const Event& e) { return e.event == kSocketEventRead; });
  };
  ASSERT_TRUE(PumpUntil([&] { return reads() == 1; }));
  // A false result here means no second read event arrived within the short wait.
  EXPECT_FALSE(PumpUntil([&] { return reads() > 1; }, 200));  // not again without a receive
  EXPECT_EQ(ReceiveSome(1), kSocketOk);
  // Receiving one of the three bytes re-arms the announcement, because two bytes remain.
  EXPECT_TRUE(PumpUntil([&] { return reads() == 2; }));  // two bytes remain
  EXPECT_EQ(ReceiveSome(10), kSocketOk);
  EXPECT_EQ(received_, "abc");
  EXPECT_FALSE(PumpUntil([&] { return reads() > 2; }, 200));  // nothing remains
  EXPECT_FALSE(Closed());
  // Releases the peer, which then closes its end.
  ASSERT_EQ(::write(go_on[1], "x", 1), 1);
  EXPECT_TRUE(PumpUntil([&] { return Closed(); }));
  peer.Join();
  ::close(go_on[0]);
  ::close(go_on[1]);
  EXPECT_EQ(events_.back(), (Event{kSocketEventClose, 0}));
}

TEST_F(Client, HalfCloseTheirDataStillArrivesAfterOurs) {
  LoopbackPeer peer;
  std::string peer_got;
  // The peer reads until recv returns 0, which happens once our sending side is shut down, and
  // only then sends its reply.
  peer.Serve([&](int fd) {
    char buffer[64];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) peer_got.append(buffer, n);
    ::send(fd, "bye", 3, MSG_NOSIGNAL);  // after our end of sending
    ::close(fd);
  });
  on_event_ = [&](const Event& e) {
    // On the write event the client sends, shuts down its sending side, and checks that further
    // sends are refused with kSocketShutDown while receiving stays open.
    if (e.event == kSocketEventWrite) {
      size_t sent = 0;
      EXPECT_EQ(SendOnSocket(socket_, "hello", 5, &sent), kSocketOk);
      EXPECT_EQ(sent, 5u);
      EXPECT_EQ(ShutdownSocket(socket_, kShutdownSend), kSocketOk);
      EXPECT_EQ(SendOnSocket(socket_, "x", 1, &sent), kSocketShutDown);
    } else if (e.event == kSocketEventRead) {
      EXPECT_EQ(ReceiveSome(64), kSocketOk);
    }
  };
  Connect(peer.port_be());
  ASSERT_TRUE(PumpUntil([&] { return Closed(); }));
  peer.Join();
  EXPECT_EQ(peer_got, "hello");
  EXPECT_EQ(received_, "bye");
  EXPECT_EQ(events_.back(), (Event{kSocketEventClose, 0}));
}

TEST_F(Client, ResetClosesWithItsNumberAndSendingNeverRaisesSigpipe) {
  LoopbackPeer peer;
  peer.Serve([](int fd) {
    // Lingering switched on with a time-out of 0 makes close abort the connection with a reset
    // instead of an orderly end.
    linger abort_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    ::close(fd);
  });
  Connect(peer.port_be());
  ASSERT_TRUE(PumpUntil([&] { return Closed(); }));
  peer.Join();
  EXPECT_EQ(events_.back(), (Event{kSocketEventClose, kSocketConnectionReset}));
  // The process would end here if sending could raise SIGPIPE.
  size_t sent = 0;
  SocketError e = kSocketOk;
  // Sends up to three times and stops at the first error, allowing for sends that are still
  // accepted before the error appears. EPIPE and ECONNRESET map to the same number (see the errno
  // table below), so either way the result is kSocketConnectionReset.
  for (int i = 0; i < 3 && e == kSocketOk; ++i) e = SendOnSocket(socket_, "after", 5, &sent);
  EXPECT_EQ(e, kSocketConnectionReset);
}

TEST_F(Client, RefusedConnectComesAsTheConnectEventWithItsNumber) {
  uint16_t port_be;
  {
    // The listener is destroyed at the end of this block, so a connect to its port is refused.
    LoopbackPeer nobody;  // a port that was free a moment ago and is closed again
    port_be = nobody.port_be();
  }
  Connect(port_be);
  ASSERT_TRUE(PumpUntil([&] { return !events_.empty(); }));
  // One more pass confirms that no close or other event follows the failed connect.
  QCoreApplication::processEvents();
  EXPECT_EQ(events_, (std::vector<Event>{{kSocketEventConnect, kSocketConnectionRefused}}));
  EXPECT_EQ(kSocketConnectionRefused, 10061u);
  const std::string text = SocketErrorText(kSocketConnectionRefused);
  EXPECT_NE(text.find("refused"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  size_t n = 0;
  char byte;
  // After a refused connect the socket counts as not connected, for sending and for receiving.
  EXPECT_EQ(SendOnSocket(socket_, "x", 1, &n), kSocketNotConnected);
  EXPECT_EQ(ReceiveFromSocket(socket_, &byte, 1, &n), kSocketNotConnected);
}

TEST_F(Client, HostLookupAnswersWithItsTaskAndCanBeCancelled) {
#if defined(__SANITIZE_THREAD__)
  // The lookup runs on Qt Network's worker pool, whose locks and atomics live in the Qt
  // libraries, which are not instrumented: ThreadSanitizer reports races inside Qt there and
  // nowhere in our code. Everything else of the bus and the sockets runs under it.
  GTEST_SKIP() << "host lookups synchronise inside uninstrumented Qt Network";
#endif
  // The entry is shared with the lookup, which has filled addresses_be, in network byte order, by
  // the time the answer is recorded.
  auto entry = std::make_shared<HostEntry>();
  LookupTask task = 0;
  ASSERT_EQ(StartHostLookup(window_->handle(), kLookupMessage, "localhost", entry, &task),
            kSocketOk);
  EXPECT_NE(task, 0u);
  ASSERT_TRUE(PumpUntil([&] { return !lookups_.empty(); }));
  EXPECT_EQ(lookups_[0], std::make_pair(task, kSocketOk));
  ASSERT_FALSE(entry->addresses_be.empty());
  EXPECT_EQ(entry->addresses_be[0], htonl(kLoopback));

  auto dotted = std::make_shared<HostEntry>();
  LookupTask dotted_task = 0;
  // A dotted address comes back as its single parsed address, the same value ParseDottedAddress
  // gives, under a new task number.
  ASSERT_EQ(StartHostLookup(window_->handle(), kLookupMessage, "10.1.2.3", dotted, &dotted_task),
            kSocketOk);
  EXPECT_NE(dotted_task, task);
  ASSERT_TRUE(PumpUntil([&] { return lookups_.size() == 2; }));
  EXPECT_EQ(lookups_[1], std::make_pair(dotted_task, kSocketOk));
  uint32_t expected = 0;
  ASSERT_TRUE(ParseDottedAddress("10.1.2.3", &expected));
  EXPECT_EQ(dotted->addresses_be, std::vector<uint32_t>{expected});

  LookupTask cancelled = 0;
  ASSERT_EQ(StartHostLookup(window_->handle(), kLookupMessage, "localhost",
                            std::make_shared<HostEntry>(), &cancelled),
            kSocketOk);
  // Cancelling succeeds once; the second attempt finds no such task, and no answer for the
  // cancelled task arrives during the wait that follows.
  EXPECT_EQ(CancelHostLookup(cancelled), kSocketOk);
  EXPECT_EQ(CancelHostLookup(cancelled), kSocketInvalidArgument);
  EXPECT_FALSE(PumpUntil([&] { return lookups_.size() > 2; }, 300));

  EXPECT_EQ(StartHostLookup(window_->handle(), kLookupMessage, "", entry, &task),
            kSocketInvalidArgument);
  EXPECT_EQ(StartHostLookup(window_->handle(), kLookupMessage, std::string(256, 'a'), entry,
                            &task),
            kSocketInvalidArgument);
}

TEST(Sockets, ErrnoMapsToTheSocketLayersNumbersAndItMustBeStarted) {
  // Each errno value maps to a fixed socket-layer number. EPIPE maps to the same number as
  // ECONNRESET, and EAGAIN and EINPROGRESS both map to the would-block number.
  const std::pair<int, SocketError> table[] = {
      {ECONNREFUSED, 10061}, {ECONNRESET, 10054}, {EPIPE, 10054},     {EAGAIN, 10035},
      {EINPROGRESS, 10035},  {ETIMEDOUT, 10060},  {ENOTCONN, 10057},  {EADDRINUSE, 10048},
      {ENETUNREACH, 10051},  {EHOSTUNREACH, 10065}, {ECONNABORTED, 10053}, {EINTR, 10004},
      {EMSGSIZE, 10040},     {EISCONN, 10056},    {EPROTO, 10050},
  };
  for (const auto& [error, code] : table) {
    EXPECT_EQ(SocketErrorFromErrno(error), code) << error;
    // Every mapped number has its own text, never the generic fallback that 4242 gets below.
    EXPECT_EQ(SocketErrorText(code).find("Socket error"), std::string::npos) << code;
  }
  EXPECT_EQ(SocketErrorText(4242), "Socket error 4242.\r\n");

  // This test runs without the fixture, so the layer must start out stopped. Calls made before
  // StartSocketLayer fail with kSocketNotStarted and reset the handle to kInvalidSocket.
  ASSERT_FALSE(SocketLayerStarted());
  SocketHandle s = 0;
  EXPECT_EQ(OpenSocket(kAddressFamilyIpv4, kSocketTypeStream, 0, &s), kSocketNotStarted);
  EXPECT_EQ(s, kInvalidSocket);
  uint16_t granted = 0;
  // Version 0 is refused; a request above the highest supported version, here 0x0303, is granted
  // 0x0202.
  EXPECT_EQ(StartSocketLayer(0x0000, &granted), kSocketVersionUnsupported);
  ASSERT_EQ(StartSocketLayer(0x0303, &granted), kSocketOk);
  EXPECT_EQ(granted, 0x0202);
  EXPECT_EQ(OpenSocket(kAddressFamilyIpv4, 2, 0, &s), kSocketTypeUnsupported);
  // Protocol names match regardless of case ("TCP" in SetUp, "udp" here); an unknown name gives
  // -1.
  EXPECT_EQ(ProtocolNumber("udp"), 17);
  EXPECT_EQ(ProtocolNumber("ipx"), -1);
  // Events go only to a window of this process.
  ASSERT_EQ(OpenSocket(kAddressFamilyIpv4, kSocketTypeStream, 6, &s), kSocketOk);
  EXPECT_EQ(SelectSocketEvents(s, (uint64_t{1} << 32) | 1, kSocketMessage, 0x33),
            kSocketInvalidArgument);
  EXPECT_EQ(CloseSocket(s), kSocketOk);
  // A second close of the same handle and a second stop are refused, not ignored.
  EXPECT_EQ(CloseSocket(s), kSocketNotASocket);
  EXPECT_EQ(StopSocketLayer(), kSocketOk);
  EXPECT_EQ(StopSocketLayer(), kSocketNotStarted);
}

}  // namespace
}  // namespace win32
