// The life of one boot as its supervisor leads it: it takes run/services.pid, starts the request
// server and the automatic services, logs on again a session that was on when the machine
// rebooted itself, and then waits for a request (power-off, reboot, log off) or for the boot to
// end under it (a power cut). Going down, it ends the processes through the service table, stops
// the boot, and for a reboot starts the next boot (the caller then runs a fresh supervisor).
//
// In VM mode (supervisor/guest_vm.h) the guest owns the disk: nothing of it is mounted here, and
// QEMU runs over the boot's disk0 from the start of the services until the machine goes down. A
// guest reboot is the machine's reboot, a guest power-off its power-off; a power-off or reboot
// asked for here first presses the guest's power button (bounded wait, then QEMU is ended).
//
// The session (supervisor/logon_session.h) lives here: logging on marks the machine's console
// and starts the Startup programs through the table.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "machine/machine.h"
#include "supervisor/guest_vm.h"
#include "supervisor/service_requests.h"
#include "supervisor/service_table.h"

namespace supervisor {

enum class ManagerEnd { kPowerOff, kReboot, kPowerCut, kFailed };

class MachineLife : public MachineRequests {
 public:
  // `vm`: VM mode with these settings; nullopt: the plain machine.
  explicit MachineLife(const machine::Machine& machine, TableTimes times = {},
                       std::optional<VmSettings> vm = std::nullopt);
  ~MachineLife() override;

  // Serves the machine until it goes down. *error says why for kFailed.
  ManagerEnd Run(std::string* error);

  win32::ErrorCode RequestShutdown(const ShutdownRequest& request, pid_t peer) override;
  void PowerButton() override;
  nlohmann::json LogOn(const LogonSession& session) override;
  bool LoggedOn() override;

 private:
  nlohmann::json LogOnAgain(const LogonSession& session, bool again);
  // After a log off, a power-off or before a reboot: the console goes; the record goes unless
  // the machine reboots (the next boot logs the session on again).
  void EndSession(bool keep_record);

  // VM mode: starts QEMU over the boot's disk0 (false with the reason when it cannot).
  bool StartGuest(std::string* error);

  machine::Machine machine_;
  std::string dir_;
  std::optional<VmSettings> vm_;
  std::unique_ptr<GuestVm> guest_;
  // Both are let go of, not destroyed, when threads are still inside them at the end.
  std::unique_ptr<ServiceTable> table_;
  std::unique_ptr<RequestServer> server_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<ShutdownRequest> request_;
  bool logged_on_ = false;
};

}  // namespace supervisor
