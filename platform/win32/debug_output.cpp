/*
 * Formats a debug text into one timestamped line carrying the process id and program name, then
 * appends it to the machine's bounded debug log through AppendBoundedLine from the event log code.
 * The one-argument form first finds this process's machine with ThisMachine. RepeatedTextLimit is
 * used on its own by a writer to decide which lines to emit for each text before writing them.
 */
#include "platform/win32/debug_output.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "platform/win32/event_log.h"
#include "platform/win32/machine_facts.h"

namespace win32 {
namespace {

// Reads the kernel's short name for the process; when the file cannot be read, getline leaves the
// name empty.
std::string ProgramName() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

void OutputDebugText(std::string_view text) {
  std::string why;
  const MachineFacts* facts = ThisMachine(&why);
  if (facts == nullptr) return;
  OutputDebugText(facts->machine().directory, text);
}

void OutputDebugText(const std::string& machine_directory, std::string_view text) {
  if (text.size() > kMaxDebugStringBytes) text = text.substr(0, kMaxDebugStringBytes);
  // Only one line feed comes off, so "a\n\n" keeps "a\n" and the log gets a blank line after it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  timeval now{};
  ::gettimeofday(&now, nullptr);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec / 1000));
  std::string line = std::string(stamp) + " [" + std::to_string(::getpid()) + " " +
                     ProgramName() + "] ";
  line.append(text);
  line += '\n';
  const std::string folder = machine_directory + "/log";
  AppendBoundedLine(folder + "/debug.log", folder + "/debug.lock", line, kDebugLogFileBytes);
}

std::vector<std::string> RepeatedTextLimit::Lines(std::string_view text, double now_s) {
  // The quiet period runs from the last write, not the last repeat, because holding does not move
  // last_written_: a text every 10 s is written at 0, held at 10 to 50, and written again at 60
  // after a line saying it came 5 more times. any_ stops the very first call from matching the
  // empty last_.
  if (any_ && text == last_ && now_s - last_written_ < kQuietSeconds) {
    ++held_;
    return {};
  }
  std::vector<std::string> lines;
  // Also runs when a different text arrives, so the held count always belongs to the previous text
  // and is reported before the new one.
  if (held_ > 0) {
    lines.push_back(held_ == 1 ? std::string("(the line before came once more)")
                               : "(the line before came " + std::to_string(held_) + " more times)");
  }
  held_ = 0;
  lines.emplace_back(text);
  last_.assign(text);
  last_written_ = now_s;
  any_ = true;
  return lines;
}

}  // namespace win32
