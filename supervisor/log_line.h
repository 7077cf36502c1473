// The supervisor's log: one stamped line per event on standard error (log/services.log).
#pragma once
#include <cstdio>
#include <ctime>
#include <string>

namespace supervisor {

// "2026-01-02 03:04:05 services: " and `format` with up to two strings.
inline void Say(const char* format, const std::string& a, const std::string& b = "") {
  const time_t now = std::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s services: ", stamp);
  std::fprintf(stderr, format, a.c_str(), b.c_str());
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace supervisor
