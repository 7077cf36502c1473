/*
 * Serves the site manager's web console over HTTP: the page, the station list, per-station and
 * batch commands, and a server-sent event stream. Manager events arrive through OnManagerEvent,
 * which updates records_ (keyed by the upper-cased name) and pushes "station" and "feed" frames
 * into each subscriber's queue; each /api/events request drains its own queue. Commands go through
 * ActOne, which marks the record pending, calls the manager's Send and maps the reply to an HTTP
 * status; Act spreads ActOne over threads. A pre-routing handler enforces loopback host names or a
 * token, plus JSON same-origin POSTs. Start binds and runs the listener on its own thread, and
 * Stop ends the streams and joins that thread.
 */
#include "sitemanager/console_server.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/result_codes.h"
#include "sitemanager/manager_command.h"

namespace sitemanager {

// The page, embedded at build time (console_page.html).
extern const char* const kConsolePage;

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// protected_now and protected_next compare against kProtected. A state-reply whose result is
// either of these two values is taken as the next start's status.
constexpr uint16_t kProtected = 0x1F;
constexpr uint16_t kNotProtected = 0x23;
// When the map is full, a new station evicts one offline record. If every record is online, the
// new one is still added.
constexpr size_t kMaxRecords = 20000;
// Frames a single subscriber may have waiting; at this many Publish drops that subscriber.
constexpr size_t kMaxQueuedEvents = 20000;
constexpr size_t kMaxPassword = 256;
constexpr int kMaxWarnSeconds = 86400;
constexpr size_t kBatchThreads = 32;
constexpr const char* kCookie = "korvane_console";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// gmtime_r gives UTC, and the 20-character ISO text fits the 32-byte buffer.
std::string UtcText(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string NowText() { return UtcText(std::time(nullptr)); }

std::string Dump(const ordered_json& j) {
  // The replace handler substitutes invalid UTF-8 in names instead of throwing from dump.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string StatusName(uint16_t value) {
  const char* name = kor::ResultName(static_cast<int16_t>(value));
  // Codes unknown to ResultName give an empty name rather than null.
  return name != nullptr ? name : "";
}

bool TokenUsable(const std::string& t) {
  if (t.size() < kMinTokenLength || t.size() > 256) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    // Letters, digits and "-._~+/=" are allowed, so a base64 or URL-safe token passes.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~+/=").find(c) !=
                                                              std::string_view::npos;
  });
}

bool SameSecret(const std::string& a, const std::string& b) {
  unsigned diff = a.size() == b.size() ? 0 : 1;
  // The loop runs over all of `a` without stopping at the first difference, so its time depends on
  // a's length only. A length mismatch forces diff to 1, and an empty `b` never matches.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % b.size()]);
  return diff == 0 && !b.empty();
}

// The host part of a Host header ("127.0.0.1:8080" -> "127.0.0.1", "[::1]:80" -> "::1").
std::string HostOf(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    const size_t end = host.find(']');
    return end == std::string::npos ? host : host.substr(1, end - 1);
  }
  // With no port, find returns npos and substr returns the whole text.
  return host.substr(0, host.find(':'));
}

std::string CookieValue(const std::string& header, const std::string& name) {
  // Splits the Cookie header on ';', trims leading spaces and returns the value of the first
  // "name=" part. For "a=1; korvane_console=xyz" that is "xyz"; a missing cookie gives "".
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(at, end - at);
    part.erase(0, part.find_first_not_of(' '));
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

bool NameUsable(const std::string& name) {
  // Names come from a URL path segment and become map keys, so space, control characters,
  // non-ASCII bytes and '/' are refused.
  if (name.empty() || name.size() > kMaxStationName) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c > 0x20 && c < 0x7F && c != '/'; });
}

