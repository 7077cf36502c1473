// One hive of the machine's registry in memory, and its file form.
//
// A key has a name, values in the order they were first set, and subkeys ordered by their names
// without regard to case (code page 1252), which is the order enumeration gives. Names keep the
// case they were created with; looking them up ignores it. A value is a type number and its exact
// bytes (a string value holds its terminating zero as written).
//
// File form (JSON, UTF-8; names and texts converted from code page 1252):
//
//   {"format": "korvane-registry-hive", "version": 1,
//    "root": {"name": "", "values": [...], "subkeys": [{"name": "SOFTWARE", ...}, ...]}}
//
// and each value is {"name": N, "type": "REG_SZ", "data": D} where D is the text without its
// terminating zero (REG_SZ, REG_EXPAND_SZ that end in exactly one zero), a number (REG_DWORD of 4
// bytes), a list of texts (REG_MULTI_SZ that are well-formed: each text and the list ending in a
// zero); every other value is {"name": N, "type": T, "hex": "0a0b..."}. Types without a name
// are written as numbers. ParseHive refuses anything else (a message says where).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegString = 1;        // REG_SZ
constexpr uint32_t kRegExpandString = 2;  // REG_EXPAND_SZ
constexpr uint32_t kRegBinary = 3;        // REG_BINARY
constexpr uint32_t kRegDword = 4;         // REG_DWORD (little-endian)
constexpr uint32_t kRegMultiString = 7;   // REG_MULTI_SZ

// "REG_SZ" ... for the named types, else nullptr.
const char* RegistryTypeName(uint32_t type);
// The type of "REG_SZ" ... (either case), or nothing.
std::optional<uint32_t> RegistryTypeFromName(std::string_view name);

struct RegistryValue {
  std::string name;
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

struct RegistryNode {
  std::string name;
  std::vector<RegistryValue> values;
  std::vector<RegistryNode> subkeys;  // ordered by UpperCase1252 of the name, then bytes

  RegistryNode* Subkey(std::string_view wanted);
  const RegistryNode* Subkey(std::string_view wanted) const;
  // The subkey named `name`, made when missing (kept in order).
  RegistryNode* AddSubkey(std::string_view wanted, bool* created);
  // Removes the subkey; false when there is none.
  bool RemoveSubkey(std::string_view wanted);
  RegistryValue* Value(std::string_view wanted);
  const RegistryValue* Value(std::string_view wanted) const;
  // Sets a value (replacing one of the same name in its place, keeping the stored name's case).
  void SetValue(std::string_view wanted, uint32_t type, std::vector<uint8_t> data);
  bool RemoveValue(std::string_view wanted);
};

// The JSON text of a hive.
std::string HiveToJson(const RegistryNode& root);
// Reads a hive back; nothing and *error on a text that is not one.
std::optional<RegistryNode> ParseHive(std::string_view text, std::string* error);

// Value bytes of the common kinds.
std::vector<uint8_t> StringBytes(std::string_view text);  // text and its terminating zero
std::vector<uint8_t> DwordBytes(uint32_t value);
std::vector<uint8_t> MultiStringBytes(const std::vector<std::string>& texts);

}  // namespace win32
