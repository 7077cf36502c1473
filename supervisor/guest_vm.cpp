/*
 * Runs the guest as a QEMU child and follows it over QEMU's monitor protocol, carried on a socket
 * pair that serves as QEMU's standard input and output. Start picks KVM or TCG, launches QEMU,
 * starts the reader thread and waits for the monitor handshake before writing run/vm.json, the
 * record EndStaleGuest later uses to end a leftover QEMU. The reader thread and callers share
 * greeted_ and shutdown_reason_ under mu_; Ended, PowerOff and Kill reap the child, and Finish
 * then stops the reader, closes the socket and removes the record.
 */
#include "supervisor/guest_vm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "machine/process.h"
#include "supervisor/log_line.h"

namespace supervisor {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// How long Start waits for the monitor handshake before giving up.
constexpr int kMonitorReadyMs = 15000;
// How long Kill waits after SIGTERM, and EndStaleGuest after SIGKILL, for the process to end.
constexpr int kTermWaitMs = 5000;

// QEMU's option values are comma-separated: a comma inside a value is written twice.
std::string QemuValue(const std::string& text) {
  // A path a,b is written a,,b, so QEMU does not take b as the next option.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

// Writes to a .partial file and renames it over vm.json, so a reader sees either the old record or
// the whole new one; a failed rename is ignored.
void WriteRecord(const std::string& dir, const json& record) {
  const std::string path = VmRecordPath(dir);
  {
    std::ofstream out(path + ".partial");
    out << record.dump() << "\n";
  }
  std::error_code ec;
  std::filesystem::rename(path + ".partial", path, ec);
}

}  // namespace

const char* VmAccelName(VmAccel accel) {
  switch (accel) {
    case VmAccel::kKvm: return "kvm";
    case VmAccel::kTcg: return "tcg";
    case VmAccel::kAuto: break;
  }
  return "auto";
}

const char* VmDiskBusName(VmDiskBus bus) { return bus == VmDiskBus::kIde ? "ide" : "virtio"; }

// Goes through the same name functions, so each name parses back to the value that prints it;
// unknown text gives nothing.
std::optional<VmAccel> ParseVmAccel(const std::string& text) {
  for (VmAccel a : {VmAccel::kAuto, VmAccel::kKvm, VmAccel::kTcg}) {
    if (text == VmAccelName(a)) return a;
  }
  return std::nullopt;
}

std::optional<VmDiskBus> ParseVmDiskBus(const std::string& text) {
  for (VmDiskBus b : {VmDiskBus::kVirtio, VmDiskBus::kIde}) {
    if (text == VmDiskBusName(b)) return b;
  }
  return std::nullopt;
}

std::vector<std::string> VmServiceArguments(const VmSettings& s) {
  return {"--vm",      "--memory", std::to_string(s.memory_mb), "--cpus", std::to_string(s.cpus),
          "--accel",   VmAccelName(s.accel), "--disk-bus", VmDiskBusName(s.disk_bus)};
}

std::string VmRecordPath(const std::string& dir) { return dir + "/run/vm.json"; }
std::string ConsoleLogPath(const std::string& dir) { return dir + "/log/console.log"; }

std::optional<json> ReadVmRecord(const std::string& dir) {
  std::ifstream in(VmRecordPath(dir));
  if (!in) return std::nullopt;
  json record = json::parse(in, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  return record;
}

// The record is removed first, even when nothing is ended; true only when a leftover QEMU was
// killed and gone within kTermWaitMs.
bool EndStaleGuest(const std::string& dir) {
  const auto record = ReadVmRecord(dir);
  std::error_code ec;
  std::filesystem::remove(VmRecordPath(dir), ec);
  // An error record, or a record that cannot be read, has no pid and so yields 0.
  const pid_t pid = record ? record->value("pid", 0) : 0;
  if (pid <= 0 || !machine::ProcessAlive(pid)) return false;
  // Only when that process is still a QEMU: the number may have been given to another since.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  if (name.rfind("qemu-system", 0) != 0) return false;
  ::kill(pid, SIGKILL);
  return machine::WaitForExit(pid, kTermWaitMs);
}

bool KvmUsable(std::string* why) {
  const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("/dev/kvm: ") + std::strerror(errno);
    return false;
  }
  ::close(fd);
  // A /dev/kvm without the processor's virtualization (vmx or svm), as a KVM for guests made
  // for it (kvm_pvm) has, cannot run an ordinary guest from its boot loader on.
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    // Only the first flags line is examined; the loop breaks after it.
    if (line.rfind("flags", 0) != 0) continue;
    // The added space lets the line's last flag match " vmx " or " svm " too.
    line += ' ';
    if (line.find(" vmx ") != std::string::npos || line.find(" svm ") != std::string::npos) {
      return true;
    }
    break;
  }
  *why = std::string("/dev/kvm opens, but the processor shows no virtualization (vmx or svm)") +
         (std::filesystem::exists("/sys/module/kvm_pvm") ? "; its KVM is kvm_pvm, for guests made for it" : "");
  return false;
}