void JsonReply(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_content(Dump(body) + "\n", "application/json");
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  // A name such as "127.example.com" is not one: only the literal addresses and "localhost".
  in_addr v4{};
  // The first octet is the top byte after ntohl, so any 127.x.y.z counts. IPv6 is matched only as
  // the literal text "::1".
  return address == "localhost" || address == "::1" ||
         (::inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
}

ConsoleServer::ConsoleServer(SiteManager* manager) : manager_(manager) {}

ConsoleServer::~ConsoleServer() { Stop(); }

ordered_json ConsoleServer::RecordJson(const Record& r) const {
  // "storage" is always null here, and "pending" is whatever SetPending or OnManagerEvent last
  // stored.
  ordered_json j = {{"name", r.name},
                    {"station", r.station},
                    {"address", r.peer},
                    {"online", r.online},
                    {"connected_since", r.connected_since},
                    {"last_seen", r.last_seen},
                    {"status_at_start", r.status_at_start},
                    {"status_at_start_name", StatusName(r.status_at_start)},
                    {"next_boot", r.next_boot},
                    {"next_boot_name", StatusName(r.next_boot)},
                    {"protected_now", r.status_at_start == kProtected},
                    {"protected_next", r.next_boot == kProtected},
                    {"storage", nullptr},
                    {"pending", r.pending}};
  return j;
}

void ConsoleServer::Publish(const std::string& event, const ordered_json& data) {
  // Callers hold lock_, which guards subscribers_. Lock order is always lock_ first, then each
  // subscriber's lock, as in Stop.
  if (subscribers_.empty()) return;
  // One SSE event: an event line and a data line, ended by a blank line.
  const std::string frame = "event: " + event + "\ndata: " + Dump(data) + "\n\n";
  for (const auto& s : subscribers_) {
    std::lock_guard<std::mutex> hold(s->lock);
    // A closed subscriber stays listed until its stream's release callback removes it.
    if (s->closed) continue;
    if (s->queue.size() >= kMaxQueuedEvents) {
      // A reader this far behind is let go; its browser reconnects and starts from a snapshot.
      s->closed = true;
      s->queue.clear();
    } else {
      s->queue.push_back(frame);
    }
    // The notify also goes out on overflow, so the waiting provider wakes, sees closed and ends
    // the stream.
    s->ready.notify_all();
  }
}

void ConsoleServer::OnManagerEvent(const ordered_json& event) {
  const std::string kind = event.value("event", "");
  // Keys are upper-cased, so names differing only in case share one record. An empty name never
  // finds a record.
  const std::string key = Upper(event.value("name", ""));
  std::lock_guard<std::mutex> hold(lock_);
  auto found = key.empty() ? records_.end() : records_.find(key);
  bool changed = false;
  // client-info creates the record or resets an existing one completely, which also clears any
  // pending command.
  if (kind == "client-info") {
    if (found == records_.end()) {
      if (records_.size() >= kMaxRecords) {
        auto offline = std::find_if(records_.begin(), records_.end(),
                                    [](const auto& r) { return !r.second.online; });
        if (offline != records_.end()) records_.erase(offline);
      }
      found = records_.emplace(key, Record{}).first;
    }
    Record& r = found->second;
    r.name = event.value("name", "");
    r.station = event.value("station", uint16_t{0});
    r.peer = event.value("peer", "");
    r.online = true;
    r.connected_since = r.last_seen = NowText();
    // An omitted status field falls back to the default given here.
    r.status_at_start = event.value("status_at_start", uint16_t{0xFF01});
    r.next_boot = event.value("next_boot", uint16_t{0xFF01});
    r.pending = nullptr;
    changed = true;
  } else if (found != records_.end()) {
    Record& r = found->second;
    // Every kind except client-info only updates a station that is already known.
    if (kind == "keepalive") {
      r.status_at_start = event.value("status_at_start", r.status_at_start);
      r.next_boot = event.value("next_boot", r.next_boot);
      r.last_seen = NowText();
      changed = true;
    } else if (kind == "state-reply" || kind == "password-reply") {
      r.last_seen = NowText();
      const uint16_t result = event.value("result", uint16_t{0});
      // A successful enable or disable answers with the next start's status.
      if (kind == "state-reply" && (result == kProtected || result == kNotProtected)) {
        r.next_boot = result;
      }
      changed = true;
    } else if ((kind == "closed" || kind == "protocol-error") &&
               event.value("peer", "") == r.peer) {
      // Only a close for the record's current peer counts, so an old connection ending after a
      // reconnect does not mark the station offline.
      r.online = false;
      r.pending = nullptr;
      changed = true;
    }
  }
  // changed is set only on branches where found points at a record, so dereferencing it is valid
  // here.
  if (changed) Publish("station", RecordJson(found->second));
  // Keepalives are not written to the feed. feed_ keeps the latest kFeedLines lines for new
  // subscribers' snapshots.
  if (kind != "keepalive") {
    ordered_json line = {{"time", NowText()}, {"text", EventText(event)}};
    Publish("feed", line);
    feed_.push_back(std::move(line));
    if (feed_.size() > kFeedLines) feed_.pop_front();
  }
}

ordered_json ConsoleServer::Stations() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<const Record*> list;
  for (const auto& [key, r] : records_) list.push_back(&r);
  // records_ iterates by name, so the list is re-sorted by station number.
  std::sort(list.begin(), list.end(),
            [](const Record* a, const Record* b) { return a->station < b->station; });
  ordered_json out = ordered_json::array();
  for (const Record* r : list) out.push_back(RecordJson(*r));
  return out;
}

