// The control endpoint over a boot of the complete driver on a real image, and against clients
// that misbehave: each case ends with the endpoint still answering a well-behaved client.
#include "host/control_endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/command_record.h"
#include "common/control_message.h"
#include "common/driver_request.h"
#include "common/result_codes.h"
#include "host/boot.h"
#include "host/legacy_boot.h"
#include "machine/machine.h"
#include "host/tests/status_fixture.h"
#include "machine/unix_socket.h"
#include "kordrv/records.h"
#include "testing/shell.h"

namespace host {
namespace {

using testing_support::Shell;
using Clock = std::chrono::steady_clock;

// One client connection, with every wait bounded.
class Client {
 public:
  explicit Client(const std::string& path, int timeout_ms = 5000) {
    std::string error;
    fd_ = machine::ConnectUnixSocket(path, 2000, &error);
    EXPECT_GE(fd_, 0) << error;
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool Send(const std::vector<uint8_t>& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void EndSending() { shutdown(fd_, SHUT_WR); }
  // The next reply, or nullopt at the end of the stream or when none comes in time.
  std::optional<kor::ControlReply> Reply() {
    for (;;) {
      kor::ControlReply reply;
      size_t used = 0;
      auto d = kor::DecodeControlReply(held_.data(), held_.size(), &reply, &used);
      if (d == kor::ControlDecode::kComplete) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(used));
        return reply;
      }
      if (d == kor::ControlDecode::kMalformed) return std::nullopt;
      uint8_t chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      held_.insert(held_.end(), chunk, chunk + n);
    }
  }
  // True when the endpoint has closed the connection (and sent nothing more).
  bool Closed() {
    uint8_t b;
    return held_.empty() && recv(fd_, &b, 1, 0) == 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::vector<uint8_t> held_;
};

std::vector<uint8_t> Request(uint32_t code, std::vector<uint8_t> input, uint32_t output_length) {
  kor::ControlRequest r;
  r.code = code;
  r.input = std::move(input);
  r.output_length = output_length;
  return kor::EncodeControlRequest(r);
}

// A driver request carried through a client, as the programs' link does it.
int16_t Command(Client* c, uint16_t command, std::string d1 = "") {
  std::vector<uint8_t> data1(d1.begin(), d1.end());
  return kor::DriverRequest(command, 0, &data1, nullptr, [c](std::vector<uint8_t>* record) {
    const auto n = static_cast<uint32_t>(record->size());
    if (!c->Send(Request(kor::IOCTL_KOR_REQUEST, *record, n))) return false;
    auto reply = c->Reply();
    if (!reply || !kern::Succeeded(static_cast<kern::Status>(reply->status))) return false;
    *record = reply->output;
    return true;
  });
}

// A sample machine directory (deeper than a socket address can name) over a private copy of
// second.img, protected, password "password", booted.
class EndpointOverBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string disks = std::string(::testing::TempDir()) + "korvane-scan-disks";
    Shell(std::string(KORVANE_SOURCE_DIR) + "/kordrv/tests/fixtures/make_scan_disks.sh " + disks);
    dir_ = std::string(::testing::TempDir()) + "korvane-endpoint-" + std::to_string(getpid()) +
           "/a-machine-folder-whose-name-is-long-enough-that-its-sockets-cannot-be-named-directly";
    std::filesystem::create_directories(dir_);
    image_ = dir_ + "/disk0.img";
    Shell("cp --sparse=always " + disks + "/second.img " + image_);
    WriteStatusRecord(image_, false, 55296, 21);
    std::string error;
    boot_ = DiskBoot::OverImage(image_, false, &error);
    ASSERT_NE(boot_, nullptr) << error;
  }
  void TearDown() override {
    endpoint_.reset();
    boot_.reset();
    std::filesystem::remove_all(std::filesystem::path(dir_).parent_path());
  }
  void Start(ControlEndpointOptions options = {}, std::vector<ControlTarget> targets = {}) {
    if (targets.empty()) targets = {{'C', 0, boot_->top()}, {'D', 0, boot_->top()}};
    std::string error;
    endpoint_ = ControlEndpoint::Start(dir_, targets, &error, options);
    ASSERT_NE(endpoint_, nullptr) << error;
  }
  std::string Socket(char letter) { return machine::ControlSocketPath(dir_, letter); }

