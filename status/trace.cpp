/*
 * Wraps standard error as a trace sink, flushing after every line so each change appears at once,
 * and quotes texts for trace lines.
 */
#include "status/trace.h"

#include <cstdio>

namespace korstat {

Trace Trace::ToStandardError() {
  return Trace([](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  });
}

// Only line feed, carriage return, tab and backslash are escaped; a double quote inside the text
// is copied unchanged.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace korstat
