// The network client against the manager over real loopback TCP: the client information and
// identify, keep-alive (its log and its timer), the driver commands, envelopes, the 60 s drop and
// the reconnect delays on a test clock, a manager that is down at start, messages in pieces and
// together, bad lengths, and the service's answers without a driver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "common/result_codes.h"
#include "kvtserv/my_app.h"
#include "kvtserv/site_client.h"
#include "common/wire_envelope.h"
#include "common/wire_message.h"
#include "sitemanager/site_manager.h"

namespace kvt {
namespace {

using nlohmann::ordered_json;

bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class FakeActions : public SiteActions {
 public:
  struct Call {
    uint16_t command;
    std::vector<uint8_t> data1, data2;
  };
  int16_t DriverRequest(uint16_t command, int16_t, std::vector<uint8_t>* d1,
                        std::vector<uint8_t>* d2) override {
    calls.push_back({command, d1 ? *d1 : std::vector<uint8_t>{}, d2 ? *d2 : std::vector<uint8_t>{}});
    auto it = answers.find(command);
    return it == answers.end() ? kor::KOR_OK : it->second;
  }
  void RebootNow(int kind) override { reboots.push_back(kind); }
  void Warn(int kind, int32_t seconds) override { warnings.push_back({kind, seconds}); }
  void Cancel() override { ++cancels; }

  std::map<uint16_t, int16_t> answers = {{38, 0x1F}};
  std::vector<Call> calls;
  std::vector<int> reboots;
  std::vector<std::pair<int, int32_t>> warnings;
  int cancels = 0;
};

// Events of a manager, kept for the test thread.
class EventList {
 public:
  void Add(const ordered_json& e) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(e);
  }
  size_t Count(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const auto& e : events_) n += e.value("event", "") == name;
    return n;
  }
  ordered_json Last(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->value("event", "") == name) return *it;
    }
    return {};
  }

 private:
  std::mutex lock_;
  std::vector<ordered_json> events_;
};

std::string Settings(uint16_t port, const std::string& server = "127.0.0.1",
                     const std::string& reconnect = "5") {
  return "SERVER:  \"" + server + "\"\r\nPORT:  \"" + std::to_string(port) +
         "\"\r\nTRANSPORT:  \"TCP\" \r\nNETWORKCONTROL:  \"YES\" \r\nRECONNECTTIME:  \"" +
         reconnect + "\" \r\n";
}

// Binds `fd` to a free loopback port and returns the port.
uint16_t BindFreeLoopbackPort(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000001);
  socklen_t size = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

// A loopback port that is free once this is gone: connecting to it is refused.
struct ClosedPort {
  ClosedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port = BindFreeLoopbackPort(fd);
  }
  ~ClosedPort() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

