// Sockets whose events arrive as window messages, shaped as the platform's socket library 1.1
// with asynchronous selection.
//
// Only IPv4 stream sockets. Every socket is non-blocking. After SelectSocketEvents(socket,
// window, message, events) the window receives `message` with wparam = the socket and lparam =
// SocketEventParameter(event, error) for each of the chosen events, in the platform's order:
//
//   connect   once when a connection attempt ends (error 0, or 10061 refused, 10060 timed
//             out, ...). ConnectSocket itself answers 10035 (would block): the result always
//             comes as this event, even when it is known at once.
//   write     right after a successful connect, after selection on a connected socket, and
//             again only after a send that answered 10035, once there is room.
//   read      when data is waiting; then not again until ReceiveFromSocket is called, after
//             which it comes again while data remains.
//   close     once, when the peer has ended the connection and everything it sent before its
//             end has been received (error 0); or at once on a reset (10054). Shutting down
//             our own sending side (half-close) does not close: data from the peer still arrives.
//
// The events are posted from the window's thread (a socket notifier there watches the socket),
// whichever thread selects. Sending never raises SIGPIPE: a send on a connection the peer reset
// answers 10054, one after our own shutdown 10058. Error numbers and texts: socket_errors.h.
// Every call also leaves its result as the calling thread's last socket error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/win32/socket_errors.h"
#include "platform/win32/window_directory.h"

namespace win32 {

using SocketHandle = uint64_t;
constexpr SocketHandle kInvalidSocket = ~uint64_t{0};

constexpr uint32_t kSocketEventRead = 1;
constexpr uint32_t kSocketEventWrite = 2;
constexpr uint32_t kSocketEventConnect = 16;
constexpr uint32_t kSocketEventClose = 32;

constexpr int kAddressFamilyIpv4 = 2;
constexpr int kSocketTypeStream = 1;
constexpr int kShutdownReceive = 0;
constexpr int kShutdownSend = 1;
constexpr int kShutdownBoth = 2;

constexpr int64_t SocketEventParameter(uint32_t event, SocketError error) {
  return static_cast<int64_t>((static_cast<uint32_t>(error & 0xFFFF) << 16) | (event & 0xFFFF));
}
constexpr uint32_t SocketEventOf(int64_t lparam) { return static_cast<uint32_t>(lparam) & 0xFFFF; }
constexpr SocketError SocketErrorOf(int64_t lparam) {
  return (static_cast<uint32_t>(lparam) >> 16) & 0xFFFF;
}

// Starts the socket layer for this process (counted; every call below needs it: 10093).
// `requested` and `*granted` are version words: major in the low byte, minor in the high one.
// This layer speaks 2.2 at most and grants what is asked up to that; below 1.0: 10092.
SocketError StartSocketLayer(uint16_t requested, uint16_t* granted);
SocketError StopSocketLayer();
SocketError LastSocketError();
bool SocketLayerStarted();

// The protocol number of "tcp", "udp", "ip" or "icmp" (any case), or -1.
int ProtocolNumber(std::string_view name);

// A new socket: family 2 (IPv4), type 1 (stream), protocol 0 or 6 (TCP).
SocketError OpenSocket(int family, int type, int protocol, SocketHandle* socket);
// Chooses the window, the message and the events (0: none, which ends the notifications).
// The window must belong to this process (10022 otherwise).
SocketError SelectSocketEvents(SocketHandle socket, WindowHandle window, uint32_t message,
                               uint32_t events);
// Address and port in network byte order. 10035 while under way (the connect event follows).
SocketError ConnectSocket(SocketHandle socket, uint32_t address_be, uint16_t port_be);
SocketError SendOnSocket(SocketHandle socket, const void* data, size_t size, size_t* sent);
// *received 0 with result 0: the peer has ended its side and nothing is left to read.
SocketError ReceiveFromSocket(SocketHandle socket, void* buffer, size_t size, size_t* received);
SocketError ShutdownSocket(SocketHandle socket, int how);
SocketError CloseSocket(SocketHandle socket);

// A dotted IPv4 address ("a.b.c.d") in network byte order, or false.
bool ParseDottedAddress(std::string_view text, uint32_t* address_be);

}  // namespace win32
