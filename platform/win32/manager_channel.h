// One connection to the machine's service manager (run/services.sock): messages are JSON objects,
// one per line, at most kMaxManagerMessage bytes each. Open descriptors can travel with a
// message (a program run inside the machine gets the caller's standard input and output).
//
// Every call is bounded: Receive waits at most its timeout. A connection is used by one reader
// thread; Send may be called from several threads (it writes each message whole under a lock).
#pragma once
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace win32 {

constexpr size_t kMaxManagerMessage = 1 << 20;

// run/services.sock, run/services.pid, run/services.ready of a machine.
std::string ServiceManagerSocketPath(const std::string& machine_directory);
std::string ServiceManagerPidPath(const std::string& machine_directory);
std::string ServiceManagerReadyPath(const std::string& machine_directory);

class ManagerChannel {
 public:
  enum class Received { kMessage, kTimeout, kClosed };

  explicit ManagerChannel(int fd) : fd_(fd) {}
  ~ManagerChannel();
  ManagerChannel(const ManagerChannel&) = delete;
  ManagerChannel& operator=(const ManagerChannel&) = delete;

  // Connects to the manager of the machine; nullptr when none answers.
  static std::unique_ptr<ManagerChannel> Connect(const std::string& machine_directory);

  bool Send(const nlohmann::json& message, const std::vector<int>& fds = {});
  // The next message; kClosed also for a malformed or oversized one. Descriptors that came
  // with it are appended to *fds when given (else closed).
  Received Receive(nlohmann::json* message, int timeout_ms, std::vector<int>* fds = nullptr);
  // One request and its reply (kClosed/kTimeout leave *reply untouched).
  Received Call(const nlohmann::json& request, nlohmann::json* reply, int timeout_ms);

  int fd() const { return fd_; }
  // Ends the connection for both sides (a blocked Receive in another thread returns kClosed).
  void Shutdown();

 private:
  int fd_;
  std::string buffer_;
  std::vector<int> fds_;
  std::mutex send_lock_;
};

}  // namespace win32