  std::string dir_, image_;
  std::unique_ptr<DiskBoot> boot_;
  std::unique_ptr<ControlEndpoint> endpoint_;
};

TEST_F(EndpointOverBoot, CommandRecordsAndOtherCodesReachTheDisksStack) {
  ASSERT_GT(Socket('C').size(), 108u);
  // A stale socket file left by a boot that was killed is replaced.
  std::filesystem::create_directories(dir_ + "/run");
  Shell("touch '" + Socket('C') + "'");
  Start();
  Client c(Socket('C'));
  EXPECT_EQ(Command(&c, kor::KOR_CMD_GET_STATUS), kor::KOR_PROTECTED);
  EXPECT_EQ(Command(&c, kor::KOR_CMD_DISABLE_NEXT_BOOT, "wrong"), kor::KOR_BAD_PASSWORD);
  // Password tries are counted per disk, whichever drive the request came through.
  Client d(Socket('D'));
  EXPECT_EQ(Command(&d, kor::KOR_CMD_DISABLE_NEXT_BOOT, "wrong"), kor::KOR_BAD_PASSWORD);
  EXPECT_EQ(Command(&c, kor::KOR_CMD_DISABLE_NEXT_BOOT, "wrong"), kor::KOR_BAD_PASSWORD);
  EXPECT_EQ(Command(&d, kor::KOR_CMD_DISABLE_NEXT_BOOT, "password"), kor::KOR_NO_TRIES_LEFT);

  // A layout request is refused by the filter: a failure, nothing copied back.
  ASSERT_TRUE(c.Send(Request(0x7C008, std::vector<uint8_t>(64, 1), 64)));
  auto r = c.Reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(static_cast<kern::Status>(r->status), kern::STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_TRUE(r->output.empty());
  // Two requests in one write get two replies in order; a record the driver rejects fails the
  // request (the record is not decipherable as kind 3).
  std::vector<uint8_t> two = Request(0x7C008, {}, 0);
  auto bad = Request(kor::IOCTL_KOR_REQUEST, std::vector<uint8_t>(32, 0x5A), 32);
  two.insert(two.end(), bad.begin(), bad.end());
  ASSERT_TRUE(c.Send(two));
  auto first = c.Reply(), second = c.Reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(static_cast<kern::Status>(first->status), kern::STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(static_cast<kern::Status>(second->status), kern::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Command(&c, kor::KOR_CMD_GET_EDITION), kor::kEditionAnswer);

  endpoint_.reset();  // stops with clients still connected; the sockets go
  EXPECT_TRUE(c.Closed());
  EXPECT_FALSE(std::filesystem::exists(Socket('C')));
  EXPECT_FALSE(std::filesystem::exists(Socket('D')));
}

TEST_F(EndpointOverBoot, HostileClientsAreRefusedAndHarmNothing) {
  ControlEndpointOptions options;
  options.request_timeout_ms = 300;
  options.idle_timeout_ms = 300;
  Start(options);
  const auto whole = Request(0x7C008, std::vector<uint8_t>(40, 7), 40);
  std::vector<uint8_t> too_long = Request(0x7C008, {}, 0);
  kor::PutU32(too_long.data() + 8, kor::kControlMaxLength + 1);
  std::vector<uint8_t> out_too_long = Request(0x7C008, {}, 0);
  kor::PutU32(out_too_long.data() + 12, 0xFFFFFFFF);
  const std::vector<uint8_t> reply_magic = {'K', 'C', 'R', 'P', 0, 0, 0, 0};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool end_sending;  // the client closes its sending side after the bytes
    bool refused;      // an INVALID_PARAMETER reply comes before the close
  } cases[] = {
      {"wrong magic", {'G', 'E', 'T', ' ', '/'}, false, true},
      {"a reply sent as a request", reply_magic, false, true},
      {"input over the bound", too_long, false, true},
      {"output over the bound", out_too_long, false, true},
      {"header cut short", {whole.begin(), whole.begin() + 10}, true, true},
      {"input cut short", {whole.begin(), whole.end() - 1}, true, true},
      {"input never completed", {whole.begin(), whole.end() - 1}, false, true},
      {"silence", {}, false, false},
  };
  for (const Case& c : cases) {
    Client client(Socket('C'));
    ASSERT_TRUE(c.bytes.empty() || client.Send(c.bytes)) << c.what;
    if (c.end_sending) client.EndSending();
    if (c.refused) {
      auto r = client.Reply();
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(static_cast<kern::Status>(r->status), kern::STATUS_INVALID_PARAMETER) << c.what;
      EXPECT_TRUE(r->output.empty()) << c.what;
    }
    EXPECT_TRUE(client.Closed()) << c.what;
  }
  // Clients that hang up mid-request, or before their reply is written, leave no trace (a write
  // to a closed connection must not raise SIGPIPE in the boot).
  for (int i = 0; i < 20; ++i) {
    Client gone(Socket('C'));
    gone.Send(i % 2 ? whole : std::vector<uint8_t>(whole.begin(), whole.begin() + 20));
  }
  Client good(Socket('C'));
  EXPECT_EQ(Command(&good, kor::KOR_CMD_GET_STATUS), kor::KOR_PROTECTED);
}

TEST_F(EndpointOverBoot, ASlowClientDoesNotHoldTheDisk) {
  ControlEndpointOptions options;
  options.request_timeout_ms = 4000;
  Start(options);
  const auto whole = Request(kor::IOCTL_KOR_REQUEST, std::vector<uint8_t>(24), 24);
  Client slow(Socket('C'));
  ASSERT_TRUE(slow.Send({whole.begin(), whole.begin() + 30}));  // and then nothing for a while
  Client quick(Socket('D'));
  const auto began = Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Command(&quick, kor::KOR_CMD_GET_STATUS), kor::KOR_PROTECTED);
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(2));
}

