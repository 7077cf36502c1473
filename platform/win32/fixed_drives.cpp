/*
 * Finds a machine's lettered drives that are reachable now and gives access to the files in each
 * one's root folder. FindFixedDrive confirms a drive through its mount record and the first sector
 * of its device file, and decides whether it is NTFS or a FAT kind; FixedDrives and DriveSpace
 * build on it. DriveRootFiles::Open then picks one of two implementations. NtfsRootFiles works
 * through the host folder the volume is mounted on, matches names without regard to case and keeps
 * DOS attributes in an extended attribute. FatDriveRootFiles passes each call to a FatRootFiles
 * opened on the device file.
 */
#include "platform/win32/fixed_drives.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "machine/drive_mount.h"
#include "machine/mount_record.h"
#include "machine/process.h"

namespace win32 {
namespace {

// Extended attribute that holds a file's DOS attributes as four bytes, most significant first;
// Attributes reads it and SetAttributes writes it.
constexpr const char* kNtfsAttributes = "system.ntfs_attrib_be";
// Size of the zero buffer Resize writes with each pwrite: 1 MiB.
constexpr size_t kZeroChunk = 1 << 20;
// Growths from this size on are allocated on the volume rather than written through the mount.
constexpr uint64_t kAllocateAtLeast = uint64_t{8} << 20;
// Time limit handed to RunProgram for one ntfsfallocate run.
constexpr int kAllocateSeconds = 600;

// Maps an errno to the platform's error codes; any value not listed becomes kErrorWriteFault, even
// after a read.
ErrorCode FromErrno(int error) {
  switch (error) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EEXIST: return kErrorFileExists;
    case ENOSPC: return kErrorDiskFull;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrorAccessDenied;
    default: return kErrorWriteFault;
  }
}

// Whether `folder` is a mount point (its device differs from its parent's).
bool IsMountPoint(const std::string& folder) {
  // A path that cannot be stated or is not a directory counts as no mount point, so FindFixedDrive
  // rejects an NTFS drive whose folder is missing.
  struct stat here {}, up {};
  if (::stat(folder.c_str(), &here) != 0 || !S_ISDIR(here.st_mode)) return false;
  if (::stat((folder + "/..").c_str(), &up) != 0) return false;
  return here.st_dev != up.st_dev;
}

// Files of an NTFS volume mounted on a folder.
class NtfsRootFiles : public DriveRootFiles {
 public:
  // Only the folder is needed for file access; the machine directory and letter serve Allocate
  // alone, and an empty machine directory turns allocation off.
  NtfsRootFiles(std::string folder, std::string machine_directory, char letter)
      : folder_(std::move(folder)), machine_directory_(std::move(machine_directory)),
        letter_(letter) {}

  // The name is resolved through Existing, so a missing root entry gives kErrorFileNotFound before
  // any stat; attributes come back 0 when the extended attribute cannot be read.
  ErrorCode Stat(std::string_view name, uint64_t* size, uint32_t* attributes) override {
    const std::string path = Existing(name);
    if (path.empty()) return kErrorFileNotFound;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FromErrno(errno);
    if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
    if (attributes != nullptr) *attributes = Attributes(path);
    return kOk;
  }

  ErrorCode SetAttributes(std::string_view name, uint32_t attributes) override {
    const std::string path = Existing(name);
    if (path.empty()) return kErrorFileNotFound;
    uint32_t current = Attributes(path);
    // Only the read-only, hidden, system and archive bits (0x27) are replaced, and the other
    // stored bits stay. Example: stored 0x20 with requested 0x01 gives 0x01; stored 0x80 with
    // requested 0 keeps 0x80.
    current = (current & ~0x27u) | (attributes & 0x27u);
    // An empty set is stored as kAttributeNormal, so after this call a file never carries
    // attribute 0.
    if (current == 0) current = kAttributeNormal;
    // Most significant byte first, the order Attributes decodes.
    const uint8_t be[4] = {static_cast<uint8_t>(current >> 24), static_cast<uint8_t>(current >> 16),
                           static_cast<uint8_t>(current >> 8), static_cast<uint8_t>(current)};
    if (::setxattr(path.c_str(), kNtfsAttributes, be, sizeof be, 0) != 0) return FromErrno(errno);
    return kOk;
  }