std::vector<std::string> QemuCommand(const VmSettings& s, const std::string& accelerator,
                                     const std::string& disk_uri, const std::string& console_log,
                                     const std::string& name) {
  std::vector<std::string> argv = {
      "qemu-system-x86_64", "-name", QemuValue(name), "-machine",
      "pc,accel=" + accelerator, "-m", std::to_string(s.memory_mb), "-smp",
      std::to_string(s.cpus), "-nodefaults", "-no-user-config", "-display", "none",
      "-no-reboot", "-nic", "none",
      // The guest sees a full storage file (ENOSPC) and any failure as an I/O error, rather
      // than QEMU pausing it.
      "-drive", "file=" + QemuValue(disk_uri) + ",format=raw,if=" + VmDiskBusName(s.disk_bus) +
                    ",werror=report,rerror=report",
      "-chardev", "file,id=console,append=on,path=" + QemuValue(console_log), "-serial",
      "chardev:console",
      // The monitor on standard input and output.
      "-chardev", "stdio,id=monitor,signal=off", "-mon", "chardev=monitor,mode=control"};
  if (accelerator == "kvm") {
    // Index 5 is just after "-machine" and its value, so "-cpu host" follows the machine option.
    argv.insert(argv.begin() + 5, {"-cpu", "host"});
  }
  return argv;
}

GuestVm::GuestVm(std::string dir, std::string name, VmSettings settings)
    : dir_(std::move(dir)), name_(std::move(name)), settings_(settings) {}

GuestVm::~GuestVm() {
  // A child still running is ended first; Finish acts only once the child has been reaped.
  if (pid_ > 0 && !exited_) Kill();
  Finish();
}

