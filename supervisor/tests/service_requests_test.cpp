// The request server: its answers to malformed and unprivileged requests, and the socket served on
// a machine folder deeper than a socket address can name.
#include "supervisor/service_requests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/win32/manager_channel.h"
#include "platform/win32/service_requests.h"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using namespace win32;
using json = nlohmann::json;

// Stands in for the machine's life so the test can see which requests got past the server's
// checks: it answers kOk to every shutdown and log on and only records them, never acting on them.
class RecordingLife : public MachineRequests {
 public:
  ErrorCode RequestShutdown(const ShutdownRequest& request, pid_t) override {
    requests.push_back(request);
    return kOk;
  }
  void PowerButton() override { ++buttons; }
  json LogOn(const LogonSession& session) override {
    displays.push_back(session.display);
    return {{"error", kOk}};
  }
  // True once any LogOn has reached it, which the session request reads back as "logged_on".
  bool LoggedOn() override { return !displays.empty(); }

  std::vector<ShutdownRequest> requests;
  std::vector<std::string> displays;
  int buttons = 0;
};

class RequestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Deeper than the 107 bytes a socket address holds.
    dir_ = fs::temp_directory_path() / ("korvane-requests-" + std::to_string(::getpid())) /
           std::string(60, 'd') / std::string(60, 'e');
    // The folders are made before the table and server are built on this machine folder.
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "log");
    machine_.directory = dir_.string();
    // The server is built last because it holds a raw pointer to the table and to life_.
    table_ = std::make_unique<ServiceTable>(machine_);
    server_ = std::make_unique<RequestServer>(table_.get(), &life_);
  }
  void TearDown() override {
    // The server goes first, in reverse of SetUp, so it never outlives the table it points to.
    server_.reset();
    table_.reset();
    // Removing the pid-named top folder takes both nested levels under it too.
    fs::remove_all(fs::temp_directory_path() / ("korvane-requests-" + std::to_string(::getpid())));
  }
  // Handles the request as this test process; a reply without "error" gives 0xFFFFFFFF, so a
  // missing key can never pass as kOk.
  ErrorCode Error(const json& request) {
    return server_->Handle(request, ::getpid()).value("error", 0xFFFFFFFFu);
  }

  fs::path dir_;
  machine::Machine machine_;
  RecordingLife life_;
  std::unique_ptr<ServiceTable> table_;
  std::unique_ptr<RequestServer> server_;
};

TEST_F(RequestServerTest, RequestsAreCheckedBeforeTheyReachTheTableOrTheLife) {
  using namespace services_op;
  // Each case is one request and the error its reply must carry; -1 and 1 << 33 both fall outside
  // the uint32_t control that ServiceTable::Control takes, and a start of an unknown service
  // answers kErrorServiceDoesNotExist even with a malformed "args".
  struct Case {
    json request;
    ErrorCode expected;
  } cases[] = {
      {{{kKey, "no-such-request"}}, kErrorInvalidParameter},
      {json::object(), kErrorInvalidParameter},
      {{{kKey, kControl}, {"name", "X"}, {"control", "stop"}}, kErrorInvalidParameter},
      {{{kKey, kControl}, {"name", "X"}, {"control", -1}}, kErrorInvalidParameter},
      {{{kKey, kControl}, {"name", "X"}, {"control", 1ull << 33}}, kErrorInvalidParameter},
      {{{kKey, kShutdown}, {"kind", "sleep"}}, kErrorInvalidParameter},
      // This test process was not started by the machine: no shutdown privilege.
      {{{kKey, kPrivilege}}, kErrorNotAllAssigned},
      {{{kKey, kShutdown}, {"kind", "reboot"}}, kErrorPrivilegeNotHeld},
      {{{kKey, kShutdown}, {"kind", "poweroff"}, {"force", true}}, kErrorPrivilegeNotHeld},
      {{{kKey, kLogon}, {"display", 5}}, kErrorInvalidParameter},
      {{{kKey, kQuery}, {"name", "NoSuchService"}}, kErrorServiceDoesNotExist},
      {{{kKey, kStart}, {"name", "NoSuchService"}, {"args", "not a list"}}, kErrorServiceDoesNotExist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(Error(c.request), c.expected);
  }
  // None of the refused requests reached the life.
  EXPECT_TRUE(life_.requests.empty());
  EXPECT_TRUE(life_.displays.empty());

  // A log off needs no privilege; the power button is the supervisor's own (this process here).
  EXPECT_EQ(Error({{kKey, kShutdown}, {"kind", "logoff"}}), kOk);
  ASSERT_EQ(life_.requests.size(), 1u);
  EXPECT_EQ(life_.requests[0].kind, ShutdownKind::kLogOff);
  EXPECT_EQ(Error({{kKey, kPowerButton}}), kOk);
  // The same request from any other pid is refused, so the button count stays at 1.
  EXPECT_EQ(server_->Handle({{kKey, kPowerButton}}, ::getpid() + 1).value("error", 0u),
            kErrorAccessDenied);
  EXPECT_EQ(life_.buttons, 1);
  EXPECT_EQ(Error({{kKey, kLogon}, {"display", ":7"}, {"env", json::array()}}), kOk);
  // The ":7" log on above made LoggedOn true, which the session reply reports.
  EXPECT_EQ(server_->Handle({{kKey, kSession}}, ::getpid()).value("logged_on", false), true);
}

TEST_F(RequestServerTest, ServesOnASocketPathLongerThanAnAddressHolds) {
  // Guards the test's point: the path must really exceed what a socket address can hold.
  ASSERT_GT(ServiceManagerSocketPath(dir_.string()).size(), 107u);
  std::string error;
  ASSERT_TRUE(server_->Listen(ServiceManagerSocketPath(dir_.string()), &error)) << error;
  // Connect is given the machine folder, not the socket path, and must reach the same socket.
  auto channel = ManagerChannel::Connect(dir_.string());
  ASSERT_NE(channel, nullptr);
  json reply;
  ASSERT_EQ(channel->Call({{services_op::kKey, services_op::kQuery}, {"name", "Nothing"}}, &reply,
                          5000),
            ManagerChannel::Received::kMessage);
  EXPECT_EQ(reply.value("error", 0u), kErrorServiceDoesNotExist);
  // The client's end is dropped before Stop, which must then finish within 2000 ms and remove the
  // socket file.
  channel.reset();
  EXPECT_TRUE(server_->Stop(2000));
  EXPECT_FALSE(fs::exists(ServiceManagerSocketPath(dir_.string())));
}

}  // namespace
}  // namespace supervisor