  ErrorCode Create(std::string_view name, uint32_t attributes) override {
    // The case-insensitive check refuses a name that differs from an entry only in case; O_EXCL
    // still refuses the exact name if it appears after the check.
    if (!Existing(name).empty()) return kErrorFileExists;
    const std::string path = folder_ + "/" + std::string(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return FromErrno(errno);
    ::close(fd);
    return SetAttributes(name, attributes);
  }

  ErrorCode Resize(std::string_view name, uint64_t size,
                   const std::function<void(uint64_t, uint64_t)>& progress) override {
    const std::string path = Existing(name);
    if (path.empty()) return kErrorFileNotFound;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    struct stat st {};
    ::fstat(fd, &st);
    const uint64_t old_size = static_cast<uint64_t>(st.st_size);
    ErrorCode result = kOk;
    // Example: growing a file from 1 MiB to 10 MiB adds 9 MiB, which is at least kAllocateAtLeast,
    // so allocation is tried; growing it to 4 MiB writes the 3 MiB instead. The descriptor is
    // closed before the volume is taken down.
    if (size > old_size && size - old_size >= kAllocateAtLeast) {
      // Allocated on the volume at once, when the file system can be taken down meanwhile.
      ::close(fd);
      // A result means allocation was tried, and it is final. On success the whole growth is
      // reported in one progress call; on failure the file is truncated back to its old size.
      if (std::optional<ErrorCode> allocated = Allocate(path, size)) {
        if (*allocated == kOk) {
          if (progress) progress(size - old_size, size - old_size);
        } else {
          (void)::truncate(path.c_str(), static_cast<off_t>(old_size));
        }
        return *allocated;
      }
      // Allocation was not tried, so the bytes are written through the mount on a fresh
      // descriptor, as for a small growth.
      if (int again = ::open(path.c_str(), O_RDWR | O_CLOEXEC); again >= 0) {
        fd = again;
      } else {
        return FromErrno(errno);
      }
    }
    // A shrink, or a size equal to the current one, is a single truncate with no progress calls.
    if (size <= old_size) {
      if (::ftruncate(fd, static_cast<off_t>(size)) != 0) result = FromErrno(errno);
    } else {
      // Every byte written: a file extended by its end alone would hold holes.
      const std::vector<uint8_t> zeros(kZeroChunk, 0);
      // Each pass writes at most one chunk and reports the bytes done against the whole growth.
      // Example: a growth of 3 MiB takes three writes that report 1, 2 and 3 MiB of 3 MiB. A short
      // write advances only by what was written.
      for (uint64_t at = old_size; at < size && result == kOk;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - at, zeros.size()));
        const ssize_t done = ::pwrite(fd, zeros.data(), n, static_cast<off_t>(at));
        if (done <= 0) {
          result = done < 0 ? FromErrno(errno) : kErrorWriteFault;
          break;
        }
        at += static_cast<uint64_t>(done);
        if (progress) progress(at - old_size, size - old_size);
      }
      if (result == kOk && ::fsync(fd) != 0) result = FromErrno(errno);
      // Any failure takes the file back to its old size, so a failed growth leaves no partly
      // zeroed tail.
      if (result != kOk) {
        (void)::ftruncate(fd, static_cast<off_t>(old_size));
        ::fsync(fd);
      }
    }
    ::close(fd);
    return result;
  }

  // Both directions share Transfer; the cast only gives the write the same pointer type, and
  // Transfer writes from that buffer without changing it.
  ErrorCode WriteAt(std::string_view name, uint64_t offset, const void* data, size_t size) override {
    return Transfer(name, offset, const_cast<void*>(data), size, true);
  }
  ErrorCode ReadAt(std::string_view name, uint64_t offset, void* data, size_t size) override {
    return Transfer(name, offset, data, size, false);
  }

