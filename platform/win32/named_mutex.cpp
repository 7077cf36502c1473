/*
 * Provides named mutexes shared by every process of a machine using flock on three files per name.
 * Make holds the guard lock while it tests, with an exclusive non-blocking try on the handle file,
 * whether another handle is open, then keeps a shared handle lock for the object's life. Ownership
 * across processes is an exclusive lock on the owner file plus a '1'/'0' mark in its first byte
 * that exposes an owner who died holding it. Inside one process lock_, owner_, count_ and
 * released_ track the owning thread and its nesting; Wait polls the owner lock with growing pauses
 * and Release drops it.
 */
#include "platform/win32/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

namespace win32 {
namespace fs = std::filesystem;

namespace {

// Only a signal interruption is retried; with LOCK_NB a busy lock returns false.
bool LockFile(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

char ReadMark(int fd) {
  char mark = '0';
  // An empty owner file, as on first use, or a failed read counts as '0', unowned.
  if (::pread(fd, &mark, 1, 0) != 1) mark = '0';
  return mark;
}

bool WriteMark(int fd, char mark) {
  return ::pwrite(fd, &mark, 1, 0) == 1;
}

std::string_view WithoutPrefix(std::string_view name) {
  // Only an exact-case prefix is removed, so "global\x" keeps its backslash.
  for (std::string_view prefix : {"Global\\", "Local\\"}) {
    if (name.substr(0, prefix.size()) == prefix) return name.substr(prefix.size());
  }
  return name;
}

}  // namespace

std::string MutexFileName(std::string_view name) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char c : WithoutPrefix(name)) {
    const unsigned char b = static_cast<unsigned char>(c);
    // Any other byte becomes %XX in upper-case hex: "a/b" turns into "a%2Fb".
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '.' ||
        c == '_' || c == '-') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    }
  }
  // Past 200 characters the name keeps its first 150 and gains "~" plus 16 hex digits, 167 in all;
  // the digest is taken over name as passed, prefix included.
  if (out.size() > 200) {
    // Too long for a file name: a prefix and a digest of the whole name (FNV-1a).
    uint64_t h = 1469598103934665603ull;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    std::string tail = "~";
    for (int i = 15; i >= 0; --i) tail.push_back(digits[(h >> (i * 4)) & 15]);
    out = out.substr(0, 150) + tail;
  }
  return out;
}

NamedMutex::~NamedMutex() {
  // Closing owner_fd_ frees its flock but leaves the mark, so a handle destroyed while owning
  // leaves '1' for the next taker to report as abandoned.
  if (owner_fd_ >= 0) ::close(owner_fd_);
  if (handle_fd_ >= 0) ::close(handle_fd_);
}

ErrorCode NamedMutex::Create(const std::string& machine_directory, std::string_view name,
                             bool initially_owned, std::unique_ptr<NamedMutex>* out,
                             bool* already_existed) {
  return Make(machine_directory, name, true, initially_owned, out, already_existed);
}

ErrorCode NamedMutex::Open(const std::string& machine_directory, std::string_view name,
                           std::unique_ptr<NamedMutex>* out) {
  bool existed = false;
  // create is false, so Make fails with kErrorFileNotFound unless another handle holds the handle
  // lock.
  return Make(machine_directory, name, false, false, out, &existed);
}

