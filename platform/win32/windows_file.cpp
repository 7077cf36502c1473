/*
 * Opens host files for a program's Windows paths and does their reads and writes. Open resolves
 * the path through WindowsPaths and checks the disposition against what exists. It then opens the
 * host file, takes a non-blocking flock that stands for the share mode, and only after that
 * truncates. The descriptor and host path go into the WindowsFile, which closes the descriptor
 * when it is closed, reassigned or destroyed. Host errno values are mapped to the platform's error
 * codes.
 */
#include "platform/win32/windows_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace win32 {

namespace {

ErrorCode FromErrno(int err) {
  switch (err) {
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return kErrorAccessDenied;
    case EEXIST:
      return kErrorFileExists;
    case ENAMETOOLONG:
      return kErrorFilenameTooLong;
    case ENOSPC:
      return 112;  // disk full
    default:
      return kErrorInvalidParameter;
  }
}

}  // namespace

WindowsFile::~WindowsFile() {
  Close();
}

WindowsFile::WindowsFile(WindowsFile&& other) noexcept
    : fd_(other.fd_), host_path_(std::move(other.host_path_)) {
  other.fd_ = -1;
}

WindowsFile& WindowsFile::operator=(WindowsFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    host_path_ = std::move(other.host_path_);
    other.fd_ = -1;
  }
  return *this;
}

void WindowsFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ErrorCode WindowsFile::Open(const WindowsPaths& paths, std::string_view windows_path,
                            uint32_t access, uint32_t share, Disposition disposition,
                            WindowsFile* file, bool* existed) {
  // Any file the object held is closed first, so on every error path the object ends up closed.
  file->Close();
  ResolvedPath r;
  if (ErrorCode e = paths.Resolve(windows_path, &r)) return e;
  // *existed is set before the checks below, so a caller sees it even when Open fails later.
  if (existed != nullptr) *existed = r.exists;
  if (!r.parent_exists) return kErrorPathNotFound;
  if (r.is_directory) return kErrorAccessDenied;
  const bool creates = disposition == Disposition::kCreateNew ||
                       disposition == Disposition::kCreateAlways ||
                       disposition == Disposition::kOpenAlways;
  if (!r.exists && !creates) return kErrorFileNotFound;
  if (r.exists && disposition == Disposition::kCreateNew) return kErrorFileExists;

  int flags = O_CLOEXEC | O_NOCTTY;
  if ((access & kAccessRead) && (access & kAccessWrite))
    flags |= O_RDWR;
  else if (access & kAccessWrite)
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  if (creates) flags |= O_CREAT;
  if (disposition == Disposition::kCreateNew) flags |= O_EXCL;
  // Truncation waits until the lock is held: a file someone holds must not lose its content.
  const bool truncate = disposition == Disposition::kCreateAlways ||
                        disposition == Disposition::kTruncateExisting;
  int fd = ::open(r.host_path.c_str(), flags, 0666);
  if (fd < 0 && errno == EACCES && (access & kAccessWrite) == 0) return kErrorAccessDenied;
  if (fd < 0) return FromErrno(errno);
  struct stat st;
  // A host object that is not a regular file gives access denied.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kErrorAccessDenied;
  }
  // kShareNone takes an exclusive lock and every other share mode a shared one. Two opens with
  // share read both succeed, while a kShareNone open meeting either of them fails with a sharing
  // violation.
  const int lock = (share == kShareNone ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd, lock) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return errno == EWOULDBLOCK ? kErrorSharingViolation : FromErrno(errno);
  }
  // Truncating after the lock means an open refused for sharing never empties a file that another
  // handle holds.
  if (truncate && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return FromErrno(err);
  }
  file->fd_ = fd;
  file->host_path_ = r.host_path;
  return kOk;
}

ErrorCode WindowsFile::Read(void* buffer, size_t size, size_t* done) {
  *done = 0;
  if (fd_ < 0) return kErrorInvalidHandle;
  for (;;) {
    // A single read: done may be smaller than size, and 0 with kOk means end of file.
    const ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EBADF ? kErrorAccessDenied : kErrorReadFault;
    *done = static_cast<size_t>(n);
    return kOk;
  }
}

ErrorCode WindowsFile::Write(const void* data, size_t size) {
  if (fd_ < 0) return kErrorInvalidHandle;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    // EBADF here means the file was opened without write access.
    if (n < 0) return errno == EBADF ? kErrorAccessDenied : FromErrno(errno);
    p += n;
    size -= static_cast<size_t>(n);
  }
  return kOk;
}

ErrorCode WindowsFile::SeekToEnd(uint64_t* position) {
  if (fd_ < 0) return kErrorInvalidHandle;
  // This moves the descriptor's offset, so later reads and writes happen at the end.
  const off_t at = ::lseek(fd_, 0, SEEK_END);
  if (at < 0) return kErrorInvalidParameter;
  if (position != nullptr) *position = static_cast<uint64_t>(at);
  return kOk;
}

ErrorCode WindowsFile::Flush() {
  if (fd_ < 0) return kErrorInvalidHandle;
  return ::fsync(fd_) == 0 ? kOk : kErrorWriteFault;
}

uint64_t WindowsFile::Size() const {
  struct stat st;
  // A closed file or a failed fstat reports 0, the same as an empty file.
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace win32
