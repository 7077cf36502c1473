// How a protection trial is shown: the layout and its tables, the workload's summary and the
// restart's verdict, as text for people or as one JSON object for programs.
#pragma once
#include <cstdio>

#include "cli/command.h"
#include "trial/protection_trial.h"

namespace cli {

void PrintLayoutText(std::FILE* out, const trial::TrialPlan& plan, const trial::TrialReport& report);
// The workload's summary and the verdict, ending with the "PASS: ..." or "FAIL: ..." line.
void PrintOutcomeText(std::FILE* out, const trial::TrialReport& report);
void PrintTrialJson(std::FILE* out, const trial::TrialPlan& plan, const trial::TrialReport& report);

// The exit status a trial's outcome gives.
inline int TrialExitCode(trial::TrialOutcome outcome) {
  switch (outcome) {
    case trial::TrialOutcome::kPassed: return kExitOk;
    case trial::TrialOutcome::kRefused: return kExitBadInput;
    case trial::TrialOutcome::kFailed: break;
  }
  return kExitFailure;
}

}  // namespace cli
