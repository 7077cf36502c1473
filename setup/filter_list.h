// Editing a class filter list (a string-list value such as the disk class's UpperFilters).
//
// The value is read into an 80-byte buffer; names are compared without regard to case. Adding a
// name that is there (in any case) writes nothing; otherwise the name goes after the last one and
// the value is written back with its length grown by the name's length + 1. Removing takes out
// every occurrence, the length shrinking by the name's length + 1 for each. The new value is built
// in a buffer of its own from the names up to the list's end (so a value with bytes past its
// closing empty string loses those too), and the old one is walked only within its length.
// A new value longer than the buffer is not written (it could not be read back): the edit fails
// as a value too long to read does.
//
// A value that cannot be read (absent, or longer than the buffer): for a list where it is
// required (`required`, the disk class) the box "Well - it failed the query!" titled "unknown" is
// shown and the edit fails; otherwise an absent value is an empty list when adding and success
// when removing (a value too long still fails).
#pragma once
#include <string>
#include <vector>

#include "platform/win32/registry.h"

namespace setup {

constexpr uint32_t kFilterListBufferBytes = 80;

// The names of a string-list value's bytes (up to the first empty one, within `bytes`).
std::vector<std::string> SplitMultiString(const std::vector<uint8_t>& bytes);

// Edits `value_name` of the key `key_path` (below HKLM). False when the edit failed.
bool EditFilterList(win32::Registry& registry, const std::string& key_path,
                    const std::string& value_name, const std::string& entry, bool install,
                    bool required);

}  // namespace setup