// A client on a hidden window of the test thread.
class ClientFixture {
 public:
  explicit ClientFixture(const std::string& settings, std::optional<std::string> name = "LAB",
                         SiteActions* actions = nullptr) {
    log_path_ = std::filesystem::temp_directory_path() /
                ("kvt-site-" + std::to_string(::getpid()) + ".log");
    log_ = std::make_unique<CLog>(log_path_.string());
    win32::Window::Create("KVTSERV", "KvtServ",
                          [this](win32::Window& w, uint32_t m, uint64_t wp, int64_t lp) {
                            if (client_ && client_->HandleWindowMessage(m, wp, lp)) return int64_t{0};
                            return win32::DefaultWindowProcedure(w, m, wp, lp);
                          },
                          &window_);
    statuses_.status_at_start = 0x1F;
    statuses_.next_boot = 0x1F;
    SiteContext c;
    c.log = log_.get();
    c.window = window_.get();
    c.actions = actions != nullptr ? actions : &actions_;
    c.statuses = &statuses_;
    c.settings_bytes = settings;
    c.settings_read = true;
    c.computer_name = std::move(name);
    client_ = std::make_unique<CSiteCl>(std::move(c));
  }
  ~ClientFixture() {
    client_.reset();
    window_.reset();
    std::filesystem::remove(log_path_);
  }
  CSiteCl& client() { return *client_; }
  FakeActions& actions() { return actions_; }
  std::string LogText() {
    FILE* f = std::fopen(log_path_.c_str(), "rb");
    std::string s;
    if (f == nullptr) return s;
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    std::fclose(f);
    return s;
  }
  // The log's texts without their time stamps, one per line.
  std::string LogLines() {
    const std::string log = LogText();
    std::string lines;
    for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
      const std::string line = log.substr(at, end - at);
      const size_t text = line.find(") - ");
      lines += (text == std::string::npos ? line : line.substr(text + 4)) + "\n";
    }
    return lines;
  }
  size_t LogCount(const std::string& text) {
    const std::string lines = "\n" + LogLines();
    size_t n = 0;
    for (size_t at = 0; (at = lines.find("\n" + text + "\n", at)) != std::string::npos; ++at) ++n;
    return n;
  }

 private:
  std::filesystem::path log_path_;
  std::unique_ptr<CLog> log_;
  std::unique_ptr<win32::Window> window_;
  FakeActions actions_;
  DriverStatuses statuses_;
  std::unique_ptr<CSiteCl> client_;
};

sitemanager::ManagerSend Cmd(std::string to, std::string command, std::vector<std::string> args = {},
                         int warn = -1, bool envelope = false) {
  sitemanager::ManagerSend s;
  s.to = std::move(to);
  s.command = std::move(command);
  s.args = std::move(args);
  s.warn_seconds = warn;
  s.envelope = envelope;
  return s;
}

// Runs a manager command on another thread while this thread's loop serves the client.
ordered_json SendAndPump(sitemanager::SiteManager& m, sitemanager::ManagerSend s) {
  auto f = std::async(std::launch::async, [&m, s] { return m.Send(s); });
  PumpUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            15000);
  return f.get();
}

class SiteClientTest : public testing::Test {
 protected:
  void StartManager(uint16_t port = 0, int keepalive = 0) {
    sitemanager::ManagerOptions o;
    o.port = port;
    o.keepalive_seconds = keepalive;
    std::string error;
    ASSERT_TRUE(manager_.Start(o, [this](const ordered_json& e) { events_.Add(e); }, &error))
        << error;
  }
  EventList events_;  // outlives the manager, whose thread reports into it
  sitemanager::SiteManager manager_;
};

