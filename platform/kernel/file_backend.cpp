/*
 * Opens a path as a block backend. Open opens the file, locks it when writable, finds its size
 * from the device or the file length, and hands the descriptor to a FileBackend that closes it on
 * destruction. Read and Write loop over pread and pwrite until the whole length is moved.
 */
#include "platform/kernel/file_backend.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kern {

std::unique_ptr<FileBackend> FileBackend::Open(const std::string& path, bool read_only,
                                               std::string* error) {
  // O_CLOEXEC keeps the descriptor, and with it the lock, out of any program this process starts.
  int fd = ::open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // One writer at a time (a second server would corrupt the image); readers take no lock, so a
  // look at a disk a running boot serves (its scan, its storage file) works beside it.
  if (!read_only && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? path + " is in use by another process"
                                  : "cannot lock " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = "cannot stat " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  uint64_t size = 0;
  // Every failure path from here on closes the descriptor before returning nullptr.
  if (S_ISBLK(st.st_mode)) {
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) {
      *error = "cannot read the size of " + path + ": " + std::strerror(errno);
      ::close(fd);
      return nullptr;
    }
  } else if (S_ISREG(st.st_mode)) {
    size = static_cast<uint64_t>(st.st_size);
  } else {
    *error = path + " is neither a disk image nor a block device";
    ::close(fd);
    return nullptr;
  }
  // Rounded down to whole sectors: a 1000-byte image serves 512 bytes.
  size -= size % kSectorBytes;
  return std::unique_ptr<FileBackend>(new FileBackend(fd, size, read_only));
}

FileBackend::~FileBackend() { ::close(fd_); }

Status FileBackend::Read(uint64_t offset, void* buffer, uint32_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t n = ::pread(fd_, p, length, static_cast<off_t>(offset));
    // An interrupted call is retried at the same position; a short read advances and reads the
    // rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return STATUS_DEVICE_DATA_ERROR;
    if (n == 0) {  // the image shrank under us: what is missing reads as zero
      std::memset(p, 0, length);
      return STATUS_SUCCESS;
    }
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint32_t>(n);
  }
  return STATUS_SUCCESS;
}

Status FileBackend::Write(uint64_t offset, const void* buffer, uint32_t length) {
  // Refused before any system call, so a read-only descriptor is never written.
  if (read_only_) return STATUS_MEDIA_WRITE_PROTECTED;
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    ssize_t n = ::pwrite(fd_, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A write that moves no bytes counts as a failure, so the loop cannot spin.
    if (n <= 0) return STATUS_IO_DEVICE_ERROR;
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint32_t>(n);
  }
  return STATUS_SUCCESS;
}

Status FileBackend::Flush() {
  // A read-only backend has nothing of its own to flush.
  if (read_only_) return STATUS_SUCCESS;
  return ::fsync(fd_) == 0 ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
}

}  // namespace kern
