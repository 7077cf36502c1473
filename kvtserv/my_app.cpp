/*
 * Runs the service application over a shared APP_INFO_STRUCT. Init handles console options, takes
 * a single-instance named mutex, starts the service thread (NT) and the window thread, waits for
 * the window thread's ready event, then opens the driver link and reads the start and next-boot
 * statuses. Run reads the settings file, reports when network control is off, creates the site
 * client, and posts the first connect to the window thread. The window thread owns the window, the
 * client and the reboot environment, and drops them when its loop ends. End stops the service and
 * waits for both threads within bounds, returning false when any thread has to be left running.
 */
#include "kvtserv/my_app.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <chrono>
#include <cstdlib>

#include "common/result_codes.h"
#include "kvtserv/service_log.h"
#include "kvtserv/site_settings.h"
#include "platform/win32/machine_facts.h"
#include "platform/win32/text_table_file.h"
#include "platform/win32/windows_file.h"
#include "platform/win32/windows_paths.h"

namespace kvt {

namespace {

constexpr uint16_t kCmdGetStatus = 2;
constexpr uint16_t kCmdGetNextBootStatus = 38;
// Bound for each wait in End: the window thread, the service thread and the reboot countdown each
// get this long.
constexpr int kEndJoinMs = 15000;
// Driver status for which Run leaves the service's stop control accepted.
constexpr int16_t kNotProtected = 0x23;

// The console pause after an option, shortened by KORVANE_TIME_SCALE like the window timers.
int ConsolePauseMs() {
  // Only a scale strictly between 0 and 1 counts: 0.1 gives a 500 ms pause, while 0, 2 or text
  // that is not a number keep 5000 ms.
  double scale = 1.0;
  if (const char* text = std::getenv("KORVANE_TIME_SCALE")) {
    const double v = std::atof(text);
    if (v > 0 && v < 1) scale = v;
  }
  return static_cast<int>(5000 * scale);
}

// Joins `t` when it ends within `ms` and returns true; otherwise leaves it (it is detached, the
// process ends) and returns false.
bool JoinBounded(std::thread& t, const std::atomic<bool>* done, int ms) {
  // A thread that was never started, or was already joined, counts as ended.
  if (!t.joinable()) return true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // A null `done` skips the wait and joins straight away.
  while (done != nullptr && !*done && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == nullptr || *done) {
    t.join();
    return true;
  }
  // Detached so the std::thread destructor does not call std::terminate on a still-joinable
  // thread.
  t.detach();
  return false;
}

}  // namespace

// Reads korstat.dat in the product folder under the machine's Windows directory.
AdminTexts LoadServiceTexts(const machine::Machine& machine) {
  const win32::WindowsPaths paths(machine);
  const std::string file = win32::ProductFolder(machine.windows_directory) + "korstat.dat";
  return LoadAdminTexts(
      win32::LoadTextTableFile(paths, file, win32::kAccessRead | win32::kAccessWrite));
}

void ReadyEvent::Set() {
  std::lock_guard<std::mutex> hold(lock_);
  set_ = true;
  changed_.notify_all();
}

// Polls every 50 ms because `gave_up` changes without notifying the condition variable. Returns
// false on timeout or when the caller gave up before Set.
bool ReadyEvent::Wait(uint32_t timeout_ms, const std::atomic<bool>& gave_up) {
  std::unique_lock<std::mutex> hold(lock_);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!set_ && !gave_up && std::chrono::steady_clock::now() < end) {
    changed_.wait_for(hold, std::chrono::milliseconds(50));
  }
  return set_;
}

// With no machine facts available, the code counts the machine as NT.
bool CVersion::IsNt() const {
  const win32::MachineFacts* facts = win32::ThisMachine(nullptr);
  return facts == nullptr || facts->Version().platform_id == win32::kPlatformNt;
}

bool CVersion::Is9x() const {
  const win32::MachineFacts* facts = win32::ThisMachine(nullptr);
  if (facts == nullptr) return false;
  const win32::VersionReport v = facts->Version();
  return v.platform_id == win32::kPlatformWindows9x && v.major >= 4;
}

// The log's hook points at m_service, which this object owns, so the hook is cleared before the
// service goes.
CMyApp::~CMyApp() {
  // The log outlives this application; its hook must not outlive the service it reports to.
  if (m_pAppInfo != nullptr && m_pAppInfo->log != nullptr) m_pAppInfo->log->OnFileError(nullptr);
}

