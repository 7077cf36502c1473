// How a protection trial is shown: the layout and its tables, the workload's summary and the
// restart's verdict, as text for people or as one JSON object for programs.
#pragma once
#include <cstdio>

#include "tools/protection_trial.h"

namespace korvane {

void PrintLayoutText(std::FILE* out, const TrialPlan& plan, const TrialReport& report);
// The workload's summary and the verdict, ending with the "PASS: ..." or "FAIL: ..." line.
void PrintOutcomeText(std::FILE* out, const TrialReport& report);
void PrintTrialJson(std::FILE* out, const TrialPlan& plan, const TrialReport& report);

}  // namespace korvane
