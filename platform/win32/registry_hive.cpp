/*
 * Converts a hive between its in-memory tree of RegistryNode keys and RegistryValue values and a
 * JSON document marked with a format name and version 1. Names and text data are code page 1252
 * bytes in memory and UTF-8 in the document. Each value is written in the plainest form its bytes
 * allow, with hex as the fallback, so any bytes survive a round trip. ParseHive checks the marker,
 * then NodeFromJson and ValueFromJson rebuild the tree; they refuse duplicate names, text that
 * cannot be converted, data that does not fit its type, and nesting deeper than 512. Subkeys stay
 * sorted by case-folded name through AddSubkey, and values stay in the order they were first set.
 */
#include "platform/win32/registry_hive.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/win32/json_fields.h"
#include "platform/win32/windows_1252.h"

namespace win32 {

namespace {

using json = nlohmann::json;

// Upper-cases each byte by code page 1252 rules, so "Software" and "SOFTWARE" fold to the same
// text.
std::string Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = UpperCase1252(c);
  return out;
}

// Sorts by folded name first. When two folded names are equal, the stored bytes decide the order.
bool Before(const RegistryNode& a, std::string_view folded_b, std::string_view b) {
  const std::string fa = Folded(a.name);
  return fa != folded_b ? fa < folded_b : a.name < b;
}

constexpr struct {
  uint32_t type;
  const char* name;
} kTypeNames[] = {
    {0, "REG_NONE"},   {1, "REG_SZ"},        {2, "REG_EXPAND_SZ"},
    {3, "REG_BINARY"}, {4, "REG_DWORD"},     {5, "REG_DWORD_BIG_ENDIAN"},
    {6, "REG_LINK"},   {7, "REG_MULTI_SZ"},  {11, "REG_QWORD"},
};

// Writes two lower-case digits per byte, so {0x0A, 0xFF} becomes "0aff".
std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Accepts digits in either case. An odd length or a non-hex character fails, and *out may then
// hold the bytes decoded before the bad pair.
bool FromHex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = text[i + k];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return false;
      v = v * 16 + d;
    }
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

std::string Utf8(std::string_view bytes) {
  return Windows1252ToUtf8(bytes);
}

// The texts of a well-formed string list, or nothing.
std::optional<std::vector<std::string>> SplitMultiString(const std::vector<uint8_t>& data) {
  // Example: "a\0b\0\0" gives {"a", "b"}, and a lone "\0" gives an empty list. Because the last
  // byte is zero, the inner scan always stops inside the buffer.
  if (data.empty() || data.back() != 0) return std::nullopt;
  std::vector<std::string> texts;
  size_t i = 0;
  while (i + 1 < data.size()) {
    size_t j = i;
    while (data[j] != 0) ++j;
    if (j == i) return std::nullopt;  // an empty text inside the list
    texts.emplace_back(reinterpret_cast<const char*>(data.data() + i), j - i);
    i = j + 1;
  }
  // Refuses a list that lacks the closing extra zero, such as "a\0".
  if (i != data.size() - 1) return std::nullopt;
  return texts;
}

// A string is written as text only when its single zero is the last byte, so {'h',0,'i',0} becomes
// hex "68006900". A DWORD is written as a number only at exactly 4 bytes. A type without a name in
// kTypeNames is written as a number.
json ValueToJson(const RegistryValue& v) {
  json out;
  out["name"] = Utf8(v.name);
  if (const char* n = RegistryTypeName(v.type))
    out["type"] = n;
  else
    out["type"] = v.type;
  const auto& d = v.data;
  if ((v.type == kRegString || v.type == kRegExpandString) && !d.empty() && d.back() == 0 &&
      std::find(d.begin(), d.end() - 1, 0) == d.end() - 1) {
    out["data"] = Utf8(std::string_view(reinterpret_cast<const char*>(d.data()), d.size() - 1));
  } else if (v.type == kRegDword && d.size() == 4) {
    // The bytes are read little-endian, so {0x01, 0x02, 0, 0} gives 513.
    out["data"] = static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 |
                  static_cast<uint32_t>(d[2]) << 16 | static_cast<uint32_t>(d[3]) << 24;
  } else if (auto texts = v.type == kRegMultiString ? SplitMultiString(d) : std::nullopt) {
    json list = json::array();
    for (const std::string& t : *texts) list.push_back(Utf8(t));
    out["data"] = list;
  } else {
    out["hex"] = ToHex(d);
  }
  return out;
}

json NodeToJson(const RegistryNode& node) {
  json out;
  out["name"] = Utf8(node.name);
  json values = json::array();
  for (const RegistryValue& v : node.values) values.push_back(ValueToJson(v));
  out["values"] = std::move(values);
  json subkeys = json::array();
  for (const RegistryNode& k : node.subkeys) subkeys.push_back(NodeToJson(k));
  out["subkeys"] = std::move(subkeys);
  return out;
}

