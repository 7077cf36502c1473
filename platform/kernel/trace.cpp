/*
 * Keeps each driver's formatted trace lines in a bounded in-memory queue, dropping the oldest line
 * when full, and echoes each line to standard error when echo is on; every access goes through one
 * mutex.
 */
#include "platform/kernel/trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kern {

// A capacity of 0 becomes 1, so the queue can hold at least the newest line and the full check in
// PrintV stays meaningful.
TraceLog::TraceLog(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  // Echo starts on only when the variable is exactly "1".
  const char* e = std::getenv("KORVANE_TRACE");
  echo_ = e != nullptr && std::strcmp(e, "1") == 0;
}

void TraceLog::Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintV(format, args);
  va_end(args);
}

void TraceLog::PrintV(const char* format, va_list args) {
  char buf[512];
  // Formatting happens before the lock is taken; output longer than 511 characters is cut off.
  std::vsnprintf(buf, sizeof buf, format, args);
  std::lock_guard<std::mutex> g(mu_);
  if (echo_) std::fputs(buf, stderr);
  if (lines_.size() == capacity_) lines_.pop_front();
  lines_.emplace_back(buf);
}

std::vector<std::string> TraceLog::Lines() {
  std::lock_guard<std::mutex> g(mu_);
  return {lines_.begin(), lines_.end()};
}

size_t TraceLog::Count(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  // Each line counts once however often text occurs in it; an empty text matches every line.
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

void TraceLog::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  lines_.clear();
}

void TraceLog::SetEcho(bool echo) {
  std::lock_guard<std::mutex> g(mu_);
  echo_ = echo;
}

}  // namespace kern
