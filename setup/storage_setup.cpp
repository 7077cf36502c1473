/*
 * Sets up the storage files on a machine's fixed drives. Unattended, each drive gets its preset
 * size and the given password; otherwise dialogs choose the drives, sizes and password. Each drive
 * becomes a Job around a StorageRequest. RunJobs writes the jobs one after another on a worker
 * thread through RunPolled, and Finish gathers the failures. The result is 1 when every job
 * succeeded and -1 when any failed. It is 0 when the run stopped before writing: the machine is
 * protected, no dialogs are available, a dialog was cancelled, or no drive was chosen.
 */
#include "setup/storage_setup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "setup/drive_table.h"
#include "setup/install_status.h"
#include "setup/message_box.h"
#include "setup/storage_file.h"
#include "setup/storage_sizes.h"

namespace setup {
namespace {

// ok and error are filled in by the worker thread that runs WriteStorageFile.
struct Job {
  StorageRequest request;
  bool ok = false;
  std::string error;
};

// Makes each job's file, one worker at a time, telling `progress` the share done (0..100).
void RunJobs(const SetupMachine& machine, std::vector<Job>* jobs,
             const std::function<void(int)>& progress) {
  for (size_t i = 0; i < jobs->size(); ++i) {
    Job& job = (*jobs)[i];
    // Fresh atomics for each job: the worker writes them through the progress callback while
    // report reads them on the calling thread.
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
    auto report = [&] {
      const uint64_t t = total.load();
      const double part = t == 0 ? 0.0 : static_cast<double>(done.load()) / static_cast<double>(t);
      // Example: with 4 jobs and job 1 half written, 100 × (1 + 0.5) / 4 = 37.5, shown as 37.
      if (progress) progress(static_cast<int>(100.0 * (static_cast<double>(i) + part) / static_cast<double>(jobs->size())));
    };
    // report runs every period while the file is written, and once more after it is done.
    RunPolled(
        [&] {
          job.ok = WriteStorageFile(machine, job.request,
                                    [&](uint64_t d, uint64_t t) {
                                      total = t;
                                      done = d;
                                    },
                                    &job.error) == win32::kOk;
        },
        report);
  }
  if (progress) progress(100);
}

StorageRequest RequestFor(const SetupMachine& machine, char letter, uint64_t sectors,
                          const std::string& password, int flags) {
  StorageRequest r;
  r.letter = letter;
  r.sectors = sectors;
  r.password = password;
  // kFlagDoNotProtect gives next-boot code 22, otherwise 21.
  r.next_boot_code = (flags & kFlagDoNotProtect) != 0 ? 22 : 21;
  // This flag decides whether a size of 0 deletes the file (off the Windows drive) or is refused.
  r.windows_drive = letter == machine.WindowsDriveLetter();
  return r;
}

int Finish(const std::vector<Job>& jobs, bool show_box) {
  std::string failed;
  for (const Job& job : jobs) {
    if (job.ok) continue;
    failed += "\n" + job.error;
  }
  if (failed.empty()) return 1;
  // The reasons reach the terminal too: a box may be closed unread, or shown on no one's screen.
  std::fprintf(stderr, "storage files could not be made:%s\n", failed.c_str());
  if (show_box) {
    ShowMessageBox("The storage area could not be configured on every drive:" + failed, "Storage Area");
  }
  return -1;
}

}  // namespace

// Runs work on a new thread and calls poll on the calling thread between waits of period_ms. The
// wait uses a predicate, so a finish that comes before the wait or a spurious wakeup is handled.
// poll runs outside the lock, and once more after the join, so the final state is always reported.
void RunPolled(const std::function<void()>& work, const std::function<void()>& poll, int period_ms) {
  std::mutex lock;
  std::condition_variable finished_signal;
  bool finished = false;
  std::thread worker([&] {
    work();
    std::lock_guard<std::mutex> hold(lock);
    finished = true;
    finished_signal.notify_all();
  });
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock);
      if (finished_signal.wait_for(hold, std::chrono::milliseconds(period_ms), [&] { return finished; })) {
        break;
      }
    }
    if (poll) poll();
  }
  worker.join();
  if (poll) poll();
}