// Returns false when a console option was handled or another instance holds the mutex; in both
// cases no thread is started.
bool CMyApp::Init(const std::string& command_line, std::string* console_output) {
  APP_INFO_STRUCT& app = *m_pAppInfo;
  CLog& log = *app.log;
  m_service = std::make_unique<CMyService>();
  m_service->m_programPath = app.program_path;
  app.service = m_service.get();
  // A log that cannot be written is said where the administrator looks: the event log.
  log.OnFileError([service = m_service.get()](const std::string& message) {
    service->WriteEventLog(win32::kEventWarning, kEventLogUnwritable, message.c_str());
  });
  app.version = std::make_unique<CVersion>();
  app.command_line = command_line;

  // The pause follows even an option that was not handled, and that command line then falls
  // through to a normal start.
  if (app.version->IsNt() && !command_line.empty()) {
    const bool handled = m_service->HandleCommandLine(command_line, console_output);
    if (handled) {
      std::fputs(console_output->c_str(), stdout);
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ConsolePauseMs()));
    if (handled) return false;
  }

  // The administrator's texts from the text table file.
  std::string error;
  if (const win32::MachineFacts* facts = win32::ThisMachine(&error)) {
    m_texts = LoadServiceTexts(facts->machine());
  }

  bool existed = false;
  win32::NamedMutex::Create(app.machine_directory, kInstanceMutexName, true, &m_instance,
                            &existed);
  // A second instance lets go of the mutex handle and stops here.
  if (existed) {
    if (m_instance) m_instance->Release();
    m_instance.reset();
    return false;
  }

  if (app.version->IsNt()) {
    log.Log("NT: Starting Service Thread");
    app.service_thread = std::thread([this] { ServiceThread(); });
  } else {
    log.Log("9x: registering service");
  }

  log.Log("Starting window thread");
  app.window_thread = std::thread([this] { WindowThread(); });
  log.Log("Waiting for window thread to initialize");
  // Returns once the window thread signals ready, ends without a window, or kReadyWaitMs passes.
  app.ready_event.Wait(kReadyWaitMs, app.window_thread_done);
  log.Log("Finished waiting for window thread to initialize");

  // Until this link exists, DriverRequest answers KOR_DEVICE_NOT_OPEN.
  app.driver_link = std::make_unique<win32::DriverLink>(app.machine_directory);
  app.statuses.status_at_start =
      static_cast<uint16_t>(DriverRequest(kCmdGetStatus, 0, nullptr, nullptr));
  app.statuses.next_boot =
      static_cast<uint16_t>(DriverRequest(kCmdGetNextBootStatus, 0, nullptr, nullptr));
  return true;
}

int CMyApp::Run() {
  APP_INFO_STRUCT& app = *m_pAppInfo;
  // The settings file beside the program.
  SiteContext context;
  context.log = app.log;
  context.window = app.window.get();
  context.actions = this;
  context.statuses = &app.statuses;
  const std::string settings_path = app.program_folder + "\\vedivura.ini";
  // With no machine facts, the failure is reported as file-not-found.
  uint32_t settings_error = win32::kErrorFileNotFound;
  if (const win32::MachineFacts* facts = win32::ThisMachine(nullptr)) {
    context.computer_name = facts->ComputerName();
    win32::WindowsPaths paths(facts->machine());
    win32::WindowsFile file;
    settings_error = win32::WindowsFile::Open(paths, settings_path,
                                              win32::kAccessRead | win32::kAccessWrite,
                                              win32::kShareNone, win32::Disposition::kOpenExisting,
                                              &file);
    if (settings_error == 0) {
      // At most kMaxSettingsBytes of the file are read.
      char buffer[kMaxSettingsBytes];
      size_t done = 0;
      settings_error = file.Read(buffer, sizeof buffer, &done);
      if (settings_error == 0) {
        context.settings_bytes.assign(buffer, done);
        context.settings_read = true;
      }
    }
  }
  // Without usable settings the service never connects: said in its log and the event log.
  if (!context.settings_read || !ParseSiteSettings(context.settings_bytes).network_control_on) {
    std::string why = SystemErrorText(settings_error);
    // Keeps the system text only up to its first '\r', so the message stays on one line.
    why = why.substr(0, why.find('\r'));
    const std::string message =
        "KvtServ: network control is off: its settings file " + settings_path +
        (!context.settings_read ? " cannot be read (" + why + ")"
                                : " names no usable server and port");
    app.log->LogText(message);
    // The service pointer is null once its dispatcher has returned, so each use reloads and checks
    // it.
    if (CMyService* service = app.service.load()) {
      service->WriteEventLog(win32::kEventWarning, kEventNoNetworkControl, message.c_str());
    }
  }
  app.client = std::make_unique<CSiteCl>(std::move(context));
  app.live_client = app.client.get();

  const int16_t status = DriverRequest(kCmdGetStatus, 0x20, nullptr, nullptr);
  if (CMyService* service = app.service.load()) {
    // When the driver reports any status other than kNotProtected, the stop control is withdrawn.
    if (status != kNotProtected) {
      service->SetAcceptedControls(service->AcceptedControls() & ~win32::kAcceptStop);
    }
  }
  // The first attempt runs on the window thread, where its timers belong.
  if (app.main_window != win32::kNoWindow) {
    win32::PostWindowMessage(app.main_window.load(), kStartConnectMessage, 0, 0);
  }
  return 0;
}

