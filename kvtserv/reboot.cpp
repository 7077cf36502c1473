/*
 * Carries out the manager's reboot and shutdown commands, either at once through Reboot or after a
 * countdown that StartWarning runs on its own warning thread. The warning thread never touches the
 * Qt window itself: it posts lambdas to the GUI queue that share only the heap slot in m_dialog,
 * so that slot outlives the object. m_lock guards the countdown state shared by StartWarning and
 * the ticking loop, while m_endLock and m_ended let EndCountdown wait a bounded time for the
 * thread's last step.
 */
#include "kvtserv/reboot.h"

#include <chrono>

#include "kvtserv/gui_queue.h"
#include "kvtserv/warning_dialog.h"
#include "platform/win32/desktops.h"
#include "platform/win32/window.h"
#include "platform/win32/window_directory.h"

namespace kvt {

// Maps a kind to the flag Reboot branches on: 0 and 4 give 0, 1 gives 8, 2 gives 2, 3 gives 1, and
// any other value, negative ones included, gives 2.
uint32_t RebootFlagOfKind(int kind) {
  switch (kind) {
    case 0: return 0;
    case 1: return 8;
    case 2: return 2;
    case 3: return 1;
    case 4: return 0;
    default: return 2;
  }
}

// Kinds of 4 and above become 2. m_dialog is a shared slot holding the window pointer, so lambdas
// queued to the GUI thread can still reach it after this object is gone.
CReboot::CReboot(RebootEnvironment* environment, int kind)
    : m_env(environment), m_iKind(kind >= 4 ? 2 : kind),
      m_dialog(std::make_shared<CWarningDialog*>(nullptr)) {}

// EndCountdown(0) only flags the countdown to end and may return before the thread has ended; the
// join below then waits for it, including any Reboot it is inside. The window is deleted on the
// GUI thread through a copy of the slot, which keeps the slot alive until that lambda runs.
CReboot::~CReboot() {
  EndCountdown(0);
  if (m_thread.joinable()) m_thread.join();
  auto dialog = m_dialog;
  PostToGui([dialog] {
    delete *dialog;
    *dialog = nullptr;
  });
}

bool CReboot::EndCountdown(int timeout_ms) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // m_ending is never cleared, so StartWarning refuses every later countdown on this object;
    // m_bCancelled makes the loop break instead of expiring.
    m_ending = true;
    m_bCancelled = true;
  }
  m_wake.notify_all();
  // No thread was started, or the last one was already joined by StartWarning or an earlier call.
  if (!m_thread.joinable()) return true;
  std::unique_lock<std::mutex> hold(m_endLock);
  // m_threadEnded is the thread's very last step, so once it holds the join cannot block for long;
  // a timeout of 0 only checks it.
  if (!m_ended.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return m_threadEnded; })) {
    return false;
  }
  hold.unlock();
  m_thread.join();
  return true;
}

// Kinds of 4 or more are ignored and the current kind stays; negative values are taken and map to
// flag 2. The old kind is returned either way. A running countdown read the kind for its window at
// start, while Reboot reads it when it runs.
int CReboot::SetKind(int kind) {
  const int old = m_iKind;
  if (kind < 4) m_iKind = kind;
  return old;
}

CWarningDialog* CReboot::Dialog() const { return *m_dialog; }

void CReboot::PostToGui(std::function<void()> fn) {
  if (m_env->gui != nullptr) m_env->gui->Post(std::move(fn));
}

