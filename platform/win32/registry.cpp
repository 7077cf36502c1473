/*
 * Keeps a machine's registry as one JSON file per hive under its registry folder, parsing the
 * whole tree again for each call. Reading calls go through Read and Load, which parse the file,
 * creating it from DefaultHive when it is missing, and walk the key's names. Changing calls go
 * through Change, which holds an exclusive flock on that hive's lock file while it reads, runs a
 * callback and rewrites the file only when something changed or the hive was new. A RegistryKey
 * holds only a hive, names and an access mask, so a key removed meanwhile shows up as
 * kErrorKeyDeleted on its next use. The change_fault_ hook can refuse a change before any lock is
 * taken.
 */
#include "platform/win32/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/win32/registry_defaults.h"

namespace win32 {
namespace fs = std::filesystem;

namespace {

// "A\B" gives A and B and an empty path gives no names; a leading or doubled backslash is
// kErrorBadPathName, while one trailing backslash is accepted: "A\" gives just A.
ErrorCode SplitKeyPath(std::string_view path, std::vector<std::string>* names) {
  names->clear();
  if (path.empty()) return kOk;
  if (path[0] == '\\') return kErrorBadPathName;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string_view::npos) j = path.size();
    if (j == i) return kErrorBadPathName;  // an empty name between two backslashes
    if (j - i > kMaxRegistryKeyName) return kErrorInvalidParameter;
    names->emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return kOk;
}

const RegistryNode* Walk(const RegistryNode& root, const std::vector<std::string>& names) {
  const RegistryNode* node = &root;
  for (const std::string& n : names) {
    node = node->Subkey(n);
    if (node == nullptr) return nullptr;
  }
  return node;
}

RegistryNode* Walk(RegistryNode& root, const std::vector<std::string>& names) {
  // The const result may be cast back because the tree it points into is not const.
  return const_cast<RegistryNode*>(Walk(static_cast<const RegistryNode&>(root), names));
}

ErrorCode FromErrno(int err) {
  // Permission and read-only errors become access denied; any other errno becomes a write fault.
  return (err == EACCES || err == EPERM || err == EROFS) ? kErrorAccessDenied : kErrorWriteFault;
}

// Reads a hive file: kErrorFileNotFound when there is none, kErrorBadDatabase when it is no hive.
ErrorCode ReadHiveFile(const std::string& path, RegistryNode* root) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? kErrorFileNotFound : FromErrno(errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return kErrorReadFault;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Reading stops as soon as the text passes kMaxHiveFileBytes, before any parsing.
    if (text.size() > kMaxHiveFileBytes) {
      ::close(fd);
      return kErrorBadDatabase;
    }
  }
  ::close(fd);
  std::string error;
  std::optional<RegistryNode> parsed = ParseHive(text, &error);
  if (!parsed) return kErrorBadDatabase;
  *root = std::move(*parsed);
  return kOk;
}

ErrorCode WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno);
    done += static_cast<size_t>(n);
  }
  return kOk;
}

// Replaces the hive file: a flushed temporary renamed over it, then the folder flushed.
ErrorCode WriteHiveFile(const std::string& path, const RegistryNode& root) {
  const std::string text = HiveToJson(root);
  // The same bound as reading, checked before the disk is touched, so no file is written that
  // could not be loaded again.
  if (text.size() > kMaxHiveFileBytes) return kErrorNotEnoughMemory;
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return FromErrno(errno);
  ErrorCode e = WriteAll(fd, text);
  // Flushing before rename puts the content on disk before it replaces the old file; the folder is
  // flushed after the rename, and its failure is not reported.
  if (e == kOk && ::fsync(fd) != 0) e = kErrorWriteFault;
  ::close(fd);
  if (e == kOk && ::rename(temporary.c_str(), path.c_str()) != 0) e = FromErrno(errno);
  // The temporary is removed on any failure, leaving the previous hive file in place.
  if (e != kOk) {
    ::unlink(temporary.c_str());
    return e;
  }
  const int dir = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return kOk;
}

}  // namespace

