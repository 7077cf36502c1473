/*
 * Service registrations are stored and read as registry values under the Services key. Create
 * validates a config and writes Type, Start, ErrorControl, ImagePath, DisplayName and, when they
 * apply, Group and ObjectName into one subkey. Read rebuilds a ServiceConfig from them and fills
 * defaults for missing values. Delete and Names go through Read, so only subkeys with a 4-byte
 * Type count as services. SplitServiceCommandLine stands apart from the registry: it expands the
 * root variables in an ImagePath and splits it into program and arguments, asking a
 * caller-supplied callback which prefixes name existing files.
 */
#include "platform/win32/service_database.h"

#include <cstring>

#include "platform/win32/windows_1252.h"

namespace win32 {
namespace {

const char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";

// Encodes a string value with its terminating zero, as REG_SZ data is stored.
std::vector<uint8_t> Text(const std::string& s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

// Drops the first zero and everything after it; data without any zero is kept whole, e.g. bytes
// "ab\0c" read as "ab".
std::string AsText(const std::vector<uint8_t>& data) {
  std::string s(data.begin(), data.end());
  const size_t zero = s.find('\0');
  if (zero != std::string::npos) s.resize(zero);
  return s;
}

bool ReadNumber(Registry& r, const RegistryKey& key, const char* name, uint32_t* out) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // Only a REG_DWORD of exactly 4 bytes counts; anything else leaves *out untouched so the caller
  // can apply its default.
  if (r.QueryValue(key, name, &type, &data) != kOk || type != kRegDword || data.size() != 4) {
    return false;
  }
  std::memcpy(out, data.data(), 4);
  return true;
}

std::string ReadText(Registry& r, const RegistryKey& key, const char* name) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // A missing value and one of another type both read as an empty string.
  if (r.QueryValue(key, name, &type, &data) != kOk) return "";
  if (type != kRegString && type != kRegExpandString) return "";
  return AsText(data);
}

std::string Upper(std::string s) {
  for (char& c : s) c = UpperCase1252(c);
  return s;
}

// Replaces %SystemRoot% and %windir% (any case) by the Windows directory.
std::string ExpandRoot(const std::string& text, const std::string& windows_directory) {
  std::string out;
  // Each position is tried against both names, and replaced text is copied without being scanned
  // again. E.g. "%systemroot%\x.exe" with directory "C:\WINDOWS" gives "C:\WINDOWS\x.exe"; a
  // trailing "%WIN" is copied as is because the shorter substring cannot match.
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const char* var : {"%SYSTEMROOT%", "%WINDIR%"}) {
      const size_t n = std::strlen(var);
      if (Upper(text.substr(i, n)) == var) {
        out += windows_directory;
        i += n;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::vector<std::string> SplitArguments(const std::string& text) {
  std::vector<std::string> args;
  std::string current;
  // `any` marks that the current argument has begun, so a quoted empty pair yields an empty
  // argument while runs of blanks yield none: `-a "b c" ""` gives "-a", "b c" and "".
  bool quoted = false, any = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) args.push_back(current);
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) args.push_back(current);
  return args;
}

}  // namespace

const char* ServiceStateName(uint32_t state) {
  switch (state) {
    case kServiceStopped: return "STOPPED";
    case kServiceStartPending: return "START_PENDING";
    case kServiceStopPending: return "STOP_PENDING";
    case kServiceRunning: return "RUNNING";
    case kServiceContinuePending: return "CONTINUE_PENDING";
    case kServicePausePending: return "PAUSE_PENDING";
    case kServicePaused: return "PAUSED";
    default: return "UNKNOWN";
  }
}

ErrorCode CheckServiceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxServiceName ||
      name.find_first_of("\\/") != std::string_view::npos || name.find('\0') != name.npos) {
    return kErrorInvalidName;
  }
  return kOk;
}

ServiceDatabase::ServiceDatabase(machine::Machine machine)
    : machine_(machine), registry_(std::move(machine)) {}

ErrorCode ServiceDatabase::Create(const ServiceConfig& c) {
  if (ErrorCode e = CheckServiceName(c.name); e != kOk) return e;
  // Own-process and shared-process services need a program to run; other types may leave ImagePath
  // empty.
  if (c.image_path.empty() && (c.service_type & (kServiceOwnProcess | kServiceShareProcess))) {
    return kErrorInvalidParameter;
  }
  if (c.start_type > kStartDisabled) return kErrorInvalidParameter;
  ServiceConfig existing;
  // Any readable registration of the same name, in any case, blocks creation; a subkey without a
  // Type value does not count.
  if (Read(c.name, &existing) == kOk) return kErrorServiceExists;
  RegistryKey services, key;
  if (ErrorCode e = registry_.CreateKey(Registry::Root(Hive::kLocalMachine), kServicesKey,
                                        kKeyAllAccess, &services);
      e != kOk) {
    return e;
  }
  if (ErrorCode e = registry_.CreateKey(services, c.name, kKeyAllAccess, &key); e != kOk) return e;
  const auto number = [&](const char* name, uint32_t v) {
    return registry_.SetValue(key, name, kRegDword, &v, 4);
  };
  const auto text = [&](const char* name, uint32_t type, const std::string& v) {
    const std::vector<uint8_t> bytes = Text(v);
    return registry_.SetValue(key, name, type, bytes.data(), bytes.size());
  };
  ErrorCode e = number("Type", c.service_type);
  if (e == kOk) e = number("Start", c.start_type);
  if (e == kOk) e = number("ErrorControl", c.error_control);
  // ImagePath is written even when empty, so every registration made here has one.
  if (e == kOk) e = text("ImagePath", kRegExpandString, c.image_path);
  if (e == kOk) e = text("DisplayName", kRegString, c.display_name.empty() ? c.name : c.display_name);
  if (e == kOk && !c.group.empty()) e = text("Group", kRegString, c.group);
  if (e == kOk && (c.service_type & (kServiceOwnProcess | kServiceShareProcess))) {
    // An account name is stored only for process services, defaulting to LocalSystem.
    e = text("ObjectName", kRegString, c.object_name.empty() ? "LocalSystem" : c.object_name);
  }
  // If any value fails, the whole subkey is removed so a later Read sees no partial registration.
  if (e != kOk) registry_.DeleteTree(services, c.name);  // no half-made registration
  return e;
}