void ConsoleServer::SetPending(const std::string& key, ordered_json pending) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = records_.find(key);
  // An unknown key does nothing, for example when the record was evicted during the send.
  if (found == records_.end()) return;
  found->second.pending = std::move(pending);
  Publish("station", RecordJson(found->second));
}

// The record is checked under lock_, which is released before Send, so a slow station does not
// block event handling. The result carries "ok" and an HTTP-style "status" for the route to
// return.
ordered_json ConsoleServer::ActOne(const std::string& name, const std::string& command,
                                   const json& body) {
  ordered_json out = {{"name", name}, {"command", command}, {"ok", false}};
  auto fail = [&](int status, const std::string& why) {
    out["status"] = status;
    out["error"] = why;
    return out;
  };
  const std::string key = Upper(name);
  uint16_t station = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = records_.find(key);
    if (!NameUsable(name) || found == records_.end()) return fail(404, "no such station");
    station = found->second.station;
    out["name"] = found->second.name;
    out["station"] = station;
    if (!found->second.online) return fail(409, "offline");
  }
  ManagerSend send;
  // The target is the station number as text, pinned with exact_station.
  send.to = std::to_string(station);
  send.exact_station = station;
  send.command = command;
  send.timeout_ms = options_.reply_timeout_ms;
  if (command == "disable") {
    send.args = {body.value("password", "")};
  } else if ((command == "reboot" || command == "shutdown") && body.contains("warn")) {
    // CheckBody has already limited warn to 0–86400 and to reboot or shutdown.
    send.warn_seconds = body["warn"].get<int>();
  }
  ordered_json pending = {{"command", command}, {"since", NowText()}};
  // The pending entry gets an "until" only when warn_seconds is non-negative, that is, when a
  // warning time was given.
  if (send.warn_seconds >= 0) pending["until"] = UtcText(std::time(nullptr) + send.warn_seconds);
  const bool awaited = command == "enable" || command == "disable";
  // cancel is never marked pending. enable, disable and cancel clear the mark after the send;
  // reboot and shutdown stay pending until client-info or a close clears them.
  if (command != "cancel") SetPending(key, pending);
  const ordered_json reply = manager_->Send(send);
  send.args.clear();
  if (awaited || command == "cancel") SetPending(key, nullptr);
  // An error at the top level means no station took the command.
  if (reply.contains("error")) {
    // The station went away between the look-up and the send.
    SetPending(key, nullptr);
    return fail(409, "offline");
  }
  const ordered_json& r = reply["replies"].at(0);
  if (r.contains("error")) {
    SetPending(key, nullptr);
    const std::string why = r["error"].get<std::string>();
    // A lost connection gives 502. Any other error gives 504; with reply_timeout_ms 5000 and no
    // timed_out_s, the text says "within 5.0 s".
    if (why == "lost connection") return fail(502, why);
    // The manager asked the station its state after the wait; it may still carry it out.
    char text[96];
    std::snprintf(text, sizeof text, "no answer within %.1f s; it may still be carried out",
                  r.value("timed_out_s", options_.reply_timeout_ms / 1000.0));
    if (r.contains("next_boot")) out["next_boot"] = r["next_boot"];
    return fail(504, text);
  }
  if (r.contains("result")) {
    const uint16_t result = r["result"].get<uint16_t>();
    out["result"] = result;
    out["result_name"] = StatusName(result);
    if (r.contains("timed_out_s")) out["answered_late"] = true;
    // An explicit "done" in the reply overrides ReplyMeansDone's reading of the result.
    if (!r.value("done", ReplyMeansDone(command, result))) {
      out["status"] = 409;
      out["error"] = "refused: " + ResultText(result);
      return out;
    }
  } else {
    // A reply without a result reports only that the command was sent.
    out["sent"] = true;
  }
  out["ok"] = true;
  out["status"] = 200;
  return out;
}

