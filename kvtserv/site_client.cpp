/*
 * Keeps the service's single TCP connection to the manager and turns the manager's messages into
 * driver requests and reboot actions. StartConnectProcess starts the socket layer, arms the
 * keep-alive timer and either connects at once or starts a host lookup, whose answer comes back
 * through OnLookupDone. Connect opens the socket and routes its events to the hidden window, and
 * HandleWindowMessage feeds those events and both timers back in. ReadHandler assembles 6-byte
 * headers and their bodies into whole messages for HandleMessage, whose replies go out through
 * QueueMessage and Flush. Every loss of the connection ends in SchedReConnect, which keeps at most
 * one connect timer armed and none once HandleRebooting has run.
 */
#include "kvtserv/site_client.h"

#include <algorithm>
#include <cstring>

#include "common/result_codes.h"
#include "common/wire_envelope.h"
#include "common/wire_message.h"

namespace kvt {

namespace {

// Driver command numbers passed to SiteActions::DriverRequest.
constexpr uint16_t kCmdGetNextBootStatus = 38;
constexpr uint16_t kCmdEnableNextBoot = 18;
constexpr uint16_t kCmdDisableNextBoot = 10;
constexpr uint16_t kCmdChangePassword = 21;
constexpr uint16_t kCmdSetPassword = 36;
constexpr uint32_t kAllSocketEvents = win32::kSocketEventRead | win32::kSocketEventWrite |
                                      win32::kSocketEventConnect | win32::kSocketEventClose;

// Errors that end a receive or send step without ending the connection; the next notification
// continues where the step stopped.
bool Transient(uint32_t error) {
  return error == win32::kSocketWouldBlock || error == win32::kSocketInterrupted ||
         error == win32::kSocketMessageTooLong;
}

// Zeroing before clear matters because clear keeps the capacity, so password bytes would otherwise
// stay in memory.
void Wipe(std::vector<uint8_t>* bytes) {
  std::fill(bytes->begin(), bytes->end(), 0);
  bytes->clear();
}

}  // namespace

CSiteCl::CSiteCl(SiteContext context) : m_ctx(std::move(context)) {
  // When the file could not be read, m_settings stays default-constructed.
  if (m_ctx.settings_read) m_settings = ParseSiteSettings(m_ctx.settings_bytes);
}

// The socket layer is stopped only if this object started it; received buffers are zeroed by
// FreeQueues.
CSiteCl::~CSiteCl() {
  m_ctx.log->Log("CSiteCl::Destructor");
  if (m_lookupTask != 0) win32::CancelHostLookup(m_lookupTask);
  if (m_Socket != win32::kInvalidSocket) win32::CloseSocket(m_Socket);
  if (m_socketLayerStarted) win32::StopSocketLayer();
  FreeQueues();
}

int CSiteCl::StartConnectProcess() {
  CLog& log = *m_ctx.log;
  log.Log("CSiteCl::StartConnectProcess");
  // Network control off returns 1 without scheduling a reconnect, so the client stays idle.
  if (!m_settings.network_control_on) {
    m_state = 0;
    return 1;
  }
  bool ok = true;
  if (!m_socketLayerStarted) {
    uint16_t granted = 0;
    const uint32_t e = win32::StartSocketLayer(0x0101, &granted);
    // The layer must grant exactly the version requested; otherwise it is stopped again and the
    // attempt fails.
    if (e != 0) {
      log.LogSocketError(e, "CSiteCl::InitWinsock WSAStartup error");
      ok = false;
    } else if (granted != 0x0101) {
      log.Log("CSiteCl::InitWinsock WSAStartup error, version returned: %u.%u", granted & 0xFF,
              granted >> 8);
      win32::StopSocketLayer();
      ok = false;
    } else {
      m_socketLayerStarted = true;
    }
  }
  if (ok) {
    if (m_state == 0) m_state = 1;
    log.Log("Setting Keep Alive Timer for %d seconds", 60);
    m_ctx.window->SetTimer(kKeepAliveTimer, kKeepAliveMs);
    if (!m_nameFetched) {
      m_nameFetched = true;
      if (m_ctx.computer_name) {
        // The name is fetched once per object; when none is given, m_computerName stays empty and
        // the fetch is not tried again.
        m_computerName = m_ctx.computer_name->substr(0, kMaxComputerName);
      } else {
        log.LogSystemError(win32::kErrorFileNotFound,
                           "CSiteCl Unable to get computer name using GetComputerName, trying "
                           "gethostname");
        log.Log("CSiteCl Unable to get computer name using gethostname");
      }
    }
    uint32_t address = 0;
    if (win32::ParseDottedAddress(*m_settings.server, &address)) {
      m_lookupTask = 0;
      // A failed Connect falls through to the error path, which schedules a reconnect and
      // overwrites state -1 with 0.
      if (Connect(address) == 0) return 0;
    } else {
      // Each lookup gets a fresh result holder, and OnLookupDone accepts only the answer of the
      // task stored in m_lookupTask.
      if (m_lookupTask != 0) win32::CancelHostLookup(m_lookupTask);
      m_lookupResult = std::make_shared<win32::HostEntry>();
      win32::LookupTask task = 0;
      const uint32_t e = win32::StartHostLookup(m_ctx.window->handle(), kLookupMessage,
                                                *m_settings.server, m_lookupResult, &task);
      if (e == 0) {
        m_lookupTask = task;
        m_state = 2;
        return 0;
      }
      m_lookupTask = 0;
      log.LogSocketError(e, "CSiteCl::StartConnection error:");
    }
  }
  log.Log("CSiteCl::StartConnectProcess error");
  SchedReConnect();
  m_state = 0;
  return 1;
}

void CSiteCl::OnLookupDone(win32::LookupTask task, uint32_t error) {
  if (task == 0 || task != m_lookupTask) return;  // an earlier attempt's answer
  m_lookupTask = 0;
  if (error == 0 && m_lookupResult && !m_lookupResult->addresses_be.empty()) {
    Connect(m_lookupResult->addresses_be.front());
    return;
  }
  SchedReConnect();
}

int CSiteCl::Connect(uint32_t address_be) {
  CLog& log = *m_ctx.log;
  // Disconnect leaves the socket open when shutting down the sending side works, so the check
  // below still closes it.
  if (m_Socket != win32::kInvalidSocket) Disconnect();
  log.Log("CSiteCl::Connect");
  if (m_Socket != win32::kInvalidSocket) {
    // The last connection is still half-closed: it is given up now.
    log.Log("CSiteCl::m_Socket not Invalid");
    win32::CloseSocket(m_Socket);
    m_Socket = win32::kInvalidSocket;
  }
  FreeQueues();
  const std::string& transport = *m_settings.transport;
  const int protocol = win32::ProtocolNumber(transport);
  std::string lower = transport;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const uint16_t port = SettingsPort(m_settings.port);
  // The transport must be "tcp" in any letter case and known to the protocol table, and the port
  // must be nonzero; otherwise the state becomes -1.
  if (protocol < 0 || lower != "tcp" || port == 0) {
    m_state = -1;
    return 1;
  }
  win32::SocketHandle s = win32::kInvalidSocket;
  if (win32::OpenSocket(win32::kAddressFamilyIpv4, win32::kSocketTypeStream, protocol, &s) != 0) {
    m_state = -1;
    return 1;
  }
  if (win32::SelectSocketEvents(s, m_ctx.window->handle(), kSocketMessage, kAllSocketEvents) !=
      0) {
    win32::CloseSocket(s);
    m_state = -1;
    return 1;
  }
  // Bytes are swapped for network order: port 8080 (0x1F90) becomes 0x901F.
  const uint16_t port_be = static_cast<uint16_t>((port >> 8) | (port << 8));
  const uint32_t e = win32::ConnectSocket(s, address_be, port_be);
  // Would-block counts as a started connect; its outcome arrives later as the connect event
  // handled in Connected.
  if (e != 0 && e != win32::kSocketWouldBlock) {
    log.LogSocketError(e, "CSiteCl::Connect Error connecting");
    win32::CloseSocket(s);
    m_state = -1;
    return 1;
  }
  m_Socket = s;
  m_state = 3;
  return 0;
}

bool CSiteCl::HandleWindowMessage(uint32_t message, uint64_t wparam, int64_t lparam) {
  if (message == kSocketMessage) {
    OnSocketEvent(wparam, win32::SocketEventOf(lparam), win32::SocketErrorOf(lparam));
    return true;
  }
  if (message == kLookupMessage) {
    OnLookupDone(wparam, win32::SocketErrorOf(lparam));
    return true;
  }
  if (message == win32::kMessageTimer && wparam == kConnectTimer) {
    HandleConnectTimer();
    return true;
  }
  if (message == win32::kMessageTimer && wparam == kKeepAliveTimer) {
    HandleKeepAliveTimer();
    return true;
  }
  return false;
}

void CSiteCl::OnSocketEvent(win32::SocketHandle socket, uint32_t event, uint32_t error) {
  if (socket != m_Socket) return;  // a socket given up earlier
  switch (event) {
    case win32::kSocketEventRead: ReadHandler(); break;
    case win32::kSocketEventWrite: Flush(); break;
    case win32::kSocketEventConnect:
      m_ctx.log->Log("CSiteCl::Connected");
      Connected(error);
      break;
    case win32::kSocketEventClose:
      // What the peer sent before its end is read first.
      if (m_state == 4) ReadHandler();
      m_ctx.log->Log("CSiteCl::Close");
      Close();
      break;
    default: break;
  }
}

void CSiteCl::Connected(uint32_t error) {
  if (error != 0) {
    m_ctx.log->LogSocketError(error, "CSiteCl::Connected error returned:(%d) ",
                              static_cast<int>(error));
    Disconnect();
    SchedReConnect();
    return;
  }
  m_state = 4;
  // The client information carries both driver statuses as they stand at this moment.
  const StatusPair status{m_ctx.statuses->status_at_start.load(),
                          m_ctx.statuses->next_boot.load()};
  QueueMessage(BuildClientInfo(m_computerName, status));
}

void CSiteCl::Close() {
  // Close runs after the peer's close event, so the socket is released completely and a reconnect
  // follows; the keep-alive timer is stopped because no connection remains to watch.
  m_state = 6;
  if (m_Socket != win32::kInvalidSocket) win32::CloseSocket(m_Socket);
  m_Socket = win32::kInvalidSocket;
  FreeQueues();
  SchedReConnect();
  m_ctx.log->Log("Closed, Killing Keep Alive Timer");
  m_ctx.window->KillTimer(kKeepAliveTimer);
}

void CSiteCl::Disconnect() {
  m_ctx.log->Log("CSiteCl::Disconnect");
  // The state becomes 5 even when no socket is open.
  m_state = 5;
  if (m_Socket == win32::kInvalidSocket) return;
  if (win32::ShutdownSocket(m_Socket, win32::kShutdownSend) != 0) {
    win32::ShutdownSocket(m_Socket, win32::kShutdownBoth);
    win32::CloseSocket(m_Socket);
    m_Socket = win32::kInvalidSocket;
    FreeQueues();
    return;
  }
  uint8_t discard[512];
  // Up to 128 reads of 512 bytes (65536 bytes) are drained and discarded; the socket itself stays
  // open until the close event leads to Close or the next Connect.
  for (size_t i = 0; i < kMaxDiscardReads; ++i) {
    size_t got = 0;
    if (win32::ReceiveFromSocket(m_Socket, discard, sizeof discard, &got) != 0 || got == 0) break;
  }
  FreeQueues();
}

void CSiteCl::SchedReConnect() {
  const uint32_t delay = ReconnectDelaySeconds(m_settings.reconnect_time);
  m_ctx.log->Log("CSiteCl::SchedReConnect");
  // Only one connect timer runs at a time, and none once a reboot has begun; a reconnect time of
  // 30 s arms it for 30000 ms.
  if (m_connectTimerArmed || m_rebooting) return;
  m_ctx.window->SetTimer(kConnectTimer, delay * 1000);
  m_connectTimerArmed = true;
}

void CSiteCl::HandleConnectTimer() {
  // The timer is killed at once, so each arming fires only once.
  m_ctx.window->KillTimer(kConnectTimer);
  m_ctx.log->Log("CSiteCl::HandleConnectTimer");
  m_connectTimerArmed = false;
  if (m_rebooting) return;
  StartConnectProcess();
}

void CSiteCl::HandleKeepAliveTimer() {
  m_ctx.log->Log("CSiteCl::HandleKeepAliveTimer");
  // This fires only when no keep-alive request has rearmed the 60 s timer.
  Disconnect();
  SchedReConnect();
}

void CSiteCl::KillTimers() {
  m_ctx.log->Log("KillTimers");
  m_ctx.window->KillTimer(kKeepAliveTimer);
  m_ctx.window->KillTimer(kConnectTimer);
  m_connectTimerArmed = false;
}

void CSiteCl::HandleRebooting() {
  m_ctx.log->Log("CSiteCl::HandleRebooting");
  // The flag is set first, so the SchedReConnect inside any later loss and any pending connect
  // timer do nothing.
  m_rebooting = true;
  KillTimers();
  Disconnect();
}

void CSiteCl::FreeQueues() {
  // Received buffers may hold passwords and are zeroed before release; clearing m_headerHave makes
  // the next connection start reading at a header.
  for (TransferRecord& r : m_receiveQueue) std::fill(r.buffer.begin(), r.buffer.end(), 0);
  m_sendQueue.clear();
  m_receiveQueue.clear();
  m_headerHave = 0;
}

size_t CSiteCl::ReceiveStep(uint8_t* into, size_t size, bool* ended) {
  size_t total = 0;
  *ended = false;
  while (total < size) {
    size_t got = 0;
    // The loop runs until size bytes have arrived, a transient error returns the partial count
    // with *ended false, and zero bytes means the peer has ended.
    const uint32_t e = win32::ReceiveFromSocket(m_Socket, into + total, size - total, &got);
    if (e != 0) {
      if (!Transient(e)) {
        m_ctx.log->LogSocketError(e, "CSiteCl::Receive error ");
        Disconnect();
        *ended = true;
      }
      break;
    }
    if (got == 0) {  // the peer has ended its side
      Disconnect();
      *ended = true;
      break;
    }
    total += got;
  }
  return total;
}

size_t CSiteCl::SendStep(const uint8_t* from, size_t size, bool* ended) {
  size_t total = 0;
  *ended = false;
  while (total < size) {
    size_t sent = 0;
    const uint32_t e = win32::SendOnSocket(m_Socket, from + total, size - total, &sent);
    if (e != 0) {
      if (!Transient(e)) {
        m_ctx.log->LogSocketError(e, "CSiteCl::Send error ");
        Disconnect();
        *ended = true;
      }
      break;
    }
    // Zero bytes sent ends the step without ending the connection; the write event resumes it.
    if (sent == 0) break;
    total += sent;
  }
  return total;
}

void CSiteCl::ReadHandler() {
  if (m_state != 4 || m_Socket == win32::kInvalidSocket) return;
  size_t steps = kMaxTransferSteps;
  while (steps-- > 0) {
    if (m_receiveQueue.empty()) {
      bool ended = false;
      // A header can arrive in pieces over several notifications; m_headerHave counts the bytes
      // kept in m_header.
      m_headerHave += ReceiveStep(m_header + m_headerHave, kHeaderBytes - m_headerHave, &ended);
      if (ended || m_headerHave < kHeaderBytes) return;
      m_headerHave = 0;
      // The total at offset 1 includes the 6 header bytes: a total of 20 leaves a 14-byte body,
      // and a total of 6 yields a message with no body, handled at once.
      const uint16_t total = LoadU16(m_header + 1);
      if (total < kHeaderBytes) {
        m_ctx.log->Log("CSiteCl::ReadHandler bad message length %u", unsigned(total));
        Disconnect();
        SchedReConnect();
        return;
      }
      TransferRecord r;
      r.buffer.assign(total, 0);
      std::memcpy(r.buffer.data(), m_header, kHeaderBytes);
      r.cursor = kHeaderBytes;
      r.remaining = total - kHeaderBytes;
      m_receiveQueue.push_back(std::move(r));
    }
    TransferRecord& head = m_receiveQueue.front();
    if (head.remaining > 0) {
      bool ended = false;
      const size_t got = ReceiveStep(head.buffer.data() + head.cursor, head.remaining, &ended);
      if (ended) return;
      head.cursor += got;
      head.remaining -= got;
      if (head.remaining > 0) return;  // the rest comes with a later notification
    }
    // The message leaves the queue before it is handled, so replies and disconnects inside
    // HandleMessage find the receive queue empty.
    std::vector<uint8_t> message = std::move(head.buffer);
    m_receiveQueue.pop_front();
    steps = kMaxTransferSteps;
    HandleMessage(std::move(message));
    // A handled message can end the connection, and then reading stops.
    if (m_state != 4) return;
  }
}

void CSiteCl::QueueMessage(std::vector<uint8_t> message) {
  if (message.empty()) return;
  // A full queue drops the new message and keeps the older ones.
  if (m_sendQueue.size() >= kMaxQueuedMessages) {
    m_ctx.log->Log("CSiteCl::QueueMessage send queue full, message dropped");
    return;
  }
  TransferRecord r;
  r.remaining = message.size();
  r.buffer = std::move(message);
  m_sendQueue.push_back(std::move(r));
  // Outside states 4 and 5 Flush does nothing, and the message waits in the queue until the queues
  // are freed.
  Flush();
}

void CSiteCl::Flush() {
  if ((m_state != 4 && m_state != 5) || m_Socket == win32::kInvalidSocket) return;
  size_t steps = kMaxTransferSteps;
  while (steps-- > 0 && !m_sendQueue.empty()) {
    TransferRecord& head = m_sendQueue.front();
    if (head.remaining > 0) {
      bool ended = false;
      const size_t sent = SendStep(head.buffer.data() + head.cursor, head.remaining, &ended);
      // SendStep may have called Disconnect, which frees the queues and leaves head dangling, so
      // the queue is checked again before head is used.
      if (ended || m_sendQueue.empty()) return;
      head.cursor += sent;
      head.remaining -= sent;
      if (head.remaining > 0) return;  // the write event brings the rest
    }
    m_sendQueue.pop_front();
    steps = kMaxTransferSteps;
  }
}

void CSiteCl::SendKeepAlive() {
  m_ctx.log->Log("CSiteCl::SendKeepAlive");
  const int16_t next = m_ctx.actions->DriverRequest(kCmdGetNextBootStatus, 0, nullptr, nullptr);
  // The driver's answer is stored as it is, so an error of -1 becomes 0xFFFF.
  m_ctx.statuses->next_boot = static_cast<uint16_t>(next);
  QueueMessage(BuildKeepAlive(m_station, {m_ctx.statuses->status_at_start.load(),
                                          static_cast<uint16_t>(next)}));
}

void CSiteCl::EnableOrDisable(uint16_t command, std::vector<uint8_t>* password) {
  int16_t result = m_ctx.actions->DriverRequest(command, 0, password, nullptr);
  // Only a successful change reads the next-boot status again; otherwise the reply carries the
  // driver's error. The password is wiped in either case.
  if (result == kor::KOR_OK) {
    result = m_ctx.actions->DriverRequest(kCmdGetNextBootStatus, 0, nullptr, nullptr);
    m_ctx.statuses->next_boot = static_cast<uint16_t>(result);
  }
  if (password != nullptr) Wipe(password);
  QueueMessage(BuildStateReply(m_station, result));
}

void CSiteCl::HandleMessage(std::vector<uint8_t> message) {
  using Kind = ManagerCommand::Kind;
  CLog& log = *m_ctx.log;
  size_t size = message.size();
  // An envelope is opened in place, and its returned length replaces the size for parsing.
  if (size >= 1 && message[0] == kEnvelopeMarker) size = OpenEnvelope(message.data(), size);
  ManagerCommand c = ParseManagerCommand(message.data(), size);
  // The raw bytes are zeroed once parsed; the command keeps its own password copies, which are
  // wiped after use below.
  std::fill(message.begin(), message.end(), 0);
  switch (c.kind) {
    case Kind::kIgnored: break;
    case Kind::kMalformed:
      log.Log("CSiteCl::HandleMessage message code %u ignored: %s", unsigned(c.code),
              c.problem.c_str());
      break;
    case Kind::kIdentify: m_station = c.station; break;
    case Kind::kNop: break;
    case Kind::kKeepAliveRequest:
      log.Log("CSiteCl::HandleKeepAliveRequest");
      SendKeepAlive();
      log.Log("Setting Keep Alive Timer");
      // Every keep-alive request restarts the 60 s keep-alive timer.
      m_ctx.window->SetTimer(kKeepAliveTimer, kKeepAliveMs);
      break;
    case Kind::kRebootNow: m_ctx.actions->RebootNow(kKindReboot); break;
    case Kind::kShutdownNow: m_ctx.actions->RebootNow(kKindShutdown); break;
    case Kind::kEnable: EnableOrDisable(kCmdEnableNextBoot, nullptr); break;
    case Kind::kDisable: EnableOrDisable(kCmdDisableNextBoot, &c.password); break;
    case Kind::kRebootWarn:
    case Kind::kShutdownWarn:
      // A warning command starts a countdown only when it asks for one.
      if (c.warning_requested) {
        m_ctx.actions->Warn(c.kind == Kind::kRebootWarn ? kKindReboot : kKindShutdown,
                            c.seconds);
      }
      break;
    case Kind::kCancel: m_ctx.actions->Cancel(); break;
    case Kind::kChangePassword: {
      const int16_t r = m_ctx.actions->DriverRequest(kCmdChangePassword, 0, &c.old_password,
                                                     &c.new_password);
      Wipe(&c.old_password);
      Wipe(&c.new_password);
      QueueMessage(BuildPasswordReply(m_station, r));
      break;
    }
    case Kind::kSetPassword: {
      const int16_t r = m_ctx.actions->DriverRequest(kCmdSetPassword, 0, &c.password, nullptr);
      Wipe(&c.password);
      QueueMessage(BuildPasswordReply(m_station, r));
      break;
    }
  }
}

}  // namespace kvt
