/*
 * Tests the key-to-text lookup of the text table. Each case builds a table from in-memory bytes
 * and checks Lookup's text against Find's presence. Further tests cover the file loader's size
 * bound and its refusals of absent, empty and folder paths, and show how ConsumerTexts takes file
 * texts or built-ins depending on whether the load succeeded. A last test checks the shared key
 * list for duplicates and reads back a file written in list order, which would fail if a key were
 * found inside an earlier line.
 */
#include "common/text_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace kor {
namespace {

// Lookup takes the key's first occurrence anywhere in the content, even inside another key or a
// comment line, then the text between the next two quotes on that same line. A line break before
// either quote gives "ERROR"; running off the end keeps the rest.
TEST(TextTable, LookupFollowsTheFileRules) {
  struct Case {
    const char* what;
    std::string file;
    const char* key;
    const char* expected;
  };
  // In the MENUVERSIONS: case, VERSIONS: is found inside MENUVERSIONS: on the first line, so it
  // returns that line's text.
  const Case cases[] = {
      {"plain entry", "OKTEXT: \"Fine\"\n", "OKTEXT:", "Fine"},
      {"only OKTEXT: present", "OKTEXT: \"OK\"\n", "CANCELBUTTON:", "ERROR"},
      {"words after the closing quote", "OKTEXT: \"Yes\" was \"No\"\n", "OKTEXT:", "Yes"},
      {"words before the opening quote", "OKTEXT: the text is \"Yes\"\n", "OKTEXT:", "Yes"},
      {"closing quote missing, good line later",
       "OKTEXT: \"broken\nOKTEXT: \"good\"\n", "OKTEXT:", "ERROR"},
      {"no quote on the key's line", "OKTEXT:\n\"next line\"\n", "OKTEXT:", "ERROR"},
      {"MENUVERSIONS: before VERSIONS:",
       "MENUVERSIONS: \"File Versions\"\nVERSIONS: \"Installed\"\n", "VERSIONS:", "File Versions"},
      {"VERSIONS: before MENUVERSIONS:",
       "VERSIONS: \"Installed\"\nMENUVERSIONS: \"File Versions\"\n", "MENUVERSIONS:",
       "File Versions"},
      {"lower-case key", "oktext: \"small\"\n", "OKTEXT:", "ERROR"},
      {"no final line break", "A: \"a\"\nOKTEXT: \"last\"", "OKTEXT:", "last"},
      {"closing quote missing at the end", "OKTEXT: \"runs to the end", "OKTEXT:",
       "runs to the end"},
      {"opening quote missing at the end", "OKTEXT: none", "OKTEXT:", "ERROR"},
      {"CR LF", "A: \"a\"\r\nOKTEXT: \"crlf\"\r\nB: \"b\"\r\n", "OKTEXT:", "crlf"},
      {"CR LF, closing quote missing", "OKTEXT: \"open\r\nB: \"b\"\r\n", "OKTEXT:", "ERROR"},
      {"empty text", "OKTEXT: \"\"\n", "OKTEXT:", ""},
      {"key inside a comment line counts", "# OKTEXT: \"in a comment\"\nOKTEXT: \"x\"\n",
       "OKTEXT:", "in a comment"},
      {"tab and percent pass unchanged", "OKTEXT: \"a\tb %s %d\"\n", "OKTEXT:", "a\tb %s %d"},
      {"content ends at a zero byte", std::string("A: \"a\"\n\0OKTEXT: \"hidden\"\n", 24),
       "OKTEXT:", "ERROR"},
      {"high bytes kept", "OKTEXT: \"caf\xe9\"\n", "OKTEXT:", "caf\xe9"},
  };
  for (const Case& c : cases) {
    const TextTable table = TextTable::FromBytes(c.file);
    ASSERT_TRUE(table.loaded()) << c.what;
    EXPECT_EQ(table.Lookup(c.key), c.expected) << c.what;
    // Find is empty exactly when Lookup falls back to "ERROR", so an entry with an empty text
    // still counts as present.
    EXPECT_EQ(table.Find(c.key).has_value(), std::string(c.expected) != "ERROR") << c.what;
  }
}

TEST(TextTable, FileLoadIsBoundedAndConsumersPickFileOrBuiltIns) {
  // The process id in the name keeps test processes running at the same time from sharing one
  // file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("korvane-texts-" + std::to_string(getpid()) + ".dat");
  const auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  const std::vector<BuiltInText> builtins = {{"OKTEXT:", "OK"}, {"CANCELBUTTON:", "Cancel"}};

  EXPECT_FALSE(TextTable::FromFile(path.string()).loaded());  // absent
  write("");
  EXPECT_FALSE(TextTable::FromFile(path.string()).loaded());  // empty
  // Opening a directory read-only succeeds, but reading it fails, so the loader's read-error path
  // is what refuses it.
  EXPECT_FALSE(TextTable::FromFile(std::filesystem::temp_directory_path()).loaded());  // folder

  // Exactly the bound loads; one byte more does not.
  std::string big = "OKTEXT: \"big\"\n";
  // Padding with '#' keeps the entry at the front and makes the file exactly the bound long.
  big.resize(kMaxTextTableBytes, '#');
  write(big);
  TextTable table = TextTable::FromFile(path.string());
  ASSERT_TRUE(table.loaded());
  EXPECT_EQ(table.Lookup("OKTEXT:"), "big");
  write(big + "#");
  EXPECT_FALSE(TextTable::FromFile(path.string()).loaded());

  // A present file gives every text of the consumer, "ERROR" for its missing keys; an absent one
  // gives every built-in text.
  write("OKTEXT: \"Fine\"");
  // The file loaded, so keys it lacks come back as "ERROR" instead of their built-in text.
  ConsumerTexts from_file(TextTable::FromFile(path.string()), builtins);
  EXPECT_EQ(from_file.Get("OKTEXT:"), "Fine");
  EXPECT_EQ(from_file.Get("CANCELBUTTON:"), "ERROR");
  std::filesystem::remove(path);
  // The file was removed, so the load fails and every key takes its built-in text.
  ConsumerTexts built_in(TextTable::FromFile(path.string()), builtins);
  EXPECT_EQ(built_in.Get("OKTEXT:"), "OK");
  EXPECT_EQ(built_in.Get("CANCELBUTTON:"), "Cancel");
}

TEST(TextTable, KeyListHasEveryKeyOnceAndAFileOfItsOwnBuiltInsReadsBack) {
  // The count pins the list's length, so adding or dropping a key means updating it here.
  EXPECT_EQ(kTextTableKeys.size(), 79u);
  const std::set<std::string> unique(kTextTableKeys.begin(), kTextTableKeys.end());
  EXPECT_EQ(unique.size(), kTextTableKeys.size());
  std::string file;
  for (const char* key : kTextTableKeys) {
    EXPECT_TRUE(unique.count(key)) << key;
    file += std::string(key) + " \"text of " + key + "\"\n";
  }
  const TextTable table = TextTable::FromBytes(file);
  // Written in list order, every key finds its own line (no key is found inside an earlier one).
  for (const char* key : kTextTableKeys) {
    EXPECT_EQ(table.Lookup(key), std::string("text of ") + key);
  }
  // Each built-in text must use a key from the shared list.
  for (const BuiltInText& b : kTextTableOwnBuiltIns) EXPECT_TRUE(unique.count(b.key)) << b.key;
}

}  // namespace
}  // namespace kor