const char* HiveName(Hive hive) {
  return hive == Hive::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

const char* HiveShortName(Hive hive) {
  return hive == Hive::kLocalMachine ? "HKLM" : "HKCU";
}

std::string RegistryKey::FullName() const {
  std::string out = HiveName(hive);
  // Hive kCurrentUser with names Software and X gives "HKEY_CURRENT_USER\Software\X".
  for (const std::string& n : names) out += "\\" + n;
  return out;
}

Registry::Registry(machine::Machine machine)
    : machine_(std::move(machine)), folder_(machine_.directory + "/registry") {}

RegistryKey Registry::Root(Hive hive) {
  RegistryKey key;
  key.hive = hive;
  key.access = kKeyAllAccess;
  return key;
}

std::string Registry::HiveFile(Hive hive) const {
  return folder_ + "/" + HiveShortName(hive) + ".json";
}

ErrorCode Registry::Faulted(const RegistryKey& key, std::string_view path, std::string_view value) const {
  // With no hook every change passes; otherwise the hook gets the full key name with the path
  // appended and the value name, empty for key operations, and a non-zero result becomes the
  // error.
  if (!change_fault_) return kOk;
  std::string name = key.FullName();
  if (!path.empty()) name += "\\" + std::string(path);
  return change_fault_(name, value);
}

template <typename Fn>
ErrorCode Registry::Change(Hive hive, Fn&& change) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  const std::string lock_path = folder_ + "/" + HiveShortName(hive) + ".lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return FromErrno(errno);
  // One lock file per hive, so HKLM and HKCU changes do not wait on each other; any error but
  // EINTR closes the lock and fails.
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int err = errno;
      ::close(lock);
      return FromErrno(err);
    }
  }
  RegistryNode root;
  bool fresh = false;
  ErrorCode e = ReadHiveFile(HiveFile(hive), &root);
  // A missing file starts from the defaults and is marked fresh so it gets written even if nothing
  // changes.
  if (e == kErrorFileNotFound) {
    root = DefaultHive(hive, machine_);
    fresh = true;
    e = kOk;
  }
  if (e == kOk) {
    bool changed = false;
    e = change(root, &changed);
    // A fresh hive is written even when the callback fails; the callback's error outranks a write
    // error.
    if ((e == kOk && changed) || fresh) {
      const ErrorCode written = WriteHiveFile(HiveFile(hive), root);
      if (e == kOk) e = written;
    }
  }
  ::close(lock);  // lets go of the lock
  return e;
}

ErrorCode Registry::CreateMissingHive(Hive hive) const {
  // Making the file is no change of the registry's content, so a const reader may do it.
  return const_cast<Registry*>(this)->Change(hive, [](RegistryNode&, bool* changed) {
    *changed = false;
    return kOk;
  });
}

// Reads without the lock; the file is replaced whole by rename, so a reader sees either the old or
// the new one.
ErrorCode Registry::Load(Hive hive, RegistryNode* root) const {
  ErrorCode e = ReadHiveFile(HiveFile(hive), root);
  if (e != kErrorFileNotFound) return e;
  if ((e = CreateMissingHive(hive)) != kOk) return e;
  return ReadHiveFile(HiveFile(hive), root);
}

template <typename Fn>
ErrorCode Registry::Read(const RegistryKey& key, Fn&& fn) const {
  RegistryNode root;
  // The if treats any non-zero code as failure and returns it unchanged.
  if (ErrorCode e = Load(key.hive, &root)) return e;
  const RegistryNode* node = Walk(root, key.names);
  if (node == nullptr) return kErrorKeyDeleted;
  return fn(*node);
}

ErrorCode Registry::OpenKey(const RegistryKey& parent, std::string_view path, uint32_t access,
                            RegistryKey* key) const {
  std::vector<std::string> names;
  if (ErrorCode e = SplitKeyPath(path, &names)) return e;
  RegistryKey found = parent;
  // The new key gets the requested access rather than the parent's, and records the stored node
  // names, not the typed ones.
  found.access = access;
  ErrorCode e = Read(parent, [&](const RegistryNode& node) {
    const RegistryNode* at = &node;
    for (const std::string& n : names) {
      at = at->Subkey(n);
      if (at == nullptr) return kErrorFileNotFound;
      found.names.push_back(at->name);
    }
    return kOk;
  });
  if (e == kOk) *key = std::move(found);
  return e;
}

