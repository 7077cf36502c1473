// Stand-in for the control endpoint until its implementation is in the tree: it makes each
// drive's socket and listens on it, but answers nothing. Built only when control_endpoint.cpp
// is absent (host/CMakeLists.txt).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/control_endpoint.h"
#include "host/machine.h"

namespace host {
namespace {

class ListeningOnly : public ControlEndpoint {
 public:
  ~ListeningOnly() override {
    for (size_t i = 0; i < fds_.size(); ++i) {
      ::close(fds_[i]);
      ::unlink(paths_[i].c_str());
    }
  }
  bool Listen(const std::string& path, std::string* error) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) {
      *error = "cannot make " + path;
      if (fd >= 0) ::close(fd);
      return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      *error = "cannot listen on " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    fds_.push_back(fd);
    paths_.push_back(path);
    return true;
  }

 private:
  std::vector<int> fds_;
  std::vector<std::string> paths_;
};

}  // namespace

std::unique_ptr<ControlEndpoint> ControlEndpoint::Start(const std::string& machine_directory,
                                                        const std::vector<ControlTarget>& targets,
                                                        std::string* error) {
  auto endpoint = std::make_unique<ListeningOnly>();
  for (const ControlTarget& t : targets) {
    if (!endpoint->Listen(ControlSocketPath(machine_directory, t.letter), error)) return nullptr;
  }
  return endpoint;
}

}  // namespace host
