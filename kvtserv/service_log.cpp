/*
 * Writes the service's trace lines: each message is stamped with the local time, appended to the
 * log file under a lock and echoed to the debugger output. Log, LogSocketError and LogSystemError
 * format into at most 1023 characters and then pass the text to LogText, which stamps, cuts and
 * writes it. The error variants add the error's text after the message. A failing file write is
 * reported once through the handler set by OnFileError, and again only after a later write has
 * succeeded.
 */
#include "kvtserv/service_log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <ctime>

#include "platform/win32/debug_output.h"
#include "platform/win32/socket_errors.h"

namespace kvt {

namespace {

// vsnprintf returns the length the whole text would have had, so a 2000-character result is cut to
// the 1023 characters that fit before the terminator; an encoding failure gives an empty string.
std::string Format(const char* format, va_list args) {
  char buffer[kMaxLogLine];
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return {};
  return std::string(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
}

}  // namespace

CLog::CLog(std::string path, Clock clock) : m_path(std::move(path)), m_clock(std::move(clock)) {
  // Without a clock given, the system clock is read, so m_clock can always be called.
  if (!m_clock) m_clock = [] { return std::chrono::system_clock::now(); };
}

std::string CLog::Stamp(std::chrono::system_clock::time_point when) {
  const time_t seconds = std::chrono::system_clock::to_time_t(when);
  // For times before the epoch the remainder is negative; -1 ms gives -1, which the ms < 0 branch
  // below turns into 999.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      when.time_since_epoch()).count() % 1000;
  tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  // tm_mon counts from 0 and tm_year from 1900, so January 5, 2005 prints as 01/05/2005; the stamp
  // is always 28 characters.
  std::snprintf(buffer, sizeof buffer, "(%02u/%02u/%02u %02u:%02u:%02u:%03u) - ",
                unsigned(local.tm_mon + 1), unsigned(local.tm_mday),
                unsigned(local.tm_year + 1900), unsigned(local.tm_hour), unsigned(local.tm_min),
                unsigned(local.tm_sec), unsigned(ms < 0 ? ms + 1000 : ms));
  return buffer;
}

void CLog::LogText(std::string_view text) {
  std::string line = Stamp(m_clock());
  // The cut keeps stamp, text and "\r\n" within 1024 characters: with the 28-character stamp the
  // text keeps at most 994; the min prevents an underflow when the stamp alone is too long.
  line.append(text.substr(0, kMaxLogLine - std::min(kMaxLogLine, line.size() + 2)));
  // The debugger line is built before "\r\n" is added, so it ends in "\n" only.
  std::string debug = "[Ravelin](" + std::to_string(::syscall(SYS_gettid)) + "): " + line + "\n";
  line.append("\r\n");
  FileErrorHandler tell;
  std::string why;
  {
    // Open, write and close all happen under the lock, so lines from different threads never
    // interleave in the file.
    std::lock_guard<std::mutex> hold(m_lock);
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      if (!written) why = std::strerror(errno);
      ::close(fd);
    } else {
      why = std::strerror(errno);
    }
    if (why.empty()) {
      // A successful write rearms the report, so the next failure is told again.
      m_file_error_said = false;
    } else if (!m_file_error_said && m_on_file_error) {
      m_file_error_said = true;
      // The handler is copied under the lock and called after it is released, so it may itself log
      // without blocking on m_lock.
      tell = m_on_file_error;
    }
  }
  win32::OutputDebugText(debug);
  if (tell) {
    const std::string message = "KvtServ cannot write its log " + m_path + ": " + why;
    win32::OutputDebugText(message + "\n");
    tell(message);
  }
}

void CLog::OnFileError(FileErrorHandler handler) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_on_file_error = std::move(handler);
}

void CLog::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  LogText(text);
}

void CLog::LogSocketError(uint32_t socket_error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  LogText(text + win32::SocketErrorText(socket_error));
}

void CLog::LogSystemError(uint32_t error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = Format(format, args);
  va_end(args);
  LogText(text + SystemErrorText(error));
}

std::string SystemErrorText(uint32_t error) {
  switch (error) {
    case 0: return "The operation completed successfully.\r\n";
    case 2: return "The system cannot find the file specified.\r\n";
    case 3: return "The system cannot find the path specified.\r\n";
    case 5: return "Access is denied.\r\n";
    case 6: return "The handle is invalid.\r\n";
    case 8: return "Not enough storage is available to process this command.\r\n";
    case 32: return "The process cannot access the file because it is being used by another process.\r\n";
    case 87: return "The parameter is incorrect.\r\n";
    case 183: return "Cannot create a file when that file already exists.\r\n";
    case 1060: return "The specified service does not exist as an installed service.\r\n";
    case 1063: return "The service process could not connect to the service controller.\r\n";
    case 1073: return "The specified service already exists.\r\n";
    case 1115: return "A system shutdown is in progress.\r\n";
    case 1300: return "Not all privileges referenced are assigned to the caller.\r\n";
    case 1314: return "A required privilege is not held by the client.\r\n";
    case 1722: return "The RPC server is unavailable.\r\n";
    // Numbers outside the table give, for example, "Unknown error 42.\r\n".
    default: return "Unknown error " + std::to_string(error) + ".\r\n";
  }
}

}  // namespace kvt
