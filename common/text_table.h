// The text table: korstat.dat, the file through which a site replaces every text the status
// program (and the service's warning window) shows.
//
// The file is single-byte text with any line ending. An entry is a line
//
//   KEY: <anything but a double quote or line break> "text" <anything>
//
// and every other line is a comment. There is no escape: a text from the file is one line.
//
// Load: the content is the bytes read, up to the first zero byte (the table is kept as one
// zero-terminated buffer). A file over kMaxTextTableBytes is not loaded; neither is an empty or
// unreadable one. The table is loaded only when at least one byte was read.
//
// Lookup(key), exactly as consumers rely on it:
//   1. the first occurrence of `key` anywhere in the content, with case, as a plain substring
//      (so VERSIONS: is found inside MENUVERSIONS: when that comes first);
//   2. none: "ERROR";
//   3. from the start of that occurrence, the first double quote or line break; a line break, or
//      neither before the end, makes the entry malformed;
//   4. after that quote, up to the next double quote or line break: a line break makes the entry
//      malformed; neither before the end gives the rest of the content; otherwise the characters
//      between the quotes (possibly none);
//   5. a malformed first occurrence gives "ERROR": later occurrences are never considered.
// A line break is LF or CR.
//
// Consumers decide between the file and their own built-in texts by loaded(): a loaded table
// gives every text of the consumer through Lookup (no per-key fallback), an absent one gives every
// built-in text (ConsumerTexts below).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kor {

constexpr size_t kMaxTextTableBytes = 1 << 20;  // 1 MiB

class TextTable {
 public:
  // An unloaded table.
  TextTable() = default;

  // A table over `bytes_read` (what a read returned); loaded when it holds at least one byte.
  // Content past the first zero byte is dropped; more than kMaxTextTableBytes is not loaded.
  static TextTable FromBytes(std::string_view bytes_read);

  // Reads the file at `host_path` whole (bounded); not loaded when it cannot be opened or read,
  // is empty, or holds more than kMaxTextTableBytes. Callers that must hold the file without
  // sharing read it themselves and hand the bytes to FromBytes.
  static TextTable FromFile(const std::string& host_path);

  bool loaded() const { return loaded_; }

  // The text of `key` (with its colon), or "ERROR" (see the rules above).
  std::string Lookup(std::string_view key) const;

  // The same rule, but nothing (rather than "ERROR") for a missing or malformed entry: the
  // service keeps a null text for those.
  std::optional<std::string> Find(std::string_view key) const;

 private:
  std::string content_;
  bool loaded_ = false;
};

// One text of a consumer: its key and the consumer's built-in text for it.
struct BuiltInText {
  const char* key;
  const char* text;
};

// The texts of one consumer, fixed when it loads them: from a loaded table every text is its
// Lookup, otherwise every text is the built-in one.
class ConsumerTexts {
 public:
  ConsumerTexts(const TextTable& table, const std::vector<BuiltInText>& texts);
  // The text of `key`; a key the consumer did not list gives "ERROR" when the table is loaded
  // and "" when it is not.
  const std::string& Get(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> texts_;
  std::string missing_;
};

// The 79 keys of the table, in the order the shipped file lists them (VERSIONS: before
// MENUVERSIONS:).
extern const std::vector<const char*> kTextTableKeys;

// The built-in texts of keys that only the table itself defines (the other built-ins belong to
// the screens that show them).
extern const std::vector<BuiltInText> kTextTableOwnBuiltIns;

}  // namespace kor
