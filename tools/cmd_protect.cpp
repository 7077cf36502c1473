// korvane protect: a protection trial over the user's own disk image with a hand-laid layout.
#include <cstdio>

#include "tools/command.h"
#include "tools/options.h"
#include "tools/protection_trial.h"
#include "tools/trial_report.h"

namespace korvane {
namespace {

// Printed for --help and stored as the usage of kProtectCommand, ending with a line break as
// Command requires.
constexpr const char kUsage[] =
    "usage: korvane protect IMAGE --areas START-END[:TYPE],... --runs START+LENGTH,...\n"
    "                       [--workload N] [--threads N] [--seed S] [--host-tables]\n"
    "                       [--json]\n"
    "\n"
    "Boots the disk image (or block device) IMAGE protected, with protected areas and storage\n"
    "runs laid out by hand, reports the layout and the sizes of the redirection tables, and\n"
    "powers off. Sector numbers are those of the whole disk (512-byte sectors); ranges are\n"
    "inclusive. Without --workload the image is opened read-only and nothing is written to it.\n"
    "\n"
    "With --workload N it then sends N random reads and writes through the protected disk from\n"
    "several threads (some across the edges of the protected areas) and checks every read; then\n"
    "it powers off, boots again and checks that every protected sector outside the storage runs\n"
    "reads as before the first boot and that every unprotected sector holds the last data\n"
    "written. It ends with a PASS or FAIL line.\n"
    "\n"
    "CAUTION: with --workload the image is written. The sectors of the storage runs are scratch:\n"
    "redirected data lands there and whatever they held is lost. The workload's writes outside\n"
    "the protected areas stay on the image. Work on a copy of an image you care about.\n"
    "\n"
    "options:\n"
    "  --areas START-END[:TYPE],...  protected areas (TYPE: partition type 0-255, default 7)\n"
    "  --runs START+LENGTH,...       storage runs; each lies inside one protected area\n"
    "  --workload N                  requests to send (1 to 100000000)\n"
    "  --threads N                   threads sending them (1 to 64, default 4)\n"
    "  --seed S                      seed of the random requests (default 1)\n"
    "  --host-tables                 size the redirection tables from the layout (bitmap up to\n"
    "                                32 MiB, bucket table up to 64 MiB) instead of the designed\n"
    "                                limits: shorter lookups on large disks\n"
    "  --json                        print one JSON object instead of text\n"
    "  --help                        print this help\n"
    "\n"
    "exit status: 0 booted, or PASS; 1 FAIL, or the image could not be read or written;\n"
    "2 bad input: options, an image that cannot be opened, a layout the driver refuses.\n";

// Only the options listed here are accepted. The bool says whether an option takes a value, so
// --json and --host-tables are switches.
constexpr KnownOption kOptions[] = {
    {"areas", true},   {"runs", true}, {"workload", true},
    {"threads", true}, {"seed", true}, {"json", false},
    {"host-tables", false},
};

// args are the words after "protect". The result is the exit status: kExitOk, kExitFailure or
// kExitBadInput, as RunTrial reports it.
int Run(const std::vector<std::string>& args) {
  const Command& self = kProtectCommand;
  ParsedOptions opts;
  std::string error;
  // Parse errors are reported before --help is looked at, so "protect --bogus --help" names the
  // unknown option instead of printing help.
  if (!ParseOptions(args, kOptions, &opts, &error)) return BadInput(self, error);
  if (opts.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (opts.positionals.size() != 1) {
    return BadInput(self,
                    opts.positionals.empty() ? "no image given" : "more than one image given");
  }
  TrialPlan plan;
  plan.image = opts.positionals[0];
  if (!opts.Has("areas")) return BadInput(self, "--areas is required");
  if (!opts.Has("runs")) return BadInput(self, "--runs is required");
  // The two parses are chained with ||, so a bad --areas stops before --runs is read, and error
  // holds the first problem found.
  if (!kor::ParseAreas(*opts.Value("areas"), &plan.layout.areas, &error) ||
      !kor::ParseRuns(*opts.Value("runs"), &plan.layout.runs, &error)) {
    return BadInput(self, error);
  }
  // One variable is reused for every numeric option; the range check inside ParseNumber decides
  // whether its value is taken.
  uint64_t number = 0;
  if (auto v = opts.Value("workload")) {
    if (!ParseNumber("workload", *v, 1, 100000000, &number, &error)) return BadInput(self, error);
    plan.requests = number;
  }
  if (auto v = opts.Value("threads")) {
    if (!ParseNumber("threads", *v, 1, 64, &number, &error)) return BadInput(self, error);
    plan.threads = static_cast<int>(number);
  }
  if (auto v = opts.Value("seed")) {
    if (!ParseNumber("seed", *v, 0, UINT64_MAX / 10, &number, &error)) return BadInput(self, error);
    plan.seed = number;
  }
  // --workload is at least 1, so a zero here means no workload was given; --threads and --seed
  // only shape the workload, so they are refused without it.
  if (plan.requests == 0 && (opts.Has("threads") || opts.Has("seed"))) {
    return BadInput(self, "--threads and --seed need --workload");
  }
  // Assigning a default HostTableCaps is what turns on host-sized tables; without --host-tables
  // the layout keeps whatever host_tables holds by default.
  if (opts.Has("host-tables")) plan.layout.host_tables = kor::HostTableCaps{};
  const bool json = opts.Has("json");

  TrialReport report;
  // In JSON mode progress lines are dropped so standard output holds only the JSON object.
  // Otherwise each line is flushed so it appears as the trial reaches it.
  auto progress = [json](const std::string& line) {
    if (json) return;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  int code = RunTrial(plan, progress, &report, &error);
  // Bad input from the trial goes through BadInput, which adds the pointer to the help.
  if (code == kExitBadInput) return BadInput(self, error);
  // A failure before the workload ran leaves no outcome to report, so only the error is printed. A
  // failure after it, such as a FAIL, still prints the layout and the outcome below.
  if (code == kExitFailure && !report.workload_ran) {
    std::fprintf(stderr, "korvane protect: %s\n", error.c_str());
    return kExitFailure;
  }
  if (json) {
    PrintTrialJson(stdout, plan, report);
  } else {
    PrintLayoutText(stdout, plan, report);
    if (report.workload_ran) PrintOutcomeText(stdout, report);
  }
  // Printed after the report, so the error follows the outcome; an empty error adds nothing.
  if (code == kExitFailure && !error.empty())
    std::fprintf(stderr, "korvane protect: %s\n", error.c_str());
  return code;
}

}  // namespace

// Listed in korvane_main.cpp, where "korvane protect ..." hands it every word after its name.
const Command kProtectCommand = {
    "protect", "boot a disk image protected, with areas and storage runs given by hand", kUsage,
    Run};

}  // namespace korvane
