/*
 * Reads a string-list registry value, adds or removes one name compared without regard to case,
 * and writes the rebuilt list back. SplitMultiString turns the bytes read into names.
 * EditFilterList decides from the key and value lookups whether any write is needed, and it
 * refuses a rebuilt value that would not fit the read buffer.
 */
#include "setup/filter_list.h"

#include <strings.h>

#include "setup/message_box.h"

namespace setup {
namespace {

bool SameName(const std::string& a, const std::string& b) {
  // Comparing lengths first makes strncasecmp compare whole names, so "Kor" matches "KOR" but not
  // "Kordrv".
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::vector<std::string> SplitMultiString(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t end = i;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    if (end == i) break;  // the empty string ends the list
    names.emplace_back(reinterpret_cast<const char*>(bytes.data()) + i, end - i);
    // Steps past the zero. Bytes 'A', 0, 'B', 'C' with no final zero still give the names A and
    // BC, the last one cut off at the end of the bytes.
    i = end + 1;
  }
  return names;
}

bool EditFilterList(win32::Registry& registry, const std::string& key_path,
                    const std::string& value_name, const std::string& entry, bool install,
                    bool required) {
  win32::RegistryKey key;
  win32::ErrorCode e = install ? registry.CreateKey(win32::Registry::Root(win32::Hive::kLocalMachine),
                                                    key_path, win32::kKeyAllAccess, &key)
                               : registry.OpenKey(win32::Registry::Root(win32::Hive::kLocalMachine),
                                                  key_path, win32::kKeyAllAccess, &key);
  // A missing key is accepted only when removing from a list that is not required. Creating the
  // key for an install accepts no error.
  if (e != win32::kOk && !(e == win32::kErrorFileNotFound && !install && !required)) return false;
  if (e == win32::kErrorFileNotFound) return true;  // removing from a class that has no list

  uint8_t buffer[kFilterListBufferBytes] = {};
  // The size goes in as the buffer's capacity and comes back as the number of bytes read, so only
  // those bytes are split.
  uint32_t size = sizeof buffer;
  uint32_t type = 0;
  e = registry.QueryValue(key, value_name, &type, buffer, &size);
  std::vector<std::string> names;
  if (e == win32::kOk) {
    names = SplitMultiString(std::vector<uint8_t>(buffer, buffer + size));
  } else if (required || e != win32::kErrorFileNotFound) {
    if (required) ShowMessageBox("Well - it failed the query!", "unknown");
    return false;
  } else if (!install) {
    return true;  // nothing to remove
  }

  std::vector<std::string> kept;
  size_t removed = 0;
  bool present = false;
  // On install every matching name is kept, and on removal every one is dropped; removed counts
  // the matches either way.
  for (const std::string& n : names) {
    if (SameName(n, entry)) {
      present = true;
      ++removed;
      if (install) kept.push_back(n);
    } else {
      kept.push_back(n);
    }
  }
  if (install && present) return true;
  if (!install && removed == 0) return true;
  if (install) kept.push_back(entry);
  std::vector<uint8_t> value;
  for (const std::string& n : kept) {
    value.insert(value.end(), n.begin(), n.end());
    value.push_back(0);
  }
  // The extra zero closes the list, so names A and B give 'A', 0, 'B', 0, 0, which is 5 bytes.
  value.push_back(0);
  if (value.size() > kFilterListBufferBytes) {
    // A list that could no longer be read would stop every later edit, its removal included.
    if (required) ShowMessageBox("Well - it failed the query!", "unknown");
    return false;
  }
  return registry.SetValue(key, value_name, win32::kRegMultiString, value.data(), value.size()) == win32::kOk;
}

}  // namespace setup
