// Host names looked up without blocking, the answer posted to a window as a message: wparam =
// the task's handle, lparam = SocketEventParameter(0, error) (error 0, or 11001 no such host,
// 11004 a name without an IPv4 address, 11003 the lookup failed). The entry is filled before
// the message is posted; it must stay alive until then (a shared pointer keeps it).
//
// Dotted addresses come back as they are. Only IPv4 addresses are kept, in the order the
// resolver gave them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/socket_errors.h"
#include "platform/win32/window_directory.h"

namespace win32 {

using LookupTask = uint64_t;
constexpr size_t kMaxHostName = 255;

struct HostEntry {
  std::string name;
  std::vector<uint32_t> addresses_be;  // IPv4, network byte order
};

// Starts the lookup; *task is never 0. Errors: 10022 a name that is empty or over
// kMaxHostName, or a window not of this process; 10093 the socket layer is not started.
SocketError StartHostLookup(WindowHandle window, uint32_t message, std::string_view name,
                            std::shared_ptr<HostEntry> entry, LookupTask* task);
// The lookup's message will not come. 10022 for a task that is not (or no longer) running.
SocketError CancelHostLookup(LookupTask task);

}  // namespace win32
