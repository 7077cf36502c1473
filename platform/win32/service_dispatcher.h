// The service side: a service process hands its services' main functions to the machine's
// service manager and then serves its controls.
//
// RunServiceDispatcher connects to the manager and blocks: for each service of the table the
// manager starts, it runs the service's main function on a thread of its own (arguments: the
// service's name, then the start's arguments), and calls the control handler that function
// registered on the dispatcher's own thread, one control at a time. It returns 0 once every
// started service has reported stopped, and fails with 1063 in a process the manager did not
// start as a service (or when no manager runs). A lost manager ends it with 1063 too.
//
// SetServiceStatus reports a status; the manager refuses controls the status does not accept.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/service_types.h"

namespace win32 {

using ServiceMainFunction = std::function<void(const std::vector<std::string>& arguments)>;
using ServiceControlHandler = std::function<void(uint32_t control)>;
using ServiceStatusHandle = uint32_t;  // 0 is none

struct ServiceTableEntry {
  std::string name;
  ServiceMainFunction main;
};

ErrorCode RunServiceDispatcher(const std::vector<ServiceTableEntry>& table);

// From a service's main function: the handler of `name`'s controls. 1060 for a name the
// dispatcher did not start, 1063 without a dispatcher.
ErrorCode RegisterServiceControlHandler(const std::string& name, ServiceControlHandler handler,
                                        ServiceStatusHandle* handle);
// 6 an unknown handle, 87 a state outside 1..7.
ErrorCode SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace win32
