// korvane demo: the main job, start to finish, on a sample machine made in a temporary folder.
//
// It makes the machine (cli/sample_machine.h), starts it, writes through NBD (qemu-io) and
// through the mounted NTFS volume, reboots, and shows the protected volumes back as they were
// (their sectors outside the storage files hash as before, the files changed on C: are back) and
// the unprotected E: keeping its change; then it switches protection off with the password,
// reboots, and shows a change on C: that now outlives a reboot. Every step is printed; the last
// line is PASS or FAIL. The machine's boots are `korvane machine start|stop|reboot` run as
// programs, exactly as a person would type them.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/md5.h"
#include "machine/machine.h"
#include "machine/mount_record.h"
#include "host/image_drive.h"
#include "cli/command.h"
#include "machine/drive_mount.h"
#include "cli/sample_machine.h"
#include "cli/vm_demo.h"
#include "machine/process.h"

namespace cli {
namespace fs = std::filesystem;

namespace {

// Default size of each sample storage file; --storage-mb overrides it within
// kMinStorageMb..kMaxStorageMb.
constexpr uint32_t kDemoStorageMb = 32;
// Time limit handed to RunProgram for every korvane and qemu-io child.
constexpr int kCommandSeconds = 180;

// Filled by CLI11 in AddDemoCommands. When vm is set, RunVmDemo runs instead of Demo.
struct DemoOptions {
  bool keep = false;
  bool vm = false;
  uint32_t storage_mb = kDemoStorageMb;
};

// Sector ranges [first, end) of a disk.
struct SectorRange {
  // The ranges are half-open: a run starting at 100 with length 8 gives {100, 108}, which covers
  // sectors 100 to 107.
  uint64_t first, end;
};

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Flushing after every line makes progress visible at once, even when stdout is a pipe.
  std::fflush(stdout);
}

void SayIndented(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) Say("    " + line);
}