std::vector<ordered_json> ConsoleServer::Act(const std::vector<std::string>& names,
                                             const std::string& command, const json& body) {
  // Each result has its own slot, and next++ hands every index to exactly one thread. The caller
  // works too, so 100 names use 31 extra threads and one name uses none.
  std::vector<ordered_json> results(names.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < names.size(); i = next++) results[i] = ActOne(names[i], command, body);
  };
  std::vector<std::thread> threads;
  const size_t n = std::min(kBatchThreads, names.size());
  for (size_t i = 1; i < n; ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  return results;
}

namespace {

// The command's body checked: "" when usable, else what is wrong.
std::string CheckBody(const std::string& command, const json& body) {
  // The returned text becomes the 400 body of the route.
  if (!body.is_object()) return "the body must be a JSON object";
  if (command == "disable") {
    if (!body.contains("password") || !body["password"].is_string()) {
      return "disable needs \"password\" (a string)";
    }
    const size_t n = body["password"].get_ref<const std::string&>().size();
    // The length is counted in bytes of the JSON string.
    if (n == 0 || n > kMaxPassword) return "the password must be 1 to 256 bytes";
  }
  if (body.contains("warn")) {
    if (command != "reboot" && command != "shutdown") return "\"warn\" goes with reboot or shutdown";
    if (!body["warn"].is_number_integer() || body["warn"].get<int64_t>() < 0 ||
        body["warn"].get<int64_t>() > kMaxWarnSeconds) {
      return "\"warn\" must be 0 to 86400 seconds";
    }
  }
  return "";
}

}  // namespace

