// A hostile manager on a real loopback connection: the client connects and announces itself,
// then the input is written to it in chunks (the first byte of each record gives the chunk's
// length) while its window thread runs, so every byte goes through the client's read handler
// (headers and bodies continued across notifications) and its message handling, with a fake
// driver link and shutdown. Then the manager closes. Nothing may crash, hang or grow without
// bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kvtserv/site_client.h"
#include "common/wire_message.h"
#include "platform/win32/bus_endpoint.h"

namespace {

class FakeActions : public kvt::SiteActions {
 public:
  int16_t DriverRequest(uint16_t, int16_t, std::vector<uint8_t>* d1,
                        std::vector<uint8_t>* d2) override {
    if ((d1 && d1->size() > kvt::kMaxMessageBytes) || (d2 && d2->size() > kvt::kMaxMessageBytes)) {
      std::abort();
    }
    return 0x20;
  }
  void RebootNow(int) override {}
  void Warn(int, int32_t) override {}
  void Cancel() override {}
};

struct World {
  World() {
    static int argc = 1;
    static char name[] = "site_read_fuzz";
    static char* argv[] = {name, nullptr};
    char pattern[] = "/tmp/korvane-fuzz-XXXXXX";
    machine = ::mkdtemp(pattern);
    ::setenv("KORVANE_MACHINE", machine.c_str(), 1);
    win32::SelectBusMachine(machine);
    app = std::make_unique<QCoreApplication>(argc, argv);
    log = std::make_unique<kvt::CLog>("/dev/null");
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    socklen_t size = sizeof a;
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd, 16) != 0 ||
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      std::abort();
    }
    port = ntohs(a.sin_port);
  }
  std::string machine;
  std::unique_ptr<QCoreApplication> app;
  std::unique_ptr<kvt::CLog> log;
  FakeActions actions;
  kvt::DriverStatuses statuses;
  int listen_fd = -1;
  uint16_t port = 0;
};

void Pump(int rounds) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  std::unique_ptr<win32::Window> window;
  std::unique_ptr<kvt::CSiteCl> client;
  win32::Window::Create("KVTSERV", "KvtServ",
                        [&client](win32::Window& w, uint32_t m, uint64_t wp, int64_t lp) {
                          if (client && client->HandleWindowMessage(m, wp, lp)) return int64_t{0};
                          return win32::DefaultWindowProcedure(w, m, wp, lp);
                        },
                        &window);
  if (!window) std::abort();
  kvt::SiteContext context;
  context.log = world.log.get();
  context.window = window.get();
  context.actions = &world.actions;
  context.statuses = &world.statuses;
  context.settings_bytes = "SERVER: \"127.0.0.1\"\nPORT: \"" + std::to_string(world.port) +
                           "\"\nTRANSPORT: \"TCP\"\n";
  context.settings_read = true;
  context.computer_name = "FUZZ";
  client = std::make_unique<kvt::CSiteCl>(std::move(context));
  client->StartConnectProcess();

  int peer = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (peer < 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{world.listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 1) == 1) peer = ::accept4(world.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    Pump(1);
  }
  if (peer < 0) std::abort();
  while (client->state() != 4 && std::chrono::steady_clock::now() < end) Pump(1);

  size_t at = 0;
  while (at < size) {
    const size_t chunk = std::min<size_t>(data[at] + 1, size - at - 1);
    at += 1;
    if (chunk > 0 && ::send(peer, data + at, chunk, MSG_NOSIGNAL) < 0) break;
    at += chunk;
    Pump(2);
    // Whatever the client sends back is read and dropped, so it never blocks on a full buffer.
    uint8_t sink[4096];
    while (::recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  ::shutdown(peer, SHUT_WR);
  const auto closing = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (client->state() != 6 && client->state() != 5 &&
         std::chrono::steady_clock::now() < closing) {
    Pump(1);
  }
  ::close(peer);
  Pump(3);
  client.reset();
  window.reset();
  return 0;
}
