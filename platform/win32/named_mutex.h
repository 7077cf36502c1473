// Named mutexes of the machine, shared by every process of it, as lock files under
// DIR/run/mutex/:
//
//   NAME.handle   every open handle holds a shared lock on it: the mutex exists while one does
//   NAME.guard    held for a moment while a handle is made, so two makers agree who came first
//   NAME.owner    the owner holds an exclusive lock on it; its first byte is '1' while owned
//
// (NAME is the mutex's name with every character outside [A-Za-z0-9._-] written as %XX; a
// "Global\" or "Local\" prefix is dropped.) The kernel lets go of a dead process's locks, so a
// file left by a killed process counts for nothing: the mutex "already existed" only while a
// live process has a handle open. A mutex whose owner died without releasing it is abandoned:
// the next wait that takes it reports kWaitAbandoned, as the platform does.
//
// Ownership belongs to a thread and counts: the owning thread may wait again and must release
// as often. Another thread of the same process waits like any other process. Closing a handle
// (destroying the object) while owning it abandons the mutex.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/win32/error_codes.h"

namespace win32 {

constexpr ErrorCode kErrorNotOwner = 288;
constexpr size_t kMaxMutexName = 260;

class NamedMutex {
 public:
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Makes a handle to the mutex `name` of the machine in `machine_directory`. *already_existed
  // tells whether another handle had it open (the platform reports 183 then); only a newly made
  // mutex is taken when `initially_owned`. Errors: 123 an empty name, 161 a backslash in it,
  // 206 a name over kMaxMutexName, 5 the run folder cannot be written.
  static ErrorCode Create(const std::string& machine_directory, std::string_view name,
                          bool initially_owned, std::unique_ptr<NamedMutex>* out,
                          bool* already_existed);
  // A handle to a mutex that exists; kErrorFileNotFound when none does.
  static ErrorCode Open(const std::string& machine_directory, std::string_view name,
                        std::unique_ptr<NamedMutex>* out);

  // Takes the mutex, waiting at most `timeout_ms` (kInfinite: without limit): kWaitObject0,
  // kWaitAbandoned (taken; the last owner died owning it), kWaitTimeout or kWaitFailed.
  uint32_t Wait(uint32_t timeout_ms);
  // Gives one count of ownership back; kErrorNotOwner when the calling thread does not own it.
  ErrorCode Release();

 private:
  NamedMutex() = default;
  static ErrorCode Make(const std::string& machine_directory, std::string_view name, bool create,
                        bool initially_owned, std::unique_ptr<NamedMutex>* out,
                        bool* already_existed);
  // Takes the owner lock if it is free; the previous owner's mark tells about abandonment.
  bool TryTake(bool* abandoned);

  int handle_fd_ = -1;
  int owner_fd_ = -1;
  std::mutex lock_;  // guards the fields below
  std::condition_variable released_;
  std::thread::id owner_;
  uint32_t count_ = 0;
};

// The file name part for a mutex name (see above).
std::string MutexFileName(std::string_view name);

}  // namespace win32