TEST_F(SiteClientTest, AnnouncesAnswersKeepAliveAndCarriesDriverCommands) {
  StartManager();
  ClientFixture f(Settings(manager_.port()));
  ASSERT_EQ(f.client().StartConnectProcess(), 0);
  ASSERT_TRUE(PumpUntil([&] { return events_.Count("client-info") == 1; }));
  ordered_json info = events_.Last("client-info");
  EXPECT_EQ(info["name"], "LAB");
  EXPECT_EQ(info["station"], 1);
  EXPECT_EQ(info["status_at_start"], 0x1F);
  ASSERT_TRUE(PumpUntil([&] { return f.client().station() == 1; }));

  // Keep-alive, plain and in an envelope; the manager checks the station of every reply.
  for (bool envelope : {false, true}) {
    SendAndPump(manager_, Cmd("lab", "keepalive", {}, -1, envelope));
    ASSERT_TRUE(PumpUntil([&] { return events_.Count("keepalive") == (envelope ? 2u : 1u); }));
  }
  EXPECT_EQ(events_.Last("keepalive")["next_boot"], 0x1F);

  // Enable: the reply is the next-boot status read right after; disable with a wrong password
  // replies the driver's answer and sends the password without its zero.
  f.actions().answers[38] = 0x1F;
  ordered_json r = SendAndPump(manager_, Cmd("1", "enable"));
  EXPECT_EQ(r["replies"][0]["result"], 0x1F) << r.dump();
  f.actions().answers[10] = static_cast<int16_t>(0xFFE1);
  r = SendAndPump(manager_, Cmd("LAB", "disable", {"abc"}, -1, true));
  EXPECT_EQ(r["replies"][0]["result"], 0xFFE1) << r.dump();
  const auto& disable = f.actions().calls.back();
  EXPECT_EQ(disable.command, 10);
  EXPECT_EQ(disable.data1, (std::vector<uint8_t>{'a', 'b', 'c'}));
  r = SendAndPump(manager_, Cmd("LAB", "passwd", {"old123", "new456"}));
  EXPECT_EQ(f.actions().calls.back().command, 21);
  EXPECT_EQ(f.actions().calls.back().data2.size(), 6u);
  f.actions().answers[36] = static_cast<int16_t>(0xFFCD);
  r = SendAndPump(manager_, Cmd("LAB", "set-password", {"fresh1"}));
  EXPECT_EQ(r["replies"][0]["result"], 0xFFCD);

  // Reboot and shutdown commands reach the actions with their kinds and seconds.
  SendAndPump(manager_, Cmd("LAB", "reboot", {}, 30));
  SendAndPump(manager_, Cmd("LAB", "cancel"));
  SendAndPump(manager_, Cmd("LAB", "shutdown"));
  ASSERT_TRUE(PumpUntil([&] { return !f.actions().reboots.empty(); }));
  EXPECT_EQ(f.actions().warnings, (std::vector<std::pair<int, int32_t>>{{kKindReboot, 30}}));
  EXPECT_EQ(f.actions().cancels, 1);
  EXPECT_EQ(f.actions().reboots, (std::vector<int>{kKindShutdown}));

  // After a reboot went through the client leaves and never comes back.
  f.client().HandleRebooting();
  ASSERT_TRUE(PumpUntil([&] { return events_.Count("closed") == 1; }));
  EXPECT_TRUE(f.client().rebooting());
}

// The service without a driver link that opens (no boot serves the machine's drive, or no link
// at all): every driver request answers 0xFFD2, and the manager gets that unchanged.
TEST_F(SiteClientTest, NoDriverLinkAnswersDeviceNotOpenEverywhere) {
  APP_INFO_STRUCT info;
  CMyApp service(&info);
  EXPECT_EQ(service.DriverRequest(2, 0, nullptr, nullptr), kor::KOR_DEVICE_NOT_OPEN);
  info.driver_link = std::make_unique<win32::DriverLink>(std::getenv("KORVANE_MACHINE"));
  ASSERT_FALSE(info.driver_link->is_open());

  StartManager();
  ClientFixture f(Settings(manager_.port()), "LAB", &service);
  ASSERT_EQ(f.client().StartConnectProcess(), 0);
  ASSERT_TRUE(PumpUntil([&] { return f.client().station() == 1; }));
  SendAndPump(manager_, Cmd("LAB", "keepalive"));
  ASSERT_TRUE(PumpUntil([&] { return events_.Count("keepalive") == 1; }));
  EXPECT_EQ(events_.Last("keepalive")["next_boot"], 0xFFD2);
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"enable", {}}, {"disable", {"secret1"}}, {"passwd", {"secret1", "other12"}},
           {"set-password", {"other12"}}}) {
    const ordered_json r = SendAndPump(manager_, Cmd("LAB", command, args));
    EXPECT_EQ(r["replies"][0]["result"], 0xFFD2) << command << " " << r.dump();
  }
}