// Fails for a JSON value that is not a string, or when Utf8ToWindows1252 reports a failure.
bool Bytes1252(const json& j, std::string* out) {
  return j.is_string() && Utf8ToWindows1252(j.get<std::string>(), out);
}

// "hex" takes precedence over "data" for every type. A type may be a name, matched without regard
// to case, or a number that fits in uint32.
bool ValueFromJson(const json& j, RegistryValue* v, std::string* error) {
  if (!j.is_object() || !j.contains("name") || !Bytes1252(j["name"], &v->name)) {
    *error = "a value without a name";
    return false;
  }
  const std::string where = "value \"" + Utf8(v->name) + "\": ";
  // A missing type becomes a null JSON value, which leads to the "expected a type" error.
  const json& t = j.contains("type") ? j["type"] : json();
  if (t.is_string()) {
    auto type = RegistryTypeFromName(t.get<std::string>());
    if (!type) {
      *error = where + "unknown type " + t.get<std::string>();
      return false;
    }
    v->type = *type;
  } else if (auto number = json_fields::Integer<uint32_t>(t)) {
    v->type = *number;
  } else {
    *error = where + "expected a type";
    return false;
  }
  if (j.contains("hex")) {
    if (!j["hex"].is_string() || !FromHex(j["hex"].get<std::string>(), &v->data)) {
      *error = where + "hex: expected pairs of hexadecimal digits";
      return false;
    }
    return true;
  }
  const json& d = j.contains("data") ? j["data"] : json();
  std::string text;
  // Text with a zero inside is refused so that each byte sequence has only one form: ValueToJson
  // writes such data as hex.
  if ((v->type == kRegString || v->type == kRegExpandString) && Bytes1252(d, &text)) {
    if (text.find('\0') != std::string::npos) {
      *error = where + "a text with a zero inside is written as hex";
      return false;
    }
    v->data = StringBytes(text);
  } else if (auto dword = json_fields::Integer<uint32_t>(d); v->type == kRegDword && dword) {
    v->data = DwordBytes(*dword);
  } else if (v->type == kRegMultiString && d.is_array()) {
    std::vector<std::string> texts;
    for (const json& e : d) {
      // Empty texts are refused because SplitMultiString treats an empty text as malformed, so
      // such data only round-trips as hex.
      if (!Bytes1252(e, &text) || text.empty() || text.find('\0') != std::string::npos) {
        *error = where + "expected a list of non-empty texts";
        return false;
      }
      texts.push_back(text);
    }
    v->data = MultiStringBytes(texts);
  } else {
    *error = where + "data does not fit the type (use hex)";
    return false;
  }
  return true;
}

// A depth of 0 is the root. The root's own name is read but not checked; only subkey names must be
// non-empty and free of backslashes.
bool NodeFromJson(const json& j, RegistryNode* node, int depth, std::string* error) {
  if (depth > 512) {
    *error = "keys nested too deeply";
    return false;
  }
  if (!j.is_object() || !j.contains("name") || !Bytes1252(j["name"], &node->name)) {
    *error = "a key without a name";
    return false;
  }
  if (j.contains("values")) {
    if (!j["values"].is_array()) {
      *error = "key \"" + Utf8(node->name) + "\": values: expected a list";
      return false;
    }
    for (const json& jv : j["values"]) {
      RegistryValue v;
      if (!ValueFromJson(jv, &v, error)) {
        *error = "key \"" + Utf8(node->name) + "\": " + *error;
        return false;
      }
      // Value names collide without regard to case, so "Path" and "PATH" in the same key are
      // refused.
      if (node->Value(v.name) != nullptr) {
        *error = "key \"" + Utf8(node->name) + "\": value \"" + Utf8(v.name) + "\" given twice";
        return false;
      }
      node->values.push_back(std::move(v));
    }
  }
  if (j.contains("subkeys")) {
    if (!j["subkeys"].is_array()) {
      *error = "key \"" + Utf8(node->name) + "\": subkeys: expected a list";
      return false;
    }
    for (const json& jk : j["subkeys"]) {
      RegistryNode k;
      // An error from a nested key is passed up unchanged, naming only the innermost key.
      if (!NodeFromJson(jk, &k, depth + 1, error)) return false;
      if (k.name.empty() || k.name.find('\\') != std::string::npos) {
        *error = "key \"" + Utf8(node->name) + "\": a subkey name is empty or holds a backslash";
        return false;
      }
      bool created = false;
      // AddSubkey both detects a duplicate and places an empty node in sorted position. The parsed
      // subtree, which has the same name, then replaces that empty node.
      RegistryNode* slot = node->AddSubkey(k.name, &created);
      if (!created) {
        *error = "key \"" + Utf8(node->name) + "\": subkey \"" + Utf8(k.name) + "\" given twice";
        return false;
      }
      *slot = std::move(k);
    }
  }
  return true;
}

}  // namespace

