// Feeds command records to the driver's control interface: the first byte picks the input and
// output lengths' slack and whether the rest is enciphered first (so the fuzzer reaches the
// commands through the cipher); the record runs against one protected in-memory disk.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/command_record.h"
#include "kordrv/control_interface.h"
#include "kordrv/hand_stack.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/memory_backend.h"

namespace {

struct World {
  kern::MemoryBackend mem{64 << 20};
  kern::DiskDriver disks;
  kern::DeviceObject* disk = disks.CreateDisk(&mem, 0);
  std::unique_ptr<kor::HandStack> stack;
  World() {
    kor::HandLayout l;
    l.areas = {{2048, 100000, 7}};
    l.runs = {{10000, 50000}};
    std::string error;
    stack = kor::HandStack::Create(disk, l, &error);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;
  if (size < 1 || size > 4096) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> record(data + 1, data + size);
  if ((mode & 1) != 0 && record.size() % 8 == 0) kor::EncipherRecord(&record);
  auto in = static_cast<uint32_t>(record.size());
  uint32_t out = in;
  if ((mode & 2) != 0 && in > 0) out = in - (mode >> 4);  // a shorter output now and then
  // The driver may read and write exactly `in` bytes of the record, no more.
  std::vector<uint8_t> exact(record);
  kor::DriveRecord* drive = world->stack->drive();
  drive->password_tries = 3;  // keep the password paths reachable
  kor::ProcessCommandRecord(exact.empty() ? nullptr : exact.data(), in, out, drive);
  return 0;
}