int SetUpStorageFiles(const SetupMachine& machine, const char* text1, const char* text2, int flags,
                      StorageDialogs* dialogs) {
  // Copies at most kMaxPasswordCopy bytes of text1; a null text1 gives an empty password.
  const std::string given_password = text1 == nullptr ? "" : std::string(text1, ::strnlen(text1, kMaxPasswordCopy));
  // Dialog mode only when text2 is exactly "0"; a null or any other text2 means unattended.
  const bool dialog_mode = text2 != nullptr && std::strcmp(text2, "0") == 0;

  // When InstallAndProtectStatus gives 0, nothing is written and 0 is returned.
  if (InstallAndProtectStatus(machine) == 0) {
    ShowMessageBox("The machine is protected now: its storage files cannot be changed until "
                   "protection is disabled and the machine restarted.",
                   "Storage Area");
    return 0;
  }
  const DriveTable table = BuildDriveTable(machine);

  if (!dialog_mode) {
    std::vector<Job> jobs;
    // Unattended runs use letters C to Z only, and give each fixed drive its preset size, even a
    // preset of 0.
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
      const DriveEntry& e = table.entries[letter - 'A'];
      if (!e.IsFixed()) continue;
      jobs.push_back({RequestFor(machine, letter, e.sizes.preset, given_password, flags), false, ""});
    }
    RunJobs(machine, &jobs, nullptr);
    // No box unattended: Finish reports the failures on standard error only.
    return Finish(jobs, false);
  }

  if (dialogs == nullptr) {
    ShowMessageBox("The storage dialogs need a desktop: nothing was changed.", "Create Storage Files");
    return 0;
  }
  std::vector<const DriveEntry*> listed;
  std::vector<std::string> names;
  for (const DriveEntry& e : table.entries) {
    if (!e.IsFixed()) continue;
    listed.push_back(&e);
    names.push_back(e.display_name);
  }
  const auto chosen = dialogs->ChooseDrives(names, (flags & kFlagAllSelected) != 0);
  if (!chosen) return 0;
  std::vector<std::pair<char, uint64_t>> sizes;
  for (size_t index : *chosen) {
    // The letter is the seventh character of the display name; out-of-range indices and shorter
    // names are skipped.
    if (index >= names.size() || names[index].size() < 7) continue;
    const char letter = names[index][6];
    const DriveEntry& e = table.entries[letter - 'A'];
    SizeDialogFacts facts;
    facts.letter = letter;
    facts.windows_drive = letter == machine.WindowsDriveLetter();
    facts.current = SectorsToHundredths(e.existing_sectors);
    facts.capacity = SectorsToHundredths(e.capacity_sectors);
    facts.available = SectorsToHundredths(e.free_sectors);
    facts.minimum = e.minimum_hundredths;
    facts.maximum = e.maximum_hundredths;
    facts.preset = e.preset_hundredths;
    const auto hundredths = dialogs->ChooseSize(facts);
    // Cancelling any size dialog abandons the whole run before any file is touched.
    if (!hundredths) return 0;
    const auto sectors = HundredthsToSectors(*hundredths);
    // A size that HundredthsToSectors cannot convert becomes all-ones sectors. WriteStorageFile
    // rejects that as too large, so the drive is reported failed instead of being skipped.
    sizes.emplace_back(letter, sectors.value_or(0xFFFFFFFFFFFFFFFFull));
  }
  if (sizes.empty()) return 0;
  std::string password = given_password;
  // With kFlagNoPasswordDialog the password from text1 is used as given.
  if ((flags & kFlagNoPasswordDialog) == 0) {
    const auto typed = dialogs->AskPassword();
    if (!typed) return 0;
    password = *typed;
  }
  std::vector<Job> jobs;
  for (const auto& [letter, sectors] : sizes) {
    jobs.push_back({RequestFor(machine, letter, sectors, password, flags), false, ""});
  }
  dialogs->ShowWait();
  // ShowProgress is called from this thread, not the worker, because RunPolled polls on the
  // caller's thread.
  RunJobs(machine, &jobs, [&](int percent) { dialogs->ShowProgress(percent); });
  dialogs->CloseWait();
  // A message box is shown only when the dialogs are on a screen; otherwise the failures go to
  // standard error alone.
  return Finish(jobs, dialogs->OnScreen());
}

}  // namespace setup
