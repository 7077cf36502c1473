// A hostile manager: arbitrary bytes in arbitrary chunks, reassembled as the client does and
// handed to the client's message handling (a fake driver link and shutdown). The first byte of
// each chunk record gives its length. Nothing may crash or read outside a message; every
// command must keep to what the message holds.
#include <QCoreApplication>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/message_framer.h"
#include "kvtserv/site_client.h"
#include "common/wire_message.h"
#include "platform/win32/bus_endpoint.h"

namespace {

class FakeActions : public kvt::SiteActions {
 public:
  int16_t DriverRequest(uint16_t, int16_t, std::vector<uint8_t>* d1,
                        std::vector<uint8_t>* d2) override {
    if ((d1 && d1->size() > kvt::kMaxMessageBytes) || (d2 && d2->size() > kvt::kMaxMessageBytes)) {
      std::abort();  // a password longer than any message
    }
    return 0x20;
  }
  void RebootNow(int kind) override {
    if (kind != kvt::kKindReboot && kind != kvt::kKindShutdown) std::abort();
  }
  void Warn(int kind, int32_t) override {
    if (kind != kvt::kKindReboot && kind != kvt::kKindShutdown) std::abort();
  }
  void Cancel() override {}
};

struct World {
  World() {
    static int argc = 1;
    static char name[] = "site_message_fuzz";
    static char* argv[] = {name, nullptr};
    char pattern[] = "/tmp/korvane-fuzz-XXXXXX";
    machine = ::mkdtemp(pattern);
    ::setenv("KORVANE_MACHINE", machine.c_str(), 1);
    win32::SelectBusMachine(machine);
    app = std::make_unique<QCoreApplication>(argc, argv);
    win32::Window::Create("KVTSERV", "KvtServ",
                          [](win32::Window&, uint32_t, uint64_t, int64_t) { return int64_t{0}; },
                          &window);
    log = std::make_unique<kvt::CLog>("/dev/null");
  }
  std::string machine;
  std::unique_ptr<QCoreApplication> app;
  std::unique_ptr<win32::Window> window;
  std::unique_ptr<kvt::CLog> log;
  FakeActions actions;
  kvt::DriverStatuses statuses;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  kvt::SiteContext context;
  context.log = world.log.get();
  context.window = world.window.get();
  context.actions = &world.actions;
  context.statuses = &world.statuses;
  kvt::CSiteCl client(std::move(context));
  kvt::MessageFramer framer;
  size_t at = 0;
  while (at < size) {
    const size_t chunk = std::min<size_t>(data[at] + 1, size - at - 1);
    at += 1;
    framer.Append(data + at, chunk);
    at += chunk;
    std::vector<uint8_t> message;
    for (;;) {
      const auto next = framer.Take(&message);
      if (next == kvt::MessageFramer::Next::kBadLength) return 0;
      if (next == kvt::MessageFramer::Next::kNeedMore) break;
      // The parser alone, on a buffer of exactly the message's size.
      std::unique_ptr<uint8_t[]> exact(new uint8_t[message.size()]);
      std::memcpy(exact.get(), message.data(), message.size());
      const kvt::ManagerCommand c = kvt::ParseManagerCommand(exact.get(), message.size());
      if (c.password.size() + c.old_password.size() + c.new_password.size() > message.size()) {
        std::abort();
      }
      client.HandleMessage(std::move(message));
    }
    if (framer.Buffered() > kvt::kMaxMessageBytes + 256) std::abort();
  }
  return 0;
}
