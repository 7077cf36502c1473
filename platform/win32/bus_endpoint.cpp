/*
 * Delivers posted window messages between the processes of one machine. A single Endpoint per
 * process, reached through TheEndpoint, keeps the process's windows by handle. Adding a window
 * first joins the bus: it opens the process's window directory entry, binds a datagram socket at
 * the process's bus path and starts a receiving thread. Every change to the window list is
 * republished to that entry. Post hands a message for the process's own windows straight to them
 * as a queued Qt event; otherwise it sends a fixed-size Datagram to the target process's socket,
 * or to every other live bus process for a broadcast, and that process's receiving thread turns it
 * into the same event.
 */
#include "platform/win32/bus_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "machine/unix_socket.h"
#include "platform/win32/thread_handoff.h"
#include "platform/win32/window.h"

namespace win32 {
namespace {

// One posted message on the wire between processes.
struct Datagram {
  // The receiver checks this value, and the datagram's size, before delivering; datagrams that
  // fail either check are dropped.
  uint32_t magic;
  uint32_t message;
  uint64_t target;
  uint64_t wparam;
  int64_t lparam;
};
constexpr uint32_t kDatagramMagic = 0x5355424B;  // "KBUS"

class Endpoint {
 public:
  ~Endpoint() { Leave(); }

  void SelectMachine(const std::string& directory) {
    std::lock_guard<std::mutex> hold(lock_);
    // Only the first choice counts, whether it is made here or by ChooseMachine on first use; once
    // the machine is fixed, later calls are ignored.
    if (!machine_chosen_) machine_ = directory;
    machine_chosen_ = true;
  }

  std::string Machine() {
    std::lock_guard<std::mutex> hold(lock_);
    ChooseMachine();
    return machine_;
  }

  ErrorCode Add(Window* window, WindowHandle* handle) {
    std::lock_guard<std::mutex> hold(lock_);
    if (ErrorCode e = Join(); e != kOk) return e;
    *handle = (static_cast<uint64_t>(::getpid()) << 32) | ++serial_;
    windows_[*handle] = window;
    PublishLocked();
    return kOk;
  }

  void Remove(Window* window) {
    std::lock_guard<std::mutex> hold(lock_);
    // The window is found by pointer because Remove gets no handle; an unknown window changes
    // nothing and publishes nothing.
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (it->second == window) {
        windows_.erase(it);
        PublishLocked();
        return;
      }
    }
  }

  void Republish() {
    std::lock_guard<std::mutex> hold(lock_);
    PublishLocked();
  }

  QThread* ThreadOf(WindowHandle handle) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = windows_.find(handle);
    return it == windows_.end() ? nullptr : it->second->thread();
  }

  ErrorCode Post(WindowHandle target, uint32_t message, uint64_t wparam, int64_t lparam) {
    std::string machine;
    {
      std::lock_guard<std::mutex> hold(lock_);
      ChooseMachine();
      machine = machine_;
      // A broadcast is posted to the local windows here and then also sent to every other process
      // below; a handle of this process never goes over a socket, and an unknown one fails at
      // once.
      if (target == kAllTopLevelWindows) {
        DeliverLocked(target, message, wparam, lparam);
      } else if (WindowProcess(target) == static_cast<uint32_t>(::getpid())) {
        return DeliverLocked(target, message, wparam, lparam) ? kOk : kErrorInvalidWindowHandle;
      }
    }
    const Datagram d{kDatagramMagic, message, target, wparam, lparam};
    if (target != kAllTopLevelWindows) {
      // A target that WindowListed does not find is refused before any socket is opened.
      if (!WindowListed(machine, target)) return kErrorInvalidWindowHandle;
      return Send(machine, WindowProcess(target), d);
    }
    const uint32_t self = static_cast<uint32_t>(::getpid());
    for (uint32_t pid : LiveBusProcesses(machine)) {
      if (pid != self) Send(machine, pid, d);  // a process that went away meanwhile is skipped
    }
    // A broadcast reports success even when some of its sends failed.
    return kOk;
  }

 private:
  void ChooseMachine() {
    if (!machine_chosen_) machine_ = machine::ResolveMachineDirectory("");
    machine_chosen_ = true;
  }

  ErrorCode Join() {
    ChooseMachine();
    if (joined_) return kOk;
    // Events can only be posted once a Qt application exists; until then joining fails and the
    // window is not added.
    if (QCoreApplication::instance() == nullptr) return kErrorNotReady;
    if (ErrorCode e = WindowDirectoryEntry::Open(machine_, &entry_); e != kOk) return e;
    const std::string path = BusSocketPath(machine_, static_cast<uint32_t>(::getpid()));
    const machine::UnixAddress address(path);
    if (!address.ok()) return kErrorFilenameTooLong;
    ::unlink(path.c_str());
    receive_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (receive_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0 ||
        ::bind(receive_fd_, address.get(), address.size()) != 0) {
      CloseFds();
      entry_.reset();
      return kErrorAccessDenied;
    }
    // The thread starts only after every descriptor is ready; Leave stops it through the wake
    // pipe.
    receiver_ = std::thread([this] { Receive(); });
    joined_ = true;
    return kOk;
  }