bool CMyApp::End() {
  APP_INFO_STRUCT& app = *m_pAppInfo;
  // Stopping the service first lets the dispatcher return, which clears app.service in
  // ServiceThread.
  if (app.service_thread.joinable() && app.service.load() != nullptr) {
    CMyService::Handler(win32::kControlStop);
  }
  bool ended = JoinBounded(app.window_thread, &app.window_thread_done, kEndJoinMs);
  static std::atomic<bool> service_done{false};
  // The service thread ends once the dispatcher returns (the service reported stopped, or the
  // dispatcher failed).
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndJoinMs);
    // Polls for ServiceThread to clear app.service, for up to kEndJoinMs.
    while (app.service_thread.joinable() && app.service.load() != nullptr && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    service_done = app.service.load() == nullptr;
  }
  // A zero bound, because the loop above already spent the waiting time.
  ended = JoinBounded(app.service_thread, &service_done, 0) && ended;
  // A countdown that still runs ends without a shutdown; a Reboot its thread has begun is given
  // the same time, and when it is still under way the thread keeps its CReboot.
  if (app.reboot && !app.reboot->EndCountdown(kEndJoinMs)) {
    (void)app.reboot.release();
    ended = false;
  }
  app.reboot.reset();
  return ended;
}

int16_t CMyApp::DriverRequest(uint16_t command, int16_t value, std::vector<uint8_t>* data1,
                              std::vector<uint8_t>* data2) {
  // The lock serialises requests from the main, service and window threads over the one link.
  std::lock_guard<std::mutex> hold(m_driverLock);
  if (!m_pAppInfo->driver_link) return kor::KOR_DEVICE_NOT_OPEN;
  return m_pAppInfo->driver_link->Request(command, value, data1, data2);
}

void CMyApp::RebootNow(int kind) {
  // A local CReboot that reboots synchronously, separate from the warning countdown object.
  CReboot now(&m_pAppInfo->reboot_environment, kind);
  now.Reboot();
}

void CMyApp::Warn(int kind, int32_t seconds) {
  APP_INFO_STRUCT& app = *m_pAppInfo;
  // One CReboot is reused across warnings; its kind is reset on every call.
  if (!app.reboot) app.reboot = std::make_unique<CReboot>(&app.reboot_environment, kind);
  app.reboot->SetKind(kind);
  app.reboot->StartWarning(seconds);
}

void CMyApp::Cancel() {
  if (m_pAppInfo->reboot) m_pAppInfo->reboot->Cancel();
}

void CMyApp::ClosingSteps() {
  APP_INFO_STRUCT& app = *m_pAppInfo;
  // On the window thread the client is called directly; from any other thread the call is posted,
  // because the client's sockets and timers belong to the window thread.
  if (std::this_thread::get_id() == app.window_thread_id) {
    if (CSiteCl* client = app.live_client.load()) client->HandleRebooting();
  } else if (app.main_window != win32::kNoWindow) {
    win32::PostWindowMessage(app.main_window.load(), kHandleRebootingMessage, 0, 0);
  }
  if (CMyService* service = app.service.load()) service->m_bIsRunning = false;
  CloseServiceWindow();
}

