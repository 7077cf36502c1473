// A machine whose disk is the disk of a virtual machine (`korvane machine start --vm`): the
// supervisor runs QEMU (qemu-system-x86_64) over the boot's whole-disk export `disk0` and makes
// the guest's reboots and power-offs the machine's own.
//
// QEMU runs with -no-reboot: a guest that reboots makes QEMU end, and the supervisor then makes
// what a reboot is here (the boot ends, a new boot starts with an empty redirection map, QEMU
// starts again over it). A guest that powers off powers the machine off. QEMU's monitor (QMP) is
// on its standard input and output, a socket pair with the supervisor: the supervisor learns
// from the SHUTDOWN event whether the guest reset or powered off, and presses the ACPI power
// button through it. The guest's serial console is appended to log/console.log; QEMU's own
// messages go to log/vm.log. No network device is given to the guest.
//
// While QEMU runs, run/vm.json says so: {"pid", "accelerator" ("kvm" or "tcg"), "memory_mb",
// "cpus", "disk_bus", "disk_uri", "console"}; it goes when QEMU ends. A start that fails leaves
// {"error": "..."} there instead, for `machine start` to report.
#pragma once
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace supervisor {

enum class VmAccel { kAuto, kKvm, kTcg };
enum class VmDiskBus { kVirtio, kIde };

constexpr int kMinVmMemoryMb = 64;
constexpr int kMaxVmMemoryMb = 65536;
constexpr int kMaxVmCpus = 64;
// How long a guest gets to power off after the ACPI power button before QEMU is ended.
constexpr int kGuestPowerOffWaitMs = 20000;

struct VmSettings {
  int memory_mb = 512;
  int cpus = 1;
  VmAccel accel = VmAccel::kAuto;  // auto: KVM when /dev/kvm can be opened, else TCG
  VmDiskBus disk_bus = VmDiskBus::kVirtio;
};

const char* VmAccelName(VmAccel accel);
const char* VmDiskBusName(VmDiskBus bus);
std::optional<VmAccel> ParseVmAccel(const std::string& text);
std::optional<VmDiskBus> ParseVmDiskBus(const std::string& text);

// The options of `korvane machine services` that carry `settings` (its VM mode).
std::vector<std::string> VmServiceArguments(const VmSettings& settings);

// run/vm.json, its contents (nullopt when absent or unreadable), and log/console.log.
std::string VmRecordPath(const std::string& machine_directory);
std::optional<nlohmann::json> ReadVmRecord(const std::string& machine_directory);
std::string ConsoleLogPath(const std::string& machine_directory);

// The QEMU named in run/vm.json when it still runs though no supervisor does (one that was
// killed): it is ended (SIGKILL) and the record removed. True when one was ended.
bool EndStaleGuest(const std::string& machine_directory);

// Whether KVM can be used here (/dev/kvm opened for reading and writing); *why says why not.
bool KvmUsable(std::string* why);

// QEMU's command line for a guest over `disk_uri` (an nbd+unix URI) with the accelerator
// "kvm" or "tcg". Commas in the URI and paths are doubled, as QEMU's option syntax wants.
std::vector<std::string> QemuCommand(const VmSettings& settings, const std::string& accelerator,
                                     const std::string& disk_uri, const std::string& console_log,
                                     const std::string& name);

// How a guest ended.
enum class GuestEnd { kReboot, kPowerOff };

// The QEMU of one boot. Not copyable; ends QEMU (hard) when destroyed while it runs.
class GuestVm {
 public:
  GuestVm(std::string machine_directory, std::string name, VmSettings settings);
  ~GuestVm();
  GuestVm(const GuestVm&) = delete;
  GuestVm& operator=(const GuestVm&) = delete;

  // Starts QEMU over `disk_uri` and waits (bounded) until its monitor answers. False with the
  // reason (also written to run/vm.json) when it cannot start.
  bool Start(const std::string& disk_uri, std::string* error);

  // Whether QEMU has ended, and how (without waiting); nullopt while it runs or never started.
  std::optional<GuestEnd> Ended();

  // The ACPI power button, then up to `wait_ms` for the guest to power off, then QEMU is ended
  // (SIGTERM, then SIGKILL). Answers how it ended: kPowerOff unless the guest rebooted first.
  GuestEnd PowerOff(int wait_ms);

  // Ends QEMU at once (a power cut).
  void Kill();

  pid_t pid() const { return pid_; }
  const std::string& accelerator() const { return accelerator_; }

 private:
  void ReadMonitor();
  bool SendMonitor(const nlohmann::json& command);
  void Reap(bool wait);
  void Finish();

  std::string dir_, name_;
  VmSettings settings_;
  std::string accelerator_;
  pid_t pid_ = -1;
  int monitor_fd_ = -1;
  std::thread reader_;
  std::mutex send_mu_;  // one command at a time on the monitor (the reader answers its greeting)
  std::mutex mu_;
  bool greeted_ = false;
  std::string shutdown_reason_;  // from QEMU's SHUTDOWN event
  bool exited_ = false;
  int exit_status_ = 0;
  bool finished_ = false;
};

}  // namespace supervisor