  // Both names are matched without regard to case. The source keeps the path that was found, while
  // the target takes the name as given; a target that matches any existing entry is refused.
  ErrorCode Rename(std::string_view from, std::string_view to) override {
    const std::string source = Existing(from);
    if (source.empty()) return kErrorFileNotFound;
    if (!Existing(to).empty()) return kErrorAlreadyExists;
    const std::string target = folder_ + "/" + std::string(to);
    if (::rename(source.c_str(), target.c_str()) != 0) return FromErrno(errno);
    return kOk;
  }

  // Read-only is judged from the stored DOS attribute, not from host permissions, and the refusal
  // comes before anything is removed.
  ErrorCode Remove(std::string_view name) override {
    const std::string path = Existing(name);
    if (path.empty()) return kErrorFileNotFound;
    if ((Attributes(path) & kAttributeReadOnly) != 0) return kErrorAccessDenied;
    if (::unlink(path.c_str()) != 0) return FromErrno(errno);
    return kOk;
  }

  // Syncs the mounted folder itself, which makes creates, renames and removes in the root durable;
  // Resize and WriteAt already sync file data.
  ErrorCode Flush() override {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    const int r = ::fsync(fd);
    ::close(fd);
    return r == 0 ? kOk : kErrorWriteFault;
  }

 private:
  // The host path of the root entry named `name` without regard to case; "" when there is none.
  // Grows the file `path` to `size` bytes by allocating its clusters on the volume (ntfsfallocate,
  // while the file system is down): the new clusters are the file's, none a hole, and they read as
  // zeros, as the volume's valid-data length stays where the written bytes end. Nothing when this
  // cannot be tried (no such program, no mount record, the folder busy): the caller writes the
  // bytes instead.
  std::optional<ErrorCode> Allocate(const std::string& path, uint64_t size) {
    // With no machine directory, or when ntfsfallocate cannot be found, allocation is skipped and
    // Resize writes the bytes.
    if (machine_directory_.empty() || machine::FindProgram("ntfsfallocate").empty()) {
      return std::nullopt;
    }
    std::string error;
    // The machine is loaded again on each call; a failed load also falls back to writing.
    auto machine = machine::LoadMachine(machine_directory_, &error);
    if (!machine) return std::nullopt;
    // Only the base name is passed, as a path from the volume's root, since the file lives in the
    // root folder.
    const std::string name = std::filesystem::path(path).filename().string();
    bool tried = false;
    // WithFileSystemDown gets the drive letter and runs the callback with the volume's device
    // file; on failure, whatever the program printed is added to the reason.
    const bool ok = machine::WithFileSystemDown(
        *machine, letter_,
        [&](const std::string& device_file, std::string* why) {
          tried = true;
          machine::ProgramRun run;
          // The size goes through -l as a decimal byte count, and kAllocateSeconds bounds the run.
          if (!machine::RunProgram({"ntfsfallocate", "-q", "-l", std::to_string(size), device_file,
                                    "/" + name},
                                   "", kAllocateSeconds, &run, why)) {
            *why += run.output;
            return false;
          }
          return true;
        },
        &error);
    if (!tried) return std::nullopt;  // the folder is busy, or no mount: nothing was done
    // A run that was tried and failed is reported as disk full.
    if (!ok) return kErrorDiskFull;
    struct stat st {};
    // Once the file system is back, the host size must equal the requested size, or the result is
    // kErrorWriteFault.
    if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size) {
      return kErrorWriteFault;
    }
    return kOk;
  }

  // Reads the whole folder on each call. An entry with the exact spelling stops the search;
  // otherwise the last entry that matches without regard to case is kept. A folder that cannot be
  // opened gives "", which callers report as not found.
  std::string Existing(std::string_view name) const {
    DIR* d = ::opendir(folder_.c_str());
    if (d == nullptr) return "";
    std::string found;
    while (const dirent* e = ::readdir(d)) {
      if (std::strlen(e->d_name) == name.size() &&
          ::strncasecmp(e->d_name, name.data(), name.size()) == 0) {
        found = folder_ + "/" + e->d_name;
        if (name == e->d_name) break;  // the name as written wins
      }
    }
    ::closedir(d);
    return found;
  }

  // An attribute that is missing, or not exactly four bytes long, gives 0.
  static uint32_t Attributes(const std::string& path) {
    uint8_t be[4] = {};
    if (::getxattr(path.c_str(), kNtfsAttributes, be, sizeof be) != 4) return 0;
    return uint32_t{be[0]} << 24 | uint32_t{be[1]} << 16 | uint32_t{be[2]} << 8 | be[3];
  }

  // Reads or writes exactly `size` bytes inside the file's current length and never extends the
  // file, so growth must go through Resize. Example: on a 100-byte file, offset 90 with size 20
  // ends at 110 and gives kErrorInvalidParameter.
  ErrorCode Transfer(std::string_view name, uint64_t offset, void* data, size_t size, bool write) {
    const std::string path = Existing(name);
    if (path.empty()) return kErrorFileNotFound;
    const int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    struct stat st {};
    ::fstat(fd, &st);
    ErrorCode result = kOk;
    if (offset + size > static_cast<uint64_t>(st.st_size)) {
      result = kErrorInvalidParameter;
    } else {
      auto* p = static_cast<uint8_t*>(data);
      // A partial read or write continues from where it stopped; a call that returns 0 ends the
      // loop with kErrorReadFault.
      while (size > 0) {
        const ssize_t n = write ? ::pwrite(fd, p, size, static_cast<off_t>(offset))
                                : ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n <= 0) {
          result = n < 0 ? FromErrno(errno) : kErrorReadFault;
          break;
        }
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
      }
      // Writes are synced before returning, so a WriteAt that succeeds is on the volume.
      if (result == kOk && write && ::fsync(fd) != 0) result = FromErrno(errno);
    }
    ::close(fd);
    return result;
  }

  // Host folder the NTFS volume is mounted on, as the drive's mount record gives it.
  std::string folder_;
  std::string machine_directory_;  // empty: no allocation on the volume
  // Drive letter handed to WithFileSystemDown.
  char letter_ = 'C';
};

