/*
 * Ends a single-instance program by creating its named mutex. If the mutex already existed, the
 * program's registered close message is broadcast to all top-level windows and reposted each half
 * second while waiting for the mutex. The mutex is released once the wait obtains it.
 */
#include "setup/program_stop.h"

#include <algorithm>
#include <memory>

#include "platform/win32/bus_endpoint.h"
#include "platform/win32/named_mutex.h"
#include "platform/win32/registered_messages.h"
#include "platform/win32/window.h"
#include "platform/win32/window_directory.h"

namespace setup {

namespace {
constexpr uint32_t kRepostMs = 500;
}  // namespace

int StopProgram(const SetupMachine& machine, const char* mutex_name, const char* message_name,
                uint32_t timeout_ms) {
  std::unique_ptr<win32::NamedMutex> mutex;
  bool existed = false;
  const std::string& dir = machine.machine.directory;
  if (win32::ErrorCode e = win32::NamedMutex::Create(dir, mutex_name, false, &mutex, &existed);
      e != win32::kOk) {
    return static_cast<int>(e);
  }
  // A mutex made by this call means the program was not running.
  if (!existed) return 0;
  uint32_t message = 0;
  if (win32::ErrorCode e = win32::RegisterMessageName(dir, message_name, &message); e != win32::kOk) {
    return static_cast<int>(e);
  }
  // The message goes again every half second while the program lives: one that is still starting
  // has no window yet to receive the first.
  uint32_t waited = win32::kWaitTimeout;
  for (uint32_t spent = 0; waited == win32::kWaitTimeout && spent < timeout_ms; spent += kRepostMs) {
    win32::PostWindowMessage(win32::kAllTopLevelWindows, message, 0, 0);
    // Each wait lasts at most 500 ms and never runs past the timeout: a 700 ms timeout gives waits
    // of 500 then 200; 60000 gives up to 120 rounds.
    waited = mutex->Wait(std::min(kRepostMs, timeout_ms - spent));
  }
  // Only a wait that obtained the mutex owns it, so only then is it released; a timeout returns
  // kWaitTimeout with nothing released.
  if (waited == win32::kWaitObject0 || waited == win32::kWaitAbandoned) mutex->Release();
  return static_cast<int>(waited);
}

}  // namespace setup
