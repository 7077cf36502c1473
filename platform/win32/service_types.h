// What the machine's service manager and its callers share: service states, controls, types,
// start types, the status record and the error numbers of the service calls.
//
// The numbers are the platform's: a program written against it sees the same values here.
#pragma once
#include <cstdint>
#include <string>

#include "platform/win32/error_codes.h"

namespace win32 {

// Current state of a service.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceContinuePending = 5;
constexpr uint32_t kServicePausePending = 6;
constexpr uint32_t kServicePaused = 7;

// Controls sent to a service (128 to 255 are the service's own).
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlPause = 2;
constexpr uint32_t kControlContinue = 3;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kControlShutdown = 5;

// Bits of the controls a service accepts.
constexpr uint32_t kAcceptStop = 1;
constexpr uint32_t kAcceptPauseContinue = 2;
constexpr uint32_t kAcceptShutdown = 4;

// Service types.
constexpr uint32_t kServiceKernelDriver = 0x1;
constexpr uint32_t kServiceFileSystemDriver = 0x2;
constexpr uint32_t kServiceOwnProcess = 0x10;
constexpr uint32_t kServiceShareProcess = 0x20;
constexpr uint32_t kServiceInteractiveProcess = 0x100;

// Start types.
constexpr uint32_t kStartBoot = 0;
constexpr uint32_t kStartSystem = 1;
constexpr uint32_t kStartAutomatic = 2;
constexpr uint32_t kStartOnDemand = 3;
constexpr uint32_t kStartDisabled = 4;

// Error control.
constexpr uint32_t kErrorControlIgnore = 0;
constexpr uint32_t kErrorControlNormal = 1;

// Access to the manager and to a service.
constexpr uint32_t kManagerConnect = 0x1;
constexpr uint32_t kManagerCreateService = 0x2;
constexpr uint32_t kManagerAllAccess = 0xF003F;
constexpr uint32_t kServiceQueryConfig = 0x1;
constexpr uint32_t kServiceChangeConfig = 0x2;
constexpr uint32_t kServiceQueryStatus = 0x4;
constexpr uint32_t kServiceStart = 0x10;
constexpr uint32_t kServiceStop = 0x20;
constexpr uint32_t kServicePauseContinue = 0x40;
constexpr uint32_t kServiceInterrogate = 0x80;
constexpr uint32_t kServiceUserDefinedControl = 0x100;
constexpr uint32_t kServiceDelete = 0x10000;
constexpr uint32_t kServiceAllAccess = 0xF01FF;

// Error numbers of the service calls, privileges and shutdown.
constexpr ErrorCode kErrorNotSupported = 50;
constexpr ErrorCode kErrorBadExeFormat = 193;
constexpr ErrorCode kErrorInvalidServiceControl = 1052;
constexpr ErrorCode kErrorServiceRequestTimeout = 1053;
constexpr ErrorCode kErrorServiceAlreadyRunning = 1056;
constexpr ErrorCode kErrorServiceDisabled = 1058;
constexpr ErrorCode kErrorServiceDoesNotExist = 1060;
constexpr ErrorCode kErrorServiceCannotAcceptControl = 1061;
constexpr ErrorCode kErrorServiceNotActive = 1062;
constexpr ErrorCode kErrorFailedServiceControllerConnect = 1063;
constexpr ErrorCode kErrorProcessAborted = 1067;
constexpr ErrorCode kErrorServiceMarkedForDelete = 1072;
constexpr ErrorCode kErrorServiceExists = 1073;
constexpr ErrorCode kErrorShutdownInProgress = 1115;
constexpr ErrorCode kErrorNotAllAssigned = 1300;
constexpr ErrorCode kErrorPrivilegeNotHeld = 1314;
constexpr ErrorCode kErrorServerUnavailable = 1722;  // no service manager runs (machine off)

struct ServiceStatus {
  uint32_t service_type = kServiceOwnProcess;
  uint32_t current_state = kServiceStopped;
  uint32_t controls_accepted = 0;
  uint32_t exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
};

// A service's registration, kept in HKLM\SYSTEM\CurrentControlSet\Services\<name> as the values
// Type, Start, ErrorControl (numbers), ImagePath (expandable string), DisplayName, ObjectName and
// Group (strings, written when not empty).
struct ServiceConfig {
  std::string name;
  std::string display_name;
  uint32_t service_type = kServiceOwnProcess;
  uint32_t start_type = kStartOnDemand;
  uint32_t error_control = kErrorControlNormal;
  std::string image_path;  // a Windows command line: "C:\WINDOWS\KVTServ.exe" [arguments]
  std::string group;
  std::string object_name;  // the account; "LocalSystem" for a service process when empty
};

// "STOPPED", "START_PENDING", ... ("UNKNOWN" for anything else).
const char* ServiceStateName(uint32_t state);

}  // namespace win32
