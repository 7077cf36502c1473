/*
 * Runs the whole virtual-machine demonstration as one sequence and turns its outcome into an exit
 * status. VmDemo builds a sample machine in a fresh temporary folder and copies the guest script
 * onto its third partition. It then drives the machine by re-running this same program as a child
 * with `--machine`, and follows the guest's console log for phase markers. Afterwards it checks
 * the recorded guest lines. Steps stops at the first step that cannot run; the later checks only
 * count failures. CleanUp runs before the verdict and again from the destructor, and stops a
 * machine still marked running.
 */
#include "cli/vm_demo.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/command.h"
#include "cli/sample_machine.h"
#include "machine/process.h"
#include "machine/running_boot.h"
#include "supervisor/guest_vm.h"

namespace cli {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// Each child program (mcopy or a korvane command) gets kCommandSeconds; each call to Follow waits
// at most kPhaseSeconds for its marker.
constexpr int kCommandSeconds = 240;
constexpr int kPhaseSeconds = 300;

// Holds the state the steps share: the temporary and machine folders, the console read position,
// the guest lines seen so far, whether a machine may still be running, and the failed-check count.
class VmDemo {
 public:
  VmDemo(bool keep, uint32_t storage_mb) : keep_(keep), storage_mb_(storage_mb) {}
  ~VmDemo() { CleanUp(); }

  // Order matters: the folder must exist before Steps, and CleanUp runs before the verdict so the
  // machine is already stopped when PASS or FAIL is printed. A step that broke counts as one extra
  // failure in the FAIL line, so two failed checks plus a broken step read "3 check(s)".
  int Run() {
    std::error_code ec;
    // self_ is the path Korvane re-runs as a child, so the commands reach this same program.
    self_ = fs::read_symlink("/proc/self/exe", ec).string();
    // mkdtemp replaces the trailing six X's in place, which is why the string's own writable
    // buffer is passed.
    std::string tmp = (fs::temp_directory_path(ec) / "korvane-vm-demo-XXXXXX").string();
    if (ec || ::mkdtemp(tmp.data()) == nullptr) {
      std::fprintf(stderr, "korvane demo: cannot make a temporary folder\n");
      return kExitFailure;
    }
    // tmp_ is set only once the folder exists, so CleanUp never removes anything after a failed
    // creation.
    tmp_ = tmp;
    dir_ = tmp_ + "/machine";
    const bool done = Steps();
    CleanUp();
    if (keep_) Say("kept the machine at " + dir_);
    const bool pass = done && failures_ == 0;
    Say(pass ? "PASS: the guest found C: and D: restored after its reboot and E: keeping its "
               "change, and its change outlived a reboot once protection was switched off"
             : "FAIL: " + std::to_string(failures_ + (done ? 0 : 1)) +
                   " check(s) did not hold (see above)");
    return pass ? kExitOk : kExitFailure;
  }

