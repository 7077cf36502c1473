// CReboot: the manager's reboot and shutdown commands, at once or after a countdown in the
// warning window.
//
// Reboot() carries out the object's kind (kind table: 0 log off -> flag 0, 1 power off -> 8,
// 2 reboot -> 2, 3 shut down -> 1, above that reboot): it enables the shutdown privilege (a
// refusal ends the service without any shutdown call), asks a "Novell Login" window on the logon
// desktop to close (TryNovelFix), waits a moment, and asks the machine's supervisor to go down,
// falling back once for a reboot. After a request went through (or the privilege was refused)
// the closing steps run: the client stops reconnecting, the service's running flag is cleared,
// the service window is closed.
//
// StartWarning(seconds): one countdown at a time. When none runs, a warning thread chooses the
// first visible window station (none: the request is logged and nothing else happens), asks the
// GUI thread to show the warning window, and ticks once a second: cancelled -> the window closes;
// seconds left -> one less and the text follows; none left -> the window closes and Reboot runs
// on the warning thread. A request while a countdown runs only changes seconds, kind and the
// cancel. Seconds above 0 clear an earlier cancel and count from seconds - 1; 0 or a negative
// number (a wire value of 2^31 or more) counts from 90.
//
// On a 95-family machine Reboot makes one exit call (power off becomes shut down, no force, no
// privilege, no pause): when it is taken the call returns at once (the machine goes down around
// the service); when it fails the closing steps run.
//
// The window lives on the GUI thread (Qt): the warning thread only posts to it. EndCountdown
// ends a running countdown without shutting anything down and waits a bounded time for the
// warning thread (it may be inside a Reboot that has already begun); the destructor waits for it
// to the end.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kvtserv/admin_texts.h"
#include "kvtserv/service_log.h"
#include "platform/win32/error_codes.h"
#include "platform/win32/system_shutdown.h"

namespace kvt {

class CWarningDialog;
class GuiQueue;

constexpr uint32_t kCountdownTimer = 1124;
constexpr int kDefaultWarningSeconds = 90;

// The system calls CReboot makes (tests put in their own).
struct ShutdownLayer {
  std::function<win32::ErrorCode()> enable_privilege = [] {
    return win32::EnableShutdownPrivilege();
  };
  std::function<win32::ErrorCode(win32::ShutdownKind, bool force)> request =
      [](win32::ShutdownKind kind, bool force) { return win32::RequestSystemShutdown(kind, force); };
};

struct RebootEnvironment {
  CLog* log = nullptr;
  std::string machine_directory;
  AdminTexts texts;
  bool nt_family = true;
  ShutdownLayer shutdown;
  // The closing steps after a shutdown went through (HandleRebooting of the client on the window
  // thread, running flag cleared, service window closed).
  std::function<void()> closing_steps;
  // Where the warning window is shown (the GUI thread's queue); none: no window, the countdown
  // still runs.
  GuiQueue* gui = nullptr;
  // The X display the service's windows go to (":5"); empty when it has none (offscreen).
  std::string display;
  // Tells the event log that the warning could not reach the session's display (may be empty).
  std::function<void(const std::string& message)> report_unseen;
  int pause_before_shutdown_ms = 2000;
  int tick_ms = 1000;
};

// The system flag of a kind.
uint32_t RebootFlagOfKind(int kind);

class CReboot {
 public:
  explicit CReboot(RebootEnvironment* environment, int kind = 2);
  virtual ~CReboot();

  void Reboot();
  void StartWarning(int32_t seconds);
  // Ends a running countdown (no shutdown follows) and waits at most `timeout_ms` for the warning
  // thread: true when it has ended (or none ran), false when it still runs (a Reboot under way):
  // it is then left running, and this object must stay alive for it.
  bool EndCountdown(int timeout_ms);
  void Cancel() { m_bCancelled = true; }
  void TryNovelFix();
  int SetKind(int kind);
  int kind() const { return m_iKind; }
  bool CountdownRunning() const { return m_running; }
  int SecondsRemaining() const { return m_iSecondsRemaining; }
  // The warning window while one exists (read it on the GUI thread only).
  CWarningDialog* Dialog() const;

 private:
  void WarningThread();
  void PostToGui(std::function<void()> fn);

  RebootEnvironment* m_env;
  std::atomic<int> m_iSecondsRemaining{0};
  std::atomic<bool> m_bCancelled{false};
  std::atomic<int> m_iKind{2};
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_ending{false};
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::thread m_thread;
  // Set by the warning thread as its last step (under m_endLock).
  std::mutex m_endLock;
  std::condition_variable m_ended;
  bool m_threadEnded = true;
  // The window, owned by the GUI thread.
  std::shared_ptr<CWarningDialog*> m_dialog;
};

}  // namespace kvt