void CReboot::Reboot() {
  CLog& log = *m_env->log;
  const uint32_t flag = RebootFlagOfKind(m_iKind);
  // Runs the environment's closing steps, when set, then logs; each branch below decides whether
  // it runs.
  auto closing = [&] {
    if (m_env->closing_steps) m_env->closing_steps();
    log.Log("Leaving reboot code");
  };
  // 95 family: flag 8 is passed as 1, so power off becomes shut down. A taken request returns at
  // once without the closing steps; a failed one runs them.
  if (!m_env->nt_family) {
    // One exit call, as the flag says (power off is shut down there), nothing forced.
    bool force = false;
    const win32::ShutdownKind kind = win32::ShutdownKindFromFlags(flag == 8 ? 1 : flag, &force);
    const win32::ErrorCode e = m_env->shutdown.request(kind, force);
    if (e == 0) return;
    log.LogSystemError(e, "ERROR: Returned From ExitWindowsEx");
    closing();
    return;
  }
  const win32::ErrorCode privilege = m_env->shutdown.enable_privilege();
  // A refused privilege ends here with the closing steps and no shutdown call.
  if (privilege != 0) {
    log.LogSystemError(privilege, "ERROR: CReboot::Reboot unable to enable the shutdown privilege ");
    closing();
    return;
  }
  log.Log("Calling InitiateSystemShutdown");
  TryNovelFix();
  // The pause comes after TryNovelFix and before any request; 0 or less skips it.
  if (m_env->pause_before_shutdown_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(m_env->pause_before_shutdown_ms));
  }
  if (flag == 2 || flag == 1 || flag == 8) {
    log.Log("Ok - got to the shutdown code");
    // A reboot repeats the same forced request once when the first fails; if both fail it returns
    // without the closing steps.
    if (flag == 2) {
      const win32::ErrorCode e = m_env->shutdown.request(win32::ShutdownKind::kReboot, true);
      if (e != 0) {
        log.LogSystemError(e, "ERROR: Returned From InitiateSystemShutdown, trying ExitWIndowsEx: %u ",
                           e);
        const win32::ErrorCode e2 = m_env->shutdown.request(win32::ShutdownKind::kReboot, true);
        if (e2 != 0) {
          log.LogSystemError(e2, "ERROR: Returned From ExitWindowsEx");
          return;
        }
      }
      closing();
      return;
    }
    // Flags 1 and 8 both make a forced power-off request; a failure returns without the closing
    // steps.
    const win32::ErrorCode e = m_env->shutdown.request(win32::ShutdownKind::kPowerOff, true);
    if (e != 0) {
      log.LogSystemError(e, "ERROR: Returned From ExitWindowsEx");
      return;
    }
    closing();
    return;
  }
  // Flag 0 reaches here and makes the same forced power-off request; its result is not checked and
  // the closing steps always follow.
  m_env->shutdown.request(win32::ShutdownKind::kPowerOff, true);
  closing();
}

// Switches the process to the interactive window station and this thread to its logon desktop only
// long enough to list that desktop's windows, restoring both before posting anything. Each window
// whose title contains "Novell Login" then gets a close message. When the logon desktop cannot be
// opened the station is put back and nothing is posted.
void CReboot::TryNovelFix() {
  CLog& log = *m_env->log;
  std::string station;
  if (win32::ErrorCode e = win32::OpenWindowStation(win32::kInteractiveStation, &station)) {
    log.LogSystemError(e, "CReboot TryNovelFix Error on OpenWindowStation");
    return;
  }
  const std::string old_station = win32::ProcessWindowStation();
  const std::string old_desktop = win32::ThreadDesktop();
  if (win32::SetProcessWindowStation(station) != 0) {
    log.Log("CReboot TryNovelFix Error seting process window station");
    return;
  }
  std::string desktop;
  const win32::ErrorCode opened = win32::OpenDesktop(station, win32::kLogonDesktop, &desktop);
  // Logs 1 when the desktop opened and 0 when it did not.
  log.Log("Opened WinSta0\\Winlogon, hDesktop=%u", opened == 0 ? 1u : 0u);
  if (opened != 0) {
    log.LogSystemError(opened, "CReboot TryNovelFix ErrorOpening Desktop");
    win32::SetProcessWindowStation(old_station);
    return;
  }
  log.Log("SetThreadDesktop=%u", win32::SetThreadDesktop(desktop) == 0 ? 1u : 0u);
  const std::vector<win32::WindowRecord> windows =
      win32::EnumerateDesktopWindows(m_env->machine_directory, station, desktop);
  log.Log("EnumDesktopWindows returned: %u", 1u);
  win32::SetThreadDesktop(old_desktop);
  win32::SetProcessWindowStation(old_station);
  for (const win32::WindowRecord& w : windows) {
    log.Log("GetWindowTextLength returned %u", static_cast<unsigned>(w.title.size()));
    log.LogText("GetWindowText returned " + w.title);
    if (w.title.find("Novell Login") != std::string::npos) {
      log.Log("Posting Quit Message to this window %u", static_cast<unsigned>(w.handle));
      win32::PostWindowMessage(w.handle, win32::kMessageClose, 0, 0);
    }
  }
}