 private:
  // Flushed at once so progress stays visible while the demo waits on children and the console
  // log.
  static void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  // Returns false only when a step could not run, after Broke has reported why. The final checks
  // go through Expect, which counts failures but still lets the method return true.
  bool Steps() {
    const std::string guest = DefaultGuestDirectory();
    Say("1. a bootable sample machine in " + dir_ + " (the guest from " + guest + ")");
    SampleRequest request;
    request.directory = dir_;
    request.storage_mb = storage_mb_;
    request.guest_directory = guest;
    std::string error;
    // The guest script is checked before the sample machine is built, so a missing guest build
    // fails before any slow work.
    if (!fs::is_regular_file(guest + "/demo.sh")) {
      return Broke("no guest script " + guest + "/demo.sh: build the guest with "
                   "scripts/build-guest.sh " + guest);
    }
    if (MakeSampleMachine(request, [](const std::string& l) { Say("    " + l); }, &error) !=
        kExitOk) {
      return Broke(error);
    }
    Say("2. the guest script onto E: (not protected) as GUEST.SH (mcopy)");
    // mcopy's "image@@offset" form opens the FAT partition inside the raw disk image at the given
    // byte offset.
    if (!RunTool({"mcopy", "-i", dir_ + "/disks/disk0.img@@" + std::to_string(ScratchOffset()),
                  guest + "/demo.sh", "::GUEST.SH"})) {
      return false;
    }
    Say("3. start the machine with the guest (korvane machine start --vm)");
    // start_ is reset here so the stamps Follow prints count from the machine's start, not from
    // the object's construction.
    start_ = Clock::now();
    if (!Korvane({"machine", "start", "--vm"})) return false;
    Say("4. the guest: changes, fills the storage, reboots itself, checks");
    if (!Follow("phase 1 done")) return false;
    Say("5. switch protection off with the password; reboot the machine (the guest's power button)");
    // The reboot is attempted only when disabling protection succeeded.
    if (!Korvane({"disable", kDefaultSamplePassword}) || !Korvane({"machine", "reboot"})) return false;
    Say("6. the guest: a lasting change, its own reboot, the check, its own power-off");
    if (!Follow("phase 3 done")) return false;
    // The guest powers itself off after phase 3; this polls every 200 ms for up to 60 s for the
    // boot to end.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    long pid = 0;
    while (machine::BootRunning(dir_, &pid) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Re-read after the wait, so CleanUp stops the machine only if it is still up.
    running_ = machine::BootRunning(dir_, &pid);
    Expect(!running_, "the guest's power-off powered the machine off");
    Expect(Said("changes read back: ok"), "the guest read its changes back within the boot");
    Expect(Said("Input/output error"), "the guest saw an I/O error when the storage was full");
    Expect(Said("C: and D: exactly as before"), "after its reboot C: and D: were as before");
    Expect(Said("E: kept its change"), "E: kept its change");
    Expect(Said("C: kept LASTING.TXT") && Said("D: kept LASTING.TXT"),
           "without protection the change outlived the guest's reboot");
    return true;
  }

  // E:'s first byte in the image: the third partition of the sample.
  uint64_t ScratchOffset() const {
    uint64_t sectors = 0;
    // The third entry's first member is used as the partition's first sector, and 512 converts
    // sectors to bytes. For example, a start at sector 4096 gives offset 2097152. The sector total
    // written to `sectors` is not needed here.
    return SamplePartitions(storage_mb_, &sectors)[2].first * 512;
  }

  bool RunTool(const std::vector<std::string>& argv) {
    machine::ProgramRun run;
    std::string error;
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    // Broke prints the error and returns false, so a failed run yields false.
    return machine::RunProgram(argv, "", kCommandSeconds, &run, &error) || Broke(error);
  }

  // Shows the guest's lines from log/console.log until one holds `marker`.
  bool Follow(const std::string& marker) {
    // The deadline is per call: each phase gets its own kPhaseSeconds.
    const auto deadline = Clock::now() + std::chrono::seconds(kPhaseSeconds);
    while (Clock::now() < deadline) {
      // The log is reopened on every poll so newly written text is seen. Reading resumes at
      // console_at_, the byte just after the last full line taken.
      std::ifstream in(supervisor::ConsoleLogPath(dir_), std::ios::binary);
      in.seekg(static_cast<std::streamoff>(console_at_));
      std::string line;
      // A last line without its newline ends at eof and is not taken, so console_at_ stays before
      // it and it is read whole on a later poll. The +1 counts the newline.
      while (std::getline(in, line) && !in.eof()) {
        console_at_ += line.size() + 1;
        // The carriage return is stripped before matching, so CRLF console lines compare like LF
        // ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only lines starting with "guest-test:" or "korvane-guest:" are shown and kept; other
        // console output is skipped but still consumed.
        if (line.rfind("guest-test:", 0) != 0 && line.rfind("korvane-guest:", 0) != 0) continue;
        said_.push_back(line);
        const double s = std::chrono::duration<double>(Clock::now() - start_).count();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%6.1f s  ", s);
        Say("    " + std::string(stamp) + line);
        // Returning here leaves console_at_ just past the marker line, so the next Follow starts
        // with the lines after it.
        if (line.find(marker) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return Broke("the guest did not say \"" + marker + "\" within " +
                 std::to_string(kPhaseSeconds) + " s (see " + supervisor::ConsoleLogPath(dir_) + ")");
  }

  // Searches every kept line from both phases, so a check passes if the text appeared at any time.
  bool Said(const std::string& text) const {
    for (const std::string& line : said_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The args are taken by value and wrapped as `self disable <password> --machine <dir>` for the
  // call {"disable", password}.
  bool Korvane(std::vector<std::string> args) {
    args.insert(args.begin(), self_);
    args.push_back("--machine");
    args.push_back(dir_);
    machine::ProgramRun run;
    std::string error;
    const bool ok = machine::RunProgram(args, "", kCommandSeconds, &run, &error);
    // Echoes the child's output line by line. A last piece without a newline is still printed,
    // because find's npos is clamped to the size.
    for (size_t at = 0; at < run.output.size();) {
      const size_t end = std::min(run.output.find('\n', at), run.output.size());
      Say("    " + run.output.substr(at, end - at));
      at = end + 1;
    }
    // The error text is shown only when the failed child printed nothing itself.
    if (!ok && run.output.empty()) Say("    " + error);
    // After a machine command, running_ follows its result: a successful stop clears it, and a
    // start or reboot sets it to whether it succeeded.
    if (args[1] == "machine") running_ = args[2] == "stop" ? !ok : ok;
    return ok;
  }

  // Always false, so callers can write `return Broke(...)`.
  bool Broke(const std::string& error) {
    Say("    failed: " + error);
    return false;
  }

  // A failed check is printed and counted but does not stop the remaining checks.
  void Expect(bool ok, const std::string& what) {
    Say(std::string(ok ? "    ok: " : "    FAILED: ") + what);
    if (!ok) ++failures_;
  }

  // Can be called twice, from Run and then the destructor: running_ and tmp_ are cleared, so the
  // second call does nothing. With keep_ the folder stays on disk.
  void CleanUp() {
    if (running_) Korvane({"machine", "stop"});
    running_ = false;
    if (!tmp_.empty() && !keep_) {
      std::error_code ec;
      fs::remove_all(tmp_, ec);
    }
    tmp_.clear();
  }

  bool keep_;
  uint32_t storage_mb_;
  std::string self_, tmp_, dir_;
  Clock::time_point start_ = Clock::now();
  // Byte offset in the console log of the first line not yet taken; it carries over from one
  // Follow call to the next.
  uint64_t console_at_ = 0;
  std::vector<std::string> said_;
  bool running_ = false;
  int failures_ = 0;
};

}  // namespace

// The demo object's destructor also calls CleanUp, so the machine is stopped and the folder
// handled even when Run returns early.
int RunVmDemo(bool keep, uint32_t storage_mb) {
  VmDemo demo(keep, storage_mb);
  return demo.Run();
}

}  // namespace cli
