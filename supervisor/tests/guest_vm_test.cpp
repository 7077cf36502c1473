// The guest VM's command line, its settings on the supervisor's command line, and its record.
#include "supervisor/guest_vm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace supervisor {
namespace {

// The value that follows `option` in argv ("" when absent).
std::string After(const std::vector<std::string>& argv, const std::string& option, int nth = 0) {
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == option && nth-- == 0) return argv[i + 1];
  }
  return "";
}

TEST(QemuCommand, DiskConsoleAndAccelerator) {
  struct Case {
    VmDiskBus bus;
    const char* accel;
    const char* uri;
    const char* console;
    const char* drive;
    const char* chardev;
    bool cpu_host;
  } cases[] = {
      {VmDiskBus::kVirtio, "tcg", "nbd+unix:///disk0?socket=/m/run/nbd.sock", "/m/log/console.log",
       "file=nbd+unix:///disk0?socket=/m/run/nbd.sock,format=raw,if=virtio,werror=report,"
       "rerror=report",
       "file,id=console,append=on,path=/m/log/console.log", false},
      // A comma in a path would end QEMU's value: it is doubled.
      {VmDiskBus::kIde, "kvm", "nbd+unix:///disk0?socket=/a,b/nbd.sock", "/a,b/log/console.log",
       "file=nbd+unix:///disk0?socket=/a,,b/nbd.sock,format=raw,if=ide,werror=report,"
       "rerror=report",
       "file,id=console,append=on,path=/a,,b/log/console.log", true},
  };
  for (const Case& c : cases) {
    VmSettings s;
    s.memory_mb = 300;
    s.cpus = 3;
    s.disk_bus = c.bus;
    const auto argv = QemuCommand(s, c.accel, c.uri, c.console, "LAB1");
    EXPECT_EQ(argv[0], "qemu-system-x86_64");
    EXPECT_EQ(After(argv, "-drive"), c.drive);
    EXPECT_EQ(After(argv, "-chardev"), c.chardev);
    EXPECT_EQ(After(argv, "-machine"), std::string("pc,accel=") + c.accel);
    EXPECT_EQ(After(argv, "-m"), "300");
    EXPECT_EQ(After(argv, "-smp"), "3");
    EXPECT_EQ(After(argv, "-cpu") == "host", c.cpu_host);
    // A guest reboot must end QEMU, and the guest gets no network.
    EXPECT_NE(std::find(argv.begin(), argv.end(), "-no-reboot"), argv.end());
    EXPECT_EQ(After(argv, "-nic"), "none");
  }
}

TEST(VmSettings, CarriedOnTheSupervisorsCommandLine) {
  VmSettings s;
  s.memory_mb = 1024;
  s.cpus = 2;
  s.accel = VmAccel::kTcg;
  s.disk_bus = VmDiskBus::kIde;
  const auto args = VmServiceArguments(s);
  EXPECT_EQ(args[0], "--vm");
  EXPECT_EQ(After(args, "--memory"), "1024");
  EXPECT_EQ(After(args, "--cpus"), "2");
  EXPECT_EQ(ParseVmAccel(After(args, "--accel")), VmAccel::kTcg);
  EXPECT_EQ(ParseVmDiskBus(After(args, "--disk-bus")), VmDiskBus::kIde);
  EXPECT_EQ(ParseVmAccel("KVM"), std::nullopt);
  EXPECT_EQ(ParseVmDiskBus("scsi"), std::nullopt);
}

TEST(VmRecord, BadRecordsAndAStaleGuestThatIsNoQemu) {
  const std::string dir = testing::TempDir() + "/guest_vm_record_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir + "/run");
  EXPECT_EQ(ReadVmRecord(dir), std::nullopt);
  for (const char* text : {"", "not json", "[1, 2]"}) {
    std::ofstream(VmRecordPath(dir)) << text;
    EXPECT_EQ(ReadVmRecord(dir), std::nullopt) << text;
  }
  // A record whose pid now belongs to another program: that program is left alone.
  std::ofstream(VmRecordPath(dir)) << nlohmann::json{{"pid", ::getpid()}}.dump();
  ASSERT_TRUE(ReadVmRecord(dir).has_value());
  EXPECT_FALSE(EndStaleGuest(dir));
  EXPECT_FALSE(std::filesystem::exists(VmRecordPath(dir)));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace supervisor
