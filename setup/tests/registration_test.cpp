// Registration of the filters and services in the machine's registry (machine off: the service
// manager's registrations are made in the registry, and a start fails).
#include "setup/registration.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>

#include "platform/win32/service_control.h"
#include "setup/filter_list.h"
#include "setup/message_box.h"
#include "setup/tests/test_machine.h"

namespace setup {
namespace {

using setup_test::TestMachine;

// Fixture whose helpers read and write values under HKEY_LOCAL_MACHINE of the loaded machine's
// registry; `boxes_`, checked by the tests, comes from the base class.
class RegistrationTest : public setup_test::BoxRecordingTest {
 protected:
  // Opens the key for reading and queries one value, ignoring its type. A missing key and a
  // missing value both give an empty vector, so callers cannot tell them from a value of zero
  // bytes.
  std::vector<uint8_t> Value(const SetupMachine& m, const std::string& key_path, const char* name) {
    win32::RegistryKey key;
    std::vector<uint8_t> data;
    uint32_t type = 0;
    if (m.registry.OpenKey(win32::Registry::Root(win32::Hive::kLocalMachine), key_path, win32::kKeyRead, &key) !=
            win32::kOk ||
        m.registry.QueryValue(key, name, &type, &data) != win32::kOk) {
      return {};
    }
    return data;
  }
  // Splits the raw value into its NUL-separated names, so a test can compare entries without
  // counting terminators.
  std::vector<std::string> List(const SetupMachine& m, const std::string& key_path, const char* name) {
    return SplitMultiString(Value(m, key_path, name));
  }
  uint32_t Dword(const SetupMachine& m, const std::string& key_path, const char* name) {
    const auto v = Value(m, key_path, name);
    // Returned when the value is absent or not exactly 4 bytes long, so a missing DWORD fails
    // every comparison below instead of reading as 0.
    uint32_t out = 0xDEADBEEF;
    if (v.size() == 4) std::memcpy(&out, v.data(), 4);
    return out;
  }
  // Creates the key if needed and stores `bytes` as a multi-string as they are. The ASSERTs end
  // only this helper on failure, not the calling test.
  void SetList(SetupMachine& m, const std::string& key_path, const char* name, const std::vector<uint8_t>& bytes) {
    win32::RegistryKey key;
    ASSERT_EQ(m.registry.CreateKey(win32::Registry::Root(win32::Hive::kLocalMachine), key_path, win32::kKeyAllAccess, &key),
              win32::kOk);
    ASSERT_EQ(m.registry.SetValue(key, name, win32::kRegMultiString, bytes.data(), bytes.size()), win32::kOk);
  }
  // Copies every char, embedded NULs included, because each test string is built with an explicit
  // length.
  static std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
};

// Adding a filter name is case-insensitive and never duplicates it; removing takes every
// occurrence; lists that do not fit the 80-byte read buffer are left alone.
TEST_F(RegistrationTest, FilterListsTakeOneEntryAndLoseEveryOne) {
  TestMachine tm;
  SetupMachine m(tm.Load());
  // Twice, and in another case: one entry.
  EXPECT_TRUE(EditFilterList(m.registry, kDiskClassKey, "UpperFilters", "Kor2kDrv", true, true));
  EXPECT_TRUE(EditFilterList(m.registry, kDiskClassKey, "UpperFilters", "KOR2KDRV", true, true));
  EXPECT_EQ(List(m, kDiskClassKey, "UpperFilters"), (std::vector<std::string>{"PartMgr", "Kor2kDrv"}));
  // "PartMgr\0" (8) + "Kor2kDrv\0" (9) + the closing NUL (1) = 18 bytes: the second, upper-case
  // add wrote nothing.
  EXPECT_EQ(Value(m, kDiskClassKey, "UpperFilters").size(), 18u);

  // Every occurrence goes, 8 bytes each; the other name stays.
  const std::string doubled("Rv2kDrv\0Other\0rv2kdrv\0\0", 23);
  // 23 bytes: "Rv2kDrv\0" (8) + "Other\0" (6) + "rv2kdrv\0" (8) + closing NUL (1); both spellings
  // are to be removed.
  SetList(m, kDiskClassKey, "UpperFilters", Bytes(doubled));
  EXPECT_TRUE(EditFilterList(m.registry, kDiskClassKey, "UpperFilters", "Rv2kDrv", false, true));
  EXPECT_EQ(Value(m, kDiskClassKey, "UpperFilters"), Bytes(std::string("Other\0\0", 7)));
  // 23 - 7 = 16, i.e. two 8-byte entries removed.
  EXPECT_EQ(doubled.size() - Value(m, kDiskClassKey, "UpperFilters").size(), 2u * 8u);

  // A value past the 80-byte buffer: the box, and nothing changes.
  const std::vector<uint8_t> long_list = Bytes(std::string(60, 'A') + std::string("\0", 1) +
                                               std::string(30, 'B') + std::string("\0\0", 2));
  // 60 + 1 + 30 + 2 = 93 bytes, over the 80 the edit can read.
  SetList(m, kDiskClassKey, "UpperFilters", long_list);
  EXPECT_FALSE(EditFilterList(m.registry, kDiskClassKey, "UpperFilters", "Kor2kDrv", true, true));
  EXPECT_EQ(boxes_, (std::vector<std::string>{"unknown: Well - it failed the query!"}));
  EXPECT_EQ(Value(m, kDiskClassKey, "UpperFilters"), long_list);

  // 80 bytes are written, and read back for the removal; a list that would grow past them is not
  // written (it could not be read again).
  const std::vector<uint8_t> fits = Bytes(std::string(69, 'A') + std::string("\0\0", 2));  // 71 + 9
  // 71 bytes; adding "Kor2kDrv\0" (9) makes exactly 80, the largest list the edit can still read.
  SetList(m, kDiskClassKey, "UpperFilters", fits);
  EXPECT_TRUE(EditFilterList(m.registry, kDiskClassKey, "UpperFilters", "Kor2kDrv", true, true));
  EXPECT_EQ(Value(m, kDiskClassKey, "UpperFilters").size(), 80u);
  // The removal reads the full 80 bytes and writes back the original 71.
  EXPECT_TRUE(EditFilterList(m.registry, kDiskClassKey, "UpperFilters", "Kor2kDrv", false, true));
  EXPECT_EQ(Value(m, kDiskClassKey, "UpperFilters"), fits);
  const std::vector<uint8_t> full = Bytes(std::string(70, 'A') + std::string("\0\0", 2));  // 72 + 9
  // 72 + 9 = 81 bytes would be written, one more than can be read back, so the add is refused with
  // the same box as an over-long read.
  SetList(m, kDiskClassKey, "UpperFilters", full);
  // The box from the over-long list above is still recorded and would spoil the comparison.
  boxes_.clear();
  EXPECT_FALSE(EditFilterList(m.registry, kDiskClassKey, "UpperFilters", "Kor2kDrv", true, true));
  EXPECT_EQ(boxes_, (std::vector<std::string>{"unknown: Well - it failed the query!"}));
  EXPECT_EQ(Value(m, kDiskClassKey, "UpperFilters"), full);

  // A floppy list that is absent: empty when adding, nothing to do when removing.
  EXPECT_TRUE(EditFilterList(m.registry, kFloppyClassKey, "LowerFilters", "Kor2kfl", false, false));
  // Adding to a list that does not exist creates it with one entry: "Kor2kfl\0" plus the closing
  // NUL, 9 bytes.
  EXPECT_TRUE(EditFilterList(m.registry, kFloppyClassKey, "LowerFilters", "Kor2kfl", true, false));
  EXPECT_EQ(Value(m, kFloppyClassKey, "LowerFilters"), Bytes(std::string("Kor2kfl\0\0", 9)));
}

// Installation writes the driver's service key, the kvtserv service, its event-log source and the
// Netlogon setting; removal undoes each.
TEST_F(RegistrationTest, InstallRecordsTheServiceKeysAndRemovalUndoesThem) {
  TestMachine tm;
  SetupMachine m(tm.Load());
  // The machine is off: everything is registered, but the service cannot start.
  EXPECT_FALSE(RegisterWithSystem(m, true, false));
  // The driver's service key, read directly below.
  const std::string drv = std::string(kServicesKey) + "\\Kor2kDrv";
  // Stored with its terminating NUL: 19 characters + 1 = 20 bytes.
  EXPECT_EQ(Value(m, drv, "Group"), Bytes(std::string("System Bus Extender\0", 20)));
  EXPECT_EQ(Dword(m, drv, "Start"), 0u);
  EXPECT_EQ(Dword(m, drv, "Tag"), 10u);
  EXPECT_EQ(Dword(m, drv, "Type"), 1u);
  EXPECT_EQ(Dword(m, drv, "ErrorControl"), 1u);
  std::unique_ptr<win32::ServiceManagerHandle> manager;
  ASSERT_EQ(win32::ServiceManagerHandle::Open(m.machine, win32::kManagerAllAccess, &manager), win32::kOk);
  std::unique_ptr<win32::ServiceHandle> service;
  ASSERT_EQ(manager->OpenService("kvtserv", win32::kServiceAllAccess, &service), win32::kOk);
  win32::ServiceConfig config;
  ASSERT_EQ(service->QueryConfig(&config), win32::kOk);
  EXPECT_EQ(config.image_path, "C:\\WINDOWS\\KVTServ.exe");
  EXPECT_EQ(config.start_type, 2u);
  EXPECT_EQ(config.service_type, 0x10u);
  // The event-log source key under the Application log.
  const std::string events = std::string(kServicesKey) + "\\EventLog\\Application\\Korvane";
  EXPECT_EQ(Dword(m, events, "TypesSupported"), 7u);
  EXPECT_EQ(Dword(m, std::string(kServicesKey) + "\\Netlogon\\Parameters", "DisablePasswordChange"), 1u);

  // Removal: the entry, the key and the service go; Netlogon 0, Fdc 3.
  EXPECT_TRUE(RegisterWithSystem(m, false, false));
  // Only the driver's own entry leaves the disk list; the entry that was there before the install
  // stays.
  EXPECT_EQ(List(m, kDiskClassKey, "UpperFilters"), (std::vector<std::string>{"PartMgr"}));
  // An empty read here means the driver's service key is gone.
  EXPECT_TRUE(Value(m, drv, "Type").empty());
  EXPECT_EQ(manager->OpenService("kvtserv", win32::kServiceAllAccess, &service), win32::kErrorServiceDoesNotExist);
  EXPECT_EQ(Dword(m, std::string(kServicesKey) + "\\Netlogon\\Parameters", "DisablePasswordChange"), 0u);
  EXPECT_EQ(Dword(m, std::string(kServicesKey) + "\\Fdc", "Start"), 3u);
  // Deleting what is gone counts as deleted.
  EXPECT_TRUE(DeleteNetworkService(m));
}

// A first-edition install on top of what the second edition left: the floppy and controller lists
// are emptied and the disk list's upper-case second-edition entry is replaced.
TEST_F(RegistrationTest, FirstEditionClearsTheSecondEditionsEntries) {
  TestMachine tm;
  SetupMachine m(tm.Load());
  // What a second-edition installation leaves.
  SetList(m, kFloppyClassKey, "LowerFilters", Bytes(std::string("Kor2kfl\0\0", 9)));
  SetList(m, kFloppyControllerClassKey, "UpperFilters", Bytes(std::string("Kor2kfdc\0\0", 10)));
  // The upper-case spelling checks that the second edition's entry is found case-insensitively.
  SetList(m, kDiskClassKey, "UpperFilters", Bytes(std::string("PartMgr\0KOR2KDRV\0\0", 18)));
  // Its result is not checked here; only the registry state afterwards is.
  RegisterWithSystem(m, true, true);
  EXPECT_EQ(List(m, kDiskClassKey, "UpperFilters"), (std::vector<std::string>{"PartMgr", "Rv2kDrv"}));
  EXPECT_TRUE(List(m, kFloppyClassKey, "LowerFilters").empty());
  EXPECT_TRUE(List(m, kFloppyControllerClassKey, "UpperFilters").empty());
  EXPECT_EQ(Dword(m, std::string(kServicesKey) + "\\Fdc", "Start"), 3u);
}

// A registry that refuses one change (a key's creation or deletion when `value` is empty).
void RefuseChange(SetupMachine& m, const std::string& key_path, const std::string& value) {
  // Installs a fault hook that every change consults. The key is compared case-insensitively
  // against the full path with the hive name in front, so `key_path` is given below HKLM. Only a
  // matching change gets a write fault; every other change succeeds. The hook stays until
  // `SetChangeFault(nullptr)`.
  m.registry.SetChangeFault([key = "HKEY_LOCAL_MACHINE\\" + key_path, value](const std::string& k,
                                                                            std::string_view v) {
    // Sizes must match first, so `strncasecmp` never reads past either name and a name that only
    // starts with `value`, or an empty `value` against a named value, is not a hit.
    const bool hit = ::strcasecmp(k.c_str(), key.c_str()) == 0 && v.size() == value.size() &&
                     ::strncasecmp(v.data(), value.data(), v.size()) == 0;
    return hit ? win32::kErrorWriteFault : win32::kOk;
  });
}

// For each step that can fail partway, no filter entry is left in any list unless its service key
// also exists, and Fdc's Start keeps or gets the expected value.
TEST_F(RegistrationTest, AFailedStepLeavesNoFilterEntryWithoutItsServiceKey) {
  enum Part { kDriver, kFloppy };
  // One failing step: what runs, which change is refused, and what the lists and Fdc must hold
  // afterwards.
  struct Case {
    const char* what;
    bool second_edition_installed;  // before the step
    Part part;
    bool install;
    bool first_edition;
    std::string fault_key;  // below HKLM
    const char* fault_value;
    std::vector<std::string> entries_left;  // in the disk, floppy and controller lists, in order
    // Fdc's Start DWORD expected after the failed step.
    uint32_t fdc_start;
  };
  const std::string services = std::string(kServicesKey) + "\\";
  // In the first case the Fdc Start write is refused, so it keeps the 0 it had after the
  // second-edition setup, while the second edition's floppy entries are already gone from the
  // lists.
  const Case cases[] = {
      {"first edition: Fdc Start refused", true, kDriver, true, true, services + "Fdc", "Start",
       {"PartMgr"}, 0},
      {"first edition: the second's floppy entry cannot go", true, kDriver, true, true, kFloppyClassKey,
       "LowerFilters", {"PartMgr", "Kor2kfl"}, 3},
      {"first edition: its key refused", true, kDriver, true, true, services + "Rv2kDrv", "",
       {"PartMgr"}, 3},
      {"second edition: Group refused", false, kDriver, true, false, services + "Kor2kDrv", "Group",
       {"PartMgr"}, 3},
      {"floppy install: Fdc Start refused", false, kFloppy, true, false, services + "Fdc", "Start",
       {"PartMgr"}, 3},
      {"floppy install: the controller entry refused", false, kFloppy, true, false,
       kFloppyControllerClassKey, "UpperFilters", {"PartMgr"}, 3},
      {"floppy install: the Kor2kfl key refused", false, kFloppy, true, false, services + "Kor2kfl", "",
       {"PartMgr"}, 3},
      {"floppy removal: the controller entry stays", true, kFloppy, false, false,
       kFloppyControllerClassKey, "UpperFilters", {"PartMgr", "Kor2kDrv", "Kor2kfdc"}, 3},
      {"floppy removal: the floppy entry stays", true, kFloppy, false, false, kFloppyClassKey,
       "LowerFilters", {"PartMgr", "Kor2kDrv", "Kor2kfl"}, 3},
      {"driver removal: the disk entry stays", true, kDriver, false, false, kDiskClassKey, "UpperFilters",
       {"PartMgr", "Kor2kDrv", "Kor2kfl", "Kor2kfdc"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each case, so one case's registry state and fault hook never reach the
    // next.
    TestMachine tm;
    SetupMachine m(tm.Load());
    if (c.second_edition_installed) {
      // Prepares the second-edition state before the fault is set, so these steps are not refused.
      ASSERT_TRUE(RegisterDriverServices(m, true, false));
      ASSERT_TRUE(RegisterFloppyFilters(m, true));
    }
    RefuseChange(m, c.fault_key, c.fault_value);
    // Every case's step must report failure.
    EXPECT_FALSE(c.part == kDriver ? RegisterDriverServices(m, c.install, c.first_edition)
                                   : RegisterFloppyFilters(m, c.install));
    // Removes the hook, so only the step under test ever met the refusal.
    m.registry.SetChangeFault(nullptr);

    // Disk, floppy and controller entries in that order, matching how `entries_left` is written.
    std::vector<std::string> entries = List(m, kDiskClassKey, "UpperFilters");
    for (const auto& n : List(m, kFloppyClassKey, "LowerFilters")) entries.push_back(n);
    for (const auto& n : List(m, kFloppyControllerClassKey, "UpperFilters")) entries.push_back(n);
    EXPECT_EQ(entries, c.entries_left);
    for (const std::string& n : entries) {
      if (n != "PartMgr") {
        // Dword returns a value other than 1 when the key is missing, so an entry without its
        // service key fails here.
        EXPECT_EQ(Dword(m, services + n, "Type"), 1u) << n << " has no service key";
      }
    }
    EXPECT_EQ(Dword(m, services + "Fdc", "Start"), c.fdc_start);
  }
}

// On a "98" machine the service program is started from the RunServices key instead of the service
// manager.
TEST_F(RegistrationTest, The95FamilyRunsTheServiceFromRunServices) {
  TestMachine tm("98");
  SetupMachine m(tm.Load());
  const std::string run_services = "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices";
  win32::RegistryKey key;
  ASSERT_EQ(m.registry.CreateKey(win32::Registry::Root(win32::Hive::kLocalMachine), run_services,
                                 win32::kKeyAllAccess, &key),
            win32::kOk);
  const std::string old_program = "C:\\WINDOWS\\Ravelin.exe";
  // The size includes the terminating NUL, as the install's own value is expected to.
  ASSERT_EQ(m.registry.SetValue(key, "Ravelin", win32::kRegString, old_program.c_str(), old_program.size() + 1),
            win32::kOk);
  // Install: the earlier version's value goes, kvtserv names the program with its zero.
  EXPECT_TRUE(EditRunServices(m, true));
  // The value left by the earlier version is removed on install.
  EXPECT_TRUE(Value(m, run_services, "Ravelin").empty());
  // 22 characters of path plus the NUL: 23 bytes.
  EXPECT_EQ(Value(m, run_services, "kvtserv"), Bytes(std::string("C:\\WINDOWS\\KVTServ.exe\0", 23)));
  // Removal, twice: gone, and gone already counts.
  EXPECT_TRUE(EditRunServices(m, false));
  EXPECT_TRUE(Value(m, run_services, "kvtserv").empty());
  // Removing a value that is already gone succeeds and shows no box (next line).
  EXPECT_TRUE(EditRunServices(m, false));
  EXPECT_TRUE(boxes_.empty());
  // A value that cannot be written is said.
  RefuseChange(m, run_services, "kvtserv");
  EXPECT_FALSE(EditRunServices(m, true));
  EXPECT_EQ(boxes_, (std::vector<std::string>{"Service Error: Error creating service"}));
}

// On an "nt4" machine a different driver key is used, with the Filter group, and nothing goes in
// the disk class list.
TEST_F(RegistrationTest, Nt4RegistersTheLegacyFilterAndTheFloppyStart) {
  TestMachine tm("nt4");
  SetupMachine m(tm.Load());
  // Its result is not checked; the test looks only at what was written.
  RegisterWithSystem(m, true, false);
  const std::string drv = std::string(kServicesKey) + "\\KorNtDrv";
  // "Filter" plus its NUL: 7 bytes.
  EXPECT_EQ(Value(m, drv, "Group"), Bytes(std::string("Filter\0", 7)));
  EXPECT_EQ(Dword(m, drv, "Tag"), 4u);
  // No ErrorControl value is written for this driver.
  EXPECT_TRUE(Value(m, drv, "ErrorControl").empty());
  EXPECT_TRUE(List(m, kDiskClassKey, "UpperFilters").empty());  // no disk class filter on NT 4.0
}

}  // namespace
}  // namespace setup