ErrorCode NamedMutex::Make(const std::string& machine_directory, std::string_view name,
                           bool create, bool initially_owned, std::unique_ptr<NamedMutex>* out,
                           bool* already_existed) {
  *already_existed = false;
  const std::string_view bare = WithoutPrefix(name);
  // Checks apply to the name without its prefix, but the length limit applies to the full name.
  if (bare.empty()) return kErrorInvalidName;
  if (bare.find('\\') != std::string_view::npos) return kErrorBadPathName;
  if (name.size() > kMaxMutexName) return kErrorFilenameTooLong;
  const std::string folder = machine_directory + "/run/mutex";
  std::error_code ec;
  // Errors here are ignored; a folder that cannot be made makes the guard open below fail.
  fs::create_directories(folder, ec);
  const std::string base = folder + "/" + MutexFileName(name);

  const int guard = ::open((base + ".guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (guard < 0) return kErrorAccessDenied;
  // Holding the guard across the test, the shared lock and the mark reset means two makers of a
  // new name cannot both find themselves alone.
  if (!LockFile(guard, LOCK_EX)) {
    ::close(guard);
    return kErrorAccessDenied;
  }
  std::unique_ptr<NamedMutex> m(new NamedMutex());
  ErrorCode result = kOk;
  m->handle_fd_ = ::open((base + ".handle").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  m->owner_fd_ = ::open((base + ".owner").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (m->handle_fd_ < 0 || m->owner_fd_ < 0) {
    result = kErrorAccessDenied;
  } else {
    // Under the guard nobody holds the handle lock exclusively, so the shared lock that follows
    // is granted at once; the exclusive try tells whether any other handle is open.
    const bool alone = LockFile(m->handle_fd_, LOCK_EX | LOCK_NB);
    *already_existed = !alone;
    // Create goes on either way and reports already_existed; Open goes on only when another handle
    // exists.
    if (!alone && !create) {
      // Open: somebody has it; join them.
    } else if (alone && !create) {
      result = kErrorFileNotFound;
    }
    if (result == kOk) {
      // When alone this descriptor already holds the exclusive lock, and flock turns it into a
      // shared one.
      if (!LockFile(m->handle_fd_, LOCK_SH)) result = kErrorAccessDenied;
    }
    if (result == kOk && alone) {
      // A new mutex: whatever a dead owner marked no longer counts.
      WriteMark(m->owner_fd_, '0');
      // The abandonment flag is dropped because the mark was just reset to '0'.
      if (initially_owned) {
        bool abandoned = false;
        if (m->TryTake(&abandoned)) {
          m->owner_ = std::this_thread::get_id();
          m->count_ = 1;
        }
      }
    }
  }
  ::close(guard);
  // On failure m is destroyed, closing whichever descriptors opened.
  if (result == kOk) *out = std::move(m);
  return result;
}

bool NamedMutex::TryTake(bool* abandoned) {
  // Separate opens of the file conflict under flock, so another handle's ownership fails this at
  // once even in the same process.
  if (!LockFile(owner_fd_, LOCK_EX | LOCK_NB)) return false;
  *abandoned = ReadMark(owner_fd_) == '1';
  // Marked '1' so that if this process dies owning it, the next taker reads it as abandoned.
  WriteMark(owner_fd_, '1');
  return true;
}

uint32_t NamedMutex::Wait(uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout_ms == kInfinite;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> guard(lock_);
  const std::thread::id self = std::this_thread::get_id();
  // The owning thread only counts up; it must release as many times.
  if (owner_ == self) {
    ++count_;
    return kWaitObject0;
  }
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // Another thread of this process owns it through this handle: wait for its release.
    while (owner_ != std::thread::id()) {
      // A timed-out wait still ends the loop if owner_ was cleared meanwhile, since the condition
      // is checked again.
      if (forever) {
        released_.wait(guard);
      } else if (released_.wait_until(guard, deadline) == std::cv_status::timeout &&
                 owner_ != std::thread::id()) {
        return kWaitTimeout;
      }
    }
    bool abandoned = false;
    if (TryTake(&abandoned)) {
      owner_ = self;
      count_ = 1;
      return abandoned ? kWaitAbandoned : kWaitObject0;
    }
    if (!forever && Clock::now() >= deadline) return kWaitTimeout;
    // Held by another handle: the kernel does not wake us, so look again shortly.
    Clock::time_point wake = Clock::now() + pause;
    if (!forever && wake > deadline) wake = deadline;
    // Waiting on released_ instead of sleeping lets a Release in this process wake the thread
    // early.
    released_.wait_until(guard, wake);
    // Pauses run 1, 2, 4, 8, 16 ms and then stay at 16.
    if (pause < std::chrono::milliseconds(16)) pause *= 2;
  }
}

ErrorCode NamedMutex::Release() {
  std::lock_guard<std::mutex> guard(lock_);
  if (owner_ != std::this_thread::get_id() || count_ == 0) return kErrorNotOwner;
  // Only the last of nested releases gives up the file lock.
  if (--count_ > 0) return kOk;
  // The mark is cleared before unlocking, so the next taker sees a normal release.
  WriteMark(owner_fd_, '0');
  LockFile(owner_fd_, LOCK_UN);
  owner_ = std::thread::id();
  released_.notify_all();
  return kOk;
}

}  // namespace win32
