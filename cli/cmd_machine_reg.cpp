// korvane machine reg: the machine's registry from the host, in the manner of the system's own
// registry tool (query, add, delete with /v, /ve, /va, /t, /d, /s, /f).
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/win32/registry.h"
#include "platform/win32/windows_1252.h"
#include "cli/command.h"

namespace cli {
namespace {

using win32::ErrorCode;
using win32::Registry;
using win32::RegistryKey;
using json = nlohmann::ordered_json;

// Shared by query, add and delete; the optionals tell an absent /v or /d apart from an empty one,
// and the default separator is the two characters backslash and zero.
struct RegOptions {
  std::string machine;
  std::string key;
  std::optional<std::string> value;  // /v
  bool default_value = false;        // /ve
  bool all_values = false;           // /va (delete)
  std::string type = "REG_SZ";       // /t
  std::optional<std::string> data;   // /d
  std::string separator = "\\0";     // /s (add: list separator)
  bool recurse = false;              // /s (query)
  bool force = false;                // /f
  bool json = false;
};

// Prints the message with the command prefix and hands back the exit code, so callers can write
// return Fail(...).
int Fail(const std::string& message, int code) {
  std::fprintf(stderr, "korvane machine reg: %s\n", message.c_str());
  return code;
}

// Turns a registry error into text with its system number in parentheses; any code not listed
// prints as "error N".
std::string ErrorText(ErrorCode e) {
  switch (e) {
    case win32::kErrorFileNotFound:
      return "the key or value does not exist (2)";
    case win32::kErrorAccessDenied:
      return "access is denied (5); a key with subkeys is deleted whole without /v";
    case win32::kErrorBadPathName:
      return "the key path has an empty name (161)";
    case win32::kErrorInvalidParameter:
      return "a name or the data is too long (87)";
    case win32::kErrorBadDatabase:
      return "the hive file is damaged (1009); it was left as it is";
    default:
      return "error " + std::to_string(e);
  }
}

// Names and texts are stored as code page 1252 bytes; everything shown on the terminal or in JSON
// goes through this conversion.
std::string ToHost(std::string_view bytes) {
  return win32::Windows1252ToUtf8(bytes);
}

// "HKLM\Software\X" -> hive and the path below it (code page 1252).
bool ParseKey(const std::string& text, win32::Hive* hive, std::string* path, std::string* error) {
  // Converted first so the root match and the path work on the bytes the registry holds.
  std::string bytes;
  if (!win32::Utf8ToWindows1252(text, &bytes)) {
    *error = "the key name holds characters outside code page 1252";
    return false;
  }
  // Only the first backslash splits; e.g. "hkcu\Software\X" gives the current user hive and
  // "Software\X", while "HKLM" alone has no slash so the root is the whole text.
  const size_t slash = bytes.find('\\');
  const std::string root = bytes.substr(0, slash);
  if (win32::EqualIgnoringCase1252(root, "HKLM") ||
      win32::EqualIgnoringCase1252(root, "HKEY_LOCAL_MACHINE")) {
    *hive = win32::Hive::kLocalMachine;
  } else if (win32::EqualIgnoringCase1252(root, "HKCU") ||
             win32::EqualIgnoringCase1252(root, "HKEY_CURRENT_USER")) {
    *hive = win32::Hive::kCurrentUser;
  } else {
    *error = "the key must begin with HKLM, HKCU, HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER";
    return false;
  }
  *path = slash == std::string::npos ? "" : bytes.substr(slash + 1);
  return true;
}

// Two uppercase digits per byte with nothing between them, e.g. {0x0A, 0xFF} gives "0AFF".
std::string HexUpper(const std::vector<uint8_t>& data) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The data as the registry tool shows it, and its JSON form.
std::string ShowData(uint32_t type, const std::vector<uint8_t>& data, json* as_json) {
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (type == win32::kRegString || type == win32::kRegExpandString) {
    // Cut at the first NUL so the terminator and anything after it are not shown; data with no NUL
    // is shown whole.
    const std::string text = ToHost(bytes.substr(0, bytes.find('\0')));
    *as_json = text;
    return text;
  }
  // Only exactly 4 bytes are read as a number; a DWORD of any other length falls through to hex.
  if (type == win32::kRegDword && data.size() == 4) {
    // Little-endian: bytes 01 02 00 00 give 0x201; the top byte is widened to uint32 first so a
    // value of 0x80 or more is not shifted as a signed int.
    const uint32_t v = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
    *as_json = v;
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
  }
  if (type == win32::kRegMultiString) {
    std::vector<std::string> texts;
    size_t i = 0;
    // Texts are read until an empty one, so "a\0b\0\0" gives "a" and "b"; without a final NUL the
    // last text runs to the end of the data.
    while (i < bytes.size() && bytes[i] != '\0') {
      const size_t end = std::min(bytes.find('\0', i), bytes.size());
      texts.push_back(ToHost(bytes.substr(i, end - i)));
      i = end + 1;
    }
    *as_json = texts;
    std::string shown;
    // Joined with a literal backslash and zero, the same form add takes, e.g. "a\0b".
    for (size_t k = 0; k < texts.size(); ++k) shown += (k ? "\\0" : "") + texts[k];
    return shown;
  }
  *as_json = json{{"hex", HexUpper(data)}};
  return HexUpper(data);
}

std::string TypeName(uint32_t type) {
  // An unnamed type shows as "REG_" and its number, e.g. 42 gives "REG_42".
  const char* name = win32::RegistryTypeName(type);
  return name != nullptr ? name : "REG_" + std::to_string(type);
}

// Prints one key (its values, then its subkeys' names, or only the value asked for); with
// `recurse` its subkeys too. Returns the error that stopped it.
ErrorCode QueryKey(const Registry& reg, const RegistryKey& key, const RegOptions& o,
                   const std::optional<std::string>& only, json* out, bool* found_value) {
  // The JSON of one key is built alongside its text form, so both modes walk the registry the same
  // way.
  json j{{"key", ToHost(key.FullName())}, {"values", json::array()}};
  std::string text = ToHost(key.FullName()) + "\n";
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // Values are enumerated by index from 0 until the first result other than kOk, which ends the
  // list.
  for (uint32_t i = 0; reg.EnumValue(key, i, &name, &type, &data) == win32::kOk; ++i) {
    // Names are compared without regard to case; an empty only matches the unnamed value for /ve.
    if (only && !win32::EqualIgnoringCase1252(name, *only)) continue;
    *found_value = true;
    json shown;
    const std::string data_text = ShowData(type, data, &shown);
    json v{{"name", ToHost(name)}, {"type", TypeName(type)}};
    // Hex data goes under "hex" and anything else under "data", the two shapes the help text
    // names.
    if (shown.is_object())
      v["hex"] = shown["hex"];
    else
      v["data"] = shown;
    j["values"].push_back(v);
    text += "    " + (name.empty() ? std::string("(Default)") : ToHost(name)) + "    " +
            TypeName(type) + "    " + data_text + "\n";
  }
  std::vector<std::string> subkeys;
  // Names are collected first so the recursion below can open each subkey after this key's output.
  for (uint32_t i = 0; reg.EnumKey(key, i, &name) == win32::kOk; ++i) subkeys.push_back(name);
  // With /v and no /s the JSON has no "subkeys" field.
  if (!only || o.recurse) {
    j["subkeys"] = json::array();
    for (const std::string& s : subkeys) j["subkeys"].push_back(ToHost(s));
  }
  if (!o.json) {
    // The key and its values, then (without /s) the full names of its subkeys; with /v only
    // keys that hold the value.
    const bool any = j["values"].size() > 0;
    // With /v a key that lacks the value prints nothing, so /v /s lists only the keys that hold
    // it.
    if (!only || any) std::printf("%s", text.c_str());
    if (!only && !o.recurse && !subkeys.empty()) {
      std::printf("\n");
      for (const std::string& s : subkeys)
        std::printf("%s\\%s\n", ToHost(key.FullName()).c_str(), ToHost(s).c_str());
    }
    if (!only || any) std::printf("\n");
  }
  // Depth-first: each key is appended to the array before its subkeys, and the first open or query
  // error stops the walk with output already printed left as it is; without /s out is replaced by
  // this one key.
  if (o.recurse) {
    out->push_back(j);
    for (const std::string& s : subkeys) {
      RegistryKey sub;
      if (ErrorCode e = reg.OpenKey(key, s, win32::kKeyRead, &sub)) return e;
      if (ErrorCode e = QueryKey(reg, sub, o, only, out, found_value)) return e;
    }
  } else {
    *out = j;
  }
  return win32::kOk;
}

// Turns /d into the bytes stored for the type, or sets error and returns false.
bool ParseData(const RegOptions& o, uint32_t type, std::vector<uint8_t>* bytes,
               std::string* error) {
  const std::string text = o.data.value_or("");
  std::string converted;
  if (type == win32::kRegDword) {
    // A DWORD without /d is 0; /d given as "" reaches stoull and is refused.
    if (text.empty() && !o.data) {
      *bytes = win32::DwordBytes(0);
      return true;
    }
    try {
      size_t used = 0;
      // Base 0 reads "0x10" as 16, a leading zero as octal ("010" is 8), and anything else as
      // decimal.
      const unsigned long long v = std::stoull(text, &used, 0);
      // used rejects trailing characters such as "12ab", and a leading '-' is refused because
      // stoull accepts "-1" and wraps it; the throw lands in the same catch as stoull's own
      // failures.
      if (used != text.size() || v > 0xFFFFFFFFull || text[0] == '-') throw std::out_of_range("");
      *bytes = win32::DwordBytes(static_cast<uint32_t>(v));
      return true;
    } catch (const std::exception&) {
      *error = "REG_DWORD data must be a number from 0 to 4294967295 (or 0x0 to 0xffffffff)";
      return false;
    }
  }
  // REG_NONE takes hex like REG_BINARY; an empty /d gives zero bytes.
  if (type == win32::kRegBinary || type == win32::kRegNone) {
    bytes->clear();
    if (text.size() % 2 != 0) {
      *error = "binary data must be pairs of hexadecimal digits";
      return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
      const std::string pair = text.substr(i, 2);
      if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        *error = "binary data must be pairs of hexadecimal digits";
        return false;
      }
      // Each pair is checked before conversion, e.g. "0aFF" gives 0x0A and 0xFF.
      bytes->push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return true;
  }
  // The 1252 conversion happens before splitting, so a list is split on the converted bytes.
  if (!win32::Utf8ToWindows1252(text, &converted)) {
    *error = "the data holds characters outside code page 1252";
    return false;
  }
  if (type == win32::kRegMultiString) {
    std::string separator;
    // The separator is converted too and must not be empty; the default is two characters, not a
    // NUL.
    if (!win32::Utf8ToWindows1252(o.separator, &separator) || separator.empty()) {
      *error = "the separator must be one or more characters of code page 1252";
      return false;
    }
    std::vector<std::string> texts;
    size_t i = 0;
    // Empty data gives an empty list; i may reach the size so the text after the last separator is
    // read, and a trailing separator fails: "a\0" leaves i at 3 with end also 3.
    while (!converted.empty() && i <= converted.size()) {
      // For "a\0b": end is 1, giving "a" and i 3; then end is 4, giving "b" and i 6, which stops
      // the loop.
      const size_t end = std::min(converted.find(separator, i), converted.size());
      if (end == i) {
        *error = "a list of texts cannot hold an empty text";
        return false;
      }
      texts.push_back(converted.substr(i, end - i));
      i = end + separator.size();
    }
    *bytes = win32::MultiStringBytes(texts);
    return true;
  }
  *bytes = win32::StringBytes(converted);
  return true;
}

// Without a terminal it answers no, so without /f an unattended overwrite or delete is refused;
// only an answer starting with y or Y accepts, and an empty line or end of input does not.
bool Confirm(const std::string& question) {
  if (!isatty(STDIN_FILENO)) return false;
  std::fprintf(stderr, "%s (Yes/No)? ", question.c_str());
  std::string answer;
  std::getline(std::cin, answer);
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// Dispatches on the verb: "query", "add", and any other name runs the delete path.
int Run(const std::string& verb, const RegOptions& o) {
  std::string error;
  const std::string dir = machine::ResolveMachineDirectory(o.machine);
  if (NoMachine("machine reg " + verb, dir)) return kExitFailure;
  auto machine = machine::LoadMachine(dir, &error);
  if (!machine) return Fail(error, kExitBadInput);
  win32::Hive hive = win32::Hive::kLocalMachine;
  std::string path;
  if (!ParseKey(o.key, &hive, &path, &error)) return Fail(error, kExitBadInput);
  std::optional<std::string> value;
  if (o.value) {
    std::string bytes;
    if (!win32::Utf8ToWindows1252(*o.value, &bytes))
      return Fail("the value name holds characters outside code page 1252", kExitBadInput);
    value = bytes;
  }
  // /ve selects the unnamed value; if /v was also given, the count below refuses the pair anyway.
  if (o.default_value) value = "";
  // Counts the flags given, not the value they leave, so /v with /ve is caught even though value
  // is now "".
  if ((o.value ? 1 : 0) + (o.default_value ? 1 : 0) + (o.all_values ? 1 : 0) > 1)
    return Fail("give only one of /v, /ve and /va", kExitBadInput);

  Registry reg(*machine);
  const RegistryKey root = Registry::Root(hive);
  RegistryKey key;
  if (verb == "query") {
    if (ErrorCode e = reg.OpenKey(root, path, win32::kKeyRead, &key)) return Fail(ErrorText(e), kExitFailure);
    // An array with /s because QueryKey appends one entry per key; otherwise QueryKey replaces
    // this with one object.
    json out = o.recurse ? json::array() : json::object();
    bool found_value = false;
    if (ErrorCode e = QueryKey(reg, key, o, value, &out, &found_value)) return Fail(ErrorText(e), kExitFailure);
    // With /v or /ve and no key holding that value, it fails with the not-found text, like a
    // missing key.
    if (value && !found_value) return Fail(ErrorText(win32::kErrorFileNotFound), kExitFailure);
    if (o.json) PrintJson(out);
    return kExitOk;
  }
  if (verb == "add") {
    if (path.empty()) return Fail("a hive's root cannot be added", kExitBadInput);
    // Only the six listed types can be written.
    std::optional<uint32_t> type = win32::RegistryTypeFromName(o.type);
    if (!type || (*type != win32::kRegString && *type != win32::kRegExpandString &&
                  *type != win32::kRegDword && *type != win32::kRegBinary &&
                  *type != win32::kRegMultiString && *type != win32::kRegNone)) {
      return Fail("/t must be REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_BINARY, REG_MULTI_SZ or REG_NONE",
                  kExitBadInput);
    }
    std::vector<uint8_t> bytes;
    // Data is parsed before the key is created, so bad data changes nothing; without /v or /ve no
    // data is parsed and only the key is made.
    if (value && !ParseData(o, *type, &bytes, &error)) return Fail(error, kExitBadInput);
    bool created = false;
    // created tells whether the key was new; it is reported in the JSON output.
    if (ErrorCode e = reg.CreateKey(root, path, win32::kKeyAllAccess, &key, &created))
      return Fail(ErrorText(e), kExitFailure);
    if (value) {
      // The probe passes null for type and data: only whether the value exists matters.
      const bool exists = reg.QueryValue(key, *value, nullptr, nullptr, nullptr) == win32::kOk;
      // An existing value is replaced only with /f or a yes at a terminal.
      if (exists && !o.force &&
          !Confirm("Value " + (value->empty() ? std::string("(Default)") : ToHost(*value)) +
                   " exists, overwrite")) {
        return Fail("the value exists; add /f to overwrite it", kExitFailure);
      }
      if (ErrorCode e = reg.SetValue(key, *value, *type, bytes.data(), bytes.size()))
        return Fail(ErrorText(e), kExitFailure);
    }
    if (o.json) {
      json out{{"key", ToHost(key.FullName())}, {"created_key", created}};
      if (value) {
        out["value"] = ToHost(*value);
        out["type"] = TypeName(*type);
      }
      PrintJson(out);
    } else {
      std::printf("The operation completed successfully.\n");
    }
    return kExitOk;
  }
  // delete
  if (path.empty()) return Fail("a hive's root cannot be deleted", kExitBadInput);
  // The key is opened before asking, so a missing key is reported without a prompt.
  if (ErrorCode e = reg.OpenKey(root, path, win32::kKeyAllAccess, &key)) return Fail(ErrorText(e), kExitFailure);
  // One description serves the prompt, the refusal and the JSON result.
  const std::string what = value ? "the registry value " + (value->empty() ? std::string("(Default)") : ToHost(*value))
                           : o.all_values ? "all values under the registry key " + ToHost(key.FullName())
                                          : "the registry key " + ToHost(key.FullName());
  if (!o.force && !Confirm("Delete " + what))
    return Fail("not deleted; add /f to delete " + what + " without asking", kExitFailure);
  ErrorCode e = win32::kOk;
  if (value) {
    e = reg.DeleteValue(key, *value);
  } else if (o.all_values) {
    std::string name;
    while (e == win32::kOk && reg.EnumValue(key, 0, &name, nullptr, nullptr) == win32::kOk) e = reg.DeleteValue(key, name);
  } else {
    // The key is removed with everything below it, addressed from the hive's root.
    e = reg.DeleteTree(root, path);
  }
  if (e != win32::kOk) return Fail(ErrorText(e), kExitFailure);
  if (o.json)
    PrintJson(json{{"deleted", what}});
  else
    std::printf("The operation completed successfully.\n");
  return kExitOk;
}

}  // namespace

// One options object serves all three subcommands, and exactly one of them must be given.
void AddMachineRegCommands(CLI::App& machine) {
  CLI::App* reg = machine.add_subcommand(
      "reg",
      "reads and changes the machine's registry (hives HKLM and HKCU under DIR/registry/),\n"
      "as the system's registry tool does");
  reg->require_subcommand(1);
  auto options = std::make_shared<RegOptions>();
  // Captures by reference, which holds because it is only called within this function.
  const auto common = [&](CLI::App* sub) {
    // Lets the options be written as /v, /ve, /s, /f, the way the system's registry tool takes
    // them.
    sub->allow_windows_style_options();
    sub->add_option("key", options->key,
                    "the key: HKLM\\path or HKCU\\path (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER)")
        ->required();
    AddMachineOption(sub, &options->machine);
    AddJsonFlag(sub, &options->json);
    sub->add_option("-v", options->value, "the value's name");
    sub->add_flag("--ve", options->default_value, "the key's unnamed (default) value");
  };
  CLI::App* query = reg->add_subcommand(
      "query",
      "prints the key's values and the names of its subkeys (with /v only that value, with /s\n"
      "every key below it). --json: {\"key\", \"values\": [{\"name\", \"type\", \"data\" or "
      "\"hex\"}],\n\"subkeys\"}, an array of them with /s. Exit 1 when the key or value is "
      "missing.");
  common(query);
  // Under query -s is /s recurse; under add the same letter sets the list separator, a separate
  // field.
  query->add_flag("-s", options->recurse, "every key below, too");
  CLI::App* add = reg->add_subcommand(
      "add",
      "creates the key (and the keys above it) and, with /v or /ve, sets a value. Data: REG_SZ\n"
      "and REG_EXPAND_SZ text (code page 1252), REG_DWORD a number (0x for hexadecimal),\n"
      "REG_BINARY hexadecimal digits, REG_MULTI_SZ texts joined by \\0 (or the /s separator).\n"
      "An existing value is replaced only with /f (or when confirmed at a terminal).");
  common(add);
  add->add_option("-t", options->type, "the value's type (default REG_SZ)");
  add->add_option("-d", options->data, "the value's data");
  add->add_option("-s", options->separator, "separator of REG_MULTI_SZ texts (default \\0)");
  add->add_flag("-f", options->force, "replace an existing value without asking");
  CLI::App* del = reg->add_subcommand(
      "delete",
      "deletes the key with everything below it, or with /v one value, /ve the unnamed value,\n"
      "/va every value of the key. Without /f it asks at a terminal and refuses elsewhere.");
  common(del);
  del->add_flag("--va", options->all_values, "every value of the key");
  del->add_flag("-f", options->force, "delete without asking");
  for (CLI::App* sub : {query, add, del}) {
    // The verb is the subcommand's name, which Run compares with "query" and "add".
    sub->callback([sub, options] { SetExitCode(Run(sub->get_name(), *options)); });
  }
}

}  // namespace cli
