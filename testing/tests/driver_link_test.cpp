// The driver link against a machine whose boot is stood up in the test: the complete driver over
// a real image, behind the control endpoint, as the running machine serves it.
#include "platform/win32/driver_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/command_record.h"
#include "common/result_codes.h"
#include "host/boot.h"
#include "host/control_endpoint.h"
#include "machine/machine.h"
#include "host/tests/status_fixture.h"
#include "machine/unix_socket.h"
#include "kordrv/records.h"
#include "platform/kernel/status.h"
#include "testing/shell.h"

namespace win32 {
namespace {

namespace fs = std::filesystem;
using testing_support::Shell;

// A machine with drive C: on its one disk (second.img, protected, password "password"), and the
// boot of it, started by Boot().
class LinkToMachine : public ::testing::Test {
 protected:
  // Each test gets a directory of its own, named by process id, with a sparse copy of second.img
  // as disk 0, a status record written into it, and a machine.toml that puts drive C: on that disk
  // with the plug-and-play build.
  void SetUp() override {
    std::string disks = std::string(::testing::TempDir()) + "korvane-scan-disks";
    Shell(std::string(KORVANE_SOURCE_DIR) + "/kordrv/tests/fixtures/make_scan_disks.sh " + disks);
    dir_ = std::string(::testing::TempDir()) + "korvane-link-" + std::to_string(getpid());
    fs::create_directories(dir_ + "/disks");
    image_ = dir_ + "/disks/disk0.img";
    Shell("cp --sparse=always " + disks + "/second.img " + image_);
    host::WriteStatusRecord(image_, false, 55296, 21);
    machine::Machine m;
    m.directory = dir_;
    m.disks = {{image_, machine::DriverBuild::kPnp}};
    m.drives = {{'C', 0, 3, dir_ + "/drives/C"}};
    std::ofstream(dir_ + "/machine.toml") << machine::MachineToToml(m);
  }
  void TearDown() override {
    // The endpoint is dropped first, because it was started over the boot's top device.
    endpoint_.reset();
    boot_.reset();
    fs::remove_all(dir_);
  }
  // Boots the driver over the image, serves drive C: through the control endpoint, and writes this
  // process's id as the machine's boot pid; links opened before that file exists report that there
  // is no boot of the machine.
  void Boot(const host::ControlEndpointOptions& options = {}) {
    std::string error;
    boot_ = host::DiskBoot::OverImage(image_, false, &error);
    ASSERT_NE(boot_, nullptr) << error;
    endpoint_ = host::ControlEndpoint::Start(dir_, {{'C', 0, boot_->top()}}, &error, options);
    ASSERT_NE(endpoint_, nullptr) << error;
    std::ofstream(machine::BootPidPath(dir_)) << getpid() << "\n";
  }
  std::string dir_, image_;
  std::unique_ptr<host::DiskBoot> boot_;
  std::unique_ptr<host::ControlEndpoint> endpoint_;
};

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(LinkToMachine, RequestsReachTheDriverAndDataComesBack) {
  Boot();
  // The link reads the variable only while it is being constructed, so it can be unset at once.
  setenv("KORVANE_MACHINE", dir_.c_str(), 1);  // "" finds the machine through the environment
  DriverLink link("");
  unsetenv("KORVANE_MACHINE");
  ASSERT_TRUE(link.is_open()) << link.open_error();
  EXPECT_EQ(link.Request(kor::KOR_CMD_GET_STATUS), kor::KOR_PROTECTED);
  EXPECT_EQ(link.Request(kor::KOR_CMD_GET_STATUS, 0x20), kor::KOR_PROTECTED);
  // A storage-info request buffer must be sized kStorageInfoBytes with byte 0 set to 1; the same
  // layout is built by korvane disk control.
  std::vector<uint8_t> info(kor::kStorageInfoBytes, 0);
  info[0] = 1;
  EXPECT_EQ(link.Request(kor::KOR_CMD_GET_STORAGE_INFO, 0, &info), kor::KOR_OK);
  // The reply holds the total at byte 4, the used count at byte 8 and the free count at byte 12,
  // so free must equal total minus used.
  EXPECT_EQ(kor::GetU32(info.data() + 4), boot_->drive()->storage_runs->length);
  EXPECT_EQ(kor::GetU32(info.data() + 12), kor::GetU32(info.data() + 4) - kor::GetU32(info.data() + 8));
  std::vector<uint8_t> old_pw = Bytes("password"), short_pw = Bytes("abc");
  EXPECT_EQ(link.Request(kor::KOR_CMD_CHANGE_PASSWORD, 0, &old_pw, &short_pw),
            kor::KOR_PASSWORD_TOO_SHORT);
  std::vector<uint8_t> new_pw = Bytes("another");
  EXPECT_EQ(link.Request(kor::KOR_CMD_SET_PASSWORD, 0, &new_pw), kor::KOR_REFUSED);
  std::vector<uint8_t> wrong = Bytes("wrong");
  // Three wrong passwords use up the tries, so the fourth attempt is refused with the right
  // password too.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(link.Request(kor::KOR_CMD_DISABLE_NEXT_BOOT, 0, &wrong), kor::KOR_BAD_PASSWORD);
  }
  std::vector<uint8_t> right = Bytes("password");
  EXPECT_EQ(link.Request(kor::KOR_CMD_DISABLE_NEXT_BOOT, 0, &right), kor::KOR_NO_TRIES_LEFT);

