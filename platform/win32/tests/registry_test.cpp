/*
 * Tests a registry kept in hive files under a temporary machine directory. The fixture makes a
 * fresh directory and machine settings for each test, and Registry objects built on them create,
 * open, query, enumerate and delete keys and values. The cases check case-insensitive names with
 * stored spellings, and error codes. They also check exact round trips of value bytes and types
 * through the file, and the keys a new machine gets for its version. Finally, they check that
 * concurrent writers and killed writers leave a file that parses and loses no completed write.
 */
#include "platform/win32/registry.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace win32 {
namespace {
namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name make the directory distinct per run and per test.
    dir_ = fs::temp_directory_path() /
           ("korvane-registry-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    machine_.directory = dir_.string();
    // Read back later as the ComputerName value of a new machine.
    machine_.computer_name = "LAB1";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads a value expected to be a DWORD. Data of any length other than 4 leaves the result 0.
  uint32_t Dword(const Registry& reg, const RegistryKey& key, const std::string& name) {
    std::vector<uint8_t> data;
    uint32_t type = 0;
    EXPECT_EQ(reg.QueryValue(key, name, &type, &data), kOk) << name;
    EXPECT_EQ(type, kRegDword);
    uint32_t v = 0;
    if (data.size() == 4) std::memcpy(&v, data.data(), 4);
    return v;
  }
  std::string Text(const Registry& reg, const RegistryKey& key, const std::string& name) {
    std::vector<uint8_t> data;
    if (reg.QueryValue(key, name, nullptr, &data) != kOk || data.empty()) return "<none>";
    return std::string(data.begin(), data.end() - 1);
  }

  fs::path dir_;
  machine::Machine machine_;
};

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirsAndErrorsAreTheSystemsNumbers) {
  Registry reg(machine_);
  const RegistryKey hklm = Registry::Root(Hive::kLocalMachine);
  RegistryKey key;
  bool created = false;
  // Missing keys above Sub are created too. created reports whether the named key was new.
  ASSERT_EQ(reg.CreateKey(hklm, "Software\\Korvane\\Sub", kKeyAllAccess, &key, &created), kOk);
  EXPECT_TRUE(created);
  // A trailing backslash is accepted, and the existing key is returned.
  ASSERT_EQ(reg.CreateKey(hklm, "SOFTWARE\\KORVANE\\", kKeyAllAccess, &key, &created), kOk);
  EXPECT_FALSE(created);
  EXPECT_EQ(key.FullName(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvane");  // stored spellings
  const uint32_t three = 3;
  ASSERT_EQ(reg.SetValue(key, "KeyModifier", kRegDword, &three, 4), kOk);
  const uint32_t four = 4;
  // Different case names the same value, so this overwrites 3 with 4.
  ASSERT_EQ(reg.SetValue(key, "KEYMODIFIER", kRegDword, &four, 4), kOk);  // the same value

  RegistryKey read;
  ASSERT_EQ(reg.OpenKey(hklm, "software\\korvane", kKeyRead, &read), kOk);
  EXPECT_EQ(Dword(reg, read, "keymodifier"), 4u);
  std::string name;
  // EnumValue gives the spelling from the first SetValue, not the later one.
  ASSERT_EQ(reg.EnumValue(read, 0, &name, nullptr, nullptr), kOk);
  EXPECT_EQ(name, "KeyModifier");
  ASSERT_EQ(reg.EnumKey(read, 0, &name), kOk);
  EXPECT_EQ(name, "Sub");

  // Subkeys enumerate by name without regard to case; values in the order first set.
  RegistryKey order;
  ASSERT_EQ(reg.CreateKey(hklm, "Order", kKeyAllAccess, &order), kOk);
  for (const char* k : {"beta", "Alpha", "GAMMA", "\xe9t\xe9"}) {
    RegistryKey sub;
    ASSERT_EQ(reg.CreateKey(order, k, kKeyAllAccess, &sub), kOk);
  }
  for (const char* v : {"z", "a", "M"}) ASSERT_EQ(reg.SetValue(order, v, kRegNone, nullptr, 0), kOk);
  std::vector<std::string> keys, values;
  for (uint32_t i = 0; reg.EnumKey(order, i, &name) == kOk; ++i) keys.push_back(name);
  for (uint32_t i = 0; reg.EnumValue(order, i, &name, nullptr, nullptr) == kOk; ++i)
    values.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "GAMMA", "\xe9t\xe9"}));
  EXPECT_EQ(values, (std::vector<std::string>{"z", "a", "M"}));
  RegistryKey accented;
  EXPECT_EQ(reg.OpenKey(order, "\xc9T\xc9", kKeyRead, &accented), kOk);

  // A buffer too small gives 234 and the size needed; a null buffer gives the size.
  const std::string group = "System Bus Extender";
  ASSERT_EQ(reg.SetValue(key, "Group", kRegString, group.c_str(), group.size() + 1), kOk);
  char small[8];
  // 8 bytes is short of the 20 needed: 19 characters plus the terminating zero.
  uint32_t size = sizeof small;
  EXPECT_EQ(reg.QueryValue(key, "group", nullptr, small, &size), kErrorMoreData);
  EXPECT_EQ(size, group.size() + 1);
  size = 0;
  // With no buffer the call succeeds and only fills in the size.
  EXPECT_EQ(reg.QueryValue(key, "group", nullptr, nullptr, &size), kOk);
  EXPECT_EQ(size, group.size() + 1);
  char room[64];
  size = sizeof room;
  uint32_t type = 0;
  ASSERT_EQ(reg.QueryValue(key, "Group", &type, room, &size), kOk);
  EXPECT_EQ(type, kRegString);
  EXPECT_STREQ(room, group.c_str());

  struct Case {
    const char* what;
    ErrorCode got;
    ErrorCode expected;
  };
  RegistryKey scratch, doomed;
  ASSERT_EQ(reg.CreateKey(hklm, "Doomed", kKeyAllAccess, &doomed), kOk);
  ASSERT_EQ(reg.DeleteKey(hklm, "doomed"), kOk);
  // Every call here is expected to fail, so none changes what the later ones see. Korvane holds
  // one subkey and two values, KeyModifier and Group, so EnumKey index 1 and EnumValue index 2 are
  // past the end. doomed still holds a handle to a deleted key.
  const Case cases[] = {
      {"open a missing key", reg.OpenKey(hklm, "Software\\Nothing", kKeyRead, &scratch),
       kErrorFileNotFound},
      {"query a missing value", reg.QueryValue(key, "Nothing", nullptr, nullptr, nullptr),
       kErrorFileNotFound},
      {"delete a missing value", reg.DeleteValue(key, "Nothing"), kErrorFileNotFound},
      {"delete a missing key", reg.DeleteKey(hklm, "Nothing"), kErrorFileNotFound},
      {"leading backslash", reg.OpenKey(hklm, "\\Software", kKeyRead, &scratch),
       kErrorBadPathName},
      {"empty name inside", reg.CreateKey(hklm, "Software\\\\X", kKeyAllAccess, &scratch),
       kErrorBadPathName},
      {"key name too long", reg.CreateKey(hklm, std::string(256, 'k'), kKeyAllAccess, &scratch),
       kErrorInvalidParameter},
      {"value name too long", reg.SetValue(key, std::string(16384, 'v'), kRegNone, nullptr, 0),
       kErrorInvalidParameter},
      {"set through a key opened to read", reg.SetValue(read, "X", kRegDword, &three, 4),
       kErrorAccessDenied},
      {"delete a value through a key opened to read", reg.DeleteValue(read, "KeyModifier"),
       kErrorAccessDenied},
      {"create below a key opened to read", reg.CreateKey(read, "New", kKeyAllAccess, &scratch),
       kErrorAccessDenied},
      {"delete a key that has subkeys", reg.DeleteKey(hklm, "Software\\Korvane"),
       kErrorAccessDenied},
      {"delete a hive's root", reg.DeleteKey(hklm, ""), kErrorAccessDenied},
      {"enumerate past the last key", reg.EnumKey(read, 1, &name), kErrorNoMoreItems},
      {"enumerate past the last value", reg.EnumValue(read, 2, &name, nullptr, nullptr),
       kErrorNoMoreItems},
      {"set through a deleted key", reg.SetValue(doomed, "X", kRegDword, &three, 4),
       kErrorKeyDeleted},
      {"query through a deleted key", reg.QueryValue(doomed, "X", nullptr, nullptr, nullptr),
       kErrorKeyDeleted},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

  // DeleteTree removes the key together with its subkeys. The handle read, opened earlier, then
  // reports kErrorKeyDeleted.
  EXPECT_EQ(reg.DeleteTree(hklm, "SOFTWARE\\korvane"), kOk);
  EXPECT_EQ(reg.OpenKey(hklm, "Software\\Korvane\\Sub", kKeyRead, &scratch), kErrorFileNotFound);
  EXPECT_EQ(reg.QueryValue(read, "KeyModifier", nullptr, nullptr, nullptr), kErrorKeyDeleted);

  // A hive file that is no hive is never overwritten: everything fails with 1009.
  std::ofstream(reg.HiveFile(Hive::kLocalMachine)) << "{\"format\": \"korvane-registry-hive\"";
  EXPECT_EQ(reg.OpenKey(hklm, "SOFTWARE", kKeyRead, &scratch), kErrorBadDatabase);
  EXPECT_EQ(reg.CreateKey(hklm, "New", kKeyAllAccess, &scratch), kErrorBadDatabase);
  std::ifstream in(reg.HiveFile(Hive::kLocalMachine));
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "{\"format\": \"korvane-registry-hive\"");
}

