// The complete driver (plug-and-play frame) over whole disk images made by real tools: what a
// machine sees across starts.
#include "host/boot.h"

#include <gtest/gtest.h>

#include "host/tests/status_fixture.h"
#include "testing/shell.h"
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "common/status_record.h"
#include "kordrv/BaseFunc.h"
#include "kordrv/FATInit.h"
#include "kordrv/filter_extension.h"
#include "kordrv/pnp_frame.h"
#include "platform/kernel/file_backend.h"
#include "platform/kernel/memory_backend.h"

namespace host {
namespace {

using kor::KOR_NOT_PROTECTED;
using kor::KOR_PROTECTED;

using testing_support::Shell;

// A private copy of second.img (FAT32 storage file on the second logical drive at 55296) with a
// status record whose password is "password" and whose next-boot code is `code`.
class SecondDisk : public ::testing::Test {
 protected:
  // The fixture script fills a directory shared by all tests. Each test then copies second.img to
  // a path named by its pid, so the writes of one test never reach another. --sparse=always keeps
  // the copy small.
  void SetUp() override {
    std::string dir = std::string(::testing::TempDir()) + "korvane-scan-disks";
    Shell(std::string(KORVANE_SOURCE_DIR) + "/kordrv/tests/fixtures/make_scan_disks.sh " + dir);
    path_ = std::string(::testing::TempDir()) + "boot-second-" + std::to_string(getpid());
    Shell("cp --sparse=always " + dir + "/second.img " + path_);
    WriteStatusRecord(path_, false, 55296, 21);
  }
  void TearDown() override { unlink(path_.c_str()); }

  // Each call opens a new DiskBoot over the same image, which is how these tests model a fresh
  // start of the machine.
  std::unique_ptr<DiskBoot> Boot() {
    std::string error;
    auto b = DiskBoot::OverImage(path_, false, &error);
    EXPECT_NE(b, nullptr) << error;
    return b;
  }
  // The transport must succeed. The driver's own answer, such as KOR_BAD_PASSWORD, comes back
  // inside the reply record, and RecordStatus decodes it from there.
  static int16_t Result(DiskBoot* b, uint16_t command, const std::string& d1 = "",
                        const std::string& d2 = "") {
    std::vector<uint8_t> reply;
    kern::Status s = b->Command(command, {d1.begin(), d1.end()}, {d2.begin(), d2.end()}, &reply);
    EXPECT_EQ(s, kern::STATUS_SUCCESS) << command;
    return kor::RecordStatus(reply);
  }
  // Sends the request to the top of the stack, so it passes through the filter. The default count
  // of 8 is 4096 bytes. The sector is widened before it is multiplied by 512, so the offset cannot
  // wrap in 32 bits.
  static kern::Status Write(DiskBoot* b, uint32_t sector, uint8_t fill, uint32_t count = 8) {
    std::vector<uint8_t> data(count * 512, fill);
    return kern::TransferAndWait(kern::kMajorWrite, b->top(), data.data(), count * 512,
                                 uint64_t{sector} * 512);
  }
  // Reads one whole sector through the filter but returns only its first byte, which is enough to
  // tell the fill values apart.
  static uint8_t ReadByte(DiskBoot* b, uint32_t sector) {
    std::vector<uint8_t> data(512);
    EXPECT_EQ(kern::TransferAndWait(kern::kMajorRead, b->top(), data.data(), 512,
                                    uint64_t{sector} * 512),
              kern::STATUS_SUCCESS);
    return data[0];
  }

