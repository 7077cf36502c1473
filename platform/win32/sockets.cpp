/*
 * Builds window-message sockets on non-blocking POSIX TCP descriptors and Qt socket notifiers.
 * Each handle maps through a global table to a shared SocketState that holds the descriptor and,
 * under its own mutex, the selection and the connection flags. SelectSocketEvents places a watcher
 * object on the window's thread. That watcher's read and write notifiers run OnReadable and
 * OnWritable there, which turn readiness into posted messages and then switch the notifiers
 * through ApplyNotifiers. Calls from other threads change flags and use Refresh to update the
 * notifiers on the watcher's thread. CloseSocket drops the handle, and Release closes the
 * descriptor on that thread.
 */
#include "platform/win32/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win32/bus_endpoint.h"
#include "platform/win32/window.h"

namespace win32 {
namespace {

// Shared by the table, queued lambdas and notifier callbacks through shared_ptr, so it outlives
// CloseSocket until the last queued work holding it has run.
struct SocketState {
  SocketHandle handle = kInvalidSocket;
  // Set before the state enters the table; Release alone resets it to -1 after closing.
  int fd = -1;

  std::mutex lock;  // guards everything below
  WindowHandle window = kNoWindow;
  uint32_t message = 0;
  // The kSocketEvent bits chosen by the program; Report drops any event not in this mask.
  uint32_t events = 0;
  // While set, the write notifier stays enabled whatever the selection, because the end of a
  // connect shows as writability.
  bool connecting = false;
  bool connected = false;
  bool read_armed = true;      // a read event may be reported (re-armed by every receive)
  bool write_wanted = false;   // a write event is to be reported once there is room
  // Set once a close has been decided, reported or not; it stops read watching and any second
  // close event.
  bool close_reported = false;
  // Set only by ShutdownSocket; SendOnSocket and ReceiveFromSocket then fail with 10058 before
  // touching the descriptor.
  bool send_shut = false;
  bool receive_shut = false;
  QObject* watcher = nullptr;  // lives on the window's thread; its children are the notifiers
  QSocketNotifier* reader = nullptr;
  QSocketNotifier* writer = nullptr;
};

std::mutex table_lock;
std::map<SocketHandle, std::shared_ptr<SocketState>> table;  // guarded by table_lock
// Only ever incremented, so a handle is not reused and a stale handle finds nothing instead of a
// newer socket.
SocketHandle next_handle = 0x100;                             // guarded by table_lock
// StartSocketLayer calls not yet balanced by StopSocketLayer.
std::atomic<int> started{0};
// Per thread, so LastSocketError reports this thread's last call only.
thread_local SocketError last_error = 0;

// Every public call returns through here, which is what makes its result the thread's last error.
SocketError Done(SocketError e) {
  last_error = e;
  return e;
}

// Returns a shared reference, so the state stays valid after table_lock is released even if
// another thread closes the handle meanwhile.
std::shared_ptr<SocketState> Find(SocketHandle handle) {
  std::lock_guard<std::mutex> hold(table_lock);
  auto it = table.find(handle);
  return it == table.end() ? nullptr : it->second;
}

// Copies the window and message under the lock and posts after releasing it, so the post never
// runs with the state's mutex held. An unselected event, or a state with no window, is dropped.
void Report(const std::shared_ptr<SocketState>& s, uint32_t event, SocketError error) {
  WindowHandle window;
  uint32_t message;
  {
    std::lock_guard<std::mutex> hold(s->lock);
    if ((s->events & event) == 0 || s->window == kNoWindow) return;
    window = s->window;
    message = s->message;
  }
  PostWindowMessage(window, message, s->handle, SocketEventParameter(event, error));
}

void OnReadable(const std::shared_ptr<SocketState>& s);
void OnWritable(const std::shared_ptr<SocketState>& s);

// On the watcher's thread: the notifiers made and switched to what the state asks for.
void ApplyNotifiers(const std::shared_ptr<SocketState>& s) {
  std::lock_guard<std::mutex> hold(s->lock);
  // Returns when there is no watcher yet or after Release has cleared it, so a queued call
  // arriving late does nothing.
  if (s->watcher == nullptr || s->fd < 0) return;
  // Notifiers are made on first use as children of the watcher, so deleting the watcher deletes
  // them. Their lambdas hold weak pointers, so a notifier firing after close neither revives nor
  // uses a freed state.
  if (s->reader == nullptr) {
    s->reader = new QSocketNotifier(s->fd, QSocketNotifier::Read, s->watcher);
    s->writer = new QSocketNotifier(s->fd, QSocketNotifier::Write, s->watcher);
    std::weak_ptr<SocketState> weak = s;
    QObject::connect(s->reader, &QSocketNotifier::activated, s->watcher, [weak] {
      if (auto p = weak.lock()) OnReadable(p);
    });
    QObject::connect(s->writer, &QSocketNotifier::activated, s->watcher, [weak] {
      if (auto p = weak.lock()) OnWritable(p);
    });
  }
  // The close event is detected through the read notifier as well, which is why selecting only
  // close still enables read watching.
  const bool read = s->connected && s->read_armed && !s->close_reported && !s->receive_shut &&
                    (s->events & (kSocketEventRead | kSocketEventClose)) != 0;
  // After a connect, writability is watched only while one write event is owed and selected;
  // otherwise the notifier would fire on every loop pass.
  const bool write = s->connecting || (s->connected && s->write_wanted &&
                                       (s->events & kSocketEventWrite) != 0);
  s->reader->setEnabled(read);
  s->writer->setEnabled(write);
}

// Runs ApplyNotifiers on the watcher's thread (now, when that is the calling thread).
void Refresh(const std::shared_ptr<SocketState>& s) {
  QObject* watcher;
  {
    std::lock_guard<std::mutex> hold(s->lock);
    watcher = s->watcher;
  }
  // No watcher means nothing is selected and there are no notifiers to switch.
  if (watcher == nullptr) return;
  if (watcher->thread() == QThread::currentThread()) {
    ApplyNotifiers(s);
  } else {
    // Notifiers may only be switched on their own thread, so the call is queued there; the lambda
    // holds s, keeping the state alive until it runs.
    QMetaObject::invokeMethod(watcher, [s] { ApplyNotifiers(s); }, Qt::QueuedConnection);
  }
}

// Runs on the watcher's thread when the read notifier fires. It disarms first, so at most one read
// event is outstanding until the program receives.
void OnReadable(const std::shared_ptr<SocketState>& s) {
  {
    std::lock_guard<std::mutex> hold(s->lock);
    s->read_armed = false;  // until the program receives
  }
  char byte;
  // Peeks one byte without consuming it to tell waiting data (n > 0) from the peer's end (n == 0)
  // or an error.
  const ssize_t n = ::recv(s->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  const int error = n < 0 ? errno : 0;
  if (n > 0) {
    Report(s, kSocketEventRead, kSocketOk);
  } else if (n < 0 && (error == EAGAIN || error == EINTR)) {
    std::lock_guard<std::mutex> hold(s->lock);
    s->read_armed = true;  // nothing after all: keep watching
  } else {
    bool report;
    {
      std::lock_guard<std::mutex> hold(s->lock);
      // A close after our own receive shutdown, or after one already reported, stays silent.
      // close_reported is set either way, so read watching stops.
      report = !s->receive_shut && !s->close_reported;
      s->close_reported = true;
    }
    // The peer's end (everything before it has been received) or a reset.
    if (report) Report(s, kSocketEventClose, n == 0 ? kSocketOk : SocketErrorFromErrno(error));
  }
  // Called directly because this already runs on the watcher's thread; it turns the read notifier
  // off, or back on after EAGAIN.
  ApplyNotifiers(s);
}

// Handles both the end of a connect and an owed write. Events are posted after the lock is
// released, in connect, write, close order.
void OnWritable(const std::shared_ptr<SocketState>& s) {
  bool connect_ended = false;
  bool write = false;
  SocketError connect_error = kSocketOk;
  SocketError reset_error = kSocketOk;
  {
    std::lock_guard<std::mutex> hold(s->lock);
    if (s->connecting) {
      int error = 0;
      socklen_t size = sizeof error;
      // SO_ERROR holds the connect's outcome; if getsockopt itself fails, its errno stands in as
      // the outcome.
      if (::getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      s->connecting = false;
      connect_ended = true;
      if (error == ECONNRESET || error == EPIPE) {
        // Connected, then reset before we looked: the connect succeeded, the close follows.
        reset_error = SocketErrorFromErrno(error);
        s->close_reported = true;
        error = 0;
      }
      // ECONNREFUSED, for example, gives 10061 and leaves connected false, so neither write nor
      // read watching starts.
      connect_error = SocketErrorFromErrno(error);
      s->connected = error == 0;
      // A successful connect is followed by one write event, and the notifier is then disabled by
      // ApplyNotifiers.
      write = s->connected;
      s->write_wanted = false;
    } else if (s->write_wanted) {
      s->write_wanted = false;
      write = true;
    }
  }
  if (connect_ended) Report(s, kSocketEventConnect, connect_error);
  if (write) Report(s, kSocketEventWrite, kSocketOk);
  if (reset_error != kSocketOk) Report(s, kSocketEventClose, reset_error);
  ApplyNotifiers(s);
}

// Lets go of the notifiers and the descriptor on the watcher's thread (so no notifier ever
// watches a closed descriptor).
void Release(const std::shared_ptr<SocketState>& s) {
  QObject* watcher;
  {
    std::lock_guard<std::mutex> hold(s->lock);
    watcher = s->watcher;
    // The fields are cleared under the lock first, so a queued ApplyNotifiers sees no watcher and
    // returns.
    s->watcher = nullptr;
    s->reader = nullptr;
    s->writer = nullptr;
  }
  auto finish = [s, watcher] {
    // Deleting the watcher deletes its notifiers before the descriptor is closed.
    delete watcher;
    std::lock_guard<std::mutex> hold(s->lock);
    if (s->fd >= 0) ::close(s->fd);
    s->fd = -1;
  };
  // With no watcher, the descriptor is closed on the calling thread at once.
  if (watcher == nullptr || watcher->thread() == QThread::currentThread()) {
    finish();
  } else {
    QMetaObject::invokeMethod(watcher, finish, Qt::QueuedConnection);
  }
}

}  // namespace

// Requested 0x0101 (1.1) is granted as asked. 0x0303 (major 3) and 0x0302 (2.3) exceed 2.2 and get
// 0x0202. Major 0 is refused, and each success adds one to the count.
SocketError StartSocketLayer(uint16_t requested, uint16_t* granted) {
  const unsigned major = requested & 0xFF;
  const unsigned minor = requested >> 8;
  if (major < 1) return Done(kSocketVersionUnsupported);
  *granted = (major > 2 || (major == 2 && minor > 2)) ? 0x0202 : requested;
  started.fetch_add(1);
  return Done(kSocketOk);
}

SocketError StopSocketLayer() {
  int n = started.load();
  // A failed compare-exchange reloads n, so concurrent stops never push the count below zero; a
  // stop with no start answers 10093.
  while (n > 0 && !started.compare_exchange_weak(n, n - 1)) {
  }
  return Done(n > 0 ? kSocketOk : kSocketNotStarted);
}

SocketError LastSocketError() { return last_error; }

bool SocketLayerStarted() { return started.load() > 0; }

int ProtocolNumber(std::string_view name) {
  std::string lower(name);
  // ASCII-only lower-casing, so the result does not depend on the locale.
  for (char& c : lower) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  if (lower == "ip") return 0;
  if (lower == "icmp") return 1;
  if (lower == "tcp") return 6;
  if (lower == "udp") return 17;
  return -1;
}

SocketError OpenSocket(int family, int type, int protocol, SocketHandle* socket) {
  *socket = kInvalidSocket;
  if (started.load() == 0) return Done(kSocketNotStarted);
  if (family != kAddressFamilyIpv4) return Done(kSocketFamilyUnsupported);
  if (type != kSocketTypeStream) return Done(kSocketTypeUnsupported);
  if (protocol != 0 && protocol != 6) return Done(kSocketProtocolUnsupported);
  // Non-blocking from creation; close-on-exec keeps the descriptor out of child processes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Done(SocketErrorFromErrno(errno));
  auto s = std::make_shared<SocketState>();
  s->fd = fd;
  // The handle is assigned and published under table_lock, so concurrent opens get distinct
  // handles.
  std::lock_guard<std::mutex> hold(table_lock);
  s->handle = next_handle++;
  table[s->handle] = s;
  *socket = s->handle;
  return Done(kSocketOk);
}

SocketError SelectSocketEvents(SocketHandle socket, WindowHandle window, uint32_t message,
                               uint32_t events) {
  if (started.load() == 0) return Done(kSocketNotStarted);
  auto s = Find(socket);
  if (!s) return Done(kSocketNotASocket);
  QThread* thread = nullptr;
  if (events != 0) {
    // A window whose thread is unknown is refused; events 0 needs no window and leaves thread
    // null.
    thread = bus::ThreadOfWindow(window);
    if (thread == nullptr) return Done(kSocketInvalidArgument);
  }
  QObject* old_watcher = nullptr;
  {
    std::lock_guard<std::mutex> hold(s->lock);
    s->window = events != 0 ? window : kNoWindow;
    s->message = message;
    s->events = events;
    // On a connected socket, a new selection re-arms read and owes one write event when write is
    // selected.
    if (s->connected) {
      s->read_armed = true;
      s->write_wanted = (events & kSocketEventWrite) != 0;
    }
    // With events 0, thread is null, so an existing watcher is dropped as well.
    if (s->watcher != nullptr && s->watcher->thread() != thread) {
      old_watcher = s->watcher;  // another thread's window: a new watcher there
      s->watcher = nullptr;
      s->reader = nullptr;
      s->writer = nullptr;
    }
    if (s->watcher == nullptr && thread != nullptr) {
      // Moved to the window's thread, where ApplyNotifiers makes its notifiers.
      s->watcher = new QObject;
      s->watcher->moveToThread(thread);
    }
  }
  // deleteLater destroys the old watcher and its notifiers on their own thread.
  if (old_watcher != nullptr) old_watcher->deleteLater();
  Refresh(s);
  return Done(kSocketOk);
}

SocketError ConnectSocket(SocketHandle socket, uint32_t address_be, uint16_t port_be) {
  if (started.load() == 0) return Done(kSocketNotStarted);
  auto s = Find(socket);
  if (!s) return Done(kSocketNotASocket);
  {
    std::lock_guard<std::mutex> hold(s->lock);
    if (s->connected) return Done(kSocketAlreadyConnected);
    if (s->connecting) return Done(kSocketAlreadyUnderWay);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = address_be;
  address.sin_port = port_be;
  // Checked only after the connected and under-way checks; an address or port of 0 is refused.
  if (port_be == 0 || address_be == 0) return Done(kSocketAddressUnavailable);
  int result;
  do {
    result = ::connect(s->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  const int error = result == 0 ? 0 : errno;
  switch (error) {
    case 0:
    // Even an immediate success is announced only through the write notifier and the connect
    // event.
    case EINPROGRESS: {
      std::lock_guard<std::mutex> hold(s->lock);
      s->connecting = true;  // the write notifier tells the end of it, even when it is done
      break;
    }
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ETIMEDOUT:
      // Known at once here; the platform tells it through the connect event all the same.
      Report(s, kSocketEventConnect, SocketErrorFromErrno(error));
      // These failures leave connecting false, and the socket can be connected again.
      return Done(kSocketWouldBlock);
    default:
      return Done(SocketErrorFromErrno(error));
  }
  Refresh(s);
  return Done(kSocketWouldBlock);
}

SocketError SendOnSocket(SocketHandle socket, const void* data, size_t size, size_t* sent) {
  *sent = 0;
  if (started.load() == 0) return Done(kSocketNotStarted);
  auto s = Find(socket);
  if (!s) return Done(kSocketNotASocket);
  {
    std::lock_guard<std::mutex> hold(s->lock);
    if (s->send_shut) return Done(kSocketShutDown);
    if (!s->connected) return Done(kSocketNotConnected);
  }
  ssize_t n;
  do {
    // MSG_NOSIGNAL keeps a send to a reset peer from raising SIGPIPE; the EPIPE it returns maps to
    // 10054.
    n = ::send(s->fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *sent = static_cast<size_t>(n);
    return Done(kSocketOk);
  }
  const int error = errno;
  // Would block: one write event is owed once there is room.
  if (error == EAGAIN) {
    {
      std::lock_guard<std::mutex> hold(s->lock);
      s->write_wanted = true;
    }
    Refresh(s);
    return Done(kSocketWouldBlock);
  }
  return Done(SocketErrorFromErrno(error));  // EPIPE here: the peer reset the connection
}

SocketError ReceiveFromSocket(SocketHandle socket, void* buffer, size_t size, size_t* received) {
  *received = 0;
  if (started.load() == 0) return Done(kSocketNotStarted);
  auto s = Find(socket);
  if (!s) return Done(kSocketNotASocket);
  {
    std::lock_guard<std::mutex> hold(s->lock);
    if (s->receive_shut) return Done(kSocketShutDown);
    if (!s->connected) return Done(kSocketNotConnected);
  }
  ssize_t n;
  do {
    n = ::recv(s->fd, buffer, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  const int error = n < 0 ? errno : 0;
  {
    std::lock_guard<std::mutex> hold(s->lock);
    s->read_armed = true;  // receiving lets the next read event come
  }
  Refresh(s);
  // 0 bytes with success is the peer's end; the re-armed read notifier then finds n == 0 and
  // reports close.
  if (n >= 0) {
    *received = static_cast<size_t>(n);
    return Done(kSocketOk);
  }
  return Done(SocketErrorFromErrno(error));
}

SocketError ShutdownSocket(SocketHandle socket, int how) {
  if (started.load() == 0) return Done(kSocketNotStarted);
  auto s = Find(socket);
  if (!s) return Done(kSocketNotASocket);
  static const int kHow[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
  // how is checked before indexing kHow, which has three entries.
  if (how < 0 || how > 2) return Done(kSocketInvalidArgument);
  if (::shutdown(s->fd, kHow[how]) != 0) return Done(SocketErrorFromErrno(errno));
  {
    std::lock_guard<std::mutex> hold(s->lock);
    // 0 shuts receive, 1 send, 2 both; Refresh then stops read watching once receiving is shut.
    if (how != kShutdownSend) s->receive_shut = true;
    if (how != kShutdownReceive) s->send_shut = true;
  }
  Refresh(s);
  return Done(kSocketOk);
}

SocketError CloseSocket(SocketHandle socket) {
  if (started.load() == 0) return Done(kSocketNotStarted);
  std::shared_ptr<SocketState> s;
  {
    std::lock_guard<std::mutex> hold(table_lock);
    auto it = table.find(socket);
    if (it == table.end()) return Done(kSocketNotASocket);
    s = it->second;
    // Erased before Release, so no later call finds the handle while the descriptor is being
    // closed.
    table.erase(it);
  }
  Release(s);
  return Done(kSocketOk);
}

bool ParseDottedAddress(std::string_view text, uint32_t* address_be) {
  if (text.empty() || text.size() > 15) return false;
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return false;
  *address_be = a.s_addr;
  return true;
}

}  // namespace win32
