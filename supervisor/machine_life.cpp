/*
 * Runs one boot's service manager. MachineLife takes the manager's pid-file lock, mounts the
 * volumes, starts the automatic services and, in VM mode, the guest. It then waits on mu_ and
 * changed_ for a shutdown request, the guest's end or the boot's disappearance. RequestShutdown,
 * PowerButton and LogOn only record state under mu_, and Run's loop acts on that state with mu_
 * released. After the loop, Run stops the request server, waits for watchers, takes the volumes
 * down, stops the boot and, for a reboot, starts the next one.
 */
#include "supervisor/machine_life.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/boot_process.h"
#include "machine/running_boot.h"
#include "platform/win32/desktops.h"
#include "machine/drive_mount.h"
#include "supervisor/log_line.h"

namespace supervisor {

using namespace win32;
using json = nlohmann::json;

namespace {
// How long a volume that a program of the host keeps busy is waited for at shutdown.
constexpr int kBusyVolumeMs = 5000;
}  // namespace

// A set vm_ means VM mode: Run then mounts nothing on the host and starts a guest over disk0.
MachineLife::MachineLife(const machine::Machine& machine, TableTimes times,
                         std::optional<VmSettings> vm)
    : machine_(machine),
      dir_(machine.directory),
      vm_(vm),
      table_(std::make_unique<ServiceTable>(machine, times)),
      server_(std::make_unique<RequestServer>(table_.get(), this)) {}

// A server whose Stop did not finish within 5000 ms, or a table that still has watchers, is
// released rather than destroyed, so threads still inside them keep live objects.
MachineLife::~MachineLife() {
  if (server_ != nullptr && !server_->Stop(5000)) (void)server_.release();
  if (table_ != nullptr && table_->watchers() != 0) (void)table_.release();
}

ErrorCode MachineLife::RequestShutdown(const ShutdownRequest& r, pid_t peer) {
  std::lock_guard<std::mutex> hold(mu_);
  // Only one request at a time: another is refused while one is pending or the table is already
  // shutting down.
  if (table_->shutting_down() || request_) return kErrorShutdownInProgress;
  Say("%s requested by pid %s", ShutdownKindName(r.kind), std::to_string(peer));
  request_ = r;
  request_->requester = peer;
  changed_.notify_all();
  return kOk;
}

void MachineLife::PowerButton() {
  std::lock_guard<std::mutex> hold(mu_);
  // Never fails, and does not replace a request that is already pending.
  if (!request_) request_ = ShutdownRequest{ShutdownKind::kPowerOff, false};
  changed_.notify_all();
}

bool MachineLife::LoggedOn() {
  std::lock_guard<std::mutex> hold(mu_);
  return logged_on_;
}

json MachineLife::LogOn(const LogonSession& session) { return LogOnAgain(session, false); }

// mu_ is held for the whole logon, including every spawn, so LoggedOn, EndSession and new requests
// wait until each Startup program has been tried.
json MachineLife::LogOnAgain(const LogonSession& session, bool again) {
  std::unique_lock<std::mutex> hold(mu_);
  if (table_->shutting_down() || request_) return {{"error", kErrorShutdownInProgress}};
  if (logged_on_) {
    return {{"error", kErrorAlreadyExists}, {"message", "a desktop session is already logged on"}};
  }
  StartupFolder folder;
  std::string why;
  if (!ListStartupFolder(machine_, &folder, &why)) {
    return {{"error", kErrorPathNotFound}, {"message", why}};
  }
  // The record is saved before the console is marked, so a record that cannot be written leaves
  // the session off and the console untouched.
  if (!SaveLogonSession(dir_, session)) {
    return {{"error", kErrorWriteFault}, {"message", "cannot write " + LogonSessionPath(dir_)}};
  }
  SetMachineConsole(dir_, true, session.display);
  logged_on_ = true;
  Say("session logged on%s (%s)", again ? " again after the reboot" : "",
      session.display.empty() ? "offscreen" : "display " + session.display);
  const std::vector<std::string> env = SessionProgramEnvironment(session, dir_);
  json programs = json::array();
  for (const StartupEntry& entry : folder.entries) {
    json item = {{"name", entry.name}, {"path", entry.host_path}};
    if (!entry.skipped.empty()) {
      item["skipped"] = entry.skipped;
      programs.push_back(item);
      continue;
    }
    // Each program gets /dev/null as input and log/session.log for its output and errors; when the
    // log cannot be opened, the manager's own fd 2 is passed instead.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open((dir_ + "/log/session.log").c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int fds[3] = {null_fd, out_fd >= 0 ? out_fd : 2, out_fd >= 0 ? out_fd : 2};
    int spawn_error = 0;
    bool refused = false;
    const pid_t pid =
        table_->StartProgram({entry.host_path}, &env, fds, folder.host_path, &spawn_error, &refused);
    if (null_fd >= 0) ::close(null_fd);
    if (out_fd >= 0) ::close(out_fd);
    // A pid of 0 means the program did not start. A refusal counts as ECANCELED, ENOEXEC maps to
    // kErrorBadExeFormat and every other errno maps to kErrorFileNotFound.
    if (pid == 0) {
      if (refused) spawn_error = ECANCELED;
      item["error"] = spawn_error == ENOEXEC ? kErrorBadExeFormat : kErrorFileNotFound;
      item["message"] = std::strerror(spawn_error);
      Say("startup program %s did not start: %s", entry.name, std::strerror(spawn_error));
    } else {
      item["error"] = kOk;
      item["pid"] = pid;
      Say("startup program %s started (pid %s)", entry.name, std::to_string(pid));
    }
    programs.push_back(item);
  }
  return {{"error", kOk}, {"folder", folder.windows_path}, {"programs", programs}};
}

void MachineLife::EndSession(bool keep_record) {
  std::lock_guard<std::mutex> hold(mu_);
  // A log-off or power-off removes the record; a reboot keeps it, so the next boot's Run logs the
  // session on again.
  if (logged_on_) Say("session logged off%s", keep_record ? " for the reboot" : "");
  logged_on_ = false;
  SetMachineConsole(dir_, false);
  if (!keep_record) RemoveLogonSession(dir_);
}

bool MachineLife::StartGuest(std::string* error) {
  std::string why;
  const auto ready = host::ReadBootReady(dir_, &why);
  const host::ServedExport* disk = nullptr;
  if (ready) {
    // Without a boot-ready record, disk stays null and why holds the reason.
    for (const host::ServedExport& e : ready->exports) {
      if (e.name == "disk0") disk = &e;
    }
  }
  // guest_ exists even without a disk; a guest that never started reports no end, and the failure
  // is already a pending request.
  guest_ = std::make_unique<GuestVm>(
      dir_, machine_.computer_name.empty() ? "korvane" : machine_.computer_name, *vm_);
  if (disk == nullptr) {
    *error = "no boot serves disk0 for the guest" + (why.empty() ? "" : ": " + why);
    // Said where `machine start` looks for it.
    std::ofstream(VmRecordPath(dir_)) << nlohmann::json{{"error", *error}}.dump() << "\n";
    return false;
  }
  return guest_->Start(disk->uri, error);
}

ManagerEnd MachineLife::Run(std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir_ + "/run", ec);
  std::filesystem::create_directories(dir_ + "/log", ec);
  const std::string pid_path = ServiceManagerPidPath(dir_);
  const int pid_fd = ::open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // The exclusive non-blocking flock makes this the only manager for the directory; the lock holds
  // while pid_fd stays open, until Run ends.
  if (pid_fd < 0 || ::flock(pid_fd, LOCK_EX | LOCK_NB) != 0) {
    *error = "another service manager runs for " + dir_;
    if (pid_fd >= 0) ::close(pid_fd);
    return ManagerEnd::kFailed;
  }
  const std::string pid_text = std::to_string(::getpid()) + "\n";
  // Truncate first so a shorter pid leaves no stale digits: "987\n" written over "12345\n" would
  // otherwise read "987\n5\n".
  [[maybe_unused]] int t = ::ftruncate(pid_fd, 0);
  [[maybe_unused]] ssize_t w = ::pwrite(pid_fd, pid_text.data(), pid_text.size(), 0);

