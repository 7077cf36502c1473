/*
 * Each service-manager and service-handle call first checks the handle's access bits. It then asks
 * the running manager over its socket through AskManager, and only when no manager answers does it
 * fall back to ServiceDatabase on the machine's registry. Both handle types hold their own copy of
 * the machine, so a service handle does not depend on the manager handle that opened it.
 * OpenService and QueryConfig always read the registry directly, whether or not the machine runs.
 */
#include "platform/win32/service_control.h"

#include "platform/win32/service_requests.h"
#include "platform/win32/machine_facts.h"
#include "platform/win32/manager_channel.h"
#include "platform/win32/service_database.h"
#include "platform/win32/service_status_json.h"

namespace win32 {
namespace {

// Bound for replies to create, query and delete requests.
constexpr int kShortCallMs = 15000;
// Starting waits for the service's dispatcher, a control for its handler (30 s each at most).
constexpr int kLongCallMs = 45000;

// Sends `request` to the running manager. Returns false when no manager answers (the machine is
// off); *error is then kErrorServerUnavailable for a lost reply.
bool AskManager(const machine::Machine& machine, const nlohmann::json& request, int timeout_ms,
                nlohmann::json* reply, ErrorCode* error) {
  auto channel = ManagerChannel::Connect(machine.directory);
  // A failed connect means no manager listens; the false return sends the caller to its registry
  // fallback.
  if (channel == nullptr) return false;
  // A connected manager that times out or closes still counts as answered (true), so callers
  // report the error instead of touching the registry behind a running manager.
  if (channel->Call(request, reply, timeout_ms) != ManagerChannel::Received::kMessage) {
    *error = kErrorServerUnavailable;
    return true;
  }
  *error = reply->value("error", kErrorServerUnavailable);
  return true;
}

}  // namespace

ErrorCode ServiceManagerHandle::Open(uint32_t access, std::unique_ptr<ServiceManagerHandle>* out) {
  std::string why;
  // The reason ThisMachine gives is dropped; any failure to find this process's machine becomes
  // kErrorServerUnavailable.
  const MachineFacts* facts = ThisMachine(&why);
  if (facts == nullptr) return kErrorServerUnavailable;
  return Open(facts->machine(), access, out);
}

ErrorCode ServiceManagerHandle::Open(const machine::Machine& machine, uint32_t access,
                                     std::unique_ptr<ServiceManagerHandle>* out) {
  // The requested access is only stored here; each later call tests its own bit against it.
  out->reset(new ServiceManagerHandle(machine, access));
  return kOk;
}

ErrorCode ServiceManagerHandle::CreateService(const ServiceConfig& config, uint32_t access,
                                              std::unique_ptr<ServiceHandle>* out) {
  if ((access_ & kManagerCreateService) == 0) return kErrorAccessDenied;
  if (ErrorCode e = CheckServiceName(config.name); e != kOk) return e;
  nlohmann::json reply;
  ErrorCode e = kOk;
  if (!AskManager(machine_, {{services_op::kKey, services_op::kCreate}, {"config", ConfigToJson(config)}}, kShortCallMs,
                  &reply, &e)) {
    // Machine off: the registration goes straight into the registry through
    // ServiceDatabase::Create.
    e = ServiceDatabase(machine_).Create(config);
  }
  if (e != kOk) return e;
  // The handle keeps the name as the caller spelled it, not as re-read from the registry.
  out->reset(new ServiceHandle(machine_, config.name, access));
  return kOk;
}

ErrorCode ServiceManagerHandle::OpenService(const std::string& name, uint32_t access,
                                            std::unique_ptr<ServiceHandle>* out) {
  if ((access_ & kManagerConnect) == 0) return kErrorAccessDenied;
  ServiceConfig config;
  // The lookup ignores case and returns the stored spelling in config.name, which the handle then
  // keeps, so later requests carry the registered name.
  if (ErrorCode e = ServiceDatabase(machine_).Read(name, &config); e != kOk) return e;
  out->reset(new ServiceHandle(machine_, config.name, access));
  return kOk;
}

ErrorCode ServiceHandle::Start(const std::vector<std::string>& arguments) {
  if ((access_ & kServiceStart) == 0) return kErrorAccessDenied;
  nlohmann::json reply;
  ErrorCode e = kOk;
  if (!AskManager(machine_, {{services_op::kKey, services_op::kStart}, {"name", name_}, {"args", arguments}}, kLongCallMs,
                  &reply, &e)) {
    ServiceConfig config;
    // With no manager the service cannot start, but a missing registration is still reported as
    // such before the generic kErrorServerUnavailable.
    e = ServiceDatabase(machine_).Read(name_, &config);
    return e != kOk ? e : kErrorServerUnavailable;
  }
  return e;
}

ErrorCode ServiceHandle::Control(uint32_t control, ServiceStatus* status) {
  // Picks the access bit the control needs: stop, pause and continue (one shared bit),
  // interrogate, and every other control code falls to the user-defined-control bit.
  const uint32_t needed = control == kControlStop                                 ? kServiceStop
                          : control == kControlPause || control == kControlContinue ? kServicePauseContinue
                          : control == kControlInterrogate                          ? kServiceInterrogate
                                                                                    : kServiceUserDefinedControl;
  if ((access_ & needed) == 0) return kErrorAccessDenied;
  nlohmann::json reply;
  ErrorCode e = kOk;
  if (!AskManager(machine_, {{services_op::kKey, services_op::kControl}, {"name", name_}, {"control", control}},
                  kLongCallMs, &reply, &e)) {
    ServiceConfig config;
    e = ServiceDatabase(machine_).Read(name_, &config);
    // Without a manager every registered service counts as not running, so a control gets
    // kErrorServiceNotActive.
    return e != kOk ? e : kErrorServiceNotActive;
  }
  // The status is copied whenever the reply carries one, even if e holds an error.
  if (status != nullptr && reply.contains("status")) *status = StatusFromJson(reply["status"]);
  return e;
}

ErrorCode ServiceHandle::QueryStatus(ServiceStatus* status) {
  if ((access_ & kServiceQueryStatus) == 0) return kErrorAccessDenied;
  nlohmann::json reply;
  ErrorCode e = kOk;
  if (!AskManager(machine_, {{services_op::kKey, services_op::kQuery}, {"name", name_}}, kShortCallMs, &reply, &e)) {
    ServiceConfig config;
    e = ServiceDatabase(machine_).Read(name_, &config);
    if (e == kOk) {
      *status = ServiceStatus{};
      status->service_type = config.service_type;
    }
    return e;
  }
  if (e == kOk) *status = StatusFromJson(reply["status"]);
  return e;
}

ErrorCode ServiceHandle::QueryConfig(ServiceConfig* config) {
  if ((access_ & kServiceQueryConfig) == 0) return kErrorAccessDenied;
  // The configuration lives only in the registry, so no manager round trip is made.
  return ServiceDatabase(machine_).Read(name_, config);
}

ErrorCode ServiceHandle::Delete() {
  if ((access_ & kServiceDelete) == 0) return kErrorAccessDenied;
  nlohmann::json reply;
  ErrorCode e = kOk;
  if (!AskManager(machine_, {{services_op::kKey, services_op::kDelete}, {"name", name_}}, kShortCallMs, &reply, &e)) {
    // Machine off: nothing runs, so the registration is removed from the registry at once.
    e = ServiceDatabase(machine_).Delete(name_);
  }
  return e;
}

}  // namespace win32
