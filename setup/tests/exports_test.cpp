// The library as an installer sees it: loaded with dlopen, eleven operations found by name and
// nothing else exported, each answering for the machine of $KORVANE_MACHINE.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/win32/registry.h"
#include "setup/tests/test_machine.h"

namespace {

using setup_test::Shell;
using setup_test::TestMachine;

// The first test requires each of these names to resolve and no other symbol to be defined.
const char* const kExports[] = {
    "SetupDLL_GetInstallAndProtectStatus", "SetupDLL_StopKorstat", "SetupDLL_RegistryAndFileMods",
    "SetupDLL_UndoReg", "SetupDLL_DriveListDialog", "SetupDLL_CreateNCLMSettingsFile", "SetupDLL_Hotkey",
    "SetupDLL_SecondaryHotkey", "SetupDLL_NovellNotify", "SetupDLL_ChangeAutoDaylightTimeInRegistry",
    "SetupDLL_InstallKorstat_Dat"};

class ExportsTest : public ::testing::Test {
 protected:
  // Without DISPLAY or QT_QPA_PLATFORM the library finds no desktop, so the dialog export takes
  // its cancelled answer. The library is opened once for the whole suite.
  static void SetUpTestSuite() {
    ::unsetenv("DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here and not at the first
    // call.
    handle_ = ::dlopen(WARDSETUP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  }
  template <typename Fn>
  Fn* Find(const char* name) {
    // Casts the found address to the signature the test declares. A name that is not found yields
    // a null pointer.
    return reinterpret_cast<Fn*>(::dlsym(handle_, name));
  }
  static void* handle_;
};
void* ExportsTest::handle_ = nullptr;

TEST_F(ExportsTest, ElevenNamesAndNothingElse) {
  ASSERT_NE(handle_, nullptr) << ::dlerror();
  for (const char* name : kExports) EXPECT_NE(::dlsym(handle_, name), nullptr) << name;
  // Every defined dynamic symbol but the linker's own markers.
  const std::string out = Shell(std::string("nm -D --defined-only ") + WARDSETUP_LIBRARY);
  std::istringstream lines(out);
  std::set<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    // On a line with no space, rfind gives npos and npos + 1 wraps to 0, so the whole line is
    // taken.
    const std::string name = line.substr(line.rfind(' ') + 1);
    if (name != "_edata" && name != "_end" && name != "__bss_start" && name != "_init" && name != "_fini") {
      names.insert(name);
    }
  }
  EXPECT_EQ(names, std::set<std::string>(std::begin(kExports), std::end(kExports))) << out;
}

// The status answers follow the driver files: 3 with none, 5 with Kor2kDrv.sys (even beside
// Rv2kDrv.sys), 4 with Rv2kDrv.sys alone, and 2 with no machine.
TEST_F(ExportsTest, StatusFollowsTheInstalledDriverFileWhenNoDriverAnswers) {
  ASSERT_NE(handle_, nullptr);
  auto* status = Find<int()>("SetupDLL_GetInstallAndProtectStatus");
  TestMachine tm;
  tm.Select();
  EXPECT_EQ(status(), 3);
  const std::string drivers = tm.Folder('C') + "/WINDOWS/system32/drivers/";
  std::ofstream(drivers + "Kor2kDrv.sys") << "x";
  EXPECT_EQ(status(), 5);
  std::ofstream(drivers + "Rv2kDrv.sys") << "x";
  EXPECT_EQ(status(), 5);  // Kor2kDrv.sys is looked for first
  std::filesystem::remove(drivers + "Kor2kDrv.sys");
  EXPECT_EQ(status(), 4);
  ::setenv("KORVANE_MACHINE", (tm.directory() + "/none").c_str(), 1);
  EXPECT_EQ(status(), 2);  // no machine at all: the failure answer
}

// Null texts must get answers without a crash. The settings export writes no file when its server
// and port are null.
TEST_F(ExportsTest, NullTextsAndAnAbsentMachineAreAnsweredNotCrashedOn) {
  ASSERT_NE(handle_, nullptr);
  TestMachine tm;
  tm.Select();
  Find<void(const char*, const char*)>("SetupDLL_CreateNCLMSettingsFile")(nullptr, nullptr);
  EXPECT_FALSE(std::filesystem::exists(tm.Folder('C') + "/WINDOWS/VEDivura.ini"));
  // No fixed drive: re-creation makes nothing; the dialogs without a desktop are cancelled.
  auto* drives = Find<int(const char*, const char*, int)>("SetupDLL_DriveListDialog");
  // A null second text means re-creation, which finds no fixed drive and answers 1. "0" asks for
  // the dialogs, which are cancelled without a desktop, so the answer is 0.
  EXPECT_EQ(drives(nullptr, nullptr, 0), 1);
  EXPECT_EQ(drives(nullptr, "0", 0), 0);
  EXPECT_EQ(Find<int()>("SetupDLL_StopKorstat")(), 0);  // no status program runs
  EXPECT_EQ(Find<int()>("SetupDLL_SecondaryHotkey")(), 0);
  EXPECT_EQ(Find<int(int)>("SetupDLL_NovellNotify")(1), 0);
  ::setenv("KORVANE_MACHINE", (tm.directory() + "/none").c_str(), 1);
  EXPECT_FALSE(Find<bool(int)>("SetupDLL_UndoReg")(0));
  EXPECT_FALSE(Find<bool(int)>("SetupDLL_RegistryAndFileMods")(0));
  // With no machine, the storage setup answers -1.
  EXPECT_EQ(drives("password", "1", 0), -1);
}

// A value of the machine's HKLM, empty when it is not there.
std::string MachineValue(const TestMachine& tm, const std::string& key_path, const char* name) {
  // A new Registry is built on each call, so it reads what the library wrote up to then.
  const win32::Registry registry(tm.Load());
  win32::RegistryKey key;
  std::vector<uint8_t> data;
  uint32_t type = 0;
  if (registry.OpenKey(win32::Registry::Root(win32::Hive::kLocalMachine), key_path, win32::kKeyRead, &key) !=
          win32::kOk ||
      registry.QueryValue(key, name, &type, &data) != win32::kOk) {
    return "";
  }
  // The raw bytes, terminators included, which is why callers compare with embedded nulls.
  return std::string(data.begin(), data.end());
}

TEST_F(ExportsTest, RemovalIsTrueWhenAllIsGoneAndFalseForOneFailedStep) {
  ASSERT_NE(handle_, nullptr);
  auto* undo = Find<bool(int)>("SetupDLL_UndoReg");
  TestMachine tm;
  tm.Select();
  // Nothing installed: every step finds its thing gone.
  EXPECT_TRUE(undo(0));
  // A disk filter list too long to read fails that step; the others are still done.
  const std::string disk_class =
      "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E967-E325-11CE-BFC1-08002BE10318}";
  const std::string netlogon = "SYSTEM\\CurrentControlSet\\Services\\Netlogon\\Parameters";
  {
    win32::Registry registry(tm.Load());
    win32::RegistryKey key;
    ASSERT_EQ(registry.OpenKey(win32::Registry::Root(win32::Hive::kLocalMachine), disk_class, win32::kKeyAllAccess,
                               &key),
              win32::kOk);
    // The list is one 88-character entry followed by the two nulls that end a multi-string.
    const std::string long_list = std::string(88, 'A') + std::string("\0\0", 2);
    ASSERT_EQ(registry.SetValue(key, "UpperFilters", win32::kRegMultiString, long_list.data(), long_list.size()),
              win32::kOk);
    ASSERT_EQ(registry.CreateKey(win32::Registry::Root(win32::Hive::kLocalMachine), netlogon, win32::kKeyAllAccess,
                                 &key),
              win32::kOk);
    const uint32_t one = 1;
    ASSERT_EQ(registry.SetValue(key, "DisablePasswordChange", win32::kRegDword, &one, 4), win32::kOk);
  }
  // The undo answers false for the one failed step, yet the Netlogon value was still reset: a zero
  // DWORD reads as four null bytes.
  EXPECT_FALSE(undo(0));
  EXPECT_EQ(MachineValue(tm, netlogon, "DisablePasswordChange"), std::string(4, '\0'));
}

TEST_F(ExportsTest, The95FamilyRunsTheServiceFromRunServicesAndAFailedEditTakesItBack) {
  ASSERT_NE(handle_, nullptr);
  auto* install = Find<bool(int)>("SetupDLL_RegistryAndFileMods");
  auto* undo = Find<bool(int)>("SetupDLL_UndoReg");
  TestMachine tm("98");
  tm.Select();
  const std::string c = tm.Folder('C');
  const std::string run_services = "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices";
  std::ofstream(c + "/CONFIG.SYS") << "DEVICE=HIMEM.SYS\r\n";
  EXPECT_TRUE(install(1));
  // 23 bytes: the 22-character path and its terminating null.
  EXPECT_EQ(MachineValue(tm, run_services, "kvtserv"), std::string("C:\\WINDOWS\\KVTServ.exe\0", 23));
  EXPECT_TRUE(undo(1));
  EXPECT_EQ(MachineValue(tm, run_services, "kvtserv"), "");

  // A boot file that cannot be edited: the entry goes again, and the first edition's program.
  EXPECT_TRUE(install(1));
  // RavLSHD.EXE in C:\KOR stands for the first edition's program, which the failed install must
  // delete.
  std::filesystem::create_directories(c + "/KOR");
  std::ofstream(c + "/KOR/RavLSHD.EXE") << "x";
  // The file goes first because a folder cannot be created where a file of that name exists. As a
  // folder, CONFIG.SYS makes the boot-file edit fail.
  std::filesystem::remove(c + "/CONFIG.SYS");
  std::filesystem::create_directories(c + "/CONFIG.SYS");
  EXPECT_FALSE(install(1));
  EXPECT_EQ(MachineValue(tm, run_services, "kvtserv"), "");
  EXPECT_FALSE(std::filesystem::exists(c + "/KOR/RavLSHD.EXE"));
}

}  // namespace
