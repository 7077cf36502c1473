// CLog: the service's trace. Every step and failure becomes one line of KvtServ.log beside the
// program, and the same line goes to the debugger output:
//
//   file:      "(MM/DD/YYYY hh:mm:ss:mmm) - " message "\r\n"      (local time, at most 1024
//              characters; a longer message is cut)
//   debugger:  "[Ravelin](THREAD): " and the file line without its "\r\n"
//
// Each line is appended whole (open, write, close), so the trace survives a sudden end of the
// process. Lines from several threads are serialised: none is lost or mixed. The error variants
// append the system's text for an error number (ending in a line break) directly after the
// message.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kvt {

constexpr size_t kMaxLogLine = 1024;

class CLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Lines go to `path` (a host path); `clock` (tests) replaces the system's clock.
  explicit CLog(std::string path, Clock clock = nullptr);

  // One line from a printf format.
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // One line, the text as it is ("%" passes unchanged).
  void LogText(std::string_view text);
  // The message, then the text of a socket error or of a system error number.
  void LogSocketError(uint32_t socket_error, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void LogSystemError(uint32_t error, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  const std::string& path() const { return m_path; }

  // Called (outside the log's lock, on the logging thread) when the file cannot be written, with
  // a message naming it and why: once, and again only after a line has been written since.
  using FileErrorHandler = std::function<void(const std::string& message)>;
  void OnFileError(FileErrorHandler handler);
  // The time stamp of `when` in local time, "(01/05/2005 09:03:07:045) - ".
  static std::string Stamp(std::chrono::system_clock::time_point when);

 private:
  std::string m_path;
  Clock m_clock;
  std::mutex m_lock;
  FileErrorHandler m_on_file_error;
  bool m_file_error_said = false;
};

// The text the system gives for an error number, ending in "\r\n".
std::string SystemErrorText(uint32_t error);

}  // namespace kvt