ErrorCode ServiceDatabase::Read(std::string_view name, ServiceConfig* c) const {
  if (ErrorCode e = CheckServiceName(name); e != kOk) return e;
  RegistryKey services, key;
  if (registry_.OpenKey(Registry::Root(Hive::kLocalMachine), kServicesKey, kKeyRead, &services) !=
          kOk ||
      registry_.OpenKey(services, name, kKeyRead, &key) != kOk) {
    return kErrorServiceDoesNotExist;
  }
  ServiceConfig out;
  // A subkey without a 4-byte DWORD Type is not a service, so it reads as missing.
  if (!ReadNumber(registry_, key, "Type", &out.service_type)) return kErrorServiceDoesNotExist;
  // The name comes from the opened key rather than the argument, so it keeps the stored spelling.
  out.name = key.names.back();
  // A missing Start means on demand, a missing ErrorControl means 0, and missing texts read empty;
  // *c is written only once the Type check has passed.
  if (!ReadNumber(registry_, key, "Start", &out.start_type)) out.start_type = kStartOnDemand;
  if (!ReadNumber(registry_, key, "ErrorControl", &out.error_control)) out.error_control = 0;
  out.image_path = ReadText(registry_, key, "ImagePath");
  out.display_name = ReadText(registry_, key, "DisplayName");
  out.group = ReadText(registry_, key, "Group");
  out.object_name = ReadText(registry_, key, "ObjectName");
  *c = out;
  return kOk;
}

ErrorCode ServiceDatabase::Delete(std::string_view name) {
  ServiceConfig c;
  // Reading first limits deletion to real services and yields the stored name for DeleteTree,
  // which also removes any subkeys.
  if (ErrorCode e = Read(name, &c); e != kOk) return e;
  RegistryKey services;
  if (ErrorCode e = registry_.OpenKey(Registry::Root(Hive::kLocalMachine), kServicesKey,
                                      kKeyAllAccess, &services);
      e != kOk) {
    return e;
  }
  return registry_.DeleteTree(services, c.name);
}

std::vector<std::string> ServiceDatabase::Names() const {
  std::vector<std::string> names;
  RegistryKey services;
  if (registry_.OpenKey(Registry::Root(Hive::kLocalMachine), kServicesKey, kKeyRead, &services) !=
      kOk) {
    return names;
  }
  std::string name;
  ServiceConfig c;
  // Walks the indices until EnumKey fails; subkeys that Read rejects are skipped and the rest are
  // listed in their stored case.
  for (uint32_t i = 0; registry_.EnumKey(services, i, &name) == kOk; ++i) {
    if (Read(name, &c) == kOk) names.push_back(c.name);
  }
  return names;
}

ServiceCommandLine SplitServiceCommandLine(const std::string& image_path,
                                           const std::string& windows_directory,
                                           bool (*exists)(const std::string&, void*),
                                           void* context) {
  const std::string line = ExpandRoot(image_path, windows_directory);
  ServiceCommandLine out;
  size_t start = line.find_first_not_of(" \t");
  // A blank or empty line gives an empty program and no arguments.
  if (start == std::string::npos) return out;
  if (line[start] == '"') {
    const size_t end = line.find('"', start + 1);
    // An unclosed quote makes the rest of the line the program, with no arguments.
    out.program = line.substr(start + 1, end == std::string::npos ? std::string::npos
                                                                   : end - start - 1);
    if (end != std::string::npos) out.arguments = SplitArguments(line.substr(end + 1));
    return out;
  }
  size_t cut = line.find_first_of(" \t", start);
  bool found = false;
  // Tries each blank from the first onward and cuts at the first one after which the prefix
  // exists. For "C:\Program Files\A\x.exe -a", where only the full x.exe path exists, the blank
  // after Program fails and the one after x.exe succeeds, giving program "C:\Program
  // Files\A\x.exe" and argument "-a".
  for (size_t at = cut; at != std::string::npos; at = line.find_first_of(" \t", at + 1)) {
    if (exists != nullptr && exists(line.substr(start, at - start), context)) {
      cut = at;
      found = true;
      break;
    }
  }
  // When no prefix exists the whole line is tried; if that also fails, or there is no callback,
  // the cut stays at the first blank.
  if (!found && exists != nullptr && exists(line.substr(start), context)) cut = std::string::npos;
  out.program = line.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
  // The remainder starts with the blank, which SplitArguments skips.
  if (cut != std::string::npos) out.arguments = SplitArguments(line.substr(cut));
  return out;
}

}  // namespace win32
