// Partition devices over a disk: how tables are numbered, what each device answers, where its
// transfers land, and the namespace and volume blocks they live by.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/kernel/device_namespace.h"
#include "platform/kernel/disk_driver.h"
#include "platform/kernel/memory_backend.h"
#include "platform/kernel/partition_table.h"
#include "platform/kernel/partitioned_disk.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/request.h"
#include "platform/kernel/volume.h"

namespace kern {
namespace {

// One table entry as the tests write it: type byte, start sector as stored, sector count and boot
// flag.
struct Slot {
  uint8_t type;
  uint32_t relative;
  uint32_t sectors;
  uint8_t boot = 0;
};

// Builds a 512-byte table sector in the classic master boot record layout: 16-byte entries from
// offset 0x1BE, with the boot flag at byte 0, the type at 4, the start at 8 and the count at 12,
// copied in host byte order. With sign false the last two bytes stay zero and the table is
// unsigned.
std::vector<uint8_t> Table(const std::vector<Slot>& slots, bool sign = true) {
  std::vector<uint8_t> s(512, 0);
  for (size_t i = 0; i < slots.size(); ++i) {
    uint8_t* e = s.data() + 0x1BE + 16 * i;
    e[0] = slots[i].boot;
    e[4] = slots[i].type;
    std::memcpy(e + 8, &slots[i].relative, 4);
    std::memcpy(e + 12, &slots[i].sectors, 4);
  }
  if (sign) {
    s[510] = 0x55;
    s[511] = 0xAA;
  }
  return s;
}

// The first sectors of the partitions the tables give, in number order.
std::vector<uint32_t> Firsts(const std::map<uint32_t, std::vector<uint8_t>>& tables,
                             uint64_t disk_sectors) {
  std::vector<uint32_t> v;
  // Sectors without a table read as zeros and every read reports success, so only the tables
  // decide the result.
  auto read = [&](uint32_t sector, uint8_t* out) {
    auto it = tables.find(sector);
    if (it == tables.end()) {
      std::memset(out, 0, 512);
    } else {
      std::memcpy(out, it->second.data(), 512);
    }
    return true;
  };
  for (const PartitionEntry& e : ReadPartitionTables(read, disk_sectors)) v.push_back(e.first);
  return v;
}

TEST(PartitionTables, NumberingAndTheTablesThatAreNotBelieved) {
  std::map<uint32_t, std::vector<uint8_t>> deep;
  deep[0] = Table({{0x05, 1000, 900000}});
  for (uint32_t i = 0; i < 200; ++i) {  // a chain of 200 tables, one logical drive each
    // Each link table holds a drive one sector past itself and a link whose start counts from the
    // first container at 1000. So table i's drive is at 1000 + 10i + 1, and its link leads to
    // table i + 1.
    deep[1000 + i * 10] = Table({{0x06, 1, 5}, {0x05, (i + 1) * 10, 10}});
  }
  std::vector<uint32_t> first_128;
  // Only 128 logical drives are expected, because the chain limit stops the numbering there.
  for (uint32_t i = 0; i < 128; ++i) first_128.push_back(1000 + i * 10 + 1);

  struct Case {
    const char* what;
    std::map<uint32_t, std::vector<uint8_t>> tables;
    uint64_t disk_sectors;
    std::vector<uint32_t> firsts;
  } cases[] = {
      {"primaries in slot order, then the logical drives; empty and container slots unnumbered",
       {{0, Table({{0, 0, 0}, {0x05, 20000, 100000}, {0x06, 2048, 8000}, {0x83, 10048, 4000}})},
        {20000, Table({{0x07, 63, 10000}, {0x05, 30000, 40000}})},
        {50000, Table({{0x0C, 2048, 5000}})}},
       131072,
       {2048, 10048, 20063, 52048}},
      {"no signature in the master boot record: no partitions",
       {{0, Table({{0x06, 2048, 8000}}, false)}},
       131072,
       {}},
      {"an unsigned chain table ends the chain",
       {{0, Table({{0x06, 2048, 8000}, {0x05, 20000, 100000}})},
        {20000, Table({{0x07, 63, 100}}, false)}},
       131072,
       {2048}},
      {"a chain that links back to itself is followed once",
       {{0, Table({{0x05, 20000, 100000}})}, {20000, Table({{0x07, 63, 100}, {0x05, 0, 100000}})}},
       131072,
       {20063}},
      {"partitions past the disk's end, and a link off the disk, are dropped",
       {{0, Table({{0x06, 2048, 8000}, {0x07, 149000, 2000}, {0x05, 200000, 10}})},
        {200000, Table({{0x07, 1, 10}})}},
       150000,
       {2048}},
      {"a partition past sector 2^32 - 1 is dropped, however large the disk",
       {{0, Table({{0x06, 2048, 8000}, {0x0C, 0xFFFFF000, 0x2000}})}},
       uint64_t{1} << 33,
       {2048}},
      {"a chain deeper than the limit stops there", deep, 1 << 22, first_128},
  };
  // In the first case, slot 0 is empty and slot 1 is a container, so the primaries are 2048 and
  // 10048. The table at 20000 gives 20000 + 63, and its link, counted from 20000, reaches 50000,
  // whose drive is 50000 + 2048 = 52048. Elsewhere, a link with start 0 points back to 20000
  // itself, 149000 + 2000 passes a 150000-sector disk, and 0xFFFFF000 + 0x2000 needs 33 bits.
  for (const Case& c : cases) {
    EXPECT_EQ(Firsts(c.tables, c.disk_sectors), c.firsts) << c.what;
  }
}

// A 64 MiB disk with the tables of the first case above.
class PresentedDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pool block count is recorded so that TearDown can require every block allocated while
    // presenting and using the partitions to have been freed.
    baseline_ = PoolTotals().blocks;
    auto put = [&](uint32_t sector, const std::vector<uint8_t>& t) {
      ASSERT_EQ(mem_.Write(uint64_t{sector} * 512, t.data(), 512), STATUS_SUCCESS);
    };
    put(0,
        Table({{0, 0, 0}, {0x05, 20000, 100000}, {0x06, 2048, 8000, 0x80}, {0x83, 10048, 4000}}));
    put(20000, Table({{0x07, 63, 10000}, {0x05, 30000, 40000}}));
    put(50000, Table({{0x0C, 2048, 5000}}));
    disk_ = disks_.CreateDisk(&mem_, 2);
    ASSERT_EQ(partitions_->Present(disk_, 0, &names_), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The partition driver goes first, before the disk it sits on, and its names must be gone from
    // the namespace afterwards.
    partitions_.reset();
    disks_.DestroyDisk(disk_);
    EXPECT_EQ(PoolTotals().blocks, baseline_);
    EXPECT_EQ(names_.Devices().size(), 0u);
  }
  DeviceObject* Named(uint32_t partition) { return names_.Find(PartitionDeviceName(0, partition)); }
  // Sends a device control with no input and `length` bytes of output, waits on the event and
  // returns the status block's status.
  static Status Query(DeviceObject* d, uint32_t code, void* out, uint32_t length) {
    Event done(EventKind::kNotification, false);
    IoStatusBlock sb;
    Request* r = BuildDeviceControl(code, d, out, 0, length, &done, &sb);
    CallDevice(d, r);
    done.Wait();
    return sb.status;
  }

