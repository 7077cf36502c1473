// The filter a boot takes from the machine's registry.
#include "host/registered_filter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/win32/registry.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class RegisteredFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by process id and emptied before use, so a tree left by an earlier
    // run cannot supply registry values.
    machine_.directory = (fs::temp_directory_path() / ("registered-filter-" + std::to_string(::getpid()))).string();
    fs::remove_all(machine_.directory);
    fs::create_directories(machine_.directory);
  }
  void TearDown() override { fs::remove_all(machine_.directory); }

  // Writes one value under HKLM, creating the key as needed; a failed assertion ends only this
  // helper, not the calling test.
  void Set(const std::string& path, const char* name, uint32_t type, const std::vector<uint8_t>& data) {
    win32::Registry r(machine_);
    win32::RegistryKey key;
    ASSERT_EQ(r.CreateKey(win32::Registry::Root(win32::Hive::kLocalMachine), path, win32::kKeyAllAccess, &key), win32::kOk);
    ASSERT_EQ(r.SetValue(key, name, type, data.data(), data.size()), win32::kOk);
  }
  // Writes the Type and Start values of a service key, and Group only when one is given.
  void Service(const std::string& name, uint32_t type, uint32_t start, const char* group) {
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + name;
    Set(key, "Type", win32::kRegDword, win32::DwordBytes(type));
    Set(key, "Start", win32::kRegDword, win32::DwordBytes(start));
    if (group != nullptr) Set(key, "Group", win32::kRegString, win32::StringBytes(group));
  }
  // Each call must leave a note explaining the decision, including the calls that find no filter.
  std::optional<machine::DriverBuild> Registered() {
    std::string note;
    auto r = RegisteredFilter(machine_, &note);
    EXPECT_FALSE(note.empty());
    return r;
  }

  machine::Machine machine_;
};

constexpr const char* kDiskClass =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E967-E325-11CE-BFC1-08002BE10318}";

TEST_F(RegisteredFilterTest, PlugAndPlayNeedsTheClassEntryAndABootStartKernelDriver) {
  EXPECT_EQ(Registered(), std::nullopt);  // no hive yet
  // Type 1 with Start 0 alone is not enough; the disk class must also list the driver.
  Service("Kor2kDrv", 1, 0, nullptr);
  EXPECT_EQ(Registered(), std::nullopt);  // the default list names PartMgr only
  // The class list spells the name KOR2KDRV while the service key is Kor2kDrv, and the filter is
  // still found.
  Set(kDiskClass, "UpperFilters", win32::kRegMultiString, win32::MultiStringBytes({"PartMgr", "KOR2KDRV"}));
  EXPECT_EQ(Registered(), machine::DriverBuild::kPnp);
  Service("Kor2kDrv", 1, 3, nullptr);  // not started at boot
  EXPECT_EQ(Registered(), std::nullopt);
  // The same entries are rejected once the machine is set to NT 4.0.
  machine_.windows_version = machine::WindowsVersion::kNt4;
  Service("Kor2kDrv", 1, 0, nullptr);
  EXPECT_EQ(Registered(), std::nullopt);  // NT 4.0 has no plug-and-play filters
}

TEST_F(RegisteredFilterTest, LegacyNeedsTheFilterGroupOnNt4) {
  machine_.windows_version = machine::WindowsVersion::kNt4;
  // On NT 4.0 the legacy build counts only in the group Filter; any other group, such as Primary
  // disk, gives nothing.
  Service("RvNtDrv", 1, 0, "Primary disk");
  EXPECT_EQ(Registered(), std::nullopt);
  Service("RvNtDrv", 1, 0, "Filter");
  EXPECT_EQ(Registered(), machine::DriverBuild::kLegacy);
  // The same registry on Windows 98 yields no filter.
  machine_.windows_version = machine::WindowsVersion::k98;
  EXPECT_EQ(Registered(), std::nullopt);
}

}  // namespace
}  // namespace host
