// KorStat's error report: the line TITLE " (" CODE "):  " MESSAGE (messages end with a line
// break), shown in a box captioned "Korstat - Error" when 1 < level <= 3, and in every case
// appended to korvane.log in the product folder (created when missing). A log that cannot be
// opened gets nothing and nothing is reported about it.
#pragma once
#include <string>

#include "status/status_program.h"

namespace korstat {

constexpr const char* kErrorReportCaption = "Korstat - Error";

// The product folder's log: "C:\Program Files\Korvane Technologies\korvane.log" for the
// machine's Windows directory on C:.
std::string ErrorLogPath(const machine::Machine& machine);

void ReportError(StatusProgram& program, const std::string& title, int code,
                 const std::string& message, int level);

}  // namespace korstat