// Files of a FAT volume's root, through our writer.
class FatDriveRootFiles : public DriveRootFiles {
 public:
  explicit FatDriveRootFiles(FatRootFiles files) : files_(std::move(files)) {}

  // FAT attributes are one byte; they are widened into the 32-bit value only on success, and
  // `attributes` may be null.
  ErrorCode Stat(std::string_view name, uint64_t* size, uint32_t* attributes) override {
    uint8_t a = 0;
    const ErrorCode e = files_.Stat(name, size, &a);
    if (e == kOk && attributes != nullptr) *attributes = a;
    return e;
  }
  ErrorCode SetAttributes(std::string_view name, uint32_t attributes) override {
    // Bits other than read-only, hidden, system and archive (0x27) are dropped before narrowing to
    // FAT's one-byte attribute.
    return files_.SetAttributes(name, static_cast<uint8_t>(attributes & 0x27));
  }
  ErrorCode Create(std::string_view name, uint32_t attributes) override {
    return files_.Create(name, static_cast<uint8_t>(attributes & 0x27));
  }
  ErrorCode Resize(std::string_view name, uint64_t size,
                   const std::function<void(uint64_t, uint64_t)>& progress) override {
    return files_.Resize(name, size, progress);
  }
  ErrorCode WriteAt(std::string_view name, uint64_t offset, const void* data, size_t size) override {
    return files_.WriteAt(name, offset, data, size);
  }
  ErrorCode ReadAt(std::string_view name, uint64_t offset, void* data, size_t size) override {
    return files_.ReadAt(name, offset, data, size);
  }
  ErrorCode Rename(std::string_view from, std::string_view to) override { return files_.Rename(from, to); }
  // The read-only check is made here through Stat, which matches NtfsRootFiles::Remove; a Stat
  // error, such as a missing file, is returned as it is.
  ErrorCode Remove(std::string_view name) override {
    uint8_t a = 0;
    if (ErrorCode e = files_.Stat(name, nullptr, &a); e != kOk) return e;
    if ((a & kFatReadOnly) != 0) return kErrorAccessDenied;
    return files_.Remove(name);
  }
  ErrorCode Flush() override { return files_.Flush(); }

