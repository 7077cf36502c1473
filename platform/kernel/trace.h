// Trace output of a driver: the lines its debug prints produce.
//
// Each driver owns one TraceLog. Lines are kept in memory (the most recent `capacity` of them) so
// tests can read them, and are echoed to standard error when echo is on (KORVANE_TRACE=1 turns it
// on for every new log). Thread-safe.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kern {

class TraceLog {
 public:
  explicit TraceLog(size_t capacity = 4096);
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void PrintV(const char* format, va_list args);
  std::vector<std::string> Lines();
  // How many kept lines contain `text`.
  size_t Count(const std::string& text);
  void Clear();
  void SetEcho(bool echo);

 private:
  std::mutex mu_;
  std::deque<std::string> lines_;
  size_t capacity_;
  bool echo_;
};

}  // namespace kern
