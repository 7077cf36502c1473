// CNTService and CMyService: the service frame of KvtServ on the machine's service manager.
//
// One service object exists per process (a process-wide pointer serves the static entry and
// control handler). ServiceMain registers the handler, runs Initialize (start pending, OnInit,
// event 105 and running; or event 104 and stopped), then Run while the running flag is set, and
// reports stopped. The handler: stop (1) sets stop pending and clears the running flag; pause,
// continue, interrogate, shutdown call their handlers; 128 and above go to OnUserControl;
// anything else, or a user control it refuses, records event 106. After each control the status
// is reported again.
//
// Debugger lines (not the log file): "[KvtServ](THREAD): " and the message.
//
// The status record is shared by the dispatcher's threads and the main thread (which clears
// the accept-stop bit while the volume is protected): it is guarded by a lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/debug_output.h"
#include "platform/win32/event_log.h"
#include "platform/win32/service_dispatcher.h"
#include "platform/win32/service_types.h"

namespace kvt {

constexpr uint32_t kEventInitFailed = 104;
constexpr uint32_t kEventStarted = 105;
constexpr uint32_t kEventBadRequest = 106;
constexpr uint32_t kEventLogUnwritable = 107;  // a warning: the service's log cannot be written
constexpr uint32_t kEventNoNetworkControl = 108;  // a warning: no usable settings file
constexpr uint32_t kEventWarningUnseen = 109;  // a warning: the countdown window reaches no session

class CNTService {
 public:
  explicit CNTService(const char* name = "KvtServ");
  virtual ~CNTService();

  virtual void Run();
  virtual bool OnInit();
  virtual void OnStop();
  virtual void OnInterrogate();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnShutdown();
  virtual bool OnUserControl(uint32_t control);

  // The console options; true when the command line was one of them. Output goes to `out`.
  bool HandleCommandLine(const std::string& command_line, std::string* out);
  bool IsServiceInstalled();
  bool InstallService(uint32_t* error);
  bool RemoveService(uint32_t* error);
  // 1 started, 2 stopped, 0 nothing to do, negative: the failed step (-2 open, -3 query,
  // -4 start, -5 control, -9 not running after start, -10 not stopped after stop).
  int StartStopService(bool start);
  // Runs the dispatcher: 0 when it returned after the service stopped, else the error.
  uint32_t RunDispatcher();

  static void ServiceMain(const std::vector<std::string>& arguments);
  static void Handler(uint32_t control);
  bool Initialize();
  void SetStatus(uint32_t state);
  void WriteEventLog(uint16_t type, uint32_t id, const char* s1 = nullptr,
                     const char* s2 = nullptr, const char* s3 = nullptr);
  // Clears or sets accepted controls and reports the status at once.
  void SetAcceptedControls(uint32_t controls);
  uint32_t AcceptedControls();
  uint32_t CurrentState();

  void DebugMsg(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::atomic<bool> m_bIsRunning{false};
  const std::string& name() const { return m_szServiceName; }
  int m_iMajorVersion = 1;
  int m_iMinorVersion = 0;

  // The program's own path as the service manager starts it (a Windows path).
  std::string m_programPath;

 protected:
  std::string m_szServiceName;
  win32::ServiceStatusHandle m_hServiceStatus = 0;
  std::mutex m_statusLock;
  win32::ServiceStatus m_Status;
  std::unique_ptr<win32::EventSource> m_hEventSource;
  std::mutex m_debugLock;
  win32::RepeatedTextLimit m_debugRepeats;

  static CNTService* m_pThis;
};

class CMyService : public CNTService {
 public:
  CMyService() = default;
  ~CMyService() override;
  void Run() override;
  void OnStop() override;
  void OnShutdown() override;
};

}  // namespace kvt