TEST_F(SiteClientTest, DropsAfterSixtySecondsAndReconnectsOnTheTestClock) {
  win32::ManualTimerClock clock;
  win32::UseTimerClock(&clock);
  {
    // Manager down at start: the refused attempt is retried after the reconnect time.
    StartManager();
    const uint16_t port = manager_.port();
    manager_.Stop();
    ClientFixture f(Settings(port, "127.0.0.1", "5"));
    EXPECT_EQ(f.client().StartConnectProcess(), 0);
    ASSERT_TRUE(PumpUntil([&] { return f.client().state() == 5 || f.client().state() == 0; }));
    EXPECT_NE(f.LogText().find("CSiteCl::Connected error returned:(10061) "), std::string::npos);
    sitemanager::SiteManager second;
    sitemanager::ManagerOptions o;
    o.port = port;
    o.keepalive_seconds = 0;
    std::string error;
    ASSERT_TRUE(second.Start(o, [this](const ordered_json& e) { events_.Add(e); }, &error));
    clock.Advance(4999);
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(events_.Count("client-info"), 0u);
    clock.Advance(1);
    ASSERT_TRUE(PumpUntil([&] { return events_.Count("client-info") == 1; }));

    // No keep-alive request for 60 s: dropped, and back after 5 s with the same station.
    clock.Advance(60000);
    ASSERT_TRUE(PumpUntil([&] { return events_.Count("closed") == 1; }));
    EXPECT_NE(f.LogText().find("CSiteCl::HandleKeepAliveTimer"), std::string::npos);
    // The manager's end of the close reaches the client on its own time: let it arrive before
    // the reconnect is due, so the story is told in one order.
    ASSERT_TRUE(PumpUntil([&] {
      return f.LogText().find("Closed, Killing Keep Alive Timer") != std::string::npos;
    }));
    clock.Advance(5000);
    ASSERT_TRUE(PumpUntil([&] { return events_.Count("client-info") == 2; }));
    EXPECT_EQ(events_.Last("client-info")["station"], 1);
    // The whole story in the log, time stamps aside.
    EXPECT_EQ(f.LogLines(),
              "CSiteCl::StartConnectProcess\n"
              "Setting Keep Alive Timer for 60 seconds\n"
              "CSiteCl::Connect\n"
              "CSiteCl::Connected\n"
              "CSiteCl::Connected error returned:(10061) The connection was refused by the other "
              "computer.\n"
              "\n"
              "CSiteCl::Disconnect\n"
              "CSiteCl::SchedReConnect\n"
              "CSiteCl::HandleConnectTimer\n"
              "CSiteCl::StartConnectProcess\n"
              "Setting Keep Alive Timer for 60 seconds\n"
              "CSiteCl::Connect\n"
              "CSiteCl::Connected\n"
              "CSiteCl::HandleKeepAliveTimer\n"
              "CSiteCl::Disconnect\n"
              "CSiteCl::SchedReConnect\n"
              "CSiteCl::Close\n"
              "CSiteCl::SchedReConnect\n"
              "Closed, Killing Keep Alive Timer\n"
              "CSiteCl::HandleConnectTimer\n"
              "CSiteCl::StartConnectProcess\n"
              "Setting Keep Alive Timer for 60 seconds\n"
              "CSiteCl::Connect\n"
              "CSiteCl::Connected\n");
    second.Stop();
  }
  win32::UseTimerClock(nullptr);
}

// The reconnect time as the time until the next attempt after a refused one: 4 and 601 give
// 30 s, 5 and 600 are kept, no RECONNECTTIME: gives 30 s.
TEST(SiteClientReconnect, DelayUntilTheNextAttemptOnTheTestClock) {
  win32::ManualTimerClock clock;
  win32::UseTimerClock(&clock);
  struct Case {
    const char* reconnect;  // nullptr: no key
    uint64_t seconds;
  };
  for (const Case& c : {Case{"4", 30}, Case{"601", 30}, Case{"5", 5}, Case{"600", 600},
                        Case{nullptr, 30}}) {
    SCOPED_TRACE(c.reconnect != nullptr ? c.reconnect : "missing");
    uint16_t port = 0;
    {
      const ClosedPort closed;
      port = closed.port;
    }
    std::string settings = Settings(port, "127.0.0.1", c.reconnect != nullptr ? c.reconnect : "");
    if (c.reconnect == nullptr) settings.resize(settings.find("RECONNECTTIME:"));
    ClientFixture f(settings);
    ASSERT_EQ(f.client().StartConnectProcess(), 0);
    ASSERT_TRUE(PumpUntil([&] { return f.LogCount("CSiteCl::SchedReConnect") == 1; }));
    clock.Advance(c.seconds * 1000 - 1);
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(f.LogCount("CSiteCl::HandleConnectTimer"), 0u);
    clock.Advance(1);
    EXPECT_TRUE(PumpUntil([&] { return f.LogCount("CSiteCl::HandleConnectTimer") == 1; }));
  }
  win32::UseTimerClock(nullptr);
}

