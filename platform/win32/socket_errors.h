// The error numbers of the socket layer (sockets.h, host_lookup.h): the values the platform's
// socket library reports, under our own names, the host's errno mapped onto them, and a text for
// each that ends with a line break, as the system's message texts do.
#pragma once
#include <cstdint>
#include <string>

namespace win32 {

using SocketError = uint32_t;

constexpr SocketError kSocketOk = 0;
constexpr SocketError kSocketInterrupted = 10004;
constexpr SocketError kSocketBadHandle = 10009;
constexpr SocketError kSocketAccessDenied = 10013;
constexpr SocketError kSocketBadAddress = 10014;
constexpr SocketError kSocketInvalidArgument = 10022;
constexpr SocketError kSocketTooManyOpen = 10024;
constexpr SocketError kSocketWouldBlock = 10035;
constexpr SocketError kSocketInProgress = 10036;
constexpr SocketError kSocketAlreadyUnderWay = 10037;
constexpr SocketError kSocketNotASocket = 10038;
constexpr SocketError kSocketNeedsAddress = 10039;
constexpr SocketError kSocketMessageTooLong = 10040;
constexpr SocketError kSocketWrongProtocolType = 10041;
constexpr SocketError kSocketBadOption = 10042;
constexpr SocketError kSocketProtocolUnsupported = 10043;
constexpr SocketError kSocketTypeUnsupported = 10044;
constexpr SocketError kSocketOperationUnsupported = 10045;
constexpr SocketError kSocketFamilyUnsupported = 10047;
constexpr SocketError kSocketAddressInUse = 10048;
constexpr SocketError kSocketAddressUnavailable = 10049;
constexpr SocketError kSocketNetworkDown = 10050;
constexpr SocketError kSocketNetworkUnreachable = 10051;
constexpr SocketError kSocketNetworkReset = 10052;
constexpr SocketError kSocketConnectionAborted = 10053;
constexpr SocketError kSocketConnectionReset = 10054;
constexpr SocketError kSocketNoBuffers = 10055;
constexpr SocketError kSocketAlreadyConnected = 10056;
constexpr SocketError kSocketNotConnected = 10057;
constexpr SocketError kSocketShutDown = 10058;
constexpr SocketError kSocketTimedOut = 10060;
constexpr SocketError kSocketConnectionRefused = 10061;
constexpr SocketError kSocketHostDown = 10064;
constexpr SocketError kSocketHostUnreachable = 10065;
constexpr SocketError kSocketVersionUnsupported = 10092;
constexpr SocketError kSocketNotStarted = 10093;
constexpr SocketError kHostNotFound = 11001;
constexpr SocketError kHostTryAgain = 11002;
constexpr SocketError kHostNoRecovery = 11003;
constexpr SocketError kHostNoAddress = 11004;

// The socket layer's number for a host errno (EPIPE, whose meaning depends on who ended the
// connection, is mapped by the caller; here it is a reset). An errno with no counterpart gives
// kSocketNetworkDown, the catch-all for a socket call that failed below the library.
SocketError SocketErrorFromErrno(int error);

// "The connection was refused by the other computer.\r\n"; unknown numbers get a text that
// names the number.
std::string SocketErrorText(SocketError error);

}  // namespace win32
