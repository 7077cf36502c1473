// The event log and the service command line: records from several writers stay whole and
// the file stays bounded; sources are found in the registry; command lines split as the
// platform splits them.
#include "platform/win32/event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/win32/registry.h"
#include "platform/win32/service_database.h"

namespace win32 {
namespace {

// Each test gets its own freshly made machine directory, removed afterwards; computer_name is what
// the records report as their computer.
class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korvane-events-XXXXXX";
    machine_.directory = ::mkdtemp(pattern);
    machine_.computer_name = "LAB1";
  }
  void TearDown() override { std::filesystem::remove_all(machine_.directory); }
  machine::Machine machine_;
};

// Registration succeeds for any name. The test expects a source found under EventLog\\System,
// matched without regard to case (disk2 against Disk2), to log to System, and an unregistered name
// to fall back to Application.
TEST_F(EventLogTest, SourcesComeFromTheRegistry) {
  Registry registry(machine_);
  RegistryKey key;
  ASSERT_EQ(registry.CreateKey(Registry::Root(Hive::kLocalMachine),
                               "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Disk2",
                               kKeyAllAccess, &key),
            kOk);
  std::unique_ptr<EventSource> known, unknown;
  ASSERT_EQ(EventSource::Register(machine_, "disk2", &known), kOk);
  ASSERT_EQ(EventSource::Register(machine_, "Nobody", &unknown), kOk);
  EXPECT_EQ(known->log(), "System");
  EXPECT_EQ(unknown->log(), "Application");
  // Only these two reports are written. The three refused reports below must add no record, which
  // the count of 2 confirms.
  ASSERT_EQ(known->Report(kEventError, 3, 104, {"a", "\xe9t\xe9"}), kOk);
  ASSERT_EQ(unknown->Report(kEventInformation, 0, 105, {}), kOk);
  EXPECT_EQ(unknown->Report(3, 0, 1, {}), kErrorInvalidParameter);  // no such type
  // A list with one string more than kMaxEventStrings is refused, and so is a single string as
  // long as the whole record limit.
  EXPECT_EQ(unknown->Report(kEventError, 0, 1, std::vector<std::string>(kMaxEventStrings + 1)),
            kErrorInvalidParameter);
  EXPECT_EQ(unknown->Report(kEventError, 0, 1, {std::string(kMaxEventRecordBytes, 'x')}),
            kErrorInvalidParameter);
  const auto records = ReadEventLog(machine_.directory);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].registered);
  EXPECT_EQ(records[0].source, "disk2");
  EXPECT_EQ(records[0].category, 3);
  // The reported bytes come back converted: each of the two bytes above 0x7F is read as a two-byte
  // sequence.
  EXPECT_EQ(records[0].strings, (std::vector<std::string>{"a", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(records[0].computer, "LAB1");
  // A source without a registry key is marked unregistered in its record.
  EXPECT_FALSE(records[1].registered);
  EXPECT_EQ(records[1].id, 105u);
}

TEST_F(EventLogTest, ConcurrentWritersKeepRecordsWholeAndTheFileBounded) {
  // Enough records of 20 KiB each to move the file to events.log.1 several times.
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread registers its own source, W0 to W3, so the digit at source[1] later identifies
    // the writer.
    writers.emplace_back([&, t] {
      std::unique_ptr<EventSource> source;
      ASSERT_EQ(EventSource::Register(machine_, "W" + std::to_string(t), &source), kOk);
      for (int i = 0; i < kEach; ++i) {
        ASSERT_EQ(source->Report(kEventWarning, 0, static_cast<uint32_t>(i),
                                 {std::string(20000, static_cast<char>('a' + t))}),
                  kOk);
      }
    });
  }
  for (auto& w : writers) w.join();
  const std::string log = machine_.directory + "/log/events.log";
  // Both the current file and the one rotated out stay within kEventLogFileBytes.
  EXPECT_LE(std::filesystem::file_size(log), kEventLogFileBytes);
  EXPECT_LE(std::filesystem::file_size(log + ".1"), kEventLogFileBytes);
  const auto records = ReadEventLog(machine_.directory);
  // Each record holds 20000 bytes of string plus its other fields. Having more records than
  // kEventLogFileBytes / 20100 shows that records were read from both files.
  ASSERT_GT(records.size(), kEventLogFileBytes / 20100);
  for (const auto& r : records) {
    ASSERT_EQ(r.strings.size(), 1u);
    // The string's letter must match the writer named in the source, so no record holds another
    // writer's bytes.
    EXPECT_EQ(r.strings[0], std::string(20000, static_cast<char>('a' + (r.source[1] - '0'))));
  }
  // Every line of both files is a record: nothing torn.
  size_t lines = 0;
  for (const std::string& f : {log + ".1", log}) {
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);) ++lines;
  }
  // Any line that ReadEventLog did not return as a record would make the two counts differ.
  EXPECT_EQ(lines, records.size());
  // The newest records are the ones kept: what is left of each writer is the end of its
  // sequence, in order (a writer that finished early may have been moved out altogether), and
  // some writer's last record is there.
  std::vector<std::vector<int>> kept(kThreads);
  // Records are grouped by writer, in the order ReadEventLog returns them.
  for (const auto& r : records) kept[r.source[1] - '0'].push_back(static_cast<int>(r.id));
  bool some_last = false;
  for (int t = 0; t < kThreads; ++t) {
    if (kept[t].empty()) continue;
    // With 40 records per writer, a writer that kept 5 must hold ids 35 to 39 in that order; a gap
    // or a reordering fails.
    const int first = kEach - static_cast<int>(kept[t].size());
    for (size_t i = 0; i < kept[t].size(); ++i) {
      EXPECT_EQ(kept[t][i], first + static_cast<int>(i)) << "writer " << t;
    }
    some_last = true;
  }
  // Each kept run must end at id kEach-1, so one writer with records left means its last record
  // survived.
  EXPECT_TRUE(some_last);
}

