// The shipped korstat.dat against KorStat's built-in texts.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "common/text_table.h"
#include "status/status_texts.h"

namespace korstat {
namespace {

kor::TextTable ShippedTable() {
  std::ifstream in(KORSTAT_DAT, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return kor::TextTable::FromBytes(bytes.str());
}

// The one-line form a text with line breaks takes in the file.
std::string OneLine(std::string text) {
  while (!text.empty() && text.front() == '\n') text.erase(0, 1);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (size_t at; (at = text.find("\n\n")) != std::string::npos;) text.replace(at, 2, "  ");
  for (size_t at; (at = text.find('\n')) != std::string::npos;) text.erase(at, 1);
  return text;
}

TEST(ShippedTextTable, HoldsEveryKeyWithKorStatsBuiltInText) {
  const kor::TextTable table = ShippedTable();
  ASSERT_TRUE(table.loaded());
  for (const char* key : kor::kTextTableKeys) {
    EXPECT_TRUE(table.Find(key).has_value()) << key;
  }
  EXPECT_EQ(kor::kTextTableKeys.size(), 79u);
  // Keys shared by two consumers take the start-up text; the dialogs' own keys theirs.
  std::set<std::string> seen;
  for (const auto* list : {&GlobalTexts(), &kMenuTexts, &kDialogTexts}) {
    for (const kor::BuiltInText& text : *list) {
      if (!seen.insert(text.key).second) continue;
      EXPECT_EQ(table.Lookup(text.key), OneLine(text.text)) << text.key;
    }
  }
  for (const kor::BuiltInText& text : kor::kTextTableOwnBuiltIns) {
    EXPECT_EQ(table.Lookup(text.key), OneLine(text.text)) << text.key;
  }
}

TEST(ShippedTextTable, EveryKorStatKeyIsOneOfTheTable) {
  const std::set<std::string> keys(kor::kTextTableKeys.begin(), kor::kTextTableKeys.end());
  for (const auto* list : {&GlobalTexts(), &kMenuTexts, &kDialogTexts}) {
    for (const kor::BuiltInText& text : *list) EXPECT_TRUE(keys.count(text.key)) << text.key;
  }
}

}  // namespace
}  // namespace korstat