  std::string path_;
};

// Sector 60000 lies in the protected volume, 4000 lies outside it, and 0 is the MBR. Within one
// start, each write reads back as written. At the next start, only the unprotected sector keeps
// its new data.
TEST_F(SecondDisk, WritesToTheProtectedVolumeAreGoneAtTheNextStart) {
  const uint32_t in_volume = 60000, in_linux = 4000, mbr = 0;
  uint8_t original_volume, original_mbr;
  {
    auto b = Boot();
    ASSERT_TRUE(b->active());
    EXPECT_EQ(Result(b.get(), kor::KOR_CMD_GET_STATUS), KOR_PROTECTED);
    original_volume = ReadByte(b.get(), in_volume);
    original_mbr = ReadByte(b.get(), mbr);
    ASSERT_EQ(Write(b.get(), in_volume, 0x77), kern::STATUS_SUCCESS);
    ASSERT_EQ(Write(b.get(), mbr, 0x66, 1), kern::STATUS_SUCCESS);
    ASSERT_EQ(Write(b.get(), in_linux, 0x55), kern::STATUS_SUCCESS);
    EXPECT_EQ(ReadByte(b.get(), in_volume), 0x77);
    EXPECT_EQ(ReadByte(b.get(), mbr), 0x66);
    // A nonzero count shows that the protected writes were stored aside rather than on the disk.
    EXPECT_GT(b->drive()->sectors_used, 0u);
  }
  auto b = Boot();  // the next start
  EXPECT_EQ(ReadByte(b.get(), in_volume), original_volume);
  EXPECT_EQ(ReadByte(b.get(), mbr), original_mbr);
  EXPECT_EQ(ReadByte(b.get(), in_linux), 0x55);  // outside protection: kept
}

// Across three starts: a password-checked disable changes only the next-boot state. The
// unprotected start lets writes and other control codes through. Re-enabling then restores
// protection, and the data written while unprotected is kept.
TEST_F(SecondDisk, DisableTakesEffectAtTheNextStartAndPasswordsAreCounted) {
  {
    auto b = Boot();
    std::string info(24, '\0');
    info[0] = 1;
    std::vector<uint8_t> reply;
    ASSERT_EQ(b->Command(kor::KOR_CMD_GET_STORAGE_INFO, {info.begin(), info.end()}, {}, &reply),
              kern::STATUS_SUCCESS);
    // The u32 at reply offset 19 must equal the length of the drive's first storage run.
    EXPECT_EQ(kor::GetU32(reply.data() + 19), b->drive()->storage_runs->length);
    EXPECT_EQ(Result(b.get(), kor::KOR_CMD_DISABLE_NEXT_BOOT, "wrong"), kor::KOR_BAD_PASSWORD);
    EXPECT_EQ(Result(b.get(), kor::KOR_CMD_DISABLE_NEXT_BOOT, "password"), kor::KOR_OK);
    EXPECT_EQ(Result(b.get(), kor::KOR_CMD_GET_NEXT_BOOT_STATUS), KOR_NOT_PROTECTED);
    // The current start stays protected; only the next one changes.
    EXPECT_EQ(Result(b.get(), kor::KOR_CMD_GET_STATUS), KOR_PROTECTED);
  }
  {
    auto b = Boot();  // unprotected now: writes reach the disk
    EXPECT_FALSE(b->active());
    EXPECT_EQ(Result(b.get(), kor::KOR_CMD_GET_STATUS), KOR_NOT_PROTECTED);
    ASSERT_EQ(Write(b.get(), 60000, 0x44), kern::STATUS_SUCCESS);
    std::vector<uint8_t> buf(64);
    // The inactive filter forwards control code 0x7C008 to the disk below, which does not support
    // it.
    EXPECT_EQ(b->Control(0x7C008, &buf, 64, 64), kern::STATUS_INVALID_DEVICE_REQUEST);  // passed down
    EXPECT_EQ(Result(b.get(), kor::KOR_CMD_ENABLE_NEXT_BOOT), kor::KOR_OK);
  }
  auto b = Boot();
  EXPECT_EQ(Result(b.get(), kor::KOR_CMD_GET_STATUS), KOR_PROTECTED);
  EXPECT_EQ(ReadByte(b.get(), 60000), 0x44);  // written while unprotected: it stays
  std::vector<uint8_t> buf(64);
  // Once protection is active again, the filter itself refuses 0x7C008.
  EXPECT_EQ(b->Control(0x7C008, &buf, 64, 64), kern::STATUS_MEDIA_WRITE_PROTECTED);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Result(b.get(), kor::KOR_CMD_DISABLE_NEXT_BOOT, "nope"), kor::KOR_BAD_PASSWORD);
  }
  // After the three wrong tries in this start, even the right password is refused.
  EXPECT_EQ(Result(b.get(), kor::KOR_CMD_DISABLE_NEXT_BOOT, "password"), kor::KOR_NO_TRIES_LEFT);
}

// The memory disk carries no status record, so the boot stays inactive. Writes land directly on
// the backend, status queries report UNKNOWN and NO_RECORD, and an unknown command fails at the
// transport level rather than inside the record.
TEST(DiskWithoutStorage, PassesEverythingAndStillAnswersTheControlCode) {
  kern::MemoryBackend mem(16 << 20);
  auto b = DiskBoot::OverBackend(&mem);
  EXPECT_FALSE(b->active());
  std::vector<uint8_t> data(4096, 0x3C), back(4096);
  EXPECT_EQ(kern::TransferAndWait(kern::kMajorWrite, b->top(), data.data(), 4096, 0), kern::STATUS_SUCCESS);
  mem.Read(0, back.data(), 4096);
  EXPECT_EQ(back, data);
  std::vector<uint8_t> reply;
  EXPECT_EQ(b->Command(kor::KOR_CMD_GET_STATUS, {}, {}, &reply), kern::STATUS_SUCCESS);
  EXPECT_EQ(kor::RecordStatus(reply), kor::KOR_UNKNOWN);
  EXPECT_EQ(b->Command(kor::KOR_CMD_GET_BOOT_STATE, {}, {}, &reply), kern::STATUS_SUCCESS);
  EXPECT_EQ(kor::RecordStatus(reply), kor::KOR_NO_RECORD);
  EXPECT_EQ(b->Command(99, {}, {}, &reply), kern::STATUS_INVALID_PARAMETER);
}

