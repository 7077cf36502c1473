/*
 * Sends privilege and shutdown requests as JSON to the machine's service manager over a
 * ManagerChannel, and turns the reply's "error" field into an ErrorCode. EnableShutdownPrivilege
 * records its success in a process-wide atomic flag, which is set here and never cleared.
 * RequestSystemShutdown reads that flag, so on an NT-family machine a power-off or reboot is
 * refused locally until the privilege request has succeeded.
 */
#include "platform/win32/system_shutdown.h"

#include <atomic>
#include <cstdlib>

#include "platform/win32/service_requests.h"
#include "machine/machine.h"
#include "platform/win32/machine_facts.h"
#include "platform/win32/manager_channel.h"
#include "platform/win32/service_types.h"
#include "platform/win32/json_fields.h"

namespace win32 {
namespace {

std::atomic<bool> g_privilege_enabled{false};

std::string MachineDirectory() {
  const char* env = std::getenv("KORVANE_MACHINE");
  return machine::ResolveMachineDirectory(env != nullptr ? env : "");
}

// A failed connect, anything but a message within 15000 ms, or a reply without a usable "error"
// integer all yield `unreachable`, so each caller chooses what a missing supervisor reports.
ErrorCode Ask(const nlohmann::json& request, ErrorCode unreachable) {
  auto channel = ManagerChannel::Connect(MachineDirectory());
  if (channel == nullptr) return unreachable;
  nlohmann::json reply;
  if (channel->Call(request, &reply, 15000) != ManagerChannel::Received::kMessage) {
    return unreachable;
  }
  return json_fields::IntegerOr<ErrorCode>(reply, "error", unreachable);
}

}  // namespace

const char* ShutdownKindName(ShutdownKind kind) {
  switch (kind) {
    case ShutdownKind::kLogOff: return "logoff";
    case ShutdownKind::kPowerOff: return "poweroff";
    case ShutdownKind::kReboot: return "reboot";
  }
  return "poweroff";
}

ShutdownKind ShutdownKindFromFlags(uint32_t flags, bool* force) {
  *force = (flags & 4) != 0;
  // Reboot is tested first, so flags 3 (1|2) give kReboot, flags 12 (8|4) give kPowerOff with
  // force set, and 0 gives kLogOff.
  if (flags & 2) return ShutdownKind::kReboot;
  if (flags & (1 | 8)) return ShutdownKind::kPowerOff;
  return ShutdownKind::kLogOff;
}

ErrorCode EnableShutdownPrivilege() {
  const ErrorCode e = Ask({{services_op::kKey, services_op::kPrivilege}}, kErrorNotAllAssigned);
  if (e == kOk) g_privilege_enabled = true;
  // Any non-zero answer, whatever its code, is reported as kErrorNotAllAssigned.
  return e == kOk ? kOk : kErrorNotAllAssigned;
}

bool ShutdownPrivilegeEnabled() { return g_privilege_enabled; }

ErrorCode RequestSystemShutdown(ShutdownKind kind, bool force) {
  // The 95 family has no privileges: its exit call needs none enabled.
  const MachineFacts* facts = ThisMachine(nullptr);
  // Without machine facts the machine counts as NT, so the privilege check still applies.
  const bool nt = facts == nullptr || facts->IsNtFamily();
  if (kind != ShutdownKind::kLogOff && nt && !g_privilege_enabled) return kErrorPrivilegeNotHeld;
  return Ask({{services_op::kKey, services_op::kShutdown}, {"kind", ShutdownKindName(kind)}, {"force", force}},
             kErrorServerUnavailable);
}

}  // namespace win32