ErrorCode Registry::CreateKey(const RegistryKey& parent, std::string_view path, uint32_t access,
                              RegistryKey* key, bool* created) {
  if (created != nullptr) *created = false;
  // An existing key is just opened, without write access and with created false; only
  // kErrorFileNotFound goes on to creation.
  ErrorCode e = OpenKey(parent, path, access, key);
  if (e != kErrorFileNotFound) return e;
  if ((parent.access & kKeyWrite) == 0) return kErrorAccessDenied;
  if (ErrorCode fault = Faulted(parent, path, "")) return fault;
  std::vector<std::string> names;
  // The result is ignored because OpenKey already split this path without error.
  SplitKeyPath(path, &names);
  RegistryKey made = parent;
  made.access = access;
  // The walk is repeated under the lock, since other processes may have changed keys after
  // OpenKey.
  e = Change(parent.hive, [&](RegistryNode& root, bool* changed) {
    RegistryNode* at = Walk(root, parent.names);
    if (at == nullptr) return kErrorKeyDeleted;
    bool last_created = false;
    for (const std::string& n : names) {
      at = at->AddSubkey(n, &last_created);
      made.names.push_back(at->name);
      *changed = *changed || last_created;
    }
    // Reports whether the final key was new; if another process made it in between, this stays
    // false.
    if (created != nullptr) *created = last_created;
    return kOk;
  });
  if (e == kOk) *key = std::move(made);
  return e;
}

ErrorCode Registry::DeleteKey(const RegistryKey& parent, std::string_view path) {
  std::vector<std::string> names;
  if (ErrorCode e = SplitKeyPath(path, &names)) return e;
  std::vector<std::string> target = parent.names;
  target.insert(target.end(), names.begin(), names.end());
  // An empty target would be the hive root.
  if (target.empty()) return kErrorAccessDenied;  // a hive's root stays
  if (ErrorCode fault = Faulted(parent, path, "")) return fault;
  return Change(parent.hive, [&](RegistryNode& root, bool* changed) {
    if (Walk(root, parent.names) == nullptr) return kErrorKeyDeleted;
    RegistryNode* key = Walk(root, target);
    if (key == nullptr) return kErrorFileNotFound;
    // Only a key with no subkeys is removed here; its values do not matter.
    if (!key->subkeys.empty()) return kErrorAccessDenied;
    const std::string name = target.back();
    target.pop_back();
    // The parent exists because the target was found beneath it.
    Walk(root, target)->RemoveSubkey(name);
    *changed = true;
    return kOk;
  });
}

ErrorCode Registry::DeleteTree(const RegistryKey& parent, std::string_view path) {
  std::vector<std::string> names;
  if (ErrorCode e = SplitKeyPath(path, &names)) return e;
  std::vector<std::string> target = parent.names;
  target.insert(target.end(), names.begin(), names.end());
  if (target.empty()) return kErrorAccessDenied;
  if (ErrorCode fault = Faulted(parent, path, "")) return fault;
  return Change(parent.hive, [&](RegistryNode& root, bool* changed) {
    if (Walk(root, parent.names) == nullptr) return kErrorKeyDeleted;
    // Unlike DeleteKey, the key goes with all its subkeys.
    if (Walk(root, target) == nullptr) return kErrorFileNotFound;
    const std::string name = target.back();
    target.pop_back();
    Walk(root, target)->RemoveSubkey(name);
    *changed = true;
    return kOk;
  });
}

ErrorCode Registry::QueryValue(const RegistryKey& key, std::string_view name, uint32_t* type,
                               std::vector<uint8_t>* data) const {
  return Read(key, [&](const RegistryNode& node) {
    const RegistryValue* v = node.Value(name);
    if (v == nullptr) return kErrorFileNotFound;
    if (type != nullptr) *type = v->type;
    if (data != nullptr) *data = v->data;
    return kOk;
  });
}