  void Leave() {
    bool joined;
    {
      std::lock_guard<std::mutex> hold(lock_);
      joined = joined_;
      joined_ = false;
    }
    if (!joined) return;
    const char byte = 'q';
    if (::write(wake_[1], &byte, 1) != 1) {
      // The pipe cannot be full with one byte; the receiver also ends when it is closed.
    }
    // The join happens outside the lock, because the receiver takes the lock for each datagram and
    // could otherwise never finish.
    receiver_.join();
    CloseFds();
    entry_.reset();  // removes our files
  }

  void CloseFds() {
    for (int* fd : {&receive_fd_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  void Receive() {
    for (;;) {
      pollfd fds[2] = {{receive_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any event on the wake pipe, a byte or the pipe's closing, ends the thread before more
      // datagrams are read.
      if (fds[1].revents != 0) return;
      Datagram d;
      for (;;) {
        // Datagrams are drained without blocking until recv fails, including with EAGAIN once the
        // queue is empty.
        const ssize_t n = ::recv(receive_fd_, &d, sizeof d, MSG_DONTWAIT);
        if (n < 0) break;
        if (n != sizeof d || d.magic != kDatagramMagic) continue;  // not ours: dropped
        // The lock is taken for each datagram, so windows_ cannot change while its event is
        // posted.
        std::lock_guard<std::mutex> hold(lock_);
        DeliverLocked(d.target, d.message, d.wparam, d.lparam);
      }
    }
  }

  // Posts to the window `target` of this process (every top-level one for a broadcast).
  bool DeliverLocked(WindowHandle target, uint32_t message, uint64_t wparam, int64_t lparam) {
    auto post = [&](QObject* window) {
      // Each delivery gets a fresh heap event; postEvent takes ownership of it and delivers it on
      // the window's thread.
      auto* event = new bus::MessageEvent(message, wparam, lparam);
      MarkHandedOver(event);
      QCoreApplication::postEvent(window, event);
    };
    if (target == kAllTopLevelWindows) {
      for (auto& [handle, window] : windows_) post(window);
      return true;
    }
    auto it = windows_.find(target);
    if (it == windows_.end()) return false;
    post(it->second);
    return true;
  }

  ErrorCode Send(const std::string& machine, uint32_t pid, const Datagram& d) {
    const machine::UnixAddress address(BusSocketPath(machine, pid));
    if (!address.ok()) return kErrorInvalidWindowHandle;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kErrorNotEnoughMemory;
    // A full queue is waited out for a while (its receiving thread only hands messages on).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    ErrorCode result = kOk;
    while (::sendto(fd, &d, sizeof d, MSG_DONTWAIT | MSG_NOSIGNAL,
                    address.get(), address.size()) < 0) {
      if (errno == EINTR) continue;
      // EAGAIN or ENOBUFS means the receiver's queue is full: the send is retried every 2 ms until
      // 2 s have passed, then reported as kErrorQueueFull. Any other error, such as no socket at
      // the path, reports an invalid handle.
      if ((errno == EAGAIN || errno == ENOBUFS) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      result = (errno == EAGAIN || errno == ENOBUFS) ? kErrorQueueFull : kErrorInvalidWindowHandle;
      break;
    }
    ::close(fd);
    return result;
  }

  void PublishLocked() {
    // Does nothing before joining; after that, the full list of this process's windows replaces
    // the published list each time.
    if (!entry_) return;
    std::vector<WindowRecord> records;
    for (auto& [handle, window] : windows_) {
      records.push_back({handle, window->Title(), window->ClassName(), window->Station(),
                         window->Desktop()});
    }
    entry_->Publish(records);
  }

  std::mutex lock_;
  std::string machine_;
  bool machine_chosen_ = false;
  bool joined_ = false;
  std::unique_ptr<WindowDirectoryEntry> entry_;
  int receive_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread receiver_;
  uint32_t serial_ = 0;
  std::map<WindowHandle, Window*> windows_;
};

Endpoint& TheEndpoint() {
  // The function-local static is built on first use and destroyed at exit, when its destructor
  // leaves the bus.
  static Endpoint endpoint;
  return endpoint;
}

}  // namespace

void SelectBusMachine(const std::string& machine_directory) {
  TheEndpoint().SelectMachine(machine_directory);
}

std::string BusMachine() { return TheEndpoint().Machine(); }

namespace bus {

ErrorCode AddWindow(Window* window, WindowHandle* handle) {
  return TheEndpoint().Add(window, handle);
}
void RemoveWindow(Window* window) { TheEndpoint().Remove(window); }
void Republish() { TheEndpoint().Republish(); }
ErrorCode Post(WindowHandle target, uint32_t message, uint64_t wparam, int64_t lparam) {
  return TheEndpoint().Post(target, message, wparam, lparam);
}
QThread* ThreadOfWindow(WindowHandle window) { return TheEndpoint().ThreadOf(window); }

int MessageEventType() {
  // The type is registered on the first call only; every later call returns the same number.
  static const int type = QEvent::registerEventType();
  return type;
}

}  // namespace bus
}  // namespace win32
