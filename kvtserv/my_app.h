// The service process: APP_INFO_STRUCT, CMyApp, CVersion, the service thread and the window
// thread.
//
// Threads: the main thread is Qt's GUI thread: after start-up it runs the Qt loop (the warning
// window lives there) until the window thread ends. The service thread runs the dispatcher
// (ServiceMain and the control handler on the dispatcher's threads). The window thread owns the
// hidden window "KVTSERV" and does all network work: socket events (200), lookups (1027), the
// timers 1029/1030, the close message "Kor Serv Close Message", the first connection attempt
// (1031) and the client's HandleRebooting when a warning thread asks for it (1032).
//
// The end: the window thread ends (close message, a stop through the service manager, or a
// remote shutdown that went through); the main thread then stops the service if it still runs,
// joins the service thread and the warning thread (bounded), and deletes CMyApp, APP_INFO_STRUCT
// and CLog in that order (or, when a thread is still running after its bound, leaves them to it).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "machine/machine.h"
#include "kvtserv/admin_texts.h"
#include "kvtserv/gui_queue.h"
#include "kvtserv/reboot.h"
#include "kvtserv/service_frame.h"
#include "kvtserv/service_log.h"
#include "kvtserv/site_actions.h"
#include "kvtserv/site_client.h"
#include "platform/win32/driver_link.h"
#include "platform/win32/named_mutex.h"
#include "platform/win32/window.h"

namespace kvt {

constexpr uint32_t kStartConnectMessage = win32::kMessageUser + 7;   // 1031
constexpr uint32_t kHandleRebootingMessage = win32::kMessageUser + 8;  // 1032
constexpr uint32_t kReadyWaitMs = 200000;
constexpr const char* kCloseMessageName = "Kor Serv Close Message";
constexpr const char* kTalkMessageName = "Talk To KorStat";
constexpr const char* kInstanceMutexName = "VirOvirPreventSecondInstance";

class CMyApp;

// The administrator's texts as the service loads them at start: korstat.dat in the machine's
// product folder, opened for reading and writing without sharing (none when it cannot be read).
AdminTexts LoadServiceTexts(const machine::Machine& machine);

// A manual-reset event.
class ReadyEvent {
 public:
  void Set();
  // True when set within `timeout_ms`; also returns (false) once `gave_up` holds.
  bool Wait(uint32_t timeout_ms, const std::atomic<bool>& gave_up);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
};

class CVersion {
 public:
  bool IsNt() const;
  bool Is9x() const;
};

struct APP_INFO_STRUCT {
  ReadyEvent ready_event;
  std::thread window_thread;
  std::thread service_thread;
  std::thread::id window_thread_id;
  std::atomic<bool> window_thread_done{false};
  std::atomic<win32::WindowHandle> main_window{win32::kNoWindow};
  std::string command_line;
  uint32_t close_message = 0;
  uint32_t talk_message = 0;
  CMyApp* application = nullptr;
  std::unique_ptr<CVersion> version;
  CLog* log = nullptr;
  std::atomic<CMyService*> service{nullptr};
  std::unique_ptr<CSiteCl> client;           // made by Run, ended by the window thread
  std::atomic<CSiteCl*> live_client{nullptr};  // what the window thread reaches
  std::unique_ptr<win32::DriverLink> driver_link;
  DriverStatuses statuses;
  std::unique_ptr<CReboot> reboot;  // created on the first warning command
  // What the other pieces reach through it.
  std::unique_ptr<win32::Window> window;  // the window thread's
  RebootEnvironment reboot_environment;
  GuiQueue* gui = nullptr;  // the main thread's
  std::string machine_directory;
  std::string program_path;        // Windows path of the program
  std::string program_folder;      // Windows path of its folder
};

class CMyApp : public SiteActions {
 public:
  explicit CMyApp(APP_INFO_STRUCT* app) : m_pAppInfo(app) {}
  ~CMyApp() override;

  bool Init(const std::string& command_line, std::string* console_output);
  int Run();
  // The end (main thread): stop what still runs, bounded, before the objects go. False when a
  // thread was left running: the objects it uses (CMyApp, APP_INFO_STRUCT, CLog) must then be
  // left to it, and the process ends.
  bool End();

  // SiteActions.
  int16_t DriverRequest(uint16_t command, int16_t value, std::vector<uint8_t>* data1,
                        std::vector<uint8_t>* data2) override;
  void RebootNow(int kind) override;
  void Warn(int kind, int32_t seconds) override;
  void Cancel() override;

  const AdminTexts& texts() const { return m_texts; }

 private:
  void WindowThread();
  void ServiceThread();
  void CloseServiceWindow();
  void ClosingSteps();
  int64_t WindowProcedure(win32::Window& window, uint32_t message, uint64_t wparam,
                          int64_t lparam);

  APP_INFO_STRUCT* m_pAppInfo;
  AdminTexts m_texts;
  std::unique_ptr<CMyService> m_service;  // owned here; the field in APP_INFO_STRUCT points to it
  std::unique_ptr<win32::NamedMutex> m_instance;
  std::mutex m_driverLock;
};

}  // namespace kvt
