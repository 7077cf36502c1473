// The requests on a machine's run/services.sock (platform/win32/service_requests.h names them):
// one thread accepts, one thread serves each connection. Service calls go to the service table;
// a dispatcher's connection becomes the service's channel; `machine run` programs are started
// through the table and followed until they end; shutdown, log on and the session go to the
// boot's life through the MachineRequests it implements.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/manager_channel.h"
#include "supervisor/logon_session.h"
#include "supervisor/service_table.h"

namespace supervisor {

// What the boot's life answers for the request server.
class MachineRequests {
 public:
  virtual ~MachineRequests() = default;
  // A shutdown, reboot or log off, already checked for privilege. kOk, or
  // kErrorShutdownInProgress when one is under way.
  virtual win32::ErrorCode RequestShutdown(const ShutdownRequest& request, pid_t peer) = 0;
  // The host's own power button (the supervisor's signal): a power-off unless one is under way.
  virtual void PowerButton() = 0;
  virtual nlohmann::json LogOn(const LogonSession& session) = 0;
  virtual bool LoggedOn() = 0;
};

class RequestServer {
 public:
  using json = nlohmann::json;

  RequestServer(ServiceTable* table, MachineRequests* life);
  ~RequestServer();  // Stop()
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Listens on `socket_path` and starts accepting; false with the reason.
  bool Listen(const std::string& socket_path, std::string* error);
  // Ends accepting and every connection (they end within half a second); then waits up to
  // `wait_ms` for their threads. True when all have ended.
  bool Stop(int wait_ms = 5000);
  int connections();

  // One request of a client connection (not a dispatcher's or a program's), from process `peer`.
  json Handle(const json& message, pid_t peer);

 private:
  void Accept();
  void Serve(std::shared_ptr<win32::ManagerChannel> channel, pid_t peer);
  void ServeDispatcher(const std::shared_ptr<win32::ManagerChannel>& channel, pid_t peer,
                       const json& message);
  void ServeRun(const std::shared_ptr<win32::ManagerChannel>& channel, const json& message,
                std::vector<int> fds);

  ServiceTable* table_;
  MachineRequests* life_;
  std::string socket_path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::vector<std::shared_ptr<win32::ManagerChannel>> channels_;
  int connections_ = 0;
};

}  // namespace supervisor
