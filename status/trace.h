// The --trace output: one line on the standard error for each change a person would see:
//
//   icon 133 "Ravelin(R) is Enabled"     the tray icon shown (its number and tooltip)
//   icon hidden                          the tray icon removed
//   box "CAPTION" "TEXT"                 a message box opened (texts as UTF-8, line breaks as \n)
//   hotkey 991 3 121 registered          a hot-key registration tried (id, modifiers, key),
//   hotkey 991 3 121 failed              and its outcome
//
// Tests read the same lines through a sink of their own.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace korstat {

class Trace {
 public:
  using Sink = std::function<void(const std::string& line)>;
  // Without a sink nothing is written.
  explicit Trace(Sink sink = {}) : sink_(std::move(sink)) {}
  // A trace that writes to the standard error.
  static Trace ToStandardError();

  void Line(const std::string& line) const {
    if (sink_) sink_(line);
  }

 private:
  Sink sink_;
};

// `text` between double quotes, with line breaks, tabs and backslashes written as \n, \t, \\.
std::string Quoted(std::string_view text);

}  // namespace korstat
