// The life of one boot as its supervisor leads it: it takes run/services.pid, starts the request
// server and the automatic services, logs on again a session that was on when the machine
// rebooted itself, and then waits for a request (power-off, reboot, log off) or for the boot to
// end under it (a power cut). Going down, it ends the processes through the service table, stops
// the boot, and for a reboot starts the next boot (the caller then runs a fresh supervisor).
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
#include "supervisor/service_requests.h"
#include "supervisor/service_table.h"

namespace supervisor {

enum class ManagerEnd { kPowerOff, kReboot, kPowerCut, kFailed };

class MachineLife : public MachineRequests {
 public:
  explicit MachineLife(const machine::Machine& machine, TableTimes times = {});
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

  machine::Machine machine_;
  std::string dir_;
  // Both are let go of, not destroyed, when threads are still inside them at the end.
  std::unique_ptr<ServiceTable> table_;
  std::unique_ptr<RequestServer> server_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<ShutdownRequest> request_;
  bool logged_on_ = false;
};

}  // namespace supervisor
