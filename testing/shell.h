// Runs a shell command for a test and returns what it printed on standard output ("" when it
// could not be started). Tests use it to make fixtures with real tools and to ask outside oracles
// (sleuthkit, mmls) what a disk holds.
#pragma once
#include <cstdio>
#include <string>

namespace testing_support {

inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace testing_support
