// The administrator's manager: the other end of the service's TCP connection.
//
// A SiteManager listens on an IPv4 address and port, takes any number of clients, reads their
// messages strictly (common/wire_message.h; a client that breaks the format is dropped with a
// protocol-error event), answers each client information with an identify message carrying the
// client's station id (the same name keeps the same id for the manager's life), sends keep-alive
// requests every `keepalive_seconds` (0: never) and reports every event as a JSON object:
//
//   {"event": "listening", "address": "127.0.0.1:25010"}
//   {"event": "client-info", "station": 1, "name": "M1", "peer": "127.0.0.1:40112",
//    "status_at_start": 31, "next_boot": 31}
//   {"event": "keepalive", "station", "name", "status_at_start", "next_boot"}
//   {"event": "state-reply" | "password-reply", "station", "name", "result"}
//   {"event": "closed", "station", "name", "peer"}
//   {"event": "protocol-error", "peer", "name", "error"}
//   {"event": "sent", "station", "name", "command"}
//
// Commands are handed in with Send (from any thread, or from `korvane manager send` through the
// control socket, a Unix socket with one JSON request and one JSON reply per connection). A
// command that the client answers (enable, disable, passwd, set-password) waits for the reply at
// most the given time-out.
//
// One thread serves the sockets; Stop ends it and every control connection (bounded).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/message_framer.h"
#include "common/wire_message.h"
#include "sitemanager/manager_command.h"

namespace sitemanager {

// The lowest port the setup library accepts for the service's settings file (25010 to 25792), so
// that `korvane machine netcontrol SERVER PORT` can name a manager listening on its defaults.
constexpr uint16_t kDefaultManagerPort = 25010;
constexpr int kDefaultKeepAliveSeconds = 20;

// The control socket of a manager listening on `port`: /tmp/korvane-manager-UID-PORT.sock.
std::string DefaultControlPath(uint16_t port);

struct ManagerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = kDefaultManagerPort;  // 0: any free port
  int keepalive_seconds = kDefaultKeepAliveSeconds;
  std::string control_path;  // empty: no control socket
};

class SiteManager {
 public:
  using EventSink = std::function<void(const nlohmann::ordered_json& event)>;

  SiteManager() = default;
  ~SiteManager();
  SiteManager(const SiteManager&) = delete;
  SiteManager& operator=(const SiteManager&) = delete;

  // Binds and starts serving; false with *error when the address or control socket is taken.
  bool Start(const ManagerOptions& options, EventSink sink, std::string* error);
  void Stop();
  uint16_t port() const { return port_; }

  // Hands one command to the clients `send.to` names. The reply: {"replies": [...]} with one
  // object per client ({"name", "station", "command", "result"} or {"..., "sent": true}, or
  // "error"), or {"error": "..."} when no client matches or the arguments are bad.
  nlohmann::ordered_json Send(const ManagerSend& send);
  // [{"station", "name", "peer", "status_at_start", "next_boot", "keepalive_age"}], by station.
  nlohmann::ordered_json Clients();

 private:
  struct Waiter {
    uint8_t code = 0;
    bool done = false;
    bool lost = false;
    int16_t result = 0;
  };
  struct Client {
    int fd = -1;
    std::string peer;
    kvt::MessageFramer framer;
    bool identified = false;
    uint16_t station = 0;
    std::string name;
    kvt::StatusPair status;
    double last_keepalive = 0;  // monotonic seconds, 0 none yet
    std::vector<std::shared_ptr<Waiter>> waiters;
  };

  void Serve();
  void AcceptClient();
  void ReadClient(int fd);
  void DropClient(int fd, const char* why);  // holds lock_
  void HandleClientMessage(Client& c, const std::vector<uint8_t>& m);
  bool SendBytes(int fd, const std::vector<uint8_t>& bytes);
  void ServeControl(int fd);
  void Emit(nlohmann::ordered_json event);

  ManagerOptions options_;
  EventSink sink_;
  int listen_fd_ = -1;
  int control_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  std::mutex lock_;
  std::condition_variable replied_;
  std::map<int, Client> clients_;                 // by descriptor
  std::map<std::string, uint16_t> stations_;     // upper-case name -> station
  uint16_t next_station_ = 1;
  std::mutex control_lock_;
  struct ControlThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<ControlThread> control_threads_;  // finished ones are joined at the next accept
  std::mutex sink_lock_;
};

}  // namespace sitemanager