void ConsoleServer::Routes() {
  httplib::Server& s = *http_;
  // Without a token the console is loopback-only. Start already refused a non-loopback bind, and
  // the Host header must name a loopback host as well.
  const bool loopback_only = options_.token.empty();
  const std::string token = options_.token;

  s.set_pre_routing_handler([loopback_only, token](const httplib::Request& req,
                                                   httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    // These headers are set first, so refusals carry them too.
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    const std::string host = req.get_header_value("Host");
    if (loopback_only && !IsLoopbackAddress(HostOf(host))) {
      JsonReply(res, 403, {{"error", "this console answers to loopback host names only"}});
      return R::Handled;
    }
    if (!token.empty()) {
      std::string given;
      const std::string auth = req.get_header_value("Authorization");
      // "Bearer " is 7 characters; the header takes precedence over the cookie.
      if (auth.rfind("Bearer ", 0) == 0) given = auth.substr(7);
      if (given.empty()) given = CookieValue(req.get_header_value("Cookie"), kCookie);
      // The 303 sends the browser back to "/" so the token leaves the address bar once the cookie
      // is set.
      if (req.method == "GET" && req.path == "/" && req.has_param("token") &&
          SameSecret(req.get_param_value("token"), token)) {
        // The page's address carries the token once; the browser keeps it as a cookie.
        res.set_header("Set-Cookie",
                       std::string(kCookie) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
        res.set_redirect("/", 303);
        return R::Handled;
      }
      if (!SameSecret(given, token)) {
        JsonReply(res, 401, {{"error", "a token is needed (Authorization: Bearer, or open /?token=)"}});
        return R::Handled;
      }
    }
    if (req.method == "POST") {
      const std::string type = req.get_header_value("Content-Type");
      if (type.rfind("application/json", 0) != 0) {
        JsonReply(res, 415, {{"error", "POST takes Content-Type: application/json"}});
        return R::Handled;
      }
      const std::string origin = req.get_header_value("Origin");
      if (!origin.empty() && origin != "http://" + host) {
        JsonReply(res, 403, {{"error", "cross-site request refused"}});
        return R::Handled;
      }
    }
    // Unhandled passes the request on to the routes below.
    return R::Unhandled;
  });

  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    // Only inline script and style, same-origin connections and data: images are allowed, which is
    // what the embedded page uses.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'");
    res.set_content(kConsolePage, "text/html; charset=utf-8");
  });

  s.Get("/api/stations", [this](const httplib::Request&, httplib::Response& res) {
    JsonReply(res, 200, {{"stations", Stations()}});
  });

  auto parse_body = [](const httplib::Request& req, json* body) {
    // An empty body counts as {}. Parsing with exceptions off marks bad JSON as discarded.
    if (req.body.empty()) {
      *body = json::object();
      return true;
    }
    *body = json::parse(req.body, nullptr, false);
    return !body->is_discarded();
  };

  // The name segment cannot contain '/', and the command must be one of the five listed.
  s.Post(R"(/api/stations/([^/]+)/(disable|enable|reboot|shutdown|cancel))",
         [this, parse_body](const httplib::Request& req, httplib::Response& res) {
           const std::string name = req.matches[1];
           const std::string command = req.matches[2];
           json body;
           if (!parse_body(req, &body)) {
             JsonReply(res, 400, {{"error", "the body is not JSON"}});
             return;
           }
           if (const std::string why = CheckBody(command, body); !why.empty()) {
             JsonReply(res, 400, {{"error", why}});
             return;
           }
           const ordered_json result = ActOne(name, command, body);
           // The response status is the result's status, or 500 if it has none.
           JsonReply(res, result.value("status", 500), {{"results", {result}}});
         });

  s.Post(R"(/api/actions/(disable|enable|reboot|shutdown|cancel))",
         [this, parse_body](const httplib::Request& req, httplib::Response& res) {
           const std::string command = req.matches[1];
           json body;
           if (!parse_body(req, &body)) {
             JsonReply(res, 400, {{"error", "the body is not JSON"}});
             return;
           }
           std::string why = CheckBody(command, body);
           std::vector<std::string> names;
           if (why.empty()) {
             // A missing "stations" becomes null, which fails the is_array test.
             const json& list = body.contains("stations") ? body["stations"] : json();
             if (!list.is_array() || list.empty() || list.size() > kMaxBatch) {
               why = "\"stations\" must be a list of 1 to " + std::to_string(kMaxBatch) + " names";
             } else {
               for (const json& n : list) {
                 if (!n.is_string() || !NameUsable(n.get<std::string>())) {
                   why = "a station name is 1 to 64 printable characters";
                   break;
                 }
                 names.push_back(n.get<std::string>());
               }
             }
           }
           if (!why.empty()) {
             JsonReply(res, 400, {{"error", why}});
             return;
           }
           ordered_json results = ordered_json::array();
           for (ordered_json& r : Act(names, command, body)) results.push_back(std::move(r));
           // A batch always answers 200; each station's outcome is in its own result.
           JsonReply(res, 200, {{"results", results}});
         });

  s.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    auto sub = std::make_shared<Subscriber>();
    {
      // The snapshot is built and the subscriber registered under lock_, the same lock Publish
      // runs under, so every later event lands in the queue after the snapshot.
      std::lock_guard<std::mutex> hold(lock_);
      if (subscribers_.size() >= kMaxEventSubscribers || stopping_) {
        JsonReply(res, 503, {{"error", "too many event streams"}});
        return;
      }
      std::vector<const Record*> list;
      for (const auto& [key, r] : records_) list.push_back(&r);
      std::sort(list.begin(), list.end(),
                [](const Record* a, const Record* b) { return a->station < b->station; });
      ordered_json all = ordered_json::array();
      for (const Record* r : list) all.push_back(RecordJson(*r));
      ordered_json feed = ordered_json::array();
      for (const ordered_json& line : feed_) feed.push_back(line);
      sub->queue.push_back("event: snapshot\ndata: " +
                           Dump({{"stations", all}, {"feed", feed}}) + "\n\n");
      subscribers_.push_back(sub);
    }
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub](size_t, httplib::DataSink& sink) {
          std::string out;
          {
            std::unique_lock<std::mutex> hold(sub->lock);
            // The wait lasts up to 15 s; when it times out with nothing queued, an SSE comment
            // line is sent to keep the connection open.
            sub->ready.wait_for(hold, std::chrono::seconds(15),
                                [&] { return !sub->queue.empty() || sub->closed; });
            // Returning false ends the stream; closed is set by Publish on overflow or by Stop.
            if (sub->closed || stopping_) return false;
            if (sub->queue.empty()) out = ": still here\n\n";
            while (!sub->queue.empty()) {
              out += sub->queue.front();
              sub->queue.pop_front();
            }
          }
          // A failed write, such as after the browser disconnects, also ends the stream.
          return sink.write(out.data(), out.size());
        },
        [this, sub](bool) {
          // The release callback removes the subscriber under lock_, matching how Publish reads
          // the list.
          std::lock_guard<std::mutex> hold(lock_);
          std::erase(subscribers_, sub);
        });
  });

  // The library's own refusals (413 for a body too large, 404 for no route) say why in JSON too.
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Only responses a handler left empty get a JSON reason.
    if (res.body.empty()) {
      std::string why = "HTTP status " + std::to_string(res.status);
      if (res.status == 404) why = "no such page";
      if (res.status == 413) why = "the body is longer than " + std::to_string(kMaxBody) + " bytes";
      JsonReply(res, res.status, {{"error", why}});
    }
  });

  // Any exception escaping a route becomes a 500 with a JSON body.
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    JsonReply(res, 500, {{"error", "internal error"}});
  });
}