  // A new boot (the endpoint and the driver gone and back): the count of tries starts again.
  endpoint_.reset();
  // With the endpoint gone, a link opened on this boot fails its calls rather than blocking.
  EXPECT_EQ(link.Request(kor::KOR_CMD_GET_STATUS), kor::KOR_DEVICE_CALL_FAILED);
  boot_.reset();
  Boot();
  DriverLink again(dir_);
  // The count of tries belongs to a boot: after a new boot the right password is accepted, and the
  // next boot is no longer protected.
  EXPECT_EQ(again.Request(kor::KOR_CMD_DISABLE_NEXT_BOOT, 0, &right), kor::KOR_OK);
  EXPECT_EQ(again.Request(kor::KOR_CMD_GET_NEXT_BOOT_STATUS), kor::KOR_NOT_PROTECTED);
}

TEST_F(LinkToMachine, TheLinksOwnResults) {
  {
    // No Boot() has run yet, so the boot pid file is missing and the link does not open.
    DriverLink no_boot(dir_);
    EXPECT_FALSE(no_boot.is_open());
    EXPECT_NE(no_boot.open_error().find("no boot of the machine"), std::string::npos)
        << no_boot.open_error();
    EXPECT_EQ(no_boot.Request(kor::KOR_CMD_GET_STATUS), kor::KOR_DEVICE_NOT_OPEN);
  }
  Boot();
  // An unknown drive letter also leaves the link closed, with the reason kept in open_error.
  DriverLink no_drive(dir_, 'Q');
  EXPECT_EQ(no_drive.Request(kor::KOR_CMD_GET_STATUS), kor::KOR_DEVICE_NOT_OPEN);
  EXPECT_NE(no_drive.open_error().find("has no drive Q:"), std::string::npos);
  for (const char* name : {"C:", "\\\\.\\CC:", "\\\\.\\1:", "\\\\.\\kordrvr"}) {
    std::string error;
    EXPECT_EQ(OpenVolumeDevice(name, dir_, &error), nullptr) << name;
    EXPECT_NE(error.find("not a volume device"), std::string::npos) << name;
  }

  // A lower-case drive letter finds drive C:.
  DriverLink link(dir_, 'c');
  ASSERT_TRUE(link.is_open()) << link.open_error();
  std::vector<uint8_t> huge(0x10000);
  // A 64 KiB argument gives KOR_NO_RECORD, not a failed call.
  EXPECT_EQ(link.Request(kor::KOR_CMD_DISABLE_NEXT_BOOT, 0, &huge), kor::KOR_NO_RECORD);
  // A command the driver does not know: it refuses the record, so the call fails.
  EXPECT_EQ(link.Request(99), kor::KOR_DEVICE_CALL_FAILED);
  // After a refused record the same link still answers.
  EXPECT_EQ(link.Request(kor::KOR_CMD_GET_STATUS), kor::KOR_PROTECTED);

  // Plain device control: a refused layout change, and lengths over the bound.
  auto device = OpenVolumeDevice("\\\\.\\c:", dir_);
  ASSERT_NE(device, nullptr);
  std::vector<uint8_t> buffer(64, 1);
  uint32_t returned = 99;
  // The refused control must set returned to 0 and report write-protected media, and must leave
  // the output buffer as it was.
  EXPECT_FALSE(SendDeviceControl(device.get(), 0x7C008, buffer.data(), 64, buffer.data(), 64,
                                 &returned));
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(static_cast<kern::Status>(device->last_status()), kern::STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(buffer, std::vector<uint8_t>(64, 1));
  std::vector<uint8_t> big(70000);
  EXPECT_FALSE(SendDeviceControl(device.get(), 0x7C008, big.data(), 70000, nullptr, 0, &returned));
}

// Reads the whole debug log of the machine, or "" when there is none yet.
std::string DebugLog(const std::string& dir) {
  std::ifstream in(dir + "/log/debug.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LinkToMachine, AnIdleHandleStaysUsableForItsBootOnly) {
  host::ControlEndpointOptions options;
  options.idle_timeout_ms = 100;  // the endpoint drops idle connections after 0.1 s
  Boot(options);
  DriverLink link(dir_);
  ASSERT_TRUE(link.is_open()) << link.open_error();
  EXPECT_EQ(link.Request(kor::KOR_CMD_GET_STATUS), kor::KOR_PROTECTED);
  // Each 400 ms wait is longer than the 100 ms idle timeout, so the endpoint has already closed
  // the connection, yet the request still succeeds against the same boot without the handle being
  // reported as closed for good.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(link.Request(kor::KOR_CMD_GET_STATUS), kor::KOR_PROTECTED) << "idle wait " << i;
  }
  EXPECT_EQ(DebugLog(dir_).find("closed for good"), std::string::npos);

  // The next boot is a new device: the old handle fails, and says why once, in the debug log.
  endpoint_.reset();
  boot_.reset();
  Boot(options);
  // Two failing calls, while the log line below is checked only for presence, so the test does not
  // depend on whether the reason was logged once or twice.
  EXPECT_EQ(link.Request(kor::KOR_CMD_GET_STATUS), kor::KOR_DEVICE_CALL_FAILED);
  EXPECT_EQ(link.Request(kor::KOR_CMD_GET_STATUS), kor::KOR_DEVICE_CALL_FAILED);
  const std::string log = DebugLog(dir_);
  EXPECT_NE(log.find("volume device \\\\.\\C: the endpoint closed the idle connection; the boot it "
                     "was opened on has ended"),
            std::string::npos)
      << log;
  DriverLink fresh(dir_);
  EXPECT_EQ(fresh.Request(kor::KOR_CMD_GET_STATUS), kor::KOR_PROTECTED);

  // No boot at all: the same.
  endpoint_.reset();
  // A short pause lets the endpoint's shutdown close the connection before the request is made.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fresh.Request(kor::KOR_CMD_GET_STATUS), kor::KOR_DEVICE_CALL_FAILED);
}

TEST_F(LinkToMachine, ABootThatDoesNotAnswerFailsTheCallInBoundedTime) {
  fs::create_directories(dir_ + "/run");
  std::string error;
  // A listening socket at the control path that nobody ever answers stands in for a hung boot.
  const int listener = machine::ListenUnixSocket(machine::ControlSocketPath(dir_, 'C'), 4, &error);
  ASSERT_GE(listener, 0) << error;
  // With 300 passed as the third argument, the request must come back as a failed call in well
  // under 3 s rather than waiting for a reply.
  DriverLink link(dir_, 'C', 300);
  ASSERT_TRUE(link.is_open()) << link.open_error();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(link.Request(kor::KOR_CMD_GET_STATUS), kor::KOR_DEVICE_CALL_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  close(listener);
}

}  // namespace
}  // namespace win32
