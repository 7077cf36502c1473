/*
 * The service side of a process runs here. RunServiceDispatcher registers the table's names with
 * the manager, then loops on the socket, starting each requested service's main function on its
 * own thread and passing controls to the handlers those threads registered. The process-wide
 * g_dispatcher, guarded by its mutex, is shared with RegisterServiceControlHandler and
 * SetServiceStatus, which service threads call and which work only while a dispatcher runs. A
 * service that reports stopped sets its flag and signals an eventfd, so the loop notices at once
 * and ends when every started service has stopped.
 */
#include "platform/win32/service_dispatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win32/service_requests.h"
#include "machine/machine.h"
#include "platform/win32/manager_channel.h"
#include "platform/win32/service_status_json.h"
#include "platform/win32/windows_1252.h"
#include "platform/win32/json_fields.h"

namespace win32 {
namespace {

struct RunningService {
  std::string name;
  ServiceControlHandler handler;
  // Set by SetServiceStatus on a stopped report and read by AllStopped, both under the lock.
  bool stopped = false;
  std::thread main_thread;
};

// The one dispatcher of the process (the platform allows one per process).
struct Dispatcher {
  std::mutex lock;
  // Set while RunServiceDispatcher runs, pointing at that call's own channel, and cleared before
  // that channel is destroyed.
  ManagerChannel* channel = nullptr;
  int wake_fd = -1;  // eventfd: a service reported stopped
  // Keyed by status handles counted from 1, so 0 is never a valid handle.
  std::map<ServiceStatusHandle, std::unique_ptr<RunningService>> services;
};

Dispatcher g_dispatcher;

std::string Upper(std::string s) {
  for (char& c : s) c = UpperCase1252(c);
  return s;
}

// The caller must hold g_dispatcher.lock.
bool AllStopped() {
  for (auto& [h, s] : g_dispatcher.services) {
    if (!s->stopped) return false;
  }
  return true;
}

}  // namespace

ErrorCode RunServiceDispatcher(const std::vector<ServiceTableEntry>& table) {
  const char* env = std::getenv("KORVANE_MACHINE");
  const std::string dir = machine::ResolveMachineDirectory(env != nullptr ? env : "");
  auto channel = ManagerChannel::Connect(dir);
  if (channel == nullptr || table.empty()) return kErrorFailedServiceControllerConnect;
  nlohmann::json names = nlohmann::json::array();
  for (const ServiceTableEntry& e : table) names.push_back(e.name);
  nlohmann::json reply;
  if (channel->Call({{services_op::kKey, services_op::kDispatch}, {"names", names}}, &reply, 15000) !=
      ManagerChannel::Received::kMessage) {
    return kErrorFailedServiceControllerConnect;
  }
  // The manager refuses a process it did not start as a service; a reply without "error" also
  // counts as a refusal (1063).
  if (ErrorCode e = json_fields::IntegerOr<ErrorCode>(reply, "error", kErrorFailedServiceControllerConnect); e != kOk) return e;

  {
    std::lock_guard<std::mutex> hold(g_dispatcher.lock);
    // A second dispatcher in the same process is refused with 87.
    if (g_dispatcher.channel != nullptr) return kErrorInvalidParameter;  // one per process
    g_dispatcher.channel = channel.get();
    g_dispatcher.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ErrorCode result = kOk;
  ServiceStatusHandle next_handle = 1;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(g_dispatcher.lock);
      // An empty map does not end the loop, so the dispatcher keeps waiting until the manager
      // starts a first service.
      if (!g_dispatcher.services.empty() && AllStopped()) break;
    }
    nlohmann::json message;
    // A zero timeout only checks for a message; when none is waiting, the poll below sleeps up to
    // a second on the socket or the wake eventfd.
    const auto got = channel->Receive(&message, 0);
    if (got == ManagerChannel::Received::kTimeout) {
      pollfd p[2] = {{channel->fd(), POLLIN, 0}, {g_dispatcher.wake_fd, POLLIN, 0}};
      ::poll(p, 2, 1000);
      if (p[1].revents & POLLIN) {
        uint64_t count = 0;
        // Draining the counter keeps the eventfd from waking every later poll; the loop top then
        // rechecks AllStopped.
        [[maybe_unused]] ssize_t n = ::read(g_dispatcher.wake_fd, &count, sizeof count);
      }
      continue;
    }
    if (got == ManagerChannel::Received::kClosed) {
      result = kErrorFailedServiceControllerConnect;
      break;
    }
    const std::string op = message.value(services_op::kKey, "");
    const std::string name = message.value("name", "");
    if (op == services_op::kStart) {
      const ServiceTableEntry* entry = nullptr;
      for (const ServiceTableEntry& e : table) {
        // Names match without regard to case, and with several matches the last table entry wins;
        // an unknown name is ignored without a reply.
        if (Upper(e.name) == Upper(name)) entry = &e;
      }
      if (entry == nullptr) continue;
      // The service's main receives the table's spelling of its name first, then only the string
      // members of "args".
      std::vector<std::string> args = {entry->name};
      if (message.contains("args") && message["args"].is_array()) {
        for (const auto& a : message["args"]) {
          if (a.is_string()) args.push_back(a.get<std::string>());
        }
      }
      auto service = std::make_unique<RunningService>();
      service->name = entry->name;
      RunningService* s = service.get();
      // The lock is held until the thread exists, so the entry is in the map before main can call
      // RegisterServiceControlHandler, and main_thread is set before anyone else can see the
      // entry.
      std::lock_guard<std::mutex> hold(g_dispatcher.lock);
      g_dispatcher.services[next_handle++] = std::move(service);
      s->main_thread = std::thread([main = entry->main, args] { main(args); });
    } else if (op == services_op::kControl) {
      // The handler is copied under the lock and run outside it, so a handler that calls
      // SetServiceStatus does not deadlock on the same mutex.
      ServiceControlHandler handler;
      {
        std::lock_guard<std::mutex> hold(g_dispatcher.lock);
        for (auto& [h, s] : g_dispatcher.services) {
          if (Upper(s->name) == Upper(name)) handler = s->handler;
        }
      }
      if (handler) handler(json_fields::IntegerOr<uint32_t>(message, "control", 0));
      // control-done is sent even when no handler was registered, so the manager's wait for this
      // id ends.
      channel->Send({{services_op::kKey, services_op::kControlDone}, {"id", json_fields::IntegerOr<uint64_t>(message, "id", 0)}});
    }
  }
  std::map<ServiceStatusHandle, std::unique_ptr<RunningService>> finished;
  {
    std::lock_guard<std::mutex> hold(g_dispatcher.lock);
    // The map is taken out under the lock but joined outside it, since main threads still need the
    // lock for SetServiceStatus while finishing.
    finished.swap(g_dispatcher.services);
  }
  for (auto& [h, s] : finished) {
    if (!s->main_thread.joinable()) continue;
    // A service still working after the manager went away is left to end with its process.
    if (result == kOk) {
      s->main_thread.join();
    } else {
      s->main_thread.detach();
    }
  }
  std::lock_guard<std::mutex> hold(g_dispatcher.lock);
  // From here on RegisterServiceControlHandler returns 1063 and SetServiceStatus returns 6.
  g_dispatcher.channel = nullptr;
  ::close(g_dispatcher.wake_fd);
  g_dispatcher.wake_fd = -1;
  return result;
}