ErrorCode Registry::QueryValue(const RegistryKey& key, std::string_view name, uint32_t* type,
                               void* buffer, uint32_t* size) const {
  std::vector<uint8_t> data;
  if (ErrorCode e = QueryValue(key, name, type, &data)) return e;
  // *size is the room on entry and the needed size on return, even when kErrorMoreData follows:
  // room 4 for a 10-byte value sets *size to 10; with a null buffer only the size is given.
  const uint32_t room = size != nullptr ? *size : 0;
  if (size != nullptr) *size = static_cast<uint32_t>(data.size());
  if (buffer == nullptr) return kOk;
  if (room < data.size()) return kErrorMoreData;
  if (!data.empty()) std::copy(data.begin(), data.end(), static_cast<uint8_t*>(buffer));
  return kOk;
}

ErrorCode Registry::SetValue(const RegistryKey& key, std::string_view name, uint32_t type,
                             const void* data, size_t size) {
  if ((key.access & kKeyWrite) == 0) return kErrorAccessDenied;
  // data may be null only for an empty value.
  if (name.size() > kMaxRegistryValueName || size > kMaxRegistryValueBytes ||
      (data == nullptr && size > 0)) {
    return kErrorInvalidParameter;
  }
  if (ErrorCode fault = Faulted(key, "", name)) return fault;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Copied before locking so the callback can move the bytes into the node.
  std::vector<uint8_t> copy(bytes, bytes + size);
  return Change(key.hive, [&](RegistryNode& root, bool* changed) {
    RegistryNode* node = Walk(root, key.names);
    if (node == nullptr) return kErrorKeyDeleted;
    // changed is always set, so every SetValue rewrites the file even if the value was already the
    // same.
    node->SetValue(name, type, std::move(copy));
    *changed = true;
    return kOk;
  });
}

ErrorCode Registry::DeleteValue(const RegistryKey& key, std::string_view name) {
  if ((key.access & kKeyWrite) == 0) return kErrorAccessDenied;
  if (ErrorCode fault = Faulted(key, "", name)) return fault;
  return Change(key.hive, [&](RegistryNode& root, bool* changed) {
    RegistryNode* node = Walk(root, key.names);
    if (node == nullptr) return kErrorKeyDeleted;
    if (!node->RemoveValue(name)) return kErrorFileNotFound;
    *changed = true;
    return kOk;
  });
}

ErrorCode Registry::EnumKey(const RegistryKey& key, uint32_t index, std::string* name) const {
  return Read(key, [&](const RegistryNode& node) {
    // Each call reads the file again, so a change by another process between calls can shift the
    // indexes.
    if (index >= node.subkeys.size()) return kErrorNoMoreItems;
    *name = node.subkeys[index].name;
    return kOk;
  });
}

ErrorCode Registry::EnumValue(const RegistryKey& key, uint32_t index, std::string* name,
                              uint32_t* type, std::vector<uint8_t>* data) const {
  return Read(key, [&](const RegistryNode& node) {
    if (index >= node.values.size()) return kErrorNoMoreItems;
    const RegistryValue& v = node.values[index];
    if (name != nullptr) *name = v.name;
    if (type != nullptr) *type = v.type;
    if (data != nullptr) *data = v.data;
    return kOk;
  });
}

ErrorCode Registry::QueryInfo(const RegistryKey& key, RegistryKeyInfo* info) const {
  return Read(key, [&](const RegistryNode& node) {
    *info = RegistryKeyInfo();
    info->subkeys = static_cast<uint32_t>(node.subkeys.size());
    info->values = static_cast<uint32_t>(node.values.size());
    for (const RegistryNode& k : node.subkeys) {
      // The maximums are lengths in bytes of the stored names and data.
      info->max_subkey_name = std::max(info->max_subkey_name, static_cast<uint32_t>(k.name.size()));
    }
    for (const RegistryValue& v : node.values) {
      info->max_value_name = std::max(info->max_value_name, static_cast<uint32_t>(v.name.size()));
      info->max_value_data = std::max(info->max_value_data, static_cast<uint32_t>(v.data.size()));
    }
    return kOk;
  });
}

}  // namespace win32
