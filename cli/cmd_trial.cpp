// korvane trial: a protection trial in this process, on a sample disk made on the spot.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "cli/command.h"
#include "trial/protection_trial.h"
#include "trial/sector_stamp.h"
#include "cli/trial_report.h"

namespace cli {
namespace {

// 131072 sectors of 512 bytes is 64 MiB; SampleLayout scales every sector of the default layout by
// n / 131072.
constexpr uint64_t kDefaultSectors = 131072;  // 64 MiB
// 16384 sectors, 8 MiB, the least --sectors accepts; there the layout becomes area 256-15000 with
// runs 5000+3750 and 10000+3750.
constexpr uint64_t kMinSectors = 16384;
// 64 times the default, where the area ends at sector 7680000, well inside 32 bits.
constexpr uint64_t kMaxSectors = 8388608;  // 4 GiB
// Requests of every trial, also printed in the `korvane protect` line shown for a kept disk.
constexpr uint64_t kTrialRequests = 3000;

constexpr const char kAbout[] =
    "Shows the protection at work on a sample disk, inside this process (no NBD, no machine):\n"
    "the driver booted over an image as a whole. Makes a disk image of N sectors (a temporary\n"
    "file, 64 MiB by default) with every sector stamped with its own number, and lays it out\n"
    "with one protected area (sectors 2048-120000 of the default disk, the same proportions on\n"
    "others) holding two storage runs, and unprotected sectors before and after it. Then it\n"
    "boots the disk protected, sends random reads and writes through it from four threads (some\n"
    "across the area's edges), checks every read, powers off, boots again and checks that every\n"
    "protected sector outside the storage runs reads exactly as before the first boot and that\n"
    "every unprotected sector holds the last data written. Ends with a PASS or FAIL line.\n"
    "\n"
    "exit status: 0 PASS; 1 FAIL, or the sample disk could not be made; 2 bad options.\n";

struct TrialOptions {
  uint64_t sectors = kDefaultSectors;
  // Empty means a temporary disk that is removed after the trial.
  std::string keep;
};

// The sample layout for a disk of n sectors: the default disk's proportions.
kor::HandLayout SampleLayout(uint64_t n) {
  // Multiplies before dividing so small disks keep the proportions: for n = 262144, at(2048) is
  // 4096. The product stays far below 2^64 up to kMaxSectors.
  auto at = [n](uint64_t sector_of_default) {
    return static_cast<uint32_t>(n * sector_of_default / kDefaultSectors);
  };
  kor::HandLayout layout;
  // One area of type 7, the type `protect` assumes when none is given. On the default disk: area
  // 2048-120000 with runs 40000-69999 and 80000-109999, both inside it.
  layout.areas = {{at(2048), at(120000), 7}};
  layout.runs = {{at(40000), at(30000)}, {at(80000), at(30000)}};
  return layout;
}

// Creates `path` (which must not exist) holding n stamped sectors.
bool MakeSampleDisk(const std::string& path, uint64_t n, std::string* error) {
  // O_EXCL makes creation fail when the path exists, so an existing file is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  constexpr uint64_t kChunkSectors = 2048;
  std::vector<uint8_t> chunk(kChunkSectors * trial::kSectorBytes);
  bool ok = true;
  // Writes 2048 sectors per pwrite with a shorter last chunk: n = 20000 ends with 1568 sectors at
  // sector 18432. A short write counts as failure and stops the loop.
  for (uint64_t first = 0; ok && first < n; first += kChunkSectors) {
    uint64_t count = std::min(kChunkSectors, n - first);
    for (uint64_t i = 0; i < count; ++i) trial::StampSector(&chunk[i * trial::kSectorBytes], first + i, 0);
    size_t bytes = count * trial::kSectorBytes;
    ok = ::pwrite(fd, chunk.data(), bytes, static_cast<off_t>(first * trial::kSectorBytes)) ==
         static_cast<ssize_t>(bytes);
  }
  if (!ok) *error = "cannot write " + path + ": " + std::strerror(errno);
  // A close error is recorded only when the writes succeeded, so the first error's message is the
  // one kept; the file is left in place for the caller to remove.
  if (::close(fd) != 0 && ok) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

// A temporary file name, created empty; "" on failure.
std::string MakeTemporaryPath(std::string* error) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp when the library finds no temporary directory.
  if (ec) dir = "/tmp";
  std::string name = (dir / "korvane-trial-XXXXXX").string();
  // mkstemp replaces the X's in place, so name ends up holding the chosen file name.
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    *error = "cannot make a temporary file in " + dir.string() + ": " + std::strerror(errno);
    return "";
  }
  ::close(fd);
  ::unlink(name.c_str());  // MakeSampleDisk creates it again, exclusively
  return name;
}

// For the default disk this gives "--areas 2048-120000 --runs 40000+30000,80000+30000"; the area
// type is left out because `protect` assumes 7, the sample's type.
std::string LayoutArguments(const kor::HandLayout& layout) {
  std::string areas, runs;
  for (const auto& a : layout.areas) {
    areas += (areas.empty() ? "" : ",") + std::to_string(a.start) + "-" + std::to_string(a.end);
  }
  for (const auto& r : layout.runs) {
    runs += (runs.empty() ? "" : ",") + std::to_string(r.start) + "+" + std::to_string(r.length);
  }
  return "--areas " + areas + " --runs " + runs;
}

int Run(const TrialOptions& opts) {
  const bool keep = !opts.keep.empty();
  const uint64_t sectors = opts.sectors;
  std::string error;
  trial::TrialPlan plan;
  if (keep) {
    plan.image = opts.keep;
    std::error_code ec;
    // The error_code form never throws; when existence cannot be told the run goes on and
    // MakeSampleDisk's exclusive create refuses a path that is there.
    if (std::filesystem::exists(plan.image, ec)) {
      return BadInput("trial",
                      "--keep needs a path that does not exist yet, not '" + plan.image + "'");
    }
  } else {
    plan.image = MakeTemporaryPath(&error);
    if (plan.image.empty()) {
      std::fprintf(stderr, "korvane trial: %s\n", error.c_str());
      return kExitFailure;
    }
  }
  plan.layout = SampleLayout(sectors);
  plan.requests = kTrialRequests;
  plan.threads = 4;
  plan.seed = 1;

  std::printf("making a sample disk of %llu sectors at %s\n",
              static_cast<unsigned long long>(sectors), plan.image.c_str());
  // A half-written disk is removed here even with --keep.
  if (!MakeSampleDisk(plan.image, sectors, &error)) {
    std::fprintf(stderr, "korvane trial: %s\n", error.c_str());
    ::unlink(plan.image.c_str());
    return kExitFailure;
  }
  trial::TrialReport report;
  auto progress = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  const int code = TrialExitCode(trial::RunTrial(plan, progress, &report, &error));
  // Removed whether the trial passed or not, unless --keep asked to keep it.
  if (!keep) ::unlink(plan.image.c_str());
  // Before the workload there is no outcome to print, only the error.
  if (code != kExitOk && !report.workload_ran) {
    std::fprintf(stderr, "korvane trial: %s\n", error.c_str());
    return kExitFailure;
  }
  PrintLayoutText(stdout, plan, report);
  PrintOutcomeText(stdout, report);
  if (!error.empty()) std::fprintf(stderr, "korvane trial: %s\n", error.c_str());
  if (keep) {
    std::printf("kept %s; to run it again: korvane protect %s %s --workload %llu\n",
                plan.image.c_str(), plan.image.c_str(), LayoutArguments(plan.layout).c_str(),
                static_cast<unsigned long long>(kTrialRequests));
  }
  // Any status but OK, bad input from the trial included, becomes kExitFailure, so `trial` exits 2
  // only for its own options.
  return code == kExitOk ? kExitOk : kExitFailure;
}

}  // namespace

void AddTrialCommands(CLI::App& app) {
  auto opts = std::make_shared<TrialOptions>();
  CLI::App* trial = app.add_subcommand(
      "trial", "the driver in this process over a stamped image: write, restart, check");
  trial->footer(kAbout);
  trial->add_option("--sectors", opts->sectors,
                   "size of the sample disk in 512-byte sectors (16384 to 8388608, default 131072)")
      ->type_name("N")
      ->check(CLI::Range(kMinSectors, kMaxSectors).description(""));
  trial->add_option("--keep", opts->keep,
                   "make the sample disk at IMAGE, which must not exist yet, and keep it; "
                   "'korvane protect' can run it again with the layout printed at the end")
      ->type_name("IMAGE");
  trial->callback([opts] { SetExitCode(Run(*opts)); });
}

}  // namespace cli
