/*
 * Checks the conversions between code page 1252 bytes and UTF-8. Every byte must survive a round
 * trip, and text with characters outside the code page, or malformed UTF-8, is refused. Passwords
 * become code-page bytes, with an error that names the offending character, and case folding and
 * case-blind comparison cover the code page's own letters.
 */
#include "platform/win32/windows_1252.h"

#include <gtest/gtest.h>

namespace win32 {
namespace {

TEST(Windows1252, EveryByteGoesThereAndBack) {
  std::string all;
  // All 256 byte values, including 0 and the 0x80–0x9F range, must convert to UTF-8 and back
  // unchanged.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string utf8 = Windows1252ToUtf8(all);
  std::string back;
  ASSERT_TRUE(Utf8ToWindows1252(utf8, &back));
  EXPECT_EQ(back, all);
  EXPECT_EQ(Windows1252ToUtf8("\x80\x99\xe9"), "\u20ac\u2122\u00e9");
}

TEST(Windows1252, CharactersOutsideAndMalformedTextAreRefused) {
  std::string out;
  const char* refused[] = {
      "\u0100",              // Latin Extended-A outside the code page
      "pass\u2713word",      // a check mark
      "\U0001F600",          // four-byte form
      "\xe9",                // a bare 1252 byte is no UTF-8
      "\xc3",                // cut short
      "\xe2\x82",            // cut short
      "\xc0\xa9",            // overlong
      "\xe0\x80\xa9",        // overlong
  };
  // The output string is reused across cases; only the refusal is checked, not what out holds
  // afterwards.
  for (const char* text : refused) EXPECT_FALSE(Utf8ToWindows1252(text, &out)) << text;
  ASSERT_TRUE(Utf8ToWindows1252("Gr\u00fc\u00dfe \u20ac5", &out));
  EXPECT_EQ(out, "Gr\xfc\xdf" "e \x80" "5");
}

TEST(Windows1252, PasswordsAreCodePageBytesAndARefusalNamesTheCharacter) {
  std::string bytes, error;
  ASSERT_TRUE(PasswordFromUtf8("p\u00e4ssw\u00f6rd\u20ac", &bytes, &error));
  EXPECT_EQ(bytes, "p\xe4ssw\xf6rd\x80");
  struct Case {
    const char* text;
    const char* message;
  };
  const Case refused[] = {
      {"pass\u2713word", "the password holds '\u2713', which code page 1252 lacks"},
      {"ok\U0001F600", "the password holds '\U0001F600', which code page 1252 lacks"},
      {"p\xe4ssw\xf6rd", "the password is not UTF-8 text"},
      {"cut\xe2\x82", "the password is not UTF-8 text"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(PasswordFromUtf8(c.text, &bytes, &error)) << c.text;
    // rfind at position 0 tests that the message starts with the expected text, so it may carry
    // more text after it.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
  }
}

TEST(Windows1252, CaseFoldingCoversTheCodePagesLetters) {
  struct Case {
    char lower, upper;
  };
  const Case pairs[] = {{'a', 'A'}, {'z', 'Z'}, {'\xe9', '\xc9'}, {'\xfe', '\xde'},
                        {'\x9a', '\x8a'}, {'\x9c', '\x8c'}, {'\x9e', '\x8e'}, {'\xff', '\x9f'}};
  for (const Case& c : pairs) EXPECT_EQ(UpperCase1252(c.lower), c.upper) << int(c.lower);
  // Not letters, or without an upper case in the code page: unchanged.
  for (char c : {'\xf7', '\xdf', '\xb5', '1', '_', '\xd7'}) EXPECT_EQ(UpperCase1252(c), c);
  EXPECT_TRUE(EqualIgnoringCase1252("Caf\xe9.DAT", "CAF\xc9.dat"));
  // Strings of different length are never equal, even when one is a prefix of the other.
  EXPECT_FALSE(EqualIgnoringCase1252("a", "ab"));
}

}  // namespace
}  // namespace win32