// Each value's name, type and bytes come back exactly as set through a second Registry on the same
// directory. This includes strings and lists with odd terminators, a short DWORD, an empty name
// and a type number outside the named ones. EnumValue order matches set order.
TEST_F(RegistryTest, ValueBytesAndLengthsSurviveTheFileExactly) {
  std::vector<RegistryValue> values = {
      {"Group", kRegString, StringBytes("Filter")},
      {"NoZero", kRegString, {'a', 'b'}},                          // no terminating zero
      {"TwoZeros", kRegString, {'a', 0, 0}},
      {"Path", kRegExpandString, StringBytes("%SystemRoot%\\x.exe")},
      {"Start", kRegDword, DwordBytes(0xFFFFFFFF)},
      {"Short", kRegDword, {1, 2}},                                // any length is stored
      {"UpperFilters", kRegMultiString, MultiStringBytes({"PartMgr", "Kor2kDrv"})},
      {"Empty list", kRegMultiString, MultiStringBytes({})},
      {"Odd list", kRegMultiString, {'a', 0, 0, 'b', 0, 0}},
      {"Blob", kRegBinary, {0, 255, 10, 13}},
      {"Caf\xe9 \x80", kRegString, StringBytes("na\xefve \x99")},  // code page 1252
      {"", kRegString, StringBytes("default value")},
      {"Typed", 0x12345, {9}},
  };
  {
    // Scoped, so this registry is gone before the second one reads the file.
    Registry reg(machine_);
    RegistryKey key;
    ASSERT_EQ(reg.CreateKey(Registry::Root(Hive::kCurrentUser), "Software\\Exact", kKeyAllAccess,
                            &key),
              kOk);
    for (const RegistryValue& v : values) {
      ASSERT_EQ(reg.SetValue(key, v.name, v.type, v.data.data(), v.data.size()), kOk) << v.name;
    }
  }
  Registry again(machine_);
  RegistryKey key;
  ASSERT_EQ(again.OpenKey(Registry::Root(Hive::kCurrentUser), "software\\exact", kKeyRead, &key),
            kOk);
  for (uint32_t i = 0; i < values.size(); ++i) {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(again.EnumValue(key, i, &name, &type, &data), kOk);
    EXPECT_EQ(name, values[i].name);
    EXPECT_EQ(type, values[i].type) << name;
    EXPECT_EQ(data, values[i].data) << name;
  }
  // The file is readable: plain texts, numbers and lists where they fit.
  std::ifstream in(again.HiveFile(Hive::kCurrentUser));
  std::stringstream text;
  text << in.rdbuf();
  // Texts are stored as strings, DWORDs as numbers and lists as arrays. The NoZero value, lacking
  // its terminating zero, is stored as hex.
  for (const char* piece : {"\"data\": \"Filter\"", "\"data\": 4294967295", "\"PartMgr\"",
                            "\"hex\": \"6162\"", "\"na\u00efve \u2122\""}) {
    EXPECT_NE(text.str().find(piece), std::string::npos) << piece;
  }
}

