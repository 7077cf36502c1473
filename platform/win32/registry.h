// The machine's registry: hives HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, one file each:
//
//   DIR/registry/HKLM.json, DIR/registry/HKCU.json   the hives (registry_hive.h gives the form)
//   DIR/registry/HKLM.lock, DIR/registry/HKCU.lock   taken by every change
//
// A hive that has no file yet is made with what a new system of the machine's Windows version
// holds (registry_defaults.h) the first time any program touches it.
//
// Every change takes the hive's lock (flock, released by the kernel when a process dies), reads
// the current file, applies itself, writes the whole hive to a temporary file, flushes it to the
// disk and renames it over the hive, then flushes the folder. A reader only opens and reads the
// file, so it sees the hive before a change or after it, never half of one; a writer killed at
// any point leaves the last complete hive, with every change that returned before it. Changes
// from several processes and threads are applied one at a time, none lost. A hive file that
// cannot be read as one is never replaced: every operation on it fails with 1009.
//
// Keys are reached from a hive's root key (Registry::Root) through paths of names joined by
// backslashes ("SOFTWARE\Microsoft"; a trailing backslash is allowed, a leading one or an empty
// name is not: 161). Names of keys and values are code page 1252 bytes, compared without regard
// to case and kept with the case they were created with. A key handle names its key: after the
// key is deleted, operations through it fail with 1018.
//
// Error numbers: 2 no such key or value, 5 a change through a key opened for reading, or
// deleting a key that has subkeys, 87 a name over 255 (key) or 16383 (value) bytes or data over
// kMaxRegistryValueBytes, 234 a buffer too small (its size is then the one needed), 259 no more
// items to enumerate, 1009 a hive file that is no hive, 1018 the key was deleted.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.h"
#include "platform/win32/error_codes.h"
#include "platform/win32/registry_hive.h"

namespace win32 {

enum class Hive { kLocalMachine, kCurrentUser };

// "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER".
const char* HiveName(Hive hive);
// "HKLM", "HKCU" (also the file names).
const char* HiveShortName(Hive hive);

constexpr uint32_t kKeyRead = 1;
constexpr uint32_t kKeyWrite = 2;
constexpr uint32_t kKeyAllAccess = kKeyRead | kKeyWrite;

constexpr size_t kMaxRegistryKeyName = 255;
constexpr size_t kMaxRegistryValueName = 16383;
constexpr size_t kMaxRegistryValueBytes = 1 << 20;
constexpr size_t kMaxHiveFileBytes = 64 << 20;

struct RegistryKey {
  Hive hive = Hive::kLocalMachine;
  std::vector<std::string> names;  // from the hive's root, in their stored case
  uint32_t access = kKeyRead;
  // "HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft".
  std::string FullName() const;
};

struct RegistryKeyInfo {
  uint32_t subkeys = 0;
  uint32_t max_subkey_name = 0;
  uint32_t values = 0;
  uint32_t max_value_name = 0;
  uint32_t max_value_data = 0;
};

class Registry {
 public:
  // The registry of `machine` (its directory, and its facts for new hives).
  explicit Registry(machine::Machine machine);

  // The root key of a hive, with all access.
  static RegistryKey Root(Hive hive);

  // Opens the existing key `path` below `parent`.
  ErrorCode OpenKey(const RegistryKey& parent, std::string_view path, uint32_t access,
                    RegistryKey* key) const;
  // Opens `path` below `parent`, creating every missing key on the way; *created (may be null)
  // tells whether the last one was made. Needs write access to `parent` only when it creates.
  ErrorCode CreateKey(const RegistryKey& parent, std::string_view path, uint32_t access,
                      RegistryKey* key, bool* created = nullptr);
  // Deletes the key `path` below `parent`; one with subkeys is refused (5).
  ErrorCode DeleteKey(const RegistryKey& parent, std::string_view path);
  // Deletes the key `path` below `parent` with all its subkeys.
  ErrorCode DeleteTree(const RegistryKey& parent, std::string_view path);

  // The value's type and bytes.
  ErrorCode QueryValue(const RegistryKey& key, std::string_view name, uint32_t* type,
                       std::vector<uint8_t>* data) const;
  // The same into a caller's buffer: `buffer` may be null to learn the size; *size is the
  // buffer's size on entry and the value's size on return; a smaller buffer gives 234 and no
  // bytes.
  ErrorCode QueryValue(const RegistryKey& key, std::string_view name, uint32_t* type,
                       void* buffer, uint32_t* size) const;
  ErrorCode SetValue(const RegistryKey& key, std::string_view name, uint32_t type,
                     const void* data, size_t size);
  ErrorCode DeleteValue(const RegistryKey& key, std::string_view name);

  // The index-th subkey's name in enumeration order (by name without regard to case); 259 past
  // the last.
  ErrorCode EnumKey(const RegistryKey& key, uint32_t index, std::string* name) const;
  // The index-th value in the order values were first set; 259 past the last.
  ErrorCode EnumValue(const RegistryKey& key, uint32_t index, std::string* name, uint32_t* type,
                      std::vector<uint8_t>* data) const;
  ErrorCode QueryInfo(const RegistryKey& key, RegistryKeyInfo* info) const;

  // The host path of a hive's file.
  std::string HiveFile(Hive hive) const;

  // A test's write fault, in the manner of a failing disk under the hive: asked before every
  // change with the key's full name ("HKEY_LOCAL_MACHINE\SYSTEM\...", as the caller named it)
  // and the value's name, "" for a key that is created or deleted. An answer other than kOk fails
  // the change with that error, the hive as it was. Copies of this Registry keep it; empty: none.
  using ChangeFault = std::function<ErrorCode(const std::string& key, std::string_view value)>;
  void SetChangeFault(ChangeFault fault) { change_fault_ = std::move(fault); }

 private:
  ErrorCode Faulted(const RegistryKey& key, std::string_view path, std::string_view value) const;
  template <typename Fn>
  ErrorCode Read(const RegistryKey& key, Fn&& fn) const;
  ErrorCode Load(Hive hive, RegistryNode* root) const;
  // Runs `change` on the hive under its lock and writes the result when it reports a change.
  template <typename Fn>
  ErrorCode Change(Hive hive, Fn&& change);
  ErrorCode CreateMissingHive(Hive hive) const;

  machine::Machine machine_;
  std::string folder_;
  ChangeFault change_fault_;
};

}  // namespace win32
