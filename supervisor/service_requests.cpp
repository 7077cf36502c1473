/*
 * An accept thread polls the listening socket together with a wake pipe and gives each connection
 * a detached thread running Serve. Serve answers one-shot requests through Handle until a
 * connection becomes a dispatcher's or a program's, which then takes the rest of that connection.
 * Connections are counted and kept in channels_ under mu_, so that Stop can shut them down and
 * wait for their threads. stopping_ is what makes idle receive loops leave after their 500 ms
 * timeouts.
 */
#include "supervisor/service_requests.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "machine/unix_socket.h"
#include "platform/win32/service_requests.h"
#include "platform/win32/service_status_json.h"
#include "supervisor/log_line.h"
#include "platform/win32/json_fields.h"

namespace supervisor {

using namespace win32;

RequestServer::RequestServer(ServiceTable* table, MachineRequests* life)
    : table_(table), life_(life) {}

RequestServer::~RequestServer() { Stop(); }

bool RequestServer::Listen(const std::string& socket_path, std::string* error) {
  socket_path_ = socket_path;
  listen_fd_ = machine::ListenUnixSocket(socket_path, 64, error);
  if (listen_fd_ < 0) return false;
  // The wake pipe lets Stop make Accept's poll return without any client connecting.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  acceptor_ = std::thread([this] { Accept(); });
  return true;
}

bool RequestServer::Stop(int wait_ms) {
  // Never listened or already stopped: it only reports whether connection threads remain.
  if (listen_fd_ < 0) return connections() == 0;
  stopping_ = true;
  {
    // Taken under mu_ because each serving thread erases its channel from channels_ as it ends.
    std::lock_guard<std::mutex> hold(mu_);
    for (auto& c : channels_) c->Shutdown();
  }
  [[maybe_unused]] ssize_t n = ::write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(socket_path_.c_str());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // Polls every 20 ms; the default 5000 ms allows about 250 checks.
  while (connections() != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return connections() == 0;
}

int RequestServer::connections() {
  std::lock_guard<std::mutex> hold(mu_);
  return connections_;
}

RequestServer::json RequestServer::Handle(const json& m, pid_t peer) {
  // A missing op or name reads as an empty string; an unknown op falls through to the final
  // kErrorInvalidParameter.
  const std::string op = m.value(services_op::kKey, "");
  const std::string name = m.value("name", "");
  if (op == services_op::kCreate) {
    return table_->Create(ConfigFromJson(m.value("config", json::object())));
  }
  if (op == services_op::kDelete) return table_->Delete(name);
  if (op == services_op::kQuery) return table_->Query(name);
  if (op == services_op::kStart) {
    std::vector<std::string> args;
    if (m.contains("args") && m["args"].is_array()) {
      for (const auto& a : m["args"]) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
    }
    return {{"error", table_->Start(name, args)}};
  }
  if (op == services_op::kControl) {
    const auto& c = m.value("control", json());
    // The control must be a non-negative JSON integer that fits in 32 bits; a negative number, a
    // float, a string or 2^32 is rejected before the table sees it.
    if (!c.is_number_unsigned() || c.get<uint64_t>() > 0xFFFFFFFFu) {
      return {{"error", kErrorInvalidParameter}};
    }
    return table_->Control(name, c.get<uint32_t>());
  }
  if (op == services_op::kPrivilege) {
    return {{"error", table_->Privileged(peer) ? kOk : kErrorNotAllAssigned}};
  }
  if (op == services_op::kPowerButton) {  // from the supervisor's own signal watcher only
    // peer comes from SO_PEERCRED, so only a message sent by this very process passes.
    if (peer != ::getpid()) return {{"error", kErrorAccessDenied}};
    life_->PowerButton();
    return {{"error", kOk}};
  }
  if (op == services_op::kLogon) {
    LogonSession session;
    // at() throws on a missing key and get() on a wrong type; either case becomes
    // kErrorInvalidParameter.
    try {
      session.display = m.at("display").get<std::string>();
      session.environment = m.at("env").get<std::vector<std::string>>();
    } catch (const std::exception&) {
      return {{"error", kErrorInvalidParameter}};
    }
    return life_->LogOn(session);
  }
  if (op == services_op::kSession) return {{"error", kOk}, {"logged_on", life_->LoggedOn()}};
  if (op == services_op::kShutdown) {
    const std::string kind = m.value("kind", "");
    ShutdownRequest r;
    r.force = m.value("force", false);
    if (kind == "reboot") {
      r.kind = ShutdownKind::kReboot;
    } else if (kind == "poweroff") {
      r.kind = ShutdownKind::kPowerOff;
    } else if (kind == "logoff") {
      r.kind = ShutdownKind::kLogOff;
    } else {
      return {{"error", kErrorInvalidParameter}};
    }
    // A log off needs no privilege; a reboot or power-off needs a peer that is, or descends from,
    // a running table process.
    if (r.kind != ShutdownKind::kLogOff && !table_->Privileged(peer)) {
      return {{"error", kErrorPrivilegeNotHeld}};
    }
    return {{"error", life_->RequestShutdown(r, peer)}};
  }
  return {{"error", kErrorInvalidParameter}};
}

void RequestServer::ServeDispatcher(const std::shared_ptr<ManagerChannel>& channel, pid_t peer,
                                    const json& message) {
  // On success TakeDispatcher has already answered over the channel; only a refusal is answered
  // here.
  const ErrorCode taken =
      table_->TakeDispatcher(channel, peer, message.value("names", json::array()));
  if (taken != kOk) {
    channel->Send({{"error", taken}});
    return;
  }
  for (;;) {
    json m;
    // The 500 ms timeout lets stopping_ be checked twice a second; every message received goes to
    // the table as the dispatcher's word.
    const auto got = channel->Receive(&m, 500);
    if (got == ManagerChannel::Received::kTimeout) {
      if (stopping_) break;
      continue;
    }
    if (got == ManagerChannel::Received::kClosed) break;
    table_->DispatcherSaid(peer, m);
  }
  // Dropping the channel is what Watch and Control wait for when the dispatcher goes away.
  table_->DropDispatcher(channel);
}

void RequestServer::ServeRun(const std::shared_ptr<ManagerChannel>& channel, const json& m,
                             std::vector<int> fds) {
  // Every descriptor passed with the message is closed on every path below.
  const auto close_fds = [&] {
    for (int fd : fds) ::close(fd);
  };
  std::vector<std::string> argv, env;
  try {
    argv = m.at("argv").get<std::vector<std::string>>();
    env = m.at("env").get<std::vector<std::string>>();
  } catch (const std::exception&) {
  }
  if (argv.empty() || fds.size() != 3) {
    close_fds();
    channel->Send({{"error", kErrorInvalidParameter}});
    return;
  }
  int spawn_error = 0;
  bool refused = false;
  const int std_fds[3] = {fds[0], fds[1], fds[2]};
  const pid_t pid =
      table_->StartProgram(argv, &env, std_fds, m.value("cwd", ""), &spawn_error, &refused);
  close_fds();
  if (refused) {
    channel->Send({{"error", kErrorShutdownInProgress}});
    return;
  }
  if (pid == 0) {
    // ENOEXEC becomes kErrorBadExeFormat; every other errno is reported as kErrorFileNotFound,
    // with strerror's text.
    channel->Send({{"error", spawn_error == ENOEXEC ? kErrorBadExeFormat : kErrorFileNotFound},
                   {"message", std::strerror(spawn_error)}});
    return;
  }
  Say("program %s started (pid %s)", argv[0], std::to_string(pid));
  channel->Send({{"error", kOk}, {"pid", pid}});
  for (;;) {
    json message;
    // ProgramEnded is checked after every receive whatever its result, so the 200 ms timeout
    // bounds how late the program's end is noticed.
    const auto got = channel->Receive(&message, 200);
    if (got == ManagerChannel::Received::kMessage &&
        message.value(services_op::kKey, "") == services_op::kSignal) {
      const int sig = win32::json_fields::IntegerOr(message, "signal", 0);
      // The program leads a session of its own, so -pid reaches its whole process group; signals
      // other than these four are ignored.
      if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGKILL) ::kill(-pid, sig);
      continue;
    }
    if (got == ManagerChannel::Received::kClosed) {
      ::kill(-pid, SIGTERM);  // the caller went away
      return;
    }
    int code = 0;
    // The status is the exit code, or 128 plus the signal number for a program that was killed.
    if (table_->ProgramEnded(pid, &code)) {
      channel->Send({{services_op::kKey, services_op::kExit}, {"status", code}});
      return;
    }
  }
}

void RequestServer::Serve(std::shared_ptr<ManagerChannel> channel, pid_t peer) {
  for (;;) {
    json message;
    std::vector<int> fds;
    // Descriptors sent with a message arrive in fds; only a run request keeps them.
    const auto got = channel->Receive(&message, 500, &fds);
    if (got == ManagerChannel::Received::kTimeout) {
      if (stopping_) break;
      continue;
    }
    if (got == ManagerChannel::Received::kClosed) {
      for (int fd : fds) ::close(fd);
      break;
    }
    const std::string op = message.value(services_op::kKey, "");
    if (op == services_op::kDispatch) {
      ServeDispatcher(channel, peer, message);
      // The connection now belongs to the dispatcher or the program; when that ends, so does
      // Serve.
      break;
    }
    if (op == services_op::kRun) {
      ServeRun(channel, message, std::move(fds));
      break;
    }
    // Plain requests take no descriptors, so any that came are closed.
    for (int fd : fds) ::close(fd);
    channel->Send(Handle(message, peer));
  }
  // The count and list are lowered here, matching Accept, which raised them before starting this
  // thread.
  std::lock_guard<std::mutex> hold(mu_);
  --connections_;
  std::erase(channels_, channel);
}

void RequestServer::Accept() {
  while (!stopping_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // An interrupted poll is retried; any other poll error ends the acceptor.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (stopping_) break;
    // Woken without a pending connection and not stopping: poll again.
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    auto channel = std::make_shared<ManagerChannel>(fd);
    {
      std::lock_guard<std::mutex> hold(mu_);
      // Counted before the thread starts, so Stop cannot miss a connection whose thread has not
      // yet run.
      ++connections_;
      channels_.push_back(channel);
    }
    std::thread([this, channel, pid = cred.pid] { Serve(channel, pid); }).detach();
  }
}

}  // namespace supervisor