// SplitServiceCommandLine takes the line, the system root that replaces %SystemRoot% and %WINDIR%,
// an existence callback, and the context passed to that callback.
TEST(ServiceCommandLine, SplitsAsThePlatformDoes) {
  // Only these two paths exist, and that decides where an unquoted path with spaces is cut.
  const auto exists = [](const std::string& path, void*) {
    return path == "C:\\Program Files\\Korvane\\svc.exe" || path == "C:\\My Tools\\a.exe";
  };
  struct Case {
    const char* line;
    const char* program;
    std::vector<std::string> arguments;
  } cases[] = {
      {"C:\\WINDOWS\\KVTServ.exe", "C:\\WINDOWS\\KVTServ.exe", {}},
      {"\"C:\\Program Files\\Korvane\\svc.exe\" -a \"b c\"", "C:\\Program Files\\Korvane\\svc.exe",
       {"-a", "b c"}},
      {"C:\\Program Files\\Korvane\\svc.exe -x", "C:\\Program Files\\Korvane\\svc.exe", {"-x"}},
      {"C:\\My Tools\\a.exe", "C:\\My Tools\\a.exe", {}},
      {"C:\\Missing Dir\\b.exe -y", "C:\\Missing", {"Dir\\b.exe", "-y"}},
      {"%SystemRoot%\\system32\\x.exe  serve", "C:\\WINNT\\system32\\x.exe", {"serve"}},
      {"%WINDIR%\\y.exe", "C:\\WINNT\\y.exe", {}},
      {"\"C:\\unterminated", "C:\\unterminated", {}},
      {"   ", "", {}},
  };
  // An unquoted line with spaces is cut after a prefix the callback reports as existing, as with
  // svc.exe and its -x. When no prefix exists, as with C:\\Missing Dir, it is cut at the first
  // space. Two spaces still separate just one argument, an unterminated quote runs to the end, and
  // a line of blanks gives an empty program.
  for (const Case& c : cases) {
    const ServiceCommandLine got = SplitServiceCommandLine(c.line, "C:\\WINNT", exists, nullptr);
    EXPECT_EQ(got.program, c.program) << c.line;
    EXPECT_EQ(got.arguments, c.arguments) << c.line;
  }
}

// The same id 105 reads differently for kvtserv and for an unknown source: EventText uses a
// sentence only for known source and id pairs, and otherwise joins the strings with " | ".
TEST(EventLog, RecordsReadInWords) {
  struct Case {
    const char* source;
    uint32_t id;
    std::vector<std::string> strings;
    const char* text;
  };
  const Case cases[] = {
      {"Service Control Manager", 7034, {"KvtServ"}, "The KvtServ service ended unexpectedly."},
      {"Service Control Manager", 7000, {"KvtServ", "2"}, "The KvtServ service failed to start: error 2."},
      {"kvtserv", 105, {}, "The service started."},
      {"VirOvir", 108, {"no settings file"}, "Network control is off: no settings file"},
      {"OtherSource", 105, {"a", "b"}, "a | b"},  // someone else's id: its strings
  };
  for (const Case& c : cases) {
    EventRecord r;
    r.source = c.source;
    r.id = c.id;
    r.strings = c.strings;
    EXPECT_EQ(EventText(r), c.text) << c.source << " " << c.id;
  }
}

}  // namespace
}  // namespace win32