 private:
  FatRootFiles files_;
};

}  // namespace

// Gives nothing in these cases: a letter the machine lacks, a drive without a mount record, a
// first sector that cannot be read or is short, an NTFS folder that is not a mount point, or a
// volume FatKindOf does not name.
std::optional<FixedDrive> FindFixedDrive(const machine::Machine& machine, char letter) {
  const machine::MachineDrive* d = machine.Drive(letter);
  if (d == nullptr) return std::nullopt;
  std::error_code ec;
  // A drive needs its mount record; the error_code form keeps a failing check from throwing.
  if (!std::filesystem::exists(machine::MountRecordPath(machine.directory, d->letter), ec)) return std::nullopt;
  FixedDrive drive;
  drive.letter = d->letter;
  drive.machine_directory = machine.directory;
  drive.device_file = machine::MountDeviceFilePath(machine.directory, d->letter);
  drive.folder = d->folder;
  {
    // The folder the volume is mounted on is the record's (an installer may mount elsewhere).
    std::ifstream in(machine::MountRecordPath(machine.directory, d->letter));
    // Parsed with exceptions off, so a record that cannot be read or is malformed yields a
    // non-object, and the machine's folder stays.
    const auto record = nlohmann::json::parse(in, nullptr, false);
    if (record.is_object() && record.contains("folder") && record["folder"].is_string()) {
      drive.folder = record["folder"].get<std::string>();
    }
  }
  const int fd = ::open(drive.device_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The first 512 bytes of the partition, its boot sector.
  char boot[512] = {};
  const ssize_t n = ::pread(fd, boot, sizeof boot, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof boot)) return std::nullopt;
  // The eight-byte name at offset 3 of the boot sector identifies NTFS; anything else goes to
  // FatKindOf.
  if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) {
    // An NTFS drive counts only while its folder is a mount point, that is, while the volume is
    // actually mounted there.
    if (!IsMountPoint(drive.folder)) return std::nullopt;
    drive.file_system = "NTFS";
  } else {
    drive.file_system = FatKindOf(drive.device_file);
    if (drive.file_system.empty()) return std::nullopt;
  }
  return drive;
}

// Drives come in the order of machine.drives, and any that FindFixedDrive rejects are left out.
std::vector<FixedDrive> FixedDrives(const machine::Machine& machine) {
  std::vector<FixedDrive> out;
  for (const machine::MachineDrive& d : machine.drives) {
    if (auto f = FindFixedDrive(machine, d.letter)) out.push_back(*f);
  }
  return out;
}

// NTFS asks statvfs on the mounted folder, and the free figure uses f_bfree, which counts all free
// blocks. FAT opens the device file on each call and asks the root-files reader.
ErrorCode DriveSpace(const FixedDrive& drive, uint64_t* total_bytes, uint64_t* free_bytes) {
  if (drive.IsNtfs()) {
    struct statvfs v {};
    if (::statvfs(drive.folder.c_str(), &v) != 0) return FromErrno(errno);
    *total_bytes = uint64_t{v.f_blocks} * v.f_frsize;
    *free_bytes = uint64_t{v.f_bfree} * v.f_frsize;
    return kOk;
  }
  FatRootFiles files;
  if (ErrorCode e = FatRootFiles::Open(drive.device_file, &files); e != kOk) return e;
  *total_bytes = files.TotalBytes();
  *free_bytes = files.FreeBytes();
  return kOk;
}

// An NTFS volume needs no opening step. A FAT volume's device file is opened here, and any error
// is passed back with *out left unset.
ErrorCode DriveRootFiles::Open(const FixedDrive& drive, std::unique_ptr<DriveRootFiles>* out) {
  if (drive.IsNtfs()) {
    *out = std::make_unique<NtfsRootFiles>(drive.folder, drive.machine_directory, drive.letter);
    return kOk;
  }
  FatRootFiles files;
  if (ErrorCode e = FatRootFiles::Open(drive.device_file, &files); e != kOk) return e;
  *out = std::make_unique<FatDriveRootFiles>(std::move(files));
  return kOk;
}

}  // namespace win32
