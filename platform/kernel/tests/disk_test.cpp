/*
 * Tests the disk driver over three backends: concurrent write-then-read round trips, rejection of
 * transfers that are not whole sectors inside the disk, failures injected by sector, count and
 * operation, and the file backend's image locking and read-only mode. Helpers build, send and wait
 * for each request, so every assertion sees a completed status.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/disk_driver.h"
#include "platform/kernel/faulty_backend.h"
#include "platform/kernel/file_backend.h"
#include "platform/kernel/memory_backend.h"
#include "platform/kernel/request.h"

namespace kern {
namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // Byte i is seed + 7i modulo 256, so seed 1 starts 1, 8, 15; different seeds make a read from
  // the wrong place show up.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(Disk, TransfersRoundTripFromManyThreads) {
  // Runs once with a worker count of 0 and once with 3, over a fresh disk each time.
  for (int workers : {0, 3}) {
    MemoryBackend mem(64 << 20);
    DiskDriver dd;
    DeviceObject* disk = dd.CreateDisk(&mem, workers);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // Thread t owns sectors from t*1000 on; its last transfer ends at sector t*1000 + 441 +
          // 8, short of the next thread's range, and its successive transfers, 9 sectors apart and
          // 8 long, never overlap.
          uint64_t off = (static_cast<uint64_t>(t) * 1000 + static_cast<uint64_t>(i) * 9) * 512;
          auto data = Pattern(4096, static_cast<uint8_t>(t * 50 + i));
          ASSERT_EQ(TransferAndWait(kMajorWrite, disk, data.data(), 4096, off), STATUS_SUCCESS);
          std::vector<uint8_t> back(4096);
          uintptr_t info = 0;
          ASSERT_EQ(TransferAndWait(kMajorRead, disk, back.data(), 4096, off, &info),
                    STATUS_SUCCESS);
          ASSERT_EQ(info, 4096u);
          ASSERT_EQ(back, data);
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(SimpleRequestAndWait(disk, kMajorFlushBuffers, 0), STATUS_SUCCESS);
    EXPECT_EQ(SimpleRequestAndWait(disk, kMajorPnp, kPnpStartDevice), STATUS_SUCCESS);
    EXPECT_EQ(SimpleRequestAndWait(disk, kMajorPnp, kPnpRemoveDevice), STATUS_SUCCESS);
    dd.DestroyDisk(disk);
  }
}

TEST(Disk, RefusesTransfersThatAreNotWholeSectorsInsideTheDisk) {
  MemoryBackend mem(1 << 20);
  DiskDriver dd;
  DeviceObject* disk = dd.CreateDisk(&mem, 1);
  std::vector<uint8_t> buf(8192);
  struct Case {
    uint32_t length;
    uint64_t offset;
  };
  // In order: a length that is not a multiple of 512, an unaligned offset, two sectors starting at
  // the last sector, a sector starting at the end, and an offset of 2^64 - 512 whose end wraps to
  // 0.
  const Case bad[] = {{100, 0}, {512, 1}, {1024, (1 << 20) - 512}, {512, 1 << 20},
                      {512, UINT64_MAX - 511}};
  for (const Case& c : bad) {
    EXPECT_EQ(TransferAndWait(kMajorWrite, disk, buf.data(), c.length, c.offset),
              STATUS_INVALID_PARAMETER)
        << c.length << "@" << c.offset;
  }
  // The last whole sector is accepted, so the bound is exact.
  EXPECT_EQ(TransferAndWait(kMajorRead, disk, buf.data(), 512, (1 << 20) - 512), STATUS_SUCCESS);

  uint8_t out[8] = {};
  Event done(EventKind::kNotification, false);
  IoStatusBlock sb;
  Request* r = BuildDeviceControl(kDiskGetLengthInfo, disk, out, 0, sizeof out, &done, &sb);
  CallDevice(disk, r);
  done.Wait();
  int64_t length;
  std::memcpy(&length, out, 8);
  EXPECT_EQ(sb.status, STATUS_SUCCESS);
  EXPECT_EQ(length, 1 << 20);
  dd.DestroyDisk(disk);
}

TEST(Disk, InjectedFaultsFailTheChosenTransfers) {
  MemoryBackend mem(1 << 20);
  FaultyBackend faulty(&mem);
  DiskDriver dd;
  DeviceObject* disk = dd.CreateDisk(&faulty, 1);
  auto data = Pattern(1024, 1);
  faulty.AddRule({.op = FaultRule::kWrite, .first_sector = 10, .last_sector = 10});
  // After two reads pass, the next one fails once with the given status. The write rule leaves
  // status and persistence at their defaults, which the expectations show as
  // STATUS_DEVICE_DATA_ERROR and lasting.
  faulty.AddRule({.op = FaultRule::kRead, .after = 2, .persistent = false,
                  .status = STATUS_IO_DEVICE_ERROR});
  EXPECT_EQ(TransferAndWait(kMajorWrite, disk, data.data(), 1024, 9 * 512),
            STATUS_DEVICE_DATA_ERROR);  // touches sector 10
  EXPECT_EQ(TransferAndWait(kMajorWrite, disk, data.data(), 1024, 11 * 512), STATUS_SUCCESS);
  std::vector<uint8_t> back(1024);
  EXPECT_EQ(TransferAndWait(kMajorRead, disk, back.data(), 1024, 9 * 512), STATUS_SUCCESS);
  EXPECT_EQ(back, std::vector<uint8_t>(1024));  // the failed write changed nothing
  EXPECT_EQ(TransferAndWait(kMajorRead, disk, back.data(), 1024, 11 * 512), STATUS_SUCCESS);
  // This is the third read, the first after the two that the rule lets pass.
  EXPECT_EQ(TransferAndWait(kMajorRead, disk, back.data(), 1024, 0), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(TransferAndWait(kMajorRead, disk, back.data(), 1024, 0), STATUS_SUCCESS);  // spent
  EXPECT_EQ(TransferAndWait(kMajorWrite, disk, data.data(), 512, 10 * 512),
            STATUS_DEVICE_DATA_ERROR);  // persistent
  // One failed write at sector 10, one failed read and the repeated write.
  EXPECT_EQ(faulty.FaultsFired(), 3u);
  dd.DestroyDisk(disk);
}

TEST(Disk, ImageFilesAreLockedAgainstASecondServerAndFlushed) {
  // mkstemp replaces the X's to create a unique file, which is then sized to 1 MiB.
  char path[] = "/tmp/korvane-disk-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  close(fd);
  std::string err;
  auto a = FileBackend::Open(path, false, &err);
  ASSERT_NE(a, nullptr) << err;
  auto b = FileBackend::Open(path, false, &err);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(err.find("in use by another process"), std::string::npos) << err;
  // A reader beside the writer: only looking, it needs no turn.
  EXPECT_NE(FileBackend::Open(path, true, &err), nullptr) << err;
  DiskDriver dd;
  DeviceObject* disk = dd.CreateDisk(a.get(), 2);
  auto data = Pattern(4096, 9);
  EXPECT_EQ(TransferAndWait(kMajorWrite, disk, data.data(), 4096, 8192), STATUS_SUCCESS);
  EXPECT_EQ(SimpleRequestAndWait(disk, kMajorFlushBuffers, 0), STATUS_SUCCESS);
  dd.DestroyDisk(disk);
  a.reset();
  auto c = FileBackend::Open(path, true, &err);  // the lock went with the first server
  ASSERT_NE(c, nullptr) << err;
  std::vector<uint8_t> back(4096);
  EXPECT_EQ(c->Read(8192, back.data(), 4096), STATUS_SUCCESS);
  EXPECT_EQ(back, data);
  EXPECT_EQ(c->Write(0, back.data(), 512), STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(FileBackend::Open("/nonexistent/image", false, &err), nullptr);
  unlink(path);
}

}  // namespace
}  // namespace kern