  int64_t baseline_ = 0;
  MemoryBackend mem_{64 << 20};
  DiskDriver disks_;
  DeviceObject* disk_ = nullptr;
  DeviceNamespace names_;
  // Held by pointer so that TearDown can destroy it before the disk.
  std::unique_ptr<PartitionedDiskDriver> partitions_ = std::make_unique<PartitionedDiskDriver>();
};

TEST_F(PresentedDisk, EachPartitionAnswersItsInformationAndKeepsItsTransfersInside) {
  // Partition 0 is the whole disk, with type 0 and no volume. Hidden sectors equal the disk sector
  // for primaries (2048), but the offset within their own table for logical drives (63 for 20063).
  // The 0x80 flag reads as boot 1, and 0x83 is the only type not recognized.
  struct Expect {
    uint32_t number;
    int64_t offset, length;
    uint32_t hidden;
    uint8_t type, boot, recognized;
  } expect[] = {
      {0, 0, 64 << 20, 0, 0, 0, 0},
      {1, 2048 * 512, 8000 * 512, 2048, 0x06, 1, 1},
      {2, 10048 * 512, 4000 * 512, 10048, 0x83, 0, 0},
      {3, 20063 * 512, 10000 * 512, 63, 0x07, 0, 1},
      {4, 52048 * 512, 5000 * 512, 2048, 0x0C, 0, 1},
  };
  for (const Expect& e : expect) {
    DeviceObject* d = Named(e.number);
    ASSERT_NE(d, nullptr) << e.number;
    PartitionInformation info{};
    ASSERT_EQ(Query(d, kDiskGetPartitionInfo, &info, sizeof info), STATUS_SUCCESS);
    EXPECT_EQ(info.starting_offset, e.offset) << e.number;
    EXPECT_EQ(info.length, e.length) << e.number;
    EXPECT_EQ(info.hidden_sectors, e.hidden) << e.number;
    EXPECT_EQ(info.number, e.number);
    EXPECT_EQ(info.type, e.type) << e.number;
    EXPECT_EQ(info.boot_indicator, e.boot) << e.number;
    EXPECT_EQ(info.recognized, e.recognized) << e.number;
    int64_t length = 0;
    ASSERT_EQ(Query(d, kDiskGetLengthInfo, &length, sizeof length), STATUS_SUCCESS);
    EXPECT_EQ(length, e.length);
    EXPECT_EQ(d->volume != nullptr, e.number != 0);
    // Each partition device sits one above the disk, so it needs one more stack location.
    EXPECT_EQ(d->stack_size, disk_->stack_size + 1);
  }
  EXPECT_EQ(Named(5), nullptr);
  PartitionInformation info{};
  // A 31-byte buffer is refused as too small for the information.
  EXPECT_EQ(Query(Named(1), kDiskGetPartitionInfo, &info, 31), STATUS_BUFFER_TOO_SMALL);
  DiskGeometry g{};
  EXPECT_EQ(Query(Named(3), kDiskGetDriveGeometry, &g, sizeof g), STATUS_SUCCESS);  // the disk's
  EXPECT_EQ(g.bytes_per_sector, 512u);

  // Partition 3's sector 10 is the disk's sector 20073; its last sector is its own, one more is
  // not.
  std::vector<uint8_t> data(1024, 0x5A), back(1024);
  ASSERT_EQ(TransferAndWait(kMajorWrite, Named(3), data.data(), 1024, 10 * 512), STATUS_SUCCESS);
  ASSERT_EQ(mem_.Read(20073 * 512, back.data(), 1024), STATUS_SUCCESS);
  EXPECT_EQ(back, data);
  EXPECT_EQ(TransferAndWait(kMajorRead, Named(3), back.data(), 512, 9999 * 512), STATUS_SUCCESS);
  // Sector 9999 is partition 3's last, and 1024 bytes from there reach sector 10000, past its end.
  EXPECT_EQ(TransferAndWait(kMajorRead, Named(3), back.data(), 1024, 9999 * 512),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TransferAndWait(kMajorWrite, Named(3), data.data(), 512, uint64_t{1} << 40),
            STATUS_INVALID_PARAMETER);
  // Partition 0 maps one to one onto the disk, so the disk's sector 20073 holds what partition 3
  // wrote.
  ASSERT_EQ(TransferAndWait(kMajorRead, Named(0), back.data(), 1024, 20073 * 512), STATUS_SUCCESS);
  EXPECT_EQ(back, data);
  EXPECT_EQ(SimpleRequestAndWait(Named(2), kMajorFlushBuffers, 0), STATUS_SUCCESS);
  // Every request built during the test has been freed by now.
  EXPECT_EQ(LiveRequests(), 0);
}

// A device that only passes requests to the one below it.
Status PassBelow(DeviceObject* d, Request* r) {
  SkipCurrentLocation(r);
  return CallDevice(d->attached_to, r);
}

TEST_F(PresentedDisk, NamesOpenTheTopOfTheStackAndMountedVolumesKeepTheirTarget) {
  // Names compare without regard to case; a second disk 0 is refused and leaves nothing behind.
  EXPECT_EQ(names_.Find("\\DEVICE\\harddisk0\\PARTITION3"), Named(3));
  // There are five names, one for each of partitions 0 to 4.
  size_t registered = names_.Devices().size();
  EXPECT_EQ(registered, 5u);
  // Presenting disk 0 again collides and leaves both the namespace and the partition list
  // unchanged.
  EXPECT_EQ(partitions_->Present(disk_, 0, &names_), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(names_.Devices().size(), registered);
  EXPECT_EQ(partitions_->Partitions(0).size(), 5u);

  DeviceObject* top = nullptr;
  // An unknown name fails and leaves the output pointer null.
  EXPECT_EQ(OpenNamedDevice(names_, "\\Device\\Harddisk0\\Partition9", &top),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(top, nullptr);

  // Partition 4 is mounted before a filter comes, partition 3 after: only partition 3's volume
  // sends through the filter.
  DriverObject filters;
  InitializeDriverObject(&filters, "filters");
  // Every dispatch entry of the filter driver forwards, so any request sent to a filter reaches
  // the partition below it.
  for (auto& d : filters.dispatch) d = PassBelow;
  ASSERT_TRUE(MountVolume(Named(4)));
  EXPECT_FALSE(MountVolume(Named(0)));  // the whole disk holds no volume
  DeviceObject* f3 = nullptr;
  DeviceObject* f4 = nullptr;
  ASSERT_EQ(CreateDevice(&filters, 0, "", kDeviceTypeDisk, 0, false, &f3), STATUS_SUCCESS);
  ASSERT_EQ(CreateDevice(&filters, 0, "", kDeviceTypeDisk, 0, false, &f4), STATUS_SUCCESS);
  DeviceObject* lower = nullptr;
  // The name differs in case from the registered one and still attaches, and `lower` reports the
  // partition device itself.
  ASSERT_EQ(AttachToNamedDevice(names_, f3, "\\device\\harddisk0\\partition3", &lower),
            STATUS_SUCCESS);
  EXPECT_EQ(lower, Named(3));
  ASSERT_EQ(AttachToNamedDevice(names_, f4, PartitionDeviceName(0, 4), &lower), STATUS_SUCCESS);
  ASSERT_TRUE(MountVolume(Named(3)));
  ASSERT_EQ(OpenNamedDevice(names_, PartitionDeviceName(0, 3), &top), STATUS_SUCCESS);
  EXPECT_EQ(top, f3);
  // Partition 3 was mounted after f3 attached, so its volume targets the top of its stack.
  EXPECT_EQ(VolumeTarget(Named(3)), f3);
  EXPECT_EQ(VolumeTarget(Named(4)), Named(4));  // mounted before f4 came: f4 is passed by
  EXPECT_TRUE(VolumeMounted(Named(4)));
  EXPECT_FALSE(VolumeMounted(Named(2)));
  EXPECT_EQ(VolumeTarget(Named(2)), Named(2));
  std::vector<uint8_t> data(512, 1);
  // A write sent to f3 passes through PassBelow to partition 3.
  EXPECT_EQ(TransferAndWait(kMajorWrite, f3, data.data(), 512, 0), STATUS_SUCCESS);
  // The filters are detached from the partitions before the filter devices are deleted.
  DetachFromStack(Named(3));
  DetachFromStack(Named(4));
  DeleteDevice(f3);
  DeleteDevice(f4);
}

}  // namespace
}  // namespace kern
