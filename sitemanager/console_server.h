// The administrator's console: a site manager's stations in a browser, over HTTP.
//
// A ConsoleServer stands beside a SiteManager. It learns the stations from the manager's events
// (OnManagerEvent, to be called from the manager's event sink: it never calls back into the
// manager there) and keeps one record per station name, offline ones included:
//
//   {"name", "station", "address", "online", "connected_since", "last_seen" (UTC, ISO 8601),
//    "status_at_start", "status_at_start_name", "next_boot", "next_boot_name",
//    "protected_now", "protected_next", "storage" (null: the wire carries no storage figures),
//    "pending" (null or {"command", "since", "until"})}
//
// Its HTTP side (cpp-httplib) serves:
//   GET  /                       the page (HTML, CSS and script in one file, from the binary)
//   GET  /api/stations           {"stations": [record, ...]} by station number
//   POST /api/stations/NAME/CMD  CMD: disable ({"password"}), enable, reboot and shutdown
//                                ({"warn": seconds} for a warning first), cancel; the reply
//                                {"results": [one]} with status 200 when the station took it,
//                                404 no such station, 409 offline or refused by the driver,
//                                504 time-out, 502 lost connection, 400 bad input
//   POST /api/actions/CMD        the same for {"stations": [NAME, ...]} (at most kMaxBatch),
//                                status 200 with one result per station
//   GET  /api/events             server-sent events: "snapshot" (all records and the latest
//                                kFeedLines feed lines) first, then
//                                "station" (one record) and "feed" ({"time", "text"}) as they
//                                happen; a comment line every 15 s keeps proxies awake
//
// Access: without a token the server binds to loopback addresses only and takes requests whose
// Host names a loopback host (no DNS rebinding). With a token every request carries it, as
// "Authorization: Bearer T" or the cookie the page gets from "/?token=T" (HttpOnly,
// SameSite=Strict). Every POST must be "Content-Type: application/json" (a cross-site form
// cannot send that without a preflight, which is never granted: no CORS headers at all) and an
// Origin, when sent, must be this server's. Bodies are bounded (kMaxBody); passwords are never
// written anywhere.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sitemanager/site_manager.h"

namespace httplib {
class Server;
}

namespace sitemanager {

constexpr uint16_t kDefaultConsolePort = 8080;
constexpr size_t kMaxBody = 512 * 1024;  // a list of kMaxBatch names of the longest kind fits
constexpr size_t kMaxBatch = 4096;
constexpr size_t kMaxStationName = 64;
constexpr size_t kMaxEventSubscribers = 16;
constexpr size_t kMinTokenLength = 12;
constexpr size_t kFeedLines = 200;

struct ConsoleOptions {
  std::string address = "127.0.0.1";  // IPv4 or IPv6 literal, or "localhost"
  uint16_t port = kDefaultConsolePort;  // 0: any free port
  std::string token;                    // empty: loopback only
  int reply_timeout_ms = kDefaultReplyTimeoutMs;
};

// Whether `address` is a loopback address ("127.x.x.x", "::1", "localhost").
bool IsLoopbackAddress(const std::string& address);

class ConsoleServer {
 public:
  explicit ConsoleServer(SiteManager* manager);
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Every event of the manager, in order. Safe from the manager's own thread.
  void OnManagerEvent(const nlohmann::ordered_json& event);

  // Binds and serves in a thread of its own; false with *error (a non-loopback address without
  // a token, a short token, an address in use).
  bool Start(const ConsoleOptions& options, std::string* error);
  void Stop();
  uint16_t port() const { return port_; }

  // The records, by station number.
  nlohmann::ordered_json Stations();
  // One command to several stations (by name); one result per name, in the order given:
  // {"name", "station", "command", "ok", "result", "result_name" | "sent" | "error", "status"}.
  std::vector<nlohmann::ordered_json> Act(const std::vector<std::string>& names,
                                          const std::string& command,
                                          const nlohmann::json& body);

 private:
  struct Record {
    std::string name;
    uint16_t station = 0;
    std::string peer;
    bool online = false;
    std::string connected_since;
    std::string last_seen;
    uint16_t status_at_start = 0xFF01;
    uint16_t next_boot = 0xFF01;
    nlohmann::ordered_json pending;  // null or {"command", "since", "until"}
  };
  struct Subscriber {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::string> queue;
    bool closed = false;
  };

  nlohmann::ordered_json RecordJson(const Record& r) const;
  void Publish(const std::string& event, const nlohmann::ordered_json& data);  // holds lock_
  void SetPending(const std::string& key, nlohmann::ordered_json pending);
  nlohmann::ordered_json ActOne(const std::string& name, const std::string& command,
                                const nlohmann::json& body);
  void Routes();

  SiteManager* manager_;
  ConsoleOptions options_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex lock_;
  std::map<std::string, Record> records_;  // by upper-case name
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::deque<nlohmann::ordered_json> feed_;  // the latest lines, for a page that opens late
};

}  // namespace sitemanager