// A device under the filter that fails the start it is sent.
kern::Status FailStart(kern::DeviceObject* d, kern::Request* r) {
  // The extension holds only the lower device, which is stored there when middle is attached.
  auto* lower = *static_cast<kern::DeviceObject**>(d->extension);
  if (kern::CurrentLocation(r)->major == kern::kMajorPnp &&
      kern::CurrentLocation(r)->minor == kern::kPnpStartDevice) {
    kern::CompleteWith(r, kern::STATUS_DEVICE_BUSY, 0);
    return kern::STATUS_DEVICE_BUSY;
  }
  // Every request other than a start is forwarded unchanged to the device below.
  kern::SkipCurrentLocation(r);
  return kern::CallDevice(lower, r);
}

// Builds disk, then the failing middle device, then the kordrv filter added through add_device.
// After add_device, the filter is power-pageable and no longer initializing.
TEST(Frame, AFailedLowerStartStillInitialisesAndPagingNotificationsFollowTheRules) {
  kern::MemoryBackend mem(16 << 20);
  kern::DiskDriver disks;
  kern::DeviceObject* disk = disks.CreateDisk(&mem, 1);
  kern::DriverObject failing;
  kern::InitializeDriverObject(&failing, "failing");
  for (auto& e : failing.dispatch) e = FailStart;
  kern::DeviceObject* middle = nullptr;
  kern::CreateDevice(&failing, sizeof(void*), "", kern::kDeviceTypeDisk, 0, false, &middle);
  *static_cast<kern::DeviceObject**>(middle->extension) = kern::AttachToStack(middle, disk);
  kern::DriverObject kordrv;
  kern::InitializeDriverObject(&kordrv, "kordrv");
  kor::DriverEntry(&kordrv, "");
  ASSERT_EQ(kordrv.add_device(&kordrv, middle), kern::STATUS_SUCCESS);
  kern::DeviceObject* filter = kern::TopOfStack(disk);
  EXPECT_NE(filter->flags & kern::kDevicePowerPageable, 0u);
  EXPECT_EQ(filter->flags & kern::kDeviceInitializing, 0u);
  auto* ext = static_cast<kor::FilterExtension*>(filter->extension);
  // InitializeDriver is the code that makes the lock record, so a non-null lock after the start
  // shows it ran.
  ext->drive->lock = nullptr;  // show that InitializeDriver ran: it makes the lock record
  EXPECT_EQ(kern::SimpleRequestAndWait(filter, kern::kMajorPnp, kern::kPnpStartDevice),
            kern::STATUS_DEVICE_BUSY);
  EXPECT_NE(ext->drive->lock, nullptr);
  // The lower start failed, so protection never became active.
  EXPECT_EQ(ext->active, 0);

  // Built by hand so that in_path and type can be set. The event and status block let the test
  // wait for completion, and free_when_done leaves freeing the request to its completion.
  auto usage = [&](bool in_path) {
    kern::Event done(kern::EventKind::kNotification, false);
    kern::IoStatusBlock sb;
    kern::Request* r = kern::AllocateRequest(filter->stack_size);
    kern::StackLocation* loc = kern::NextLocation(r);
    loc->major = kern::kMajorPnp;
    loc->minor = kern::kPnpDeviceUsageNotification;
    loc->parameters.usage.in_path = in_path ? 1 : 0;
    loc->parameters.usage.type = 1;
    r->user_event = &done;
    r->user_status = &sb;
    r->free_when_done = true;
    kern::CallDevice(filter, r);
    done.Wait();
    return sb.status;
  };
  // The first paging path raises paging_count to 1 and clears the pageable flag. Removing the last
  // path brings the count back to 0 and sets the flag again.
  EXPECT_EQ(usage(true), kern::STATUS_SUCCESS);
  EXPECT_EQ(ext->paging_count, 1u);
  EXPECT_EQ(filter->flags & kern::kDevicePowerPageable, 0u);  // the first paging path clears it
  EXPECT_EQ(usage(false), kern::STATUS_SUCCESS);
  EXPECT_EQ(ext->paging_count, 0u);
  EXPECT_NE(filter->flags & kern::kDevicePowerPageable, 0u);  // the last one sets it again
  EXPECT_EQ(usage(true), kern::STATUS_SUCCESS);
  // With power inrush set, removing the last paging path leaves the pageable flag clear.
  filter->flags |= kern::kDevicePowerInrush;
  EXPECT_EQ(usage(false), kern::STATUS_SUCCESS);
  EXPECT_EQ(filter->flags & kern::kDevicePowerPageable, 0u);  // not with power inrush

  // Removal detaches the filter, leaving middle on top. The cleanup then undoes the build in
  // reverse order.
  EXPECT_EQ(kern::SimpleRequestAndWait(filter, kern::kMajorPnp, kern::kPnpRemoveDevice),
            kern::STATUS_SUCCESS);
  EXPECT_EQ(kern::TopOfStack(disk), middle);
  kor::UnloadKorDriver(&kordrv);
  kern::DetachFromStack(disk);
  kern::DeleteDevice(middle);
  disks.DestroyDisk(disk);
}

}  // namespace
}  // namespace host