TEST(SiteSettings, FileRules) {
  const SiteSettings lower = ParseSiteSettings(
      "server:  \"lab-host\"\nport:  \"7300\"\ntransport:  \"tcp\" \nreconnecttime: \"600\"\n");
  EXPECT_TRUE(lower.network_control_on);
  EXPECT_EQ(*lower.server, "LAB-HOST");
  EXPECT_EQ(SettingsPort(lower.port), 7300);
  EXPECT_EQ(ReconnectDelaySeconds(lower.reconnect_time), 600u);
  // TRANSPORT: before PORT: gives the transport's text as the port: no port.
  const SiteSettings swapped =
      ParseSiteSettings("SERVER: \"a\"\nTRANSPORT: \"TCP\"\nPORT: \"7300\"\n");
  EXPECT_EQ(*swapped.port, "TCP");
  EXPECT_EQ(SettingsPort(swapped.port), 0);
  EXPECT_FALSE(ParseSiteSettings("SERVER: \"a\"\nPORT:\n\"1\"\nTRANSPORT: \"TCP\"\n")
                   .network_control_on);
  EXPECT_FALSE(ParseSiteSettings("SERVER: \"a\nPORT: \"1\"\nTRANSPORT: \"TCP\"\n").server);
  struct Case { std::optional<std::string> text; uint32_t seconds; };
  for (const Case& c : {Case{"4", 30}, Case{"601", 30}, Case{"5", 5}, Case{"600", 600},
                        Case{std::nullopt, 30}, Case{"abc", 30}}) {
    EXPECT_EQ(ReconnectDelaySeconds(c.text), c.seconds) << c.text.value_or("missing");
  }
  for (const auto& [text, port] : std::vector<std::pair<std::string, uint16_t>>{
           {"0", 0}, {"65535", 65535}, {"65536", 0}, {"25100abc", 25100}}) {
    EXPECT_EQ(SettingsPort(text), port) << text;
  }
}

// A raw peer on loopback that accepts one client and lets the test write bytes to it.
class RawPeer {
 public:
  RawPeer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = BindFreeLoopbackPort(listen_fd_);
    ::listen(listen_fd_, 4);
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  bool Accept() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return fd_ >= 0;
  }
  void Write(const std::vector<uint8_t>& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), 0), ssize_t(b.size())); }
  // Whole messages received so far.
  std::vector<std::vector<uint8_t>> Read() {
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0) framer_.Append(chunk, size_t(n));
    if (n == 0) closed_ = true;
    std::vector<uint8_t> m;
    while (framer_.Take(&m) == MessageFramer::Next::kMessage) got_.push_back(m);
    return got_;
  }
  bool closed() const { return closed_; }

 private:
  int listen_fd_ = -1, fd_ = -1;
  uint16_t port_ = 0;
  MessageFramer framer_;
  std::vector<std::vector<uint8_t>> got_;
  bool closed_ = false;
};

