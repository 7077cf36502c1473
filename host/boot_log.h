// The log of a machine's boots: DIR/log/boot.log, one line per event, appended by the boot
// (opened in append mode, so lines written by two processes never mix). Each line is
// "<UTC time> [pid] message". Thread-safe; a log that cannot be opened writes nothing.
#pragma once
#include <string>

namespace host {

class BootLog {
 public:
  BootLog() = default;
  ~BootLog();
  BootLog(const BootLog&) = delete;
  BootLog& operator=(const BootLog&) = delete;

  // Opens (creating the folder and the file) DIR/log/boot.log. False with the reason.
  bool Open(const std::string& machine_directory, std::string* error);
  void Write(const std::string& message);
  static std::string PathFor(const std::string& machine_directory);

 private:
  int fd_ = -1;
};

}  // namespace host