// A new machine gets keys according to its version. Startup paths follow its Windows directory and
// ComputerName comes from machine_. A time zone key is present, and the class key with its filter,
// plus the Fdc service, exist only on kXp.
TEST_F(RegistryTest, NewMachineHoldsWhatItsWindowsVersionWould) {
  struct Case {
    machine::WindowsVersion version;
    const char* windows;
    const char* common_startup;
    bool class_filters;
  };
  const Case cases[] = {
      {machine::WindowsVersion::kXp, "C:\\WINDOWS",
       "C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Startup", true},
      {machine::WindowsVersion::kNt4, "C:\\WINNT",
       "C:\\WINNT\\Profiles\\All Users\\Start Menu\\Programs\\Startup", false},
      {machine::WindowsVersion::k98, "C:\\WINDOWS",
       "C:\\WINDOWS\\All Users\\Start Menu\\Programs\\Startup", false},
  };
  for (const Case& c : cases) {
    // Removing the registry directory makes each Registry below start as a new machine.
    fs::remove_all(dir_ / "registry");
    machine_.windows_version = c.version;
    machine_.windows_directory = c.windows;
    Registry reg(machine_);
    const RegistryKey hklm = Registry::Root(Hive::kLocalMachine);
    RegistryKey key;
    ASSERT_EQ(reg.OpenKey(hklm, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                          kKeyRead, &key),
              kOk);
    EXPECT_EQ(Text(reg, key, "Common Startup"), c.common_startup);
    ASSERT_EQ(reg.OpenKey(hklm, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                          kKeyRead, &key),
              kOk);
    EXPECT_EQ(Text(reg, key, "ComputerName"), "LAB1");
    EXPECT_EQ(reg.OpenKey(hklm, "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation",
                          kKeyRead, &key),
              kOk);
    const ErrorCode class_key = reg.OpenKey(
        hklm, "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E967-E325-11CE-BFC1-08002BE10318}",
        kKeyRead, &key);
    EXPECT_EQ(class_key == kOk, c.class_filters);
    if (class_key == kOk) {
      std::vector<uint8_t> data;
      uint32_t type = 0;
      ASSERT_EQ(reg.QueryValue(key, "UpperFilters", &type, &data), kOk);
      EXPECT_EQ(type, kRegMultiString);
      EXPECT_EQ(data, MultiStringBytes({"PartMgr"}));
      ASSERT_EQ(reg.OpenKey(hklm, "SYSTEM\\CurrentControlSet\\Services\\Fdc", kKeyRead, &key), kOk);
      EXPECT_EQ(Dword(reg, key, "Start"), 3u);
    }
    ASSERT_EQ(reg.OpenKey(Registry::Root(Hive::kCurrentUser),
                          "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                          kKeyRead, &key),
              kOk);
    EXPECT_NE(Text(reg, key, "Startup"), "<none>");
  }
}

// Runs `body` in a child process; the child exits 0 when it returns true.
pid_t Spawn(const std::function<bool()>& body) {
  // _exit ends the forked child without running atexit handlers or static destructors inherited
  // from the test runner.
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  return pid;
}

// Polls every 5 ms for up to `seconds`. It is true only on a normal exit with status 0. A child
// still running at the deadline is killed and reaped.
bool WaitExit(pid_t pid, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// Two processes each write 60 values and 6 subkeys into one key while a third keeps reading the
// file. In the end there are 120 values and 12 subkeys.
TEST_F(RegistryTest, TwoWritingProcessesLoseNothingAndAReaderNeverSeesHalfAWrite) {
  constexpr int kWrites = 60;
  {
    Registry reg(machine_);
    RegistryKey key;
    ASSERT_EQ(reg.CreateKey(Registry::Root(Hive::kLocalMachine), "Shared", kKeyAllAccess, &key),
              kOk);
  }
  const auto writer = [&](const std::string& prefix) {
    return [this, prefix] {
      Registry reg(machine_);
      RegistryKey key;
      if (reg.OpenKey(Registry::Root(Hive::kLocalMachine), "SHARED", kKeyAllAccess, &key) != kOk)
        return false;
      // A value of its own each time, and a key of its own now and then.
      for (uint32_t i = 0; i < kWrites; ++i) {
        const std::string name = prefix + std::to_string(i);
        // i serves as both name suffix and DWORD data, so the final check compares each value with
        // its index.
        if (reg.SetValue(key, name, kRegDword, &i, 4) != kOk) return false;
        RegistryKey sub;
        // Indexes 0, 10 through 50 also get a subkey: 6 per writer, 12 in all.
        if (i % 10 == 0 && reg.CreateKey(key, name, kKeyAllAccess, &sub) != kOk) return false;
      }
      return true;
    };
  };
  const pid_t a = Spawn(writer("a"));
  const pid_t b = Spawn(writer("b"));
  const pid_t reader = Spawn([this] {
    Registry reg(machine_);
    const std::string file = reg.HiveFile(Hive::kLocalMachine);
    uint32_t last = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The reader succeeds as soon as it sees all 120 values. It fails if the file ever fails to
    // parse or the count ever drops, and it gives up after 60 s.
    while (std::chrono::steady_clock::now() < end) {
      // The file itself always parses, and through the registry no value ever disappears.
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      std::string error;
      if (!ParseHive(text.str(), &error)) return false;
      RegistryKey key;
      RegistryKeyInfo info;
      if (reg.OpenKey(Registry::Root(Hive::kLocalMachine), "Shared", kKeyRead, &key) != kOk ||
          reg.QueryInfo(key, &info) != kOk || info.values < last) {
        return false;
      }
      last = info.values;
      if (last == 2 * kWrites) return true;
    }
    return false;
  });
  EXPECT_TRUE(WaitExit(a, 120));
  EXPECT_TRUE(WaitExit(b, 120));
  EXPECT_TRUE(WaitExit(reader, 120));

  Registry reg(machine_);
  RegistryKey key;
  ASSERT_EQ(reg.OpenKey(Registry::Root(Hive::kLocalMachine), "Shared", kKeyRead, &key), kOk);
  RegistryKeyInfo info;
  ASSERT_EQ(reg.QueryInfo(key, &info), kOk);
  EXPECT_EQ(info.values, 2u * kWrites);
  EXPECT_EQ(info.subkeys, 2u * kWrites / 10);
  for (uint32_t i = 0; i < kWrites; ++i) {
    EXPECT_EQ(Dword(reg, key, "a" + std::to_string(i)), i);
    // The upper-case B still finds the values written with prefix "b", since names ignore case.
    EXPECT_EQ(Dword(reg, key, "B" + std::to_string(i)), i);
  }
}

TEST_F(RegistryTest, AKilledWriterLosesNothingThatWasWritten) {
  // The writer reports each value after SetValue returned; it is killed at a different moment
  // each round, so some rounds catch it in the middle of replacing the file.
  uint32_t reported_total = 0;
  // Each round a child writes 4000-byte values and reports each index. After SIGKILL the key must
  // hold at least as many values as were reported.
  for (int round = 0; round < 6; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_fds[0]);
      Registry reg(machine_);
      RegistryKey key;
      if (reg.CreateKey(Registry::Root(Hive::kLocalMachine), "Round" + std::to_string(round),
                        kKeyAllAccess, &key) != kOk) {
        _exit(1);
      }
      const std::string padding(4000, 'p');  // a larger file takes longer to replace
      for (uint32_t i = 0;; ++i) {
        if (reg.SetValue(key, "v" + std::to_string(i), kRegString, padding.c_str(),
                         padding.size() + 1) != kOk) {
          _exit(1);
        }
        // The index is sent only after SetValue returned kOk, so each reported value was
        // completed.
        if (write(pipe_fds[1], &i, sizeof i) != sizeof i) _exit(1);
      }
    }
    close(pipe_fds[1]);
    // The clock starts once the writer has written its first value (slow builds start late).
    uint32_t index = 0;
    int64_t last = -1;
    struct pollfd first = {pipe_fds[0], POLLIN, 0};
    // Waits up to 60 s until the first report is readable.
    ASSERT_EQ(poll(&first, 1, 60000), 1);
    // The delay grows by 13 ms per round, from 5 ms up to 70 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 13));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    while (read(pipe_fds[0], &index, sizeof index) == sizeof index) last = index;
    // The read loop above drains every report until EOF, so last holds the highest index reported.
    close(pipe_fds[0]);

    Registry reg(machine_);
    RegistryKey key;
    ASSERT_EQ(reg.OpenKey(Registry::Root(Hive::kLocalMachine), "Round" + std::to_string(round),
                          kKeyRead, &key),
              kOk);
    RegistryKeyInfo info;
    ASSERT_EQ(reg.QueryInfo(key, &info), kOk);
    // Indexes start at 0, so last + 1 values were reported.
    EXPECT_GE(static_cast<int64_t>(info.values), last + 1) << "round " << round;
    reported_total += static_cast<uint32_t>(last + 1);
  }
  // Proves at least one round had reports to check.
  EXPECT_GT(reported_total, 0u);
  // The next writer carries on over whatever the killed one left behind.
  Registry reg(machine_);
  RegistryKey key;
  // After the killed writers, creating a key and setting a value still succeed on the same hive.
  ASSERT_EQ(reg.CreateKey(Registry::Root(Hive::kLocalMachine), "After", kKeyAllAccess, &key), kOk);
  const uint32_t one = 1;
  EXPECT_EQ(reg.SetValue(key, "ok", kRegDword, &one, 4), kOk);
}

}  // namespace
}  // namespace win32