TEST_F(EndpointOverBoot, TheLegacyBuildAnswersThroughItsPartitionFilter) {
  boot_.reset();
  std::string error;
  auto legacy = LegacyBoot::OverImages({image_}, &error);
  ASSERT_NE(legacy, nullptr) << error;
  const std::string partition0 = "\\Device\\Harddisk0\\Partition0";
  ASSERT_NE(legacy->Filter(partition0), nullptr);
  Start({}, {{'C', 0, legacy->Target(partition0)}});
  Client c(Socket('C'));
  EXPECT_EQ(Command(&c, kor::KOR_CMD_GET_STATUS), kor::KOR_PROTECTED);
  EXPECT_EQ(Command(&c, kor::KOR_CMD_ENABLE_NEXT_BOOT), kor::KOR_OK);
  endpoint_.reset();
}

// A device whose device-control routine notes how many requests are inside it at once.
std::atomic<int> g_inside{0}, g_most_inside{0};
kern::Status CountingControl(kern::DeviceObject*, kern::Request* r) {
  const int now = ++g_inside;
  int most = g_most_inside.load();
  while (now > most && !g_most_inside.compare_exchange_weak(most, now)) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  --g_inside;
  kern::CompleteWith(r, kern::STATUS_SUCCESS, kern::CurrentLocation(r)->parameters.control.output_length);
  return kern::STATUS_SUCCESS;
}

TEST_F(EndpointOverBoot, RequestsToOneDiskAreTakenOneAtATime) {
  kern::DriverObject driver;
  kern::InitializeDriverObject(&driver, "counting");
  driver.dispatch[kern::kMajorDeviceControl] = CountingControl;
  kern::DeviceObject* device = nullptr;
  ASSERT_EQ(kern::CreateDevice(&driver, 0, "", kern::kDeviceTypeDisk, 0, false, &device),
            kern::STATUS_SUCCESS);
  Start({}, {{'E', 3, device}, {'F', 3, device}, {'G', 3, device}});
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (char letter : {'E', 'F', 'G', 'E'}) {
    clients.emplace_back([&, letter] {
      Client c(Socket(letter));
      for (int i = 0; i < 25; ++i) {
        c.Send(Request(0x1234, std::vector<uint8_t>(8, static_cast<uint8_t>(i)), 8));
        auto r = c.Reply();
        if (r && r->status == 0 && r->output == std::vector<uint8_t>(8, static_cast<uint8_t>(i))) {
          ++answered;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  endpoint_.reset();
  kern::DeleteDevice(device);
  EXPECT_EQ(answered.load(), 100);
  EXPECT_EQ(g_most_inside.load(), 1);
}

}  // namespace
}  // namespace host