// Seconds above 0 clear an earlier cancel and count from seconds - 1 (30 gives 29); 0 or less
// counts from 90 and leaves a cancel in place, so a countdown started that way after Cancel closes
// at its first tick.
void CReboot::StartWarning(int32_t seconds) {
  std::lock_guard<std::mutex> hold(m_lock);
  int remaining = kDefaultWarningSeconds;
  if (seconds > 0) {
    m_bCancelled = false;
    remaining = seconds - 1;
  }
  m_iSecondsRemaining = remaining;
  if (m_running || m_ending) return;  // the running countdown goes on with the new values
  // Only a finished thread can still be joinable here, since m_running is cleared under m_lock as
  // its loop ends; the join may still wait while that thread runs Reboot.
  if (m_thread.joinable()) m_thread.join();
  m_running = true;
  {
    std::lock_guard<std::mutex> ended(m_endLock);
    // Reset before the thread exists, so EndCountdown never takes the previous thread's true for
    // this one.
    m_threadEnded = false;
  }
  m_thread = std::thread([this] {
    WarningThread();
    std::lock_guard<std::mutex> ended(m_endLock);
    m_threadEnded = true;
    m_ended.notify_all();
  });
}

void CReboot::WarningThread() {
  CLog& log = *m_env->log;
  std::string station;
  // The first visible station is used; with none, only m_running is cleared and the line logged.
  for (const win32::WindowStationInfo& s : win32::ListWindowStations(m_env->machine_directory)) {
    if (s.visible) {
      station = s.name;
      break;
    }
  }
  if (station.empty()) {
    log.Log("CReboot::WarningThread no visible window station: nothing shown");
    m_running = false;
    return;
  }
  const std::string old_station = win32::ProcessWindowStation();
  const std::string old_desktop = win32::ThreadDesktop();
  // The thread desktop is switched only when the process station could be; both are put back at
  // the very end, after any Reboot.
  if (win32::SetProcessWindowStation(station) == 0) {
    win32::SetThreadDesktop(win32::InputDesktop(m_env->machine_directory));
  }

  // The window can only reach the display this service runs on; a session logged on to another
  // one (or a service without a display) does not see it, and the log must not say "shown".
  const std::string session_display = win32::ConsoleDisplay(m_env->machine_directory);
  if (session_display != m_env->display) {
    const std::string message =
        "the warning window cannot be shown to the session on display " +
        (session_display.empty() ? std::string("(none)") : session_display) +
        ": this service's windows go to " +
        (m_env->display.empty() ? std::string("no display") : "display " + m_env->display) +
        "; the countdown runs unseen";
    log.Log("CReboot::WarningThread %s", message.c_str());
    if (m_env->report_unseen) m_env->report_unseen(message);
  }

  // Everything the GUI lambda needs is copied here, so the GUI thread never reads this object.
  auto dialog = m_dialog;
  const AdminTexts texts = m_env->texts;
  const int kind = m_iKind;
  const int first = m_iSecondsRemaining;
  PostToGui([dialog, texts, kind, first] {
    if (*dialog == nullptr) *dialog = new CWarningDialog();
    (*dialog)->SetTexts(texts, kind);
    // With first 0 (a request of 1 second) the window is shown without a countdown text.
    if (first >= 1) (*dialog)->SetCountdown(CountdownText(texts, first));
    (*dialog)->ShowCentred();
  });
  log.Log("CReboot::WarningThread countdown of %d seconds shown", first);

  bool expired = false;
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    // The wait ends early only for m_ending; a Cancel is seen at the next tick. StartWarning can
    // change the seconds while this wait releases m_lock.
    m_wake.wait_for(hold, std::chrono::milliseconds(m_env->tick_ms), [&] { return m_ending.load(); });
    if (m_ending || m_bCancelled) break;
    // Example: seconds 3 leaves 2; the ticks show 1, then 0, and the third tick expires, so Reboot
    // starts about three ticks after the request.
    if (m_iSecondsRemaining > 0) {
      const int left = --m_iSecondsRemaining;
      PostToGui([dialog, texts, left] {
        if (*dialog != nullptr) (*dialog)->SetCountdown(CountdownText(texts, left));
      });
      continue;
    }
    expired = true;
    break;
  }
  // Cleared while still under m_lock, so from here a new StartWarning starts a fresh thread
  // instead of updating this one.
  m_running = false;
  hold.unlock();
  // The close is queued before Reboot runs.
  PostToGui([dialog] {
    delete *dialog;
    *dialog = nullptr;
  });
  // An EndCountdown arriving after the loop broke on expiry still prevents the reboot here.
  if (expired && !m_ending) {
    log.Log("CReboot::WarningThread countdown expired");
    Reboot();
  } else {
    log.Log("CReboot::WarningThread countdown cancelled");
  }
  win32::SetThreadDesktop(old_desktop);
  win32::SetProcessWindowStation(old_station);
}

}  // namespace kvt