// Two lowercase digits per byte, high nibble first, so {0x0a, 0xff} becomes "0aff".
std::string Hex(const uint8_t* d, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

// The sectors of each storage file on the image (found with the driver's own locators), read
// before the first start.
bool StorageSectors(const std::string& image, const std::vector<SamplePartition>& parts,
                    std::vector<SectorRange>* out, std::string* error) {
  auto d = host::ImageDrive::Open(image, true, error);
  if (d == nullptr) return false;
  bool ok = true;
  for (const SamplePartition& p : parts) {
    // Only partitions marked as holding a storage file are searched.
    if (!p.storage) continue;
    kor::RunNode* list = d->LocateStorage(
        p.ntfs ? host::StorageVolume::kNtfs : host::StorageVolume::kFat32,
        static_cast<uint32_t>(p.first));
    // A partition without a storage file sets the error but does not stop the loop, so the
    // remaining partitions still add their ranges before false is returned.
    if (list == nullptr) {
      *error = std::string("no storage file found on ") + p.letter + ":";
      ok = false;
    }
    // Ranges are taken from the nodes after the list's head node. A null list adds none.
    for (const kor::RunNode* r = list ? list->next : nullptr; r != nullptr; r = r->next) {
      out->push_back({r->start, uint64_t{r->start} + r->length});
    }
    kor::FreeRunList(list);
  }
  return ok;
}

// Holds everything the steps share: the loaded machine, the partition layout, the storage ranges,
// the letters it mounted and whether the machine is running. CleanUp is run by both Run and the
// destructor, and a second call does nothing because the first empties mounted_, clears running_
// and clears tmp_.
class Demo {
 public:
  explicit Demo(const DemoOptions& options) : options_(options) {}

  ~Demo() { CleanUp(); }

  int Run() {
    std::error_code ec;
    // The path of this very program, so each step can run korvane as a child process.
    self_ = fs::read_symlink("/proc/self/exe", ec).string();
    // Every tool is checked before anything is made, so a missing one fails without leaving a
    // folder behind.
    for (const char* tool : {"qemu-io", "nbdcopy", "nbdfuse", "ntfs-3g", "nbdkit"}) {
      if (machine::FindProgram(tool).empty()) {
        std::fprintf(stderr,
                     "korvane demo: cannot find %s (scripts/install-deps.sh installs it)\n", tool);
        return kExitFailure;
      }
    }
    std::string tmp = (fs::temp_directory_path(ec) / "korvane-demo-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside tmp's own buffer, so tmp holds the real folder name
    // afterwards.
    if (ec || ::mkdtemp(tmp.data()) == nullptr) {
      std::fprintf(stderr, "korvane demo: cannot make a temporary folder\n");
      return kExitFailure;
    }
    tmp_ = tmp;
    dir_ = tmp_ + "/machine";
    const bool done = Steps();
    // CleanUp runs before the verdict, so the machine is stopped and the folder removed (unless
    // --keep) by the time PASS or FAIL is printed.
    CleanUp();
    if (options_.keep) Say("kept the machine at " + dir_);
    // A step that broke off counts as one more failure: two failed checks plus an aborted step
    // print "FAIL: 3 check(s)".
    Say(done && failures_ == 0 ? "PASS: protected volumes restored at each protected restart, "
                                 "unprotected changes kept, and changes kept once protection was "
                                 "switched off with the password"
                               : "FAIL: " + std::to_string(failures_ + (done ? 0 : 1)) +
                                     " check(s) did not hold (see above)");
    return done && failures_ == 0 ? kExitOk : kExitFailure;
  }

 private:
  // Returns false as soon as a step cannot run. A failed Expect is only counted, and the later
  // steps still run.
  bool Steps() {
    Step("1. a sample machine in " + dir_);
    SampleRequest request;
    request.directory = dir_;
    request.storage_mb = options_.storage_mb;
    std::string error;
    if (MakeSampleMachine(request, [](const std::string& l) { Say("    " + l); }, &error) !=
        kExitOk) {
      return Broke(error);
    }
    auto machine = machine::LoadMachine(dir_, &error);
    if (!machine) return Broke(error);
    machine_ = *machine;
    image_ = machine_.disks[0].path;
    uint64_t disk_sectors = 0;
    // The layout is recomputed from the same storage size that made the machine, so parts_ matches
    // the image's partitions in order: C:, then D:, then E:.
    parts_ = SamplePartitions(options_.storage_mb, &disk_sectors);
    // The storage files' sectors are found before the first start and left out of every digest.
    // Only the sectors outside them are compared across reboots.
    if (!StorageSectors(image_, parts_, &storage_, &error)) return Broke(error);

    Step("2. start the machine (protection is on: the storage files say next-boot code 21)");
    if (!Korvane({"machine", "start"}) || !Korvane({"status", "--drive", "C:"})) return false;
    std::string c_before, d_before;
    // Digest takes the index into parts_, so 0 is C: and 1 is D:.
    if (!Digest(0, &c_before) || !Digest(1, &d_before)) return false;
    Say("    C: " + c_before + "  D: " + d_before +
        "  (MD5 of every sector outside the storage files, read over NBD)");

    Step("3. write through NBD with qemu-io");
    // QemuIo takes the export number, one more than the parts_ index: 2 is D: and 3 is E:.
    if (!QemuIo(2, "write -P 0x00 0 1M", "D: its first MiB zeroed (boot sector and FATs)") ||
        !QemuIo(3, "write -P 0x5a 36M 2M", "E: 2 MiB of 0x5a at 36 MiB (free space)") ||
        !QemuIo(2, "read -P 0x00 0 1M", "D: reads back the zeros while this boot lasts")) {
      return false;
    }
    Step("4. change C: through its mounted NTFS volume");
    if (!Mount('C')) return false;
    const std::string c = machine_.Drive('C')->folder;
    const std::string letter = c + "/Documents and Settings/Owner/My Documents/letter.txt";
    WriteFile(c + "/new file.txt", "made while protected\n");
    AppendFile(c + "/WINDOWS/win.ini", "[changed]\r\n");
    std::error_code ec;
    // The error code is ignored here. If the deletion failed, the Expect below reports it.
    fs::remove(letter, ec);
    Say("    created \\new file.txt, appended to \\WINDOWS\\win.ini, deleted "
        "\\Documents and Settings\\Owner\\My Documents\\letter.txt");
    Expect(Exists(c + "/new file.txt") && !Exists(letter), "C: shows the changes");
    if (!Unmount('C')) return false;

    Step("5. reboot (power off: the redirection map is gone)");
    if (!Korvane({"machine", "reboot"})) return false;
    std::string c_after, d_after;
    if (!Digest(0, &c_after) || !Digest(1, &d_after)) return false;
    Say("    C: " + c_after + "  D: " + d_after);
    // Compared with the digests taken in step 2, so both the NBD writes of step 3 and the file
    // changes of step 4 must be undone.
    Expect(c_after == c_before, "C: every sector outside its storage file as before the writes");
    Expect(d_after == d_before, "D: every sector outside its storage file as before the writes");
    // The result is only counted as a check. A mismatch does not end the steps.
    QemuIo(3, "read -P 0x5a 36M 2M", "E: (unprotected) keeps its 2 MiB of 0x5a");
    if (!Mount('C')) return false;
    Expect(!Exists(c + "/new file.txt"), "C: \\new file.txt is gone");
    Expect(Exists(letter), "C: letter.txt is back");
    Expect(ReadFile(c + "/WINDOWS/win.ini").find("[changed]") == std::string::npos,
           "C: win.ini as it was");
    if (!Unmount('C')) return false;

    Step("6. switch protection off for the next start, with the password");
    if (!Disable()) return false;
    Step("7. reboot: C: and D: are no longer protected");
    // The status printed after this reboot shows the state once protection is off.
    if (!Korvane({"machine", "reboot"}) || !Korvane({"status", "--drive", "C:"})) return false;
    if (!Mount('C')) return false;
    WriteFile(c + "/kept.txt", "made while not protected\n");
    Say("    created \\kept.txt");
    if (!Unmount('C')) return false;
    Step("8. reboot again");
    if (!Korvane({"machine", "reboot"})) return false;
    if (!Mount('C')) return false;
    Expect(ReadFile(c + "/kept.txt") == "made while not protected\n",
           "C: \\kept.txt outlived the reboot");
    if (!Unmount('C')) return false;
    Step("9. stop the machine");
    // A successful stop clears running_ inside Korvane, so CleanUp does not stop the machine a
    // second time.
    return Korvane({"machine", "stop"});
  }

  void Step(const std::string& line) { Say(line); }

  bool Broke(const std::string& error) {
    Say("    failed: " + error);
    return false;
  }

  void Expect(bool ok, const std::string& what) {
    Say(std::string(ok ? "    ok: " : "    FAILED: ") + what);
    if (!ok) ++failures_;
  }

  // Runs `korvane ARGS --machine DIR`, showing what it says.
  bool Korvane(std::vector<std::string> args, bool show = true) {
    // args[0] becomes this program, so args[1] is the command word and args[2] its subcommand,
    // which the checks below read. For example, {"machine", "reboot"} runs "SELF machine reboot
    // --machine DIR".
    args.insert(args.begin(), self_);
    args.push_back("--machine");
    args.push_back(dir_);
    machine::ProgramRun run;
    std::string error;
    const bool ok = machine::RunProgram(args, "", kCommandSeconds, &run, &error);
    if (!ok) {
      SayIndented(run.output);
    } else if (show) {
      // After the first start, the lines about the machine only (not its exports again).
      std::string lines;
      std::istringstream in(run.output);
      for (std::string line; std::getline(in, line);) {
        // rfind(' ', 0) == 0 tests whether a line starts with a space. Once the exports have been
        // shown, those indented lines are dropped.
        if (!shown_exports_ || line.rfind(' ', 0) != 0) lines += line + "\n";
      }
      SayIndented(lines);
      if (args[2] == "start") shown_exports_ = true;
    }
    if (!ok && run.output.empty()) Say("    " + error);
    // A failed start or reboot counts as not running, so CleanUp will not try to stop that
    // machine.
    if (args[1] == "machine" && (args[2] == "start" || args[2] == "reboot")) running_ = ok;
    if (args[1] == "machine" && args[2] == "stop" && ok) running_ = false;
    return ok;
  }

  // qemu-io COMMAND on partition `partition` of disk 0; a pattern that does not match fails.
  bool QemuIo(int partition, const std::string& command, const std::string& what) {
    machine::ProgramRun run;
    std::string error;
    bool ok = machine::RunProgram({"qemu-io", "-f", "raw", "-c", command,
                          machine::ExportUri(dir_, 0, partition)},
                         "", kCommandSeconds, &run, &error);
    // A run that exits cleanly but prints "fail" still counts as a failed check.
    ok = ok && run.output.find("fail") == std::string::npos;
    Expect(ok, what + "  [qemu-io -c '" + command + "']");
    if (!ok) SayIndented(run.output.empty() ? error : run.output);
    return ok;
  }

  // MD5 of every sector of partition `index` outside the storage files, read over NBD.
  bool Digest(size_t index, std::string* out) {
    const SamplePartition& p = parts_[index];
    // Export numbers start at 1, so parts_[0] is export 1.
    const std::string uri = machine::ExportUri(dir_, 0, static_cast<int>(index) + 1);
    // nbdcopy writes the whole partition to stdout ("-"), which is read through the pipe. timeout
    // bounds it at 300 seconds.
    const std::string command = machine::CommandText({"timeout", "300", "nbdcopy", uri, "-"});
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return Broke("cannot run " + command);
    kor::Md5Context md5;
    std::vector<uint8_t> buf(1 << 20);
    // sector counts from the partition's first sector, on the same scale as the storage ranges.
    // For example, with p.first 2048, the third sector read is 2050.
    uint64_t sector = p.first;
    size_t got = 0;
    while ((got = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) {
      for (size_t at = 0; at + 512 <= got; at += 512, ++sector) {
        bool skip = false;
        // A sector inside any storage range is skipped. All other sectors are hashed in order.
        for (const SectorRange& r : storage_) skip = skip || (sector >= r.first && sector < r.end);
        if (!skip) md5.Update(buf.data() + at, 512);
      }
    }
    const int status = ::pclose(pipe);
    // Both the exit status and the count must hold. A partition of 1000 sectors must yield exactly
    // 1000, so a short read fails.
    if (status != 0 || sector != p.first + p.sectors) {
      return Broke("reading " + uri + " with nbdcopy failed after " +
                   std::to_string(sector - p.first) + " sectors");
    }
    uint8_t digest[kor::kMd5DigestSize];
    md5.Final(digest);
    *out = Hex(digest, sizeof digest);
    return true;
  }

  bool Mount(char letter) {
    std::string error;
    const machine::MountResult r =
        machine::MountDrive(machine_, letter, [](const std::string& l) { Say("    " + l); }, &error);
    // kAlready counts as success but is not recorded in mounted_, so CleanUp leaves that mount to
    // the machine's stop.
    if (r == machine::MountResult::kAlready) {
      // The machine mounts its drives when it starts.
      Say("    " + error + " (since the machine started)");
      return true;
    }
    if (r != machine::MountResult::kDone) return Broke(error);
    // mounted_ records only the mounts made here, so CleanUp can undo them.
    mounted_.push_back(letter);
    return true;
  }

  bool Unmount(char letter) {
    std::string error;
    if (machine::UnmountDrive(machine_, letter, [](const std::string& l) { Say("    " + l); },
                                 &error) != machine::MountResult::kDone) {
      return Broke(error);
    }
    std::erase(mounted_, letter);
    return true;
  }

  // Through the running machine's control endpoint, as the status program does.
  bool Disable() {
    // Disabling needs the password, and the sample machine was made with kDefaultSamplePassword.
    return Korvane({"disable", std::string(kDefaultSamplePassword), "--drive", "C:"});
  }

  // The mounts are undone first, then the machine is stopped quietly, and only after that is the
  // folder holding the machine removed.
  void CleanUp() {
    std::string ignored;
    while (!mounted_.empty()) {
      // Errors are ignored and the letter is popped regardless, so the loop always ends.
      machine::UnmountDrive(machine_, mounted_.back(), [](const std::string&) {}, &ignored);
      mounted_.pop_back();
    }
    if (running_) Korvane({"machine", "stop"}, false);
    running_ = false;
    if (!tmp_.empty() && !options_.keep) {
      std::error_code ec;
      fs::remove_all(tmp_, ec);
    }
    // Clearing tmp_ makes a later CleanUp remove nothing.
    tmp_.clear();
  }

  static bool Exists(const std::string& path) {
    std::error_code ec;
    // The error_code overload turns a path that cannot be checked into false instead of an
    // exception.
    return fs::exists(path, ec);
  }
  static void WriteFile(const std::string& path, const std::string& text) {
    // Write failures are not reported here. The Expect checks that follow catch their effects.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static void AppendFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  DemoOptions options_;
  // self_ is this program's path, tmp_ the temporary folder, dir_ the machine folder inside it,
  // and image_ the path of disk 0.
  std::string self_, tmp_, dir_, image_;
  machine::Machine machine_;
  std::vector<SamplePartition> parts_;
  std::vector<SectorRange> storage_;
  std::vector<char> mounted_;
  bool running_ = false;
  // Set after the first machine start. From then on, Korvane drops the indented export lines from
  // what it shows.
  bool shown_exports_ = false;
  int failures_ = 0;
};

}  // namespace

void AddDemoCommands(CLI::App& app) {
  // Shared with the callback, which runs after parsing and reads the parsed values.
  auto options = std::make_shared<DemoOptions>();
  CLI::App* demo = app.add_subcommand(
      "demo",
      "the main job on a sample machine: protect, write, reboot, see it restored");
  demo->add_option("--storage-mb", options->storage_mb,
                   "size of each storage file of the sample machine in MiB")
      ->capture_default_str()
      ->check(CLI::Range(kMinStorageMb, kMaxStorageMb));
  demo->add_flag("--keep", options->keep, "keep the sample machine's folder (printed at the end)");
  demo->add_flag("--vm", options->vm,
                 "the same story told by a Linux guest booted from the protected disk\n"
                 "(korvane machine start --vm; the guest is build/guest, scripts/build-guest.sh)");
  demo->footer(
      "Makes a sample machine in a temporary folder (as 'korvane machine init --sample'),\n"
      "starts it ('korvane machine start'), writes over NBD with qemu-io (D: protected, E: not),\n"
      "changes files on C: mounted with nbdfuse and ntfs-3g, reboots and checks that C: and D:\n"
      "hash as before (outside their storage files) and E: kept its change; then switches\n"
      "protection off with the password, reboots, and checks that a change on C: now persists.\n"
      "The in-process driver trial of earlier versions is 'korvane trial'.\n"
      "exit status: 0 PASS; 1 FAIL or a step could not run; 2 bad options.");
  demo->callback([options, demo] {
    if (options->vm) {
      // count() tells an explicit --storage-mb apart from the default. "demo --vm" uses
      // kVmDemoStorageMb, while "demo --vm --storage-mb 64" uses 64.
      const bool sized = demo->get_option("--storage-mb")->count() > 0;
      SetExitCode(RunVmDemo(options->keep, sized ? options->storage_mb : kVmDemoStorageMb));
      return;
    }
    // Demo's destructor calls CleanUp again after Run, which then has nothing left to do.
    Demo run(*options);
    SetExitCode(run.Run());
  });
}

}  // namespace cli