// Returns null for any type not in kTypeNames.
const char* RegistryTypeName(uint32_t type) {
  for (const auto& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  return nullptr;
}

std::optional<uint32_t> RegistryTypeFromName(std::string_view name) {
  for (const auto& t : kTypeNames) {
    if (EqualIgnoringCase1252(name, t.name)) return t.type;
  }
  return std::nullopt;
}

// Linear scan; returns the first subkey whose name matches without regard to case.
RegistryNode* RegistryNode::Subkey(std::string_view wanted) {
  for (RegistryNode& k : subkeys) {
    if (EqualIgnoringCase1252(k.name, wanted)) return &k;
  }
  return nullptr;
}

// Reuses the non-const lookup, which changes nothing.
const RegistryNode* RegistryNode::Subkey(std::string_view wanted) const {
  return const_cast<RegistryNode*>(this)->Subkey(wanted);
}

// Example: with subkeys {"Apple", "cherry"}, "Banana" folds to "BANANA" and is inserted before
// "cherry", the first subkey not ordered before it. An existing match is returned with its stored
// case unchanged.
RegistryNode* RegistryNode::AddSubkey(std::string_view wanted, bool* created) {
  if (RegistryNode* k = Subkey(wanted)) {
    *created = false;
    return k;
  }
  *created = true;
  const std::string folded = Folded(wanted);
  auto at = std::find_if(subkeys.begin(), subkeys.end(),
                         [&](const RegistryNode& k) { return !Before(k, folded, wanted); });
  RegistryNode node;
  node.name = std::string(wanted);
  return &*subkeys.insert(at, std::move(node));
}

// Removes the first matching subkey together with its whole subtree. Returns false when no subkey
// matches.
bool RegistryNode::RemoveSubkey(std::string_view wanted) {
  for (auto it = subkeys.begin(); it != subkeys.end(); ++it) {
    if (EqualIgnoringCase1252(it->name, wanted)) {
      subkeys.erase(it);
      return true;
    }
  }
  return false;
}

RegistryValue* RegistryNode::Value(std::string_view wanted) {
  for (RegistryValue& v : values) {
    if (EqualIgnoringCase1252(v.name, wanted)) return &v;
  }
  return nullptr;
}

const RegistryValue* RegistryNode::Value(std::string_view wanted) const {
  return const_cast<RegistryNode*>(this)->Value(wanted);
}

// Replacing a value keeps its position and stored name case. A new value is appended, which keeps
// values in the order they were first set.
void RegistryNode::SetValue(std::string_view wanted, uint32_t type, std::vector<uint8_t> data) {
  if (RegistryValue* v = Value(wanted)) {
    v->type = type;
    v->data = std::move(data);
    return;
  }
  values.push_back({std::string(wanted), type, std::move(data)});
}

bool RegistryNode::RemoveValue(std::string_view wanted) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (EqualIgnoringCase1252(it->name, wanted)) {
      values.erase(it);
      return true;
    }
  }
  return false;
}

// Indents by one space and ends the text with a newline.
std::string HiveToJson(const RegistryNode& root) {
  json doc;
  doc["format"] = "korvane-registry-hive";
  doc["version"] = 1;
  doc["root"] = NodeToJson(root);
  return doc.dump(1) + "\n";
}

// Parsing runs with exceptions turned off, so malformed text comes back as a discarded value. The
// catch handles exceptions thrown by later field access.
std::optional<RegistryNode> ParseHive(std::string_view text, std::string* error) try {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "not JSON";
    return std::nullopt;
  }
  if (json_fields::TextAt(doc, "format") != "korvane-registry-hive" ||
      json_fields::IntegerAt<int>(doc, "version") != 1) {
    *error = "not a registry hive of version 1";
    return std::nullopt;
  }
  RegistryNode root;
  if (!doc.contains("root") || !NodeFromJson(doc["root"], &root, 0, error)) {
    // NodeFromJson fills *error on each of its own failures, so *error is still empty here only
    // when "root" is absent and the caller passed an empty string.
    if (error->empty()) *error = "no root key";
    return std::nullopt;
  }
  return root;
} catch (const json::exception& e) {
  *error = e.what();
  return std::nullopt;
}

// "hi" becomes {'h', 'i', 0}.
std::vector<uint8_t> StringBytes(std::string_view text) {
  std::vector<uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// 0x12345678 becomes {0x78, 0x56, 0x34, 0x12}.
std::vector<uint8_t> DwordBytes(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// Each text is followed by a zero, and one more zero ends the list: {"PartMgr"} gives
// "PartMgr\0\0", and an empty list gives {0}.
std::vector<uint8_t> MultiStringBytes(const std::vector<std::string>& texts) {
  std::vector<uint8_t> out;
  for (const std::string& t : texts) {
    out.insert(out.end(), t.begin(), t.end());
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

}  // namespace win32