bool GuestVm::Start(const std::string& disk_uri, std::string* error) {
  // Each failure also writes an error record to vm.json, replacing any pid record.
  auto fail = [&](const std::string& why) {
    *error = why;
    WriteRecord(dir_, {{"error", why}});
    return false;
  };
  std::string why;
  // Forced TCG never tests KVM, forced KVM fails when KVM is unusable, and auto falls back to TCG
  // with a notice.
  if (settings_.accel == VmAccel::kTcg) {
    accelerator_ = "tcg";
  } else if (KvmUsable(&why)) {
    accelerator_ = "kvm";
  } else if (settings_.accel == VmAccel::kKvm) {
    return fail("KVM was asked for but cannot be used: " + why);
  } else {
    accelerator_ = "tcg";
    Say("KVM cannot be used (%s): the guest runs under TCG, slower", why);
  }
  if (machine::FindProgram("qemu-system-x86_64").empty()) {
    return fail("qemu-system-x86_64 is missing (package qemu-system-x86; scripts/install-deps.sh)");
  }
  // pair[1] becomes QEMU's standard input and output, where the monitor chardev sits; pair[0]
  // stays here as monitor_fd_.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(std::string("socketpair: ") + std::strerror(errno));
  }
  const std::string console = ConsoleLogPath(dir_);
  const std::string vm_log = dir_ + "/log/vm.log";
  const int log_fd = ::open(vm_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  machine::ChildLaunch launch;
  launch.argv = QemuCommand(settings_, accelerator_, disk_uri, console, name_);
  launch.stdin_fd = pair[1];
  launch.stdout_fd = pair[1];
  launch.stderr_fd = log_fd >= 0 ? log_fd : -1;
  launch.new_session = true;
  {
    std::ofstream log(vm_log, std::ios::app);
    log << "$ " << machine::CommandText(launch.argv) << "\n";
  }
  pid_ = machine::StartChild(launch, &why);
  ::close(pair[1]);
  if (log_fd >= 0) ::close(log_fd);
  if (pid_ < 0) {
    ::close(pair[0]);
    return fail("cannot start QEMU: " + why);
  }
  monitor_fd_ = pair[0];
  // The reader must run before the wait: it answers QEMU's greeting and sets greeted_.
  reader_ = std::thread([this] { ReadMonitor(); });
  const auto deadline = Clock::now() + std::chrono::milliseconds(kMonitorReadyMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (greeted_) break;
    }
    // An early QEMU exit or the 15 s deadline ends the wait; the last line of vm.log is appended
    // to the error.
    if (Ended() || Clock::now() > deadline) {
      if (!exited_) Kill();
      std::string tail;
      std::ifstream in(vm_log);
      for (std::string line; std::getline(in, line);) tail = line;
      return fail("QEMU did not start (see " + vm_log + (tail.empty() ? "" : ": " + tail) + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Written only after the handshake, so a record with a pid names a QEMU whose monitor answered.
  WriteRecord(dir_, {{"pid", pid_},
                     {"accelerator", accelerator_},
                     {"memory_mb", settings_.memory_mb},
                     {"cpus", settings_.cpus},
                     {"disk_bus", VmDiskBusName(settings_.disk_bus)},
                     {"disk_uri", disk_uri},
                     {"console", console}});
  Say("guest VM started (QEMU pid %s, accelerator %s)", std::to_string(pid_), accelerator_);
  return true;
}

void GuestVm::ReadMonitor() {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(monitor_fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    buffer.append(chunk, static_cast<size_t>(got));
    size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      const json message = json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      if (!message.is_object()) continue;
      // The greeting carries "QMP"; answering qmp_capabilities is needed before any command, and
      // the first "return" after it sets greeted_, which later returns set again to the same
      // value.
      if (message.contains("QMP")) {
        SendMonitor({{"execute", "qmp_capabilities"}});
      } else if (message.contains("return")) {
        std::lock_guard<std::mutex> hold(mu_);
        greeted_ = true;
      } else if (message.value("event", "") == "SHUTDOWN") {
        std::lock_guard<std::mutex> hold(mu_);
        const json data = message.value("data", json::object());
        shutdown_reason_ = data.value("reason", "");
      }
    }
    // A buffer past 1 MiB without a line break is dropped whole.
    if (buffer.size() > (1u << 20)) buffer.clear();  // no line that long is ours
  }
}

bool GuestVm::SendMonitor(const json& command) {
  const std::string text = command.dump() + "\n";
  // send_mu_ keeps the reader thread's qmp_capabilities and the caller's commands from
  // interleaving; MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE.
  std::lock_guard<std::mutex> hold(send_mu_);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::send(monitor_fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

void GuestVm::Reap(bool wait) {
  if (pid_ <= 0 || exited_) return;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  // ECHILD, the child already reaped elsewhere, also counts as exited, with status 0.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    exited_ = true;
    exit_status_ = status;
  }
}

void GuestVm::Finish() {
  if (finished_ || pid_ <= 0 || !exited_) return;
  finished_ = true;
  // shutdown wakes the reader blocked in read with end of file; the reader is joined before close,
  // so the descriptor cannot be reused under it.
  if (monitor_fd_ >= 0) ::shutdown(monitor_fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (monitor_fd_ >= 0) ::close(monitor_fd_);
  monitor_fd_ = -1;
  std::error_code ec;
  std::filesystem::remove(VmRecordPath(dir_), ec);
}

std::optional<GuestEnd> GuestVm::Ended() {
  if (pid_ <= 0) return std::nullopt;
  Reap(false);
  if (!exited_) return std::nullopt;
  // Only the first call after the exit logs how the guest ended; later calls return the same end
  // quietly.
  const bool first = !finished_;
  // QEMU has written its last event before it ended: read to the end of the monitor.
  Finish();
  std::string reason;
  {
    std::lock_guard<std::mutex> hold(mu_);
    reason = shutdown_reason_;
  }
  // With -no-reboot a guest reset ends QEMU with reason guest-reset; any other reason, or none,
  // counts as power-off.
  const GuestEnd end = reason == "guest-reset" ? GuestEnd::kReboot : GuestEnd::kPowerOff;
  if (first) {
    std::string how = reason.empty() ? "without a shutdown event" : "(" + reason + ")";
    // A kill by signal 9 with no event logs "without a shutdown event, signal 9"; exit status 0
    // adds nothing.
    if (WIFEXITED(exit_status_) && WEXITSTATUS(exit_status_) != 0) {
      how += ", exit status " + std::to_string(WEXITSTATUS(exit_status_));
    } else if (WIFSIGNALED(exit_status_)) {
      how += ", signal " + std::to_string(WTERMSIG(exit_status_));
    }
    Say(end == GuestEnd::kReboot ? "the guest rebooted: QEMU ended %s" : "the guest is off: QEMU ended %s",
        how);
  }
  return end;
}

GuestEnd GuestVm::PowerOff(int wait_ms) {
  if (auto end = Ended()) return *end;
  if (pid_ <= 0) return GuestEnd::kPowerOff;
  // Whole seconds by integer division: 1500 ms is shown as 1 s.
  Say("pressing the guest's power button (ACPI); waiting up to %s s", std::to_string(wait_ms / 1000));
  SendMonitor({{"execute", "system_powerdown"}});
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (Clock::now() < deadline) {
    if (auto end = Ended()) return *end;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Say("the guest did not power off in time: QEMU is ended%s", "");
  Kill();
  return GuestEnd::kPowerOff;
}

void GuestVm::Kill() {
  if (pid_ <= 0 || exited_) return;
  // quit goes first, then SIGTERM at once, then SIGKILL and a blocking wait only after
  // kTermWaitMs.
  SendMonitor({{"execute", "quit"}});
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kTermWaitMs);
  while (Clock::now() < deadline) {
    Reap(false);
    if (exited_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  Finish();
}

}  // namespace supervisor
