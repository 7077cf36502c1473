// What the machine's programs write for a debugger: one file, DIR/log/debug.log, of lines
//
//   2026-12-13 00:31:02.123 [4711 kvtserv] the text
//
// (local time, the process id and the program's name). A text is written whole by one append
// under DIR/log/debug.lock, with one line feed at its end taken off; a text over
// kMaxDebugStringBytes is cut there. The file is bounded as the event log is: past
// kDebugLogFileBytes it moves to debug.log.1. Without a machine the text goes nowhere, as it
// does with no debugger.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

constexpr size_t kMaxDebugStringBytes = 4096;
constexpr size_t kDebugLogFileBytes = 4 << 20;

// Writes to the debug log of the machine of this process ($KORVANE_MACHINE).
void OutputDebugText(std::string_view text);
// The same for the machine in `machine_directory`.
void OutputDebugText(const std::string& machine_directory, std::string_view text);

// Keeps a program's repeated debug text (a loop's "sleeping" line) from filling the log: the
// same text again within kQuietSeconds of its last write is held back and counted; the next line
// written after that first says how many were held back. Not thread-safe: one per writer, under
// the writer's lock.
class RepeatedTextLimit {
 public:
  static constexpr double kQuietSeconds = 60;
  // The lines to write now for `text` at `now_s` (seconds of a steady clock): none, the text, or
  // "(the line before came N more times)" (or "once more") and the text.
  std::vector<std::string> Lines(std::string_view text, double now_s);

 private:
  std::string last_;
  double last_written_ = 0;
  bool any_ = false;
  unsigned long held_ = 0;
};

}  // namespace win32
