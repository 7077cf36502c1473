// The calls a program makes on the machine's service manager: open the manager, create, open and
// delete services, start them, send them controls and ask their status.
//
// While the machine runs, every call goes to its service manager (run/services.sock), which
// knows the services' processes and states. While the machine is off there is no manager:
// registrations are still made, read and deleted in the registry (a service can be installed
// before the first start), every service reads as stopped, and starting or controlling one
// fails with kErrorServerUnavailable.
//
// Handles carry the access they were opened with; a call the access does not cover fails with
// 5. Errors are the platform's numbers (service_types.h): 1060 no such service, 1073 it exists,
// 1072 marked for deletion (a running service that was deleted; it goes when it stops), 1056
// already running, 1058 disabled, 1062 not running, 1061 a control while starting or stopping,
// 1052 a control the service does not accept, 1053 the service did not answer in time, 1067
// its process ended before it answered, 1115 the machine is shutting down.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "platform/win32/service_types.h"

namespace win32 {

class ServiceHandle;

class ServiceManagerHandle {
 public:
  // The manager of the machine of this process ($KORVANE_MACHINE).
  static ErrorCode Open(uint32_t access, std::unique_ptr<ServiceManagerHandle>* out);
  // The manager of `machine` (tools and tests).
  static ErrorCode Open(const machine::Machine& machine, uint32_t access,
                        std::unique_ptr<ServiceManagerHandle>* out);

  ErrorCode CreateService(const ServiceConfig& config, uint32_t access,
                          std::unique_ptr<ServiceHandle>* out);
  ErrorCode OpenService(const std::string& name, uint32_t access,
                        std::unique_ptr<ServiceHandle>* out);

  const machine::Machine& machine() const { return machine_; }

 private:
  ServiceManagerHandle(machine::Machine machine, uint32_t access)
      : machine_(std::move(machine)), access_(access) {}
  machine::Machine machine_;
  uint32_t access_;
};

class ServiceHandle {
 public:
  const std::string& name() const { return name_; }

  // Starts the service's process; returns once its dispatcher has taken the start (the service
  // then reads start pending until it says otherwise). `arguments` follow the service's name in
  // what its main function receives.
  ErrorCode Start(const std::vector<std::string>& arguments = {});
  // Sends a control; *status (may be null) gets the status after the service handled it.
  ErrorCode Control(uint32_t control, ServiceStatus* status);
  ErrorCode QueryStatus(ServiceStatus* status);
  ErrorCode QueryConfig(ServiceConfig* config);
  // Deletes the registration: at once for a stopped service, else when it stops.
  ErrorCode Delete();

 private:
  friend class ServiceManagerHandle;
  ServiceHandle(machine::Machine machine, std::string name, uint32_t access)
      : machine_(std::move(machine)), name_(std::move(name)), access_(access) {}
  machine::Machine machine_;
  std::string name_;
  uint32_t access_;
};

}  // namespace win32