  const std::string ready_path = ServiceManagerReadyPath(dir_);
  // The ready file is removed before listening, so its later appearance means this manager has
  // started its services.
  std::filesystem::remove(ready_path, ec);
  if (!server_->Listen(ServiceManagerSocketPath(dir_), error)) {
    ::close(pid_fd);
    return ManagerEnd::kFailed;
  }
  long boot_pid = 0;
  // with_boot records whether a boot ran at the start; only then is its disappearance a power cut,
  // and only then does a reboot start a new boot.
  const bool with_boot = machine::BootRunning(dir_, &boot_pid);
  Say("serving %s%s", dir_, with_boot ? "" : " (no boot runs)");

  // The volumes, before anything that reads or writes the machine's files starts. A guest VM
  // owns the disk: then the host mounts nothing; nor for a machine told not to (machine.toml).
  const auto say = [](const std::string& line) { Say("%s", line); };
  if (with_boot && !vm_ && machine_.mount_drives) machine::MountMachineDrives(machine_, say);

  // The automatic services, in the registry's order.
  const json started = table_->StartAutomatic();
  // VM mode: the guest starts before `machine start` hears that the machine runs.
  if (vm_) {
    std::string why;
    // A guest that cannot start becomes a pending power-off, which the first pass of the loop acts
    // on at once.
    if (!StartGuest(&why)) {
      Say("the guest VM did not start: %s", why);
      std::lock_guard<std::mutex> hold(mu_);
      request_ = ShutdownRequest{ShutdownKind::kPowerOff, true};
    }
  }
  {
    // The file is written as .partial and then renamed, so readers see the started services' JSON
    // whole or not at all.
    std::ofstream out(ready_path + ".partial");
    out << started.dump() << "\n";
  }
  std::filesystem::rename(ready_path + ".partial", ready_path, ec);