// A keep-alive request: its steps in the log in order, the reply, and the 60 s drop counted from
// the request.
TEST(SiteClientRaw, KeepAliveRequestLogsItsStepsAndRestartsTheDrop) {
  win32::ManualTimerClock clock;
  win32::UseTimerClock(&clock);
  {
    RawPeer peer;
    ClientFixture f(Settings(peer.port()));
    ASSERT_EQ(f.client().StartConnectProcess(), 0);
    ASSERT_TRUE(PumpUntil([&] { return peer.Accept(); }));
    ASSERT_TRUE(PumpUntil([&] { return peer.Read().size() == 1; }));
    clock.Advance(59000);
    peer.Write(BuildSimpleCommand(kMsgKeepAliveRequest, 0));
    ASSERT_TRUE(PumpUntil([&] { return peer.Read().size() == 2; }));
    EXPECT_EQ(peer.Read()[1], BuildKeepAlive(0, {0x1F, 0x1F}));
    clock.Advance(59999);
    PumpUntil([] { return false; }, 100);
    EXPECT_FALSE(peer.closed());
    clock.Advance(1);
    ASSERT_TRUE(PumpUntil([&] {
      peer.Read();
      return peer.closed();
    }));
    EXPECT_EQ(f.LogLines(),
              "CSiteCl::StartConnectProcess\n"
              "Setting Keep Alive Timer for 60 seconds\n"
              "CSiteCl::Connect\n"
              "CSiteCl::Connected\n"
              "CSiteCl::HandleKeepAliveRequest\n"
              "CSiteCl::SendKeepAlive\n"
              "Setting Keep Alive Timer\n"
              "CSiteCl::HandleKeepAliveTimer\n"
              "CSiteCl::Disconnect\n"
              "CSiteCl::SchedReConnect\n");
  }
  win32::UseTimerClock(nullptr);
}

TEST(SiteClientRaw, MessagesInPiecesTogetherAndABadLength) {
  RawPeer peer;
  ClientFixture f(Settings(peer.port()), std::nullopt);
  ASSERT_EQ(f.client().StartConnectProcess(), 0);
  ASSERT_TRUE(PumpUntil([&] { return peer.Accept(); }));
  ASSERT_TRUE(PumpUntil([&] { return peer.Read().size() == 1; }));
  EXPECT_EQ(peer.Read()[0].size(), 45u);  // no computer name: an empty one

  // Identify then keep-alive request, written one byte at a time.
  std::vector<uint8_t> both = BuildSimpleCommand(kMsgIdentify, 7);
  const std::vector<uint8_t> ka = BuildSimpleCommand(kMsgKeepAliveRequest, 7);
  both.insert(both.end(), ka.begin(), ka.end());
  for (uint8_t b : both) {
    peer.Write({b});
    PumpUntil([] { return false; }, 5);
  }
  ASSERT_TRUE(PumpUntil([&] { return peer.Read().size() == 2; }));
  EXPECT_EQ(peer.Read()[1], BuildKeepAlive(7, {0x1F, 0x1F}));
  // Two requests in one segment: two replies.
  std::vector<uint8_t> two = ka;
  two.insert(two.end(), ka.begin(), ka.end());
  peer.Write(two);
  ASSERT_TRUE(PumpUntil([&] { return peer.Read().size() == 4; }));
  // A total below 6 ends the connection.
  peer.Write({0x7E, 3, 0, 5, 0, 0});
  ASSERT_TRUE(PumpUntil([&] { peer.Read(); return peer.closed(); }));
  EXPECT_NE(f.LogText().find("bad message length 3"), std::string::npos);
}

TEST(SiteClientLookup, NameIsLookedUp) {
  EventList events;
  sitemanager::SiteManager m;
  std::string error;
  sitemanager::ManagerOptions o;
  o.port = 0;
  o.keepalive_seconds = 0;
  ASSERT_TRUE(m.Start(o,
                      [&](const ordered_json& e) { events.Add(e); }, &error));
  ClientFixture f(Settings(m.port(), "localhost"));
  ASSERT_EQ(f.client().StartConnectProcess(), 0);
  EXPECT_EQ(f.client().state(), 2);
  ASSERT_TRUE(PumpUntil([&] { return events.Count("client-info") == 1; }));
}

}  // namespace
}  // namespace kvt
