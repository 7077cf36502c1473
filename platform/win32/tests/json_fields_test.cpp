// Fields read from outside JSON: the hive reader, the event log reader and the accessors they
// share take a number only when its kind and range fit, and treat anything else as absent.
#include "platform/win32/json_fields.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/win32/event_log.h"
#include "platform/win32/registry_hive.h"

namespace win32 {
namespace {
using nlohmann::json;

// Each key is read as int, uint16_t and uint64_t. A value counts only when it is an integer in the
// JSON and fits the target type. So 3.0 and 1.55556e+100 are absent for every type, as are text,
// true, null and a missing key.
TEST(JsonFields, NumbersOfTheWrongKindOrOutOfRangeAreAbsent) {
  const json doc = json::parse(R"({"small": 7, "negative": -1, "huge": 1.55556e+100,
      "float": 3.0, "big": 18446744073709551615, "text": "7", "flag": true, "null": null,
      "int_max": 2147483647, "over_int": 2147483648, "int_min": -2147483648})");
  struct Case {
    const char* key;
    std::optional<int> as_int;
    std::optional<uint16_t> as_u16;
    std::optional<uint64_t> as_u64;
  };
  // The rows show each type's range at work. -1 fits int but neither unsigned type, and 2147483648
  // is one past int's maximum, so only uint64_t takes it. 18446744073709551615 is the largest
  // uint64_t. int_min is written -2147483647 - 1 so the expression stays of type int.
  const Case cases[] = {
      {"small", 7, 7, 7},
      {"negative", -1, std::nullopt, std::nullopt},
      {"huge", std::nullopt, std::nullopt, std::nullopt},
      {"float", std::nullopt, std::nullopt, std::nullopt},
      {"big", std::nullopt, std::nullopt, 18446744073709551615ull},
      {"text", std::nullopt, std::nullopt, std::nullopt},
      {"flag", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt, std::nullopt},
      {"int_max", 2147483647, std::nullopt, 2147483647},
      {"over_int", std::nullopt, std::nullopt, 2147483648ull},
      {"int_min", -2147483647 - 1, std::nullopt, std::nullopt},
  };
  // The key is streamed into each failure message, so a failing row names itself.
  for (const Case& c : cases) {
    EXPECT_EQ(json_fields::IntegerAt<int>(doc, c.key), c.as_int) << c.key;
    EXPECT_EQ(json_fields::IntegerAt<uint16_t>(doc, c.key), c.as_u16) << c.key;
    EXPECT_EQ(json_fields::IntegerAt<uint64_t>(doc, c.key), c.as_u64) << c.key;
  }
  // IntegerOr gives its default wherever the field would be absent in the sense above, so "huge"
  // yields -5.
  EXPECT_EQ(json_fields::IntegerOr(doc, "huge", -5), -5);
  EXPECT_EQ(json_fields::IntegerOr(json::array(), "small", 9), 9);  // not an object
  // TextOr and BoolOr apply the same kind check. A number under "small" is neither text nor a
  // flag, so each returns its default.
  EXPECT_EQ(json_fields::TextOr(doc, "small", "x"), "x");
  EXPECT_FALSE(json_fields::BoolOr(doc, "small", false));
}

// A hive is refused when its version, a value's type or its DWORD data is a number of the wrong
// kind or range. The error text then names which part failed.
TEST(JsonFields, HiveWithBadNumbersIsRefusedWithAMessage) {
  // Builds a minimal hive around one version token and one value, so each bad row changes a single
  // field.
  const auto hive = [](const std::string& version, const std::string& value) {
    return R"({"format": "korvane-registry-hive", "version": )" + version +
           R"(, "root": {"name": "", "values": [)" + value + R"(], "subkeys": []}})";
  };
  const std::string dword = R"({"name": "n", "type": "REG_DWORD", "data": 5})";
  std::string error;
  // The well-formed baseline must parse, so each failure below comes from the one field its row
  // changes.
  ASSERT_TRUE(ParseHive(hive("1", dword), &error)) << error;
  // 4294967297 is 2^32 + 1, past 32 bits, so the version is refused. 4294967296 is 2^32, one past
  // the largest 32-bit value, so it does not fit a DWORD. 2.5 and 1e100 are not integers at all.
  const struct {
    std::string text;
    const char* says;
  } bad[] = {
      {hive("1.55556e+100", dword), "version 1"},
      {hive("-1e300", dword), "version 1"},
      {hive("1.0", dword), "version 1"},
      {hive("\"1\"", dword), "version 1"},
      {hive("4294967297", dword), "version 1"},
      {hive("1", R"({"name": "n", "type": 1e100, "data": 5})"), "expected a type"},
      {hive("1", R"({"name": "n", "type": -4, "data": 5})"), "expected a type"},
      {hive("1", R"({"name": "n", "type": 4294967300, "data": 5})"), "expected a type"},
      {hive("1", R"({"name": "n", "type": "REG_DWORD", "data": 1e100})"), "does not fit"},
      {hive("1", R"({"name": "n", "type": "REG_DWORD", "data": -1})"), "does not fit"},
      {hive("1", R"({"name": "n", "type": "REG_DWORD", "data": 4294967296})"), "does not fit"},
      {hive("1", R"({"name": "n", "type": "REG_DWORD", "data": 2.5})"), "does not fit"},
  };
  for (const auto& b : bad) {
    // Cleared per row, so the message searched belongs to this row alone.
    error.clear();
    EXPECT_FALSE(ParseHive(b.text, &error)) << b.text;
    EXPECT_NE(error.find(b.says), std::string::npos) << b.text << ": " << error;
  }
}

// One log holds a good first record and several records with one bad required field each. It also
// has a line that is not JSON, and a last record whose only bad fields are optional ones.
TEST(JsonFields, EventRecordsWithBadFieldsArePassedOverAndTheRestKept) {
  // mkdtemp replaces the trailing XXXXXX in place, so each run writes into its own directory.
  char pattern[] = "/tmp/korvane-events-bad-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::filesystem::create_directories(dir + "/log");
  const std::string good =
      R"({"time": 1797000000, "log": "Application", "source": "S", "type": 4, "id": 105,)"
      R"( "strings": ["a"]})";
  {
    std::ofstream out(dir + "/log/events.log");
    out << good << "\n"
        << R"({"time": 1e300, "log": "Application", "source": "S", "type": 4, "id": 1, "strings": []})" "\n"
        << R"({"time": 1, "log": "Application", "source": "S", "type": 70000, "id": 2, "strings": []})" "\n"
        << R"({"time": 1, "log": "Application", "source": "S", "type": 4, "id": -3, "strings": []})" "\n"
        << R"({"time": 1, "log": "Application", "source": "S", "type": 4, "id": 4.5, "strings": []})" "\n"
        << R"({"time": 1, "log": 7, "source": "S", "type": 4, "id": 5, "strings": []})" "\n"
        << R"({"time": 1, "log": "Application", "source": "S", "type": 4, "id": 6, "strings": [1]})" "\n"
        << R"({"time": 1, "log": "Application", "source": "S", "type": 4, "id": 7})" "\n"
        << "not json\n"
        << R"({"time": 2, "log": "System", "source": "T", "type": 2, "id": 8, "strings": [],)"
           R"( "category": 1e100, "pid": 1.5e300, "registered": "yes", "computer": 3})" "\n";
  }
  // The directory is removed right after reading, because the records are then checked from
  // memory.
  const auto records = ReadEventLog(dir);
  std::filesystem::remove_all(dir);
  // Only the first and last lines survive. A required field that is missing or of the wrong kind
  // drops the record: a huge time, an out-of-range type, a negative or fractional id, a numeric
  // log, a non-text string, a missing strings list.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, 105u);
  EXPECT_EQ(records[0].strings, std::vector<std::string>{"a"});
  // Optional fields that do not fit take their defaults; the record stays.
  EXPECT_EQ(records[1].id, 8u);
  EXPECT_EQ(records[1].category, 0);
  EXPECT_EQ(records[1].pid, 0);
  EXPECT_FALSE(records[1].registered);
  EXPECT_EQ(records[1].computer, "");
}

}  // namespace
}  // namespace win32
