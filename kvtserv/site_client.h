// CSiteCl: the service's one TCP connection to the administrator's manager.
//
// It reads the settings file once (site_settings.h), connects (a dotted address directly, a name
// through a host lookup), announces itself with the client information, answers keep-alive
// requests, hands every whole message to the message handling (the manager's commands,
// wire_message.h) and reconnects after any loss: the connect timer (1029) fires after the
// reconnect time (5..600 s, default 30), the keep-alive timer (1030, 60 s, set again by every
// keep-alive request) drops a connection the manager no longer keeps alive. After a remote reboot
// or shutdown went through (HandleRebooting) it never connects again.
//
// Everything runs on the thread of the service's hidden window: socket events arrive as message
// 200 (wparam the socket, lparam event and error), the end of a lookup as message 1027, the
// timers as timer messages. The owner of the window routes them here.
//
// Receiving continues a header or a body across read notifications (each notification handles
// at most 50 transfer steps). A header whose total is below 6 is a protocol error: the
// connection is dropped and a reconnect follows. Both queues are freed when a connection ends;
// the send queue holds at most kMaxQueuedMessages.
//
// States: 0 idle, 1 socket layer started, 2 looking up the server, 3 connecting, 4 connected,
// 5 disconnecting (sending side shut down), 6 closed by the peer, -1 connect failed.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvtserv/site_actions.h"
#include "kvtserv/site_settings.h"
#include "kvtserv/service_log.h"
#include "platform/win32/host_lookup.h"
#include "platform/win32/sockets.h"
#include "platform/win32/window.h"

namespace kvt {

constexpr uint32_t kSocketMessage = 200;
constexpr uint32_t kLookupMessage = 1027;
constexpr uint64_t kConnectTimer = 1029;
constexpr uint64_t kKeepAliveTimer = 1030;
constexpr uint32_t kKeepAliveMs = 60000;
constexpr size_t kMaxTransferSteps = 50;
constexpr size_t kMaxQueuedMessages = 256;
constexpr size_t kMaxDiscardReads = 128;

struct SiteContext {
  CLog* log = nullptr;
  win32::Window* window = nullptr;  // the hidden window; its thread runs every call
  SiteActions* actions = nullptr;
  DriverStatuses* statuses = nullptr;
  std::string settings_bytes;  // what was read from the settings file (may be empty)
  bool settings_read = false;  // the file could be opened and read
  std::optional<std::string> computer_name;
};

class CSiteCl {
 public:
  explicit CSiteCl(SiteContext context);
  ~CSiteCl();
  CSiteCl(const CSiteCl&) = delete;
  CSiteCl& operator=(const CSiteCl&) = delete;

  // 0 started, 1 failed (a reconnect is scheduled unless network control is off).
  int StartConnectProcess();
  int Connect(uint32_t address_be);

  // The window's messages.
  void OnSocketEvent(win32::SocketHandle socket, uint32_t event, uint32_t error);
  void OnLookupDone(win32::LookupTask task, uint32_t error);
  void HandleConnectTimer();
  void HandleKeepAliveTimer();
  // Routes 200, 1027 and the timers; true when the message was one of them.
  bool HandleWindowMessage(uint32_t message, uint64_t wparam, int64_t lparam);

  void Disconnect();
  void SchedReConnect();
  void KillTimers();
  void HandleRebooting();

  // One whole message from the manager (plain or envelope).
  void HandleMessage(std::vector<uint8_t> message);
  // Appends a finished message to the send queue and flushes.
  void QueueMessage(std::vector<uint8_t> message);

  int state() const { return m_state; }
  uint16_t station() const { return m_station; }
  bool network_control_on() const { return m_settings.network_control_on; }
  bool rebooting() const { return m_rebooting; }
  uint32_t reconnect_seconds() const { return ReconnectDelaySeconds(m_settings.reconnect_time); }
  const SiteSettings& settings() const { return m_settings; }

 private:
  struct TransferRecord {
    std::vector<uint8_t> buffer;
    size_t cursor = 0;
    size_t remaining = 0;
  };
  void Connected(uint32_t error);
  void Close();
  void ReadHandler();
  void Flush();
  void SendKeepAlive();
  void FreeQueues();
  // Receive/send steps: bytes moved; *ended when the connection was ended with Disconnect.
  size_t ReceiveStep(uint8_t* into, size_t size, bool* ended);
  size_t SendStep(const uint8_t* from, size_t size, bool* ended);
  void EnableOrDisable(uint16_t command, std::vector<uint8_t>* password);

  SiteContext m_ctx;
  SiteSettings m_settings;
  bool m_connectTimerArmed = false;
  std::deque<TransferRecord> m_sendQueue;
  std::deque<TransferRecord> m_receiveQueue;
  uint8_t m_header[6] = {};
  size_t m_headerHave = 0;
  uint16_t m_station = 0;
  bool m_nameFetched = false;
  std::string m_computerName;
  int m_state = 0;
  bool m_rebooting = false;
  bool m_socketLayerStarted = false;
  std::shared_ptr<win32::HostEntry> m_lookupResult;
  win32::SocketHandle m_Socket = win32::kInvalidSocket;
  win32::LookupTask m_lookupTask = 0;
};

}  // namespace kvt