ErrorCode RegisterServiceControlHandler(const std::string& name, ServiceControlHandler handler,
                                        ServiceStatusHandle* handle) {
  std::lock_guard<std::mutex> hold(g_dispatcher.lock);
  if (g_dispatcher.channel == nullptr) return kErrorFailedServiceControllerConnect;
  for (auto& [h, s] : g_dispatcher.services) {
    // The first entry in handle order with a matching name gets the handler, replacing any earlier
    // one.
    if (Upper(s->name) == Upper(name)) {
      s->handler = std::move(handler);
      *handle = h;
      return kOk;
    }
  }
  return kErrorServiceDoesNotExist;
}

ErrorCode SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  // Checked before taking the lock; a state outside the stopped to paused range is rejected with
  // 87.
  if (status.current_state < kServiceStopped || status.current_state > kServicePaused) {
    return kErrorInvalidParameter;
  }
  std::lock_guard<std::mutex> hold(g_dispatcher.lock);
  auto it = g_dispatcher.services.find(handle);
  if (g_dispatcher.channel == nullptr || it == g_dispatcher.services.end()) {
    return kErrorInvalidHandle;
  }
  g_dispatcher.channel->Send(
      {{services_op::kKey, services_op::kStatus}, {"name", it->second->name}, {"status", StatusToJson(status)}});
  if (status.current_state == kServiceStopped) {
    it->second->stopped = true;
    const uint64_t one = 1;
    // Wakes the dispatcher's poll so it rechecks AllStopped without waiting out its one-second
    // timeout.
    [[maybe_unused]] ssize_t n = ::write(g_dispatcher.wake_fd, &one, sizeof one);
  }
  return kOk;
}

}  // namespace win32