bool ConsoleServer::Start(const ConsoleOptions& options, std::string* error) {
  options_ = options;
  // A token given but unusable is refused before anything is bound.
  if (!options.token.empty() && !TokenUsable(options.token)) {
    *error = "a token is " + std::to_string(kMinTokenLength) +
             " to 256 characters of letters, digits and -._~+/=";
    return false;
  }
  if (options.token.empty() && !IsLoopbackAddress(options.address)) {
    *error = "the console serves " + options.address +
             " only with a token (--http-token or --http-token-file); without one it keeps to "
             "loopback";
    return false;
  }
  http_ = std::make_unique<httplib::Server>();
  // Each event stream holds a worker thread for its whole life, so the pool has 16 threads beyond
  // the subscriber limit for other requests.
  http_->new_task_queue = [] { return new httplib::ThreadPool(kMaxEventSubscribers + 16); };
  http_->set_payload_max_length(kMaxBody);
  http_->set_read_timeout(10);
  http_->set_write_timeout(10);
  Routes();
  int bound = -1;
  // Port 0 lets the system choose, and the chosen port is stored in port_.
  if (options.port == 0) {
    bound = http_->bind_to_any_port(options.address);
  } else if (http_->bind_to_port(options.address, options.port)) {
    bound = options.port;
  }
  // On failure http_ is reset, so Stop and the destructor find no server.
  if (bound <= 0) {
    *error = "cannot serve HTTP on " + options.address + ":" + std::to_string(options.port) +
             " (in use, or not an address of this host)";
    http_.reset();
    return false;
  }
  port_ = static_cast<uint16_t>(bound);
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // Stop must find it running, or it would not end it.
  for (int i = 0; i < 500 && !http_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This returns true even if the 5-second wait (500 × 10 ms) ran out.
  return true;
}

void ConsoleServer::Stop() {
  // stopping_ is set first, so new event streams are refused and running providers end at their
  // next wake.
  stopping_ = true;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Closing and waking each subscriber lets its provider return at once instead of after its
    // 15-second wait.
    for (const auto& s : subscribers_) {
      std::lock_guard<std::mutex> hold_sub(s->lock);
      s->closed = true;
      s->ready.notify_all();
    }
  }
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
  // Calling Stop again, as the destructor does, finds no server and no joinable thread.
  http_.reset();
}

}  // namespace sitemanager
