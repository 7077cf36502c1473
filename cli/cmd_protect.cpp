// korvane protect: a protection trial over the user's own disk image with a hand-laid layout.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "trial/protection_trial.h"
#include "cli/trial_report.h"

namespace cli {
namespace {

// Shown as the footer of `korvane protect --help`.
constexpr const char kAbout[] =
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
    "exit status: 0 booted, or PASS; 1 FAIL, or the image could not be read or written;\n"
    "2 bad input: options, an image that cannot be opened, a layout the driver refuses.\n";

struct ProtectOptions {
  // IMAGE is gathered as a list so Run can tell no image from several and say which.
  std::vector<std::string> images;
  std::string areas, runs;
  uint64_t workload = 0;
  uint64_t threads = 4;
  uint64_t seed = 1;
  bool json = false;
  bool host_tables = false;
  // Filled in the callback from CLI11's option counts: a value equal to the default looks the same
  // as no option, so only these tell Run whether the user gave --threads or --seed.
  bool threads_given = false, seed_given = false;
};

// Checks the input, builds a TrialPlan and runs it; the report goes to standard output, errors to
// standard error, and the status follows the contract in cli/command.h.
int Run(const ProtectOptions& opts) {
  const std::string self = "protect";
  std::string error;
  if (opts.images.size() != 1) {
    return BadInput(self, opts.images.empty() ? "no image given" : "more than one image given");
  }
  trial::TrialPlan plan;
  plan.image = opts.images[0];
  // Areas are parsed before runs, so when both are malformed only the areas' error is reported;
  // the failing parser fills error.
  if (!kor::ParseAreas(opts.areas, &plan.layout.areas, &error) ||
      !kor::ParseRuns(opts.runs, &plan.layout.runs, &error)) {
    return BadInput(self, error);
  }
  plan.requests = opts.workload;
  // The 1 to 64 range makes this narrowing cast exact.
  plan.threads = static_cast<int>(opts.threads);
  plan.seed = opts.seed;
  // Checked after the layout, so a bad layout is reported first; with no workload the trial only
  // boots, and threads and seed would steer nothing.
  if (plan.requests == 0 && (opts.threads_given || opts.seed_given)) {
    return BadInput(self, "--threads and --seed need --workload");
  }
  // Default-constructed caps are assigned only with --host-tables; otherwise the layout's setting
  // is left untouched.
  if (opts.host_tables) plan.layout.host_tables = kor::HostTableCaps{};
  const bool json = opts.json;

  trial::TrialReport report;
  // Progress lines are printed only in text mode, so with --json standard output holds nothing but
  // the final JSON document.
  auto progress = [json](const std::string& line) {
    if (json) return;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  const int code = TrialExitCode(trial::RunTrial(plan, progress, &report, &error));
  if (code == kExitBadInput) return BadInput(self, error);
  // A failure before the workload ran (an image that could not be read, say) has no outcome to
  // report: only the error is shown.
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
  // After a report, a failure's message follows on standard error, so the report stays whole on
  // standard output.
  if (code == kExitFailure && !error.empty())
    std::fprintf(stderr, "korvane protect: %s\n", error.c_str());
  return code;
}

}  // namespace

void AddProtectCommands(CLI::App& app) {
  // Shared so the callback keeps the options alive after this function returns.
  auto opts = std::make_shared<ProtectOptions>();
  CLI::App* protect = app.add_subcommand(
      "protect", "boot a disk image protected, with areas and storage runs given by hand");
  protect->footer(kAbout);
  protect->add_option("IMAGE", opts->images, "the disk image or block device");
  protect->add_option("--areas", opts->areas,
                      "protected areas, START-END[:TYPE],... (TYPE: partition type 0-255, "
                      "default 7)")
      ->type_name("AREAS")
      ->required();
  protect->add_option("--runs", opts->runs,
                      "storage runs, START+LENGTH,...; each lies inside one protected area")
      ->type_name("RUNS")
      ->required();
  protect->add_option("--workload", opts->workload, "requests to send (1 to 100000000)")
      ->type_name("N")
      ->check(CLI::Range(uint64_t{1}, uint64_t{100000000}).description(""));
  auto* threads = protect->add_option("--threads", opts->threads,
                                      "threads sending them (1 to 64, default 4)")
                      ->type_name("N")
                      ->check(CLI::Range(uint64_t{1}, uint64_t{64}).description(""));
  auto* seed = protect->add_option("--seed", opts->seed, "seed of the random requests (default 1)")
                   ->type_name("S")
                   ->check(CLI::Range(uint64_t{0}, UINT64_MAX / 10).description(""));
  protect->add_flag("--host-tables", opts->host_tables,
                    "size the redirection tables from the layout (bitmap up to 32 MiB, bucket "
                    "table up to 64 MiB) instead of the designed limits: shorter lookups on large "
                    "disks");
  AddJsonFlag(protect, &opts->json);
  protect->callback([opts, threads, seed] {
    // count() is nonzero only when the option appeared on the command line.
    opts->threads_given = threads->count() != 0;
    opts->seed_given = seed->count() != 0;
    SetExitCode(Run(*opts));
  });
}

}  // namespace cli