  // A session that was on when the machine rebooted itself logs on again.
  if (const auto session = LoadLogonSession(dir_)) LogOnAgain(*session, true);

  // Until a request or the end of the boot under us.
  std::unique_lock<std::mutex> hold(mu_);
  ManagerEnd end = ManagerEnd::kPowerOff;
  for (;;) {
    // Wakes on a request, or every 500 ms to poll the guest and the boot.
    changed_.wait_for(hold, std::chrono::milliseconds(500), [&] { return request_.has_value(); });
    // The guest's end becomes a request only when none is pending: a guest that rebooted gives
    // kReboot, and one that powered off gives kPowerOff.
    if (guest_ != nullptr && !request_) {
      if (const auto guest_end = guest_->Ended()) {
        request_ = ShutdownRequest{
            *guest_end == GuestEnd::kReboot ? ShutdownKind::kReboot : ShutdownKind::kPowerOff, false};
      }
    }
    if (request_) {
      const ShutdownRequest r = *request_;
      // mu_ is released while the guest powers off (up to kGuestPowerOffWaitMs) and processes end;
      // meanwhile request_ is still set, so RequestShutdown and LogOn answer that a shutdown is in
      // progress.
      hold.unlock();
      if (guest_ != nullptr && r.kind != ShutdownKind::kLogOff) guest_->PowerOff(kGuestPowerOffWaitMs);
      table_->EndProcesses(r);
      hold.lock();
      request_.reset();
      // A log-off leaves the guest running, ends the session, removes its record, and the manager
      // keeps serving.
      if (r.kind == ShutdownKind::kLogOff) {
        hold.unlock();
        EndSession(false);
        hold.lock();
        continue;
      }
      hold.unlock();
      EndSession(r.kind == ShutdownKind::kReboot);
      hold.lock();
      end = r.kind == ShutdownKind::kReboot ? ManagerEnd::kReboot : ManagerEnd::kPowerOff;
      break;
    }
    long ignored = 0;
    // The boot vanished: QEMU is killed at once rather than asked, processes end and the session
    // record is removed.
    if (with_boot && !machine::BootRunning(dir_, &ignored)) {
      hold.unlock();
      Say("the boot ended under the services: power cut", "");
      if (guest_ != nullptr) guest_->Kill();
      table_->EndProcesses(ShutdownRequest{ShutdownKind::kPowerOff, true});
      EndSession(false);
      hold.lock();
      end = ManagerEnd::kPowerCut;
      break;
    }
  }
  hold.unlock();
  // The server gets 5000 ms to stop and the watchers up to 5 s more, polled every 20 ms; quiet is
  // false if either is left over.
  table_->BeginShutdown();
  bool quiet = server_->Stop(5000);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (table_->watchers() != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  quiet = quiet && table_->watchers() == 0;
  std::filesystem::remove(ready_path, ec);

  // The volumes go down after every program that used them ended, and before the boot they are on.
  if (end == ManagerEnd::kPowerCut) {
    // After a power cut the boot is gone, so stale mounts are cleared instead of unmounted.
    machine::ClearStaleMounts(machine_, say);
  } else {
    machine::UnmountMachineDrives(machine_, say, kBusyVolumeMs);
  }
  // The boot is stopped only after its volumes are down; after a power cut there is no boot left
  // to stop.
  if (end != ManagerEnd::kPowerCut && machine::BootRunning(dir_, &boot_pid)) {
    std::string why;
    if (!host::StopBoot(dir_, boot_pid, 60, &why)) Say("the boot did not stop: %s", why);
  }
  // A next boot that fails to start turns the end into kFailed, with its reason in *error.
  if (end == ManagerEnd::kReboot && with_boot) {
    std::string why;
    if (!host::StartBoot(dir_, 60, &why)) {
      Say("the next boot did not start: %s", why);
      end = ManagerEnd::kFailed;
      *error = why;
    } else {
      Say("the next boot serves", "");
    }
  }
  ::unlink(pid_path.c_str());
  ::close(pid_fd);
  // When threads remain, this object cannot be destroyed under them, so except for a reboot the
  // process flushes stdio and _exits with status 0, running no destructors.
  if (!quiet) {
    // Threads still inside the supervisor: it cannot be taken down under them.
    Say("connections did not end in time", "");
    if (end == ManagerEnd::kReboot) return end;  // the caller starts afresh in a new image
    std::fflush(nullptr);
    ::_exit(0);
  }
  return end;
}

}  // namespace supervisor
