#include "setup/program_stop.h"

#include <memory>

#include "platform/win32/bus_endpoint.h"
#include "platform/win32/named_mutex.h"
#include "platform/win32/registered_messages.h"
#include "platform/win32/window.h"
#include "platform/win32/window_directory.h"

namespace setup {

int StopProgram(const SetupMachine& machine, const char* mutex_name, const char* message_name,
                uint32_t timeout_ms) {
  std::unique_ptr<win32::NamedMutex> mutex;
  bool existed = false;
  const std::string& dir = machine.machine.directory;
  if (win32::ErrorCode e = win32::NamedMutex::Create(dir, mutex_name, false, &mutex, &existed);
      e != win32::kOk) {
    return static_cast<int>(e);
  }
  if (!existed) return 0;
  uint32_t message = 0;
  if (win32::ErrorCode e = win32::RegisterMessageName(dir, message_name, &message); e != win32::kOk) {
    return static_cast<int>(e);
  }
  win32::PostWindowMessage(win32::kAllTopLevelWindows, message, 0, 0);
  const uint32_t waited = mutex->Wait(timeout_ms);
  if (waited == win32::kWaitObject0 || waited == win32::kWaitAbandoned) mutex->Release();
  return static_cast<int>(waited);
}

}  // namespace setup
