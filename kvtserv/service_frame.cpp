/*
 * Wraps one service's dealings with the service control manager: command-line install, removal,
 * start and stop, the dispatcher entry ServiceMain, the control Handler and event-log reporting.
 * The dispatcher's callbacks are static and reach the object through m_pThis, the last instance
 * constructed. ServiceMain registers Handler, runs Initialize (OnInit, then Running), then blocks
 * in the virtual Run until Handler clears m_bIsRunning on a stop, and finally reports Stopped.
 * m_Status is shared by the dispatcher's threads and is read and written under m_statusLock;
 * CMyService only replaces the loop and the stop and shutdown hooks.
 */
#include "kvtserv/service_frame.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/win32/debug_output.h"
#include "platform/win32/registry.h"
#include "platform/win32/machine_facts.h"
#include "platform/win32/service_control.h"

namespace kvt {

CNTService* CNTService::m_pThis = nullptr;

namespace {

std::string Bounded(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 256-byte buffer and keeps at most 255 characters, so a 300-character line is cut
// to 255; a formatting error gives an empty string.
std::string Bounded(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return {};
  return std::string(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
}

// Whole-string match ignoring case: "-V" matches "-v", while "-vx" does not.
bool SameIgnoringCase(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

}  // namespace

CNTService::CNTService(const char* name) : m_szServiceName(name) {
  m_Status.service_type = win32::kServiceOwnProcess;
  m_Status.current_state = win32::kServiceStopped;
  m_Status.controls_accepted = win32::kAcceptStop;
  // Each construction takes over m_pThis; the destructor clears it only if it still points here.
  m_pThis = this;
}

CNTService::~CNTService() {
  DebugMsg("KvtServ::~CNTService()");
  m_hEventSource.reset();
  if (m_pThis == this) m_pThis = nullptr;
}

void CNTService::DebugMsg(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // Messages longer than 1023 characters are cut.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // A loop's line repeated every second would fill the log: repeats are held back and counted.
  std::lock_guard<std::mutex> hold(m_debugLock);
  const double now = std::chrono::duration<double>(
                         std::chrono::steady_clock::now().time_since_epoch()).count();
  for (const std::string& text : m_debugRepeats.Lines(buffer, now)) {
    // Each line is prefixed with the service name and the kernel thread id.
    win32::OutputDebugText("[" + m_szServiceName + "](" + std::to_string(::syscall(SYS_gettid)) +
                           "): " + text + "\n");
  }
}

void CNTService::Run() {
  DebugMsg("Entering KvtServ::Run()");
  // The flag is read every 5 seconds, so a stop can take that long to end this loop and
  // ServiceMain.
  while (m_bIsRunning) {
    DebugMsg("Sleeping...");
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  }
  DebugMsg("Leaving KvtServ::Run()");
}
bool CNTService::OnInit() {
  DebugMsg("KvtServ::OnInit()");
  return true;
}
void CNTService::OnStop() { DebugMsg("KvtServ::OnStop()"); }
void CNTService::OnInterrogate() { DebugMsg("KvtServ::OnInterrogate()"); }
void CNTService::OnPause() { DebugMsg("KvtServ::OnPause()"); }
void CNTService::OnContinue() { DebugMsg("KvtServ::OnContinue()"); }
void CNTService::OnShutdown() { DebugMsg("KvtServ::OnShutdown()"); }
bool CNTService::OnUserControl(uint32_t control) {
  DebugMsg("KvtServ::OnUserControl(%8.8lXH)", static_cast<unsigned long>(control));
  // Returning false makes Handler write a bad-request event for every user control.
  return false;
}

// The whole command line must be exactly one option; a recognised option returns true even when
// its action failed, and false leaves the caller to go on.
bool CNTService::HandleCommandLine(const std::string& command_line, std::string* out) {
  const char* name = m_szServiceName.c_str();
  if (SameIgnoringCase(command_line, "-v")) {
    *out += Bounded("%s Version %d.%d\n", name, m_iMajorVersion, m_iMinorVersion);
    *out += Bounded("The service is %s installed\n", IsServiceInstalled() ? "currently" : "not");
    return true;
  }
  if (SameIgnoringCase(command_line, "-i")) {
    uint32_t error = 0;
    if (IsServiceInstalled()) {
      *out += Bounded("%s is already installed\n", name);
    } else if (InstallService(&error)) {
      *out += Bounded("%s installed\n", name);
    } else {
      *out += Bounded("%s failed to install. Error %d\n", name, static_cast<int>(error));
    }
    return true;
  }
  if (SameIgnoringCase(command_line, "-u")) {
    uint32_t error = 0;
    if (!IsServiceInstalled()) {
      *out += Bounded("%s is not installed\n", name);
    } else if (RemoveService(&error)) {
      *out += Bounded("%s removed. (You must delete the file (%s) yourself.)\n", name,
                      m_programPath.c_str());
    } else {
      *out += Bounded("Could not remove %s. Error %d\n", name, static_cast<int>(error));
    }
    return true;
  }
  for (const bool start : {true, false}) {
    if (!SameIgnoringCase(command_line, start ? "-start" : "-stop")) continue;
    if (!IsServiceInstalled()) {
      *out += Bounded("%s is not installed\n", name);
    } else if (StartStopService(start) > 0) {
      *out += Bounded(start ? "%s Started\n" : "%s Stopped\n", name);
    } else {
      *out += Bounded(start ? "Unable to Start Service: %s\n" : "Unable to Stop Service: %s\n",
                      name);
    }
    return true;
  }
  return false;
}

bool CNTService::IsServiceInstalled() {
  std::unique_ptr<win32::ServiceManagerHandle> scm;
  // A manager that cannot be opened also reads as not installed.
  if (win32::ServiceManagerHandle::Open(win32::kManagerAllAccess, &scm) != 0) return false;
  std::unique_ptr<win32::ServiceHandle> service;
  return scm->OpenService(m_szServiceName, win32::kServiceQueryConfig, &service) == 0;
}

// The service is created before its event-log key; when a registry step fails it stays created
// while false and the error are returned.
bool CNTService::InstallService(uint32_t* error) {
  std::unique_ptr<win32::ServiceManagerHandle> scm;
  if (win32::ErrorCode e = win32::ServiceManagerHandle::Open(win32::kManagerAllAccess, &scm)) {
    *error = e;
    return false;
  }
  win32::ServiceConfig config;
  config.name = m_szServiceName;
  config.display_name = m_szServiceName;
  config.service_type = win32::kServiceOwnProcess;
  config.start_type = win32::kStartAutomatic;
  config.error_control = win32::kErrorControlNormal;
  config.image_path = m_programPath;
  std::unique_ptr<win32::ServiceHandle> service;
  if (win32::ErrorCode e = scm->CreateService(config, win32::kServiceAllAccess, &service)) {
    *error = e;
    return false;
  }
  win32::Registry registry(scm->machine());
  win32::RegistryKey key;
  const std::string path =
      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + m_szServiceName;
  if (win32::ErrorCode e = registry.CreateKey(win32::Registry::Root(win32::Hive::kLocalMachine),
                                              path, win32::kKeyAllAccess, &key)) {
    *error = e;
    return false;
  }
  // The value is written with its terminating NUL counted in its size.
  const std::string file = m_programPath + std::string(1, '\0');
  const uint32_t types = 7;
  if (win32::ErrorCode e = registry.SetValue(key, "EventMessageFile", win32::kRegExpandString,
                                             file.data(), file.size())) {
    *error = e;
    return false;
  }
  if (win32::ErrorCode e =
          registry.SetValue(key, "TypesSupported", win32::kRegDword, &types, sizeof types)) {
    *error = e;
    return false;
  }
  return true;
}

// Returns 1 started, 2 stopped, 0 when the service was not in the state the action starts from (a
// start while running or pending), and negatives on failure: -2 open, -3 query, -4 start, -5 stop
// control, -9 or -10 when the wanted state was not reached.
int CNTService::StartStopService(bool start) {
  std::unique_ptr<win32::ServiceManagerHandle> scm;
  if (win32::ServiceManagerHandle::Open(win32::kManagerAllAccess, &scm) != 0) return -2;
  std::unique_ptr<win32::ServiceHandle> service;
  if (scm->OpenService(m_szServiceName, win32::kServiceAllAccess, &service) != 0) return -2;
  win32::ServiceStatus status;
  if (service->QueryStatus(&status) != 0) return -3;
  // Pending states are polled once a second, for at most two minutes.
  auto poll_while = [&](uint32_t pending) {
    // At most 120 polls one second apart; a failed query stops polling with the last status kept,
    // so a still pending state yields -9 or -10.
    for (int i = 0; i < 120 && status.current_state == pending; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      if (service->QueryStatus(&status) != 0) break;
    }
  };
  if (start && status.current_state == win32::kServiceStopped) {
    if (service->Start() != 0) return -4;
    service->QueryStatus(&status);
    poll_while(win32::kServiceStartPending);
    return status.current_state == win32::kServiceRunning ? 1 : -9;
  }
  if (!start && status.current_state == win32::kServiceRunning) {
    if (service->Control(win32::kControlStop, &status) != 0) return -5;
    poll_while(win32::kServiceStopPending);
    return status.current_state == win32::kServiceStopped ? 2 : -10;
  }
  return 0;
}

bool CNTService::RemoveService(uint32_t* error) {
  // A stop is attempted first and its result ignored, so removal goes on even when the service
  // would not stop.
  StartStopService(false);
  std::unique_ptr<win32::ServiceManagerHandle> scm;
  if (win32::ErrorCode e = win32::ServiceManagerHandle::Open(win32::kManagerAllAccess, &scm)) {
    *error = e;
    return false;
  }
  std::unique_ptr<win32::ServiceHandle> service;
  if (win32::ErrorCode e = scm->OpenService(m_szServiceName, win32::kServiceDelete, &service)) {
    *error = e;
    return false;
  }
  if (win32::ErrorCode e = service->Delete()) {
    *error = e;
    return false;
  }
  return true;
}

uint32_t CNTService::RunDispatcher() {
  DebugMsg("Calling StartServiceCtrlDispatcher()");
  // Blocks on this thread until the dispatcher returns; its result is the dispatcher's error code.
  const uint32_t e = win32::RunServiceDispatcher({{m_szServiceName, &CNTService::ServiceMain}});
  DebugMsg("Returned from StartServiceCtrlDispatcher()");
  return e;
}

void CNTService::ServiceMain(const std::vector<std::string>&) {
  CNTService* self = m_pThis;
  if (self == nullptr) return;
  self->DebugMsg("Entering KvtServ::ServiceMain()");
  {
    std::lock_guard<std::mutex> hold(self->m_statusLock);
    // Only stored: SetStatus reports nothing until registration gives m_hServiceStatus, and a
    // failed registration returns with nothing reported.
    self->m_Status.current_state = win32::kServiceStartPending;
  }
  if (win32::RegisterServiceControlHandler(self->m_szServiceName, &CNTService::Handler,
                                           &self->m_hServiceStatus) != 0) {
    return;
  }
  if (self->Initialize()) {
    self->m_bIsRunning = true;
    {
      std::lock_guard<std::mutex> hold(self->m_statusLock);
      self->m_Status.exit_code = 0;
      self->m_Status.check_point = 0;
      self->m_Status.wait_hint = 0;
    }
    self->Run();
  }
  // Reached both after Run ends and after a failed Initialize, which has already reported Stopped
  // once.
  self->SetStatus(win32::kServiceStopped);
  self->DebugMsg("Leaving KvtServ::ServiceMain()");
}

bool CNTService::Initialize() {
  DebugMsg("Entering KvtServ::Initialize()");
  SetStatus(win32::kServiceStartPending);
  const bool ok = OnInit();
  {
    std::lock_guard<std::mutex> hold(m_statusLock);
    m_Status.exit_code = 0;
    m_Status.check_point = 0;
    m_Status.wait_hint = 0;
  }
  // A failed OnInit writes the init-failed event and reports Stopped with exit code 0.
  if (!ok) {
    WriteEventLog(win32::kEventError, kEventInitFailed);
    SetStatus(win32::kServiceStopped);
    return false;
  }
  WriteEventLog(win32::kEventInformation, kEventStarted);
  SetStatus(win32::kServiceRunning);
  DebugMsg("Leaving KvtServ::Initialize()");
  return true;
}

void CNTService::SetStatus(uint32_t state) {
  DebugMsg("KvtServ::SetStatus(%lu, %lu)", static_cast<unsigned long>(m_hServiceStatus),
           static_cast<unsigned long>(state));
  std::lock_guard<std::mutex> hold(m_statusLock);
  m_Status.current_state = state;
  // Before the handler is registered the handle is 0 and the state is only stored.
  if (m_hServiceStatus != 0) win32::SetServiceStatus(m_hServiceStatus, m_Status);
}

void CNTService::SetAcceptedControls(uint32_t controls) {
  std::lock_guard<std::mutex> hold(m_statusLock);
  m_Status.controls_accepted = controls;
  if (m_hServiceStatus != 0) win32::SetServiceStatus(m_hServiceStatus, m_Status);
}

uint32_t CNTService::AcceptedControls() {
  std::lock_guard<std::mutex> hold(m_statusLock);
  return m_Status.controls_accepted;
}

uint32_t CNTService::CurrentState() {
  std::lock_guard<std::mutex> hold(m_statusLock);
  return m_Status.current_state;
}

// Runs on a dispatcher thread. A stop reports stop pending, runs OnStop, then clears m_bIsRunning
// so Run returns and ServiceMain reports Stopped.
void CNTService::Handler(uint32_t control) {
  CNTService* self = m_pThis;
  if (self == nullptr) return;
  self->DebugMsg("Kvt::Handler(%lu)", static_cast<unsigned long>(control));
  switch (control) {
    case win32::kControlStop:
      self->SetStatus(win32::kServiceStopPending);
      self->OnStop();
      self->m_bIsRunning = false;
      break;
    case win32::kControlPause: self->OnPause(); break;
    case win32::kControlContinue: self->OnContinue(); break;
    case win32::kControlInterrogate: self->OnInterrogate(); break;
    case win32::kControlShutdown: self->OnShutdown(); break;
    default:
      // Unlisted controls below 128 are always bad requests; 128 and above go to OnUserControl
      // first.
      if (control < 128 || !self->OnUserControl(control)) {
        self->WriteEventLog(win32::kEventError, kEventBadRequest);
      }
      break;
  }
  // Every control, interrogate included, ends by reporting the current status; DebugMsg is called
  // while m_statusLock is held here, so it must never take that lock.
  std::lock_guard<std::mutex> hold(self->m_statusLock);
  self->DebugMsg("Updating status (%lu, %lu)", static_cast<unsigned long>(self->m_hServiceStatus),
                 static_cast<unsigned long>(self->m_Status.current_state));
  if (self->m_hServiceStatus != 0) win32::SetServiceStatus(self->m_hServiceStatus, self->m_Status);
}

void CNTService::WriteEventLog(uint16_t type, uint32_t id, const char* s1, const char* s2,
                               const char* s3) {
  // Null strings are dropped. The event source is registered on first use; if that fails the entry
  // is lost and the next call tries again.
  std::vector<std::string> strings;
  for (const char* s : {s1, s2, s3}) {
    if (s != nullptr) strings.emplace_back(s);
  }
  if (!m_hEventSource) {
    if (win32::EventSource::Register(m_szServiceName, &m_hEventSource) != 0) return;
  }
  m_hEventSource->Report(type, 0, id, strings);
}

CMyService::~CMyService() = default;

void CMyService::Run() {
  // Reads the flag each second instead of the base loop's five.
  while (m_bIsRunning) {
    DebugMsg("My service is sleeping (%lu)...", 1000UL);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
}

// Empty overrides: nothing is logged on stop or shutdown, and Handler still clears m_bIsRunning
// after a stop.
void CMyService::OnStop() {}
void CMyService::OnShutdown() {}

}  // namespace kvt