void CMyApp::CloseServiceWindow() {
  APP_INFO_STRUCT& app = *m_pAppInfo;
  // Waiting first ensures main_window and close_message are set before posting; it returns early
  // once the window thread has ended.
  app.ready_event.Wait(kReadyWaitMs, app.window_thread_done);
  if (app.main_window != win32::kNoWindow && app.close_message != 0) {
    win32::PostWindowMessage(app.main_window.load(), app.close_message, 0, 0);
  }
}

void CMyApp::ServiceThread() {
  APP_INFO_STRUCT& app = *m_pAppInfo;
  const uint32_t error = m_service->RunDispatcher();
  if (error != 0) {
    app.log->LogSystemError(error, "CMyApp::ServiceThread Error starting service! ");
  }
  // End polls for this null to know the dispatcher returned.
  app.service = nullptr;  // the object itself lives until the end
  CloseServiceWindow();
}

int64_t CMyApp::WindowProcedure(win32::Window& window, uint32_t message, uint64_t wparam,
                                int64_t lparam) {
  APP_INFO_STRUCT& app = *m_pAppInfo;
  // The registered close message or a destroy ends the message loop; every other message goes to
  // the client first and then to the default procedure.
  if ((app.close_message != 0 && message == app.close_message) ||
      message == win32::kMessageDestroy) {
    win32::PostQuitMessage(0);
    return 0;
  }
  CSiteCl* client = app.live_client.load();
  if (message == kStartConnectMessage) {
    if (client != nullptr) client->StartConnectProcess();
    return 0;
  }
  if (message == kHandleRebootingMessage) {
    if (client != nullptr) client->HandleRebooting();
    return 0;
  }
  if (client != nullptr && client->HandleWindowMessage(message, wparam, lparam)) return 0;
  return win32::DefaultWindowProcedure(window, message, wparam, lparam);
}

void CMyApp::WindowThread() {
  APP_INFO_STRUCT& app = *m_pAppInfo;
  // ClosingSteps compares against this id to decide whether to call the client directly or post.
  app.window_thread_id = std::this_thread::get_id();
  std::unique_ptr<win32::Window> window;
  win32::Window::Create("KVTSERV", "KvtServ",
                        [this](win32::Window& w, uint32_t m, uint64_t wp, int64_t lp) {
                          return WindowProcedure(w, m, wp, lp);
                        },
                        &window);
  // Ready is never set on this path; Init's wait ends through window_thread_done.
  if (!window) {
    app.window_thread_done = true;
    return;
  }
  app.main_window = window->handle();
  app.window = std::move(window);
  app.close_message = win32::RegisterWindowMessageName(kCloseMessageName);
  app.talk_message = win32::RegisterWindowMessageName(kTalkMessageName);
  app.reboot_environment.log = app.log;
  app.reboot_environment.machine_directory = app.machine_directory;
  app.reboot_environment.texts = m_texts;
  app.reboot_environment.nt_family = app.version->IsNt();
  app.reboot_environment.closing_steps = [this] { ClosingSteps(); };
  app.reboot_environment.gui = app.gui;
  // A display is passed on only when Qt runs on xcb and DISPLAY is set.
  if (QGuiApplication::platformName() == "xcb" && std::getenv("DISPLAY") != nullptr) {
    app.reboot_environment.display = std::getenv("DISPLAY");
  }
  app.reboot_environment.report_unseen = [&app](const std::string& message) {
    if (CMyService* service = app.service.load()) {
      service->WriteEventLog(win32::kEventWarning, kEventWarningUnseen, message.c_str());
    }
  };
  // Set only after the environment is filled, so threads woken by the ready event see it complete.
  app.ready_event.Set();

  win32::RunMessageLoop();

  // The client's sockets and timers belong to this thread: they go with it.
  app.live_client = nullptr;
  app.client.reset();
  app.window.reset();
  app.main_window = win32::kNoWindow;
  // main's 100 ms watch timer polls this flag; the queued quit also ends its event loop.
  app.window_thread_done = true;
  if (QCoreApplication* qt = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(qt, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  }
}

}  // namespace kvt
