/*
 * Translates the host's errno values into the socket layer's error numbers, and those numbers into
 * message texts that end in CRLF. SocketErrorFromErrno is a single switch in which several errno
 * values share one number: EACCES and EPERM, EMFILE and ENFILE, EAGAIN and EINPROGRESS,
 * EAFNOSUPPORT and EPFNOSUPPORT, ECONNRESET and EPIPE, ENOBUFS and ENOMEM. The mapping therefore
 * cannot be inverted. SocketErrorText covers every named number, including ones no errno maps to,
 * such as the in-progress, version, not-started and host-lookup numbers.
 */
#include "platform/win32/socket_errors.h"

#include <cerrno>

namespace win32 {

// 0 stays success, so an error value of 0, such as the SO_ERROR of a good connect, passes through
// unchanged.
SocketError SocketErrorFromErrno(int error) {
  switch (error) {
    case 0: return kSocketOk;
    case EINTR: return kSocketInterrupted;
    case EBADF: return kSocketBadHandle;
    case EACCES:
    case EPERM: return kSocketAccessDenied;
    case EFAULT: return kSocketBadAddress;
    case EINVAL: return kSocketInvalidArgument;
    case EMFILE:
    case ENFILE: return kSocketTooManyOpen;
    // EWOULDBLOCK is not listed; on hosts where it equals EAGAIN, this case covers it.
    case EAGAIN: return kSocketWouldBlock;
    case EINPROGRESS: return kSocketWouldBlock;  // a connect under way reports would-block
    // A second connect while one is under way; this is distinct from EINPROGRESS above, which
    // means the first connect has started.
    case EALREADY: return kSocketAlreadyUnderWay;
    case ENOTSOCK: return kSocketNotASocket;
    case EDESTADDRREQ: return kSocketNeedsAddress;
    case EMSGSIZE: return kSocketMessageTooLong;
    case EPROTOTYPE: return kSocketWrongProtocolType;
    case ENOPROTOOPT: return kSocketBadOption;
    case EPROTONOSUPPORT: return kSocketProtocolUnsupported;
    case ESOCKTNOSUPPORT: return kSocketTypeUnsupported;
    case EOPNOTSUPP: return kSocketOperationUnsupported;
    case EAFNOSUPPORT:
    case EPFNOSUPPORT: return kSocketFamilyUnsupported;
    case EADDRINUSE: return kSocketAddressInUse;
    case EADDRNOTAVAIL: return kSocketAddressUnavailable;
    case ENETDOWN: return kSocketNetworkDown;
    case ENETUNREACH: return kSocketNetworkUnreachable;
    case ENETRESET: return kSocketNetworkReset;
    case ECONNABORTED: return kSocketConnectionAborted;
    // EPIPE shares the reset number here; a caller that needs to tell who ended the connection
    // must check for it before calling.
    case ECONNRESET:
    case EPIPE: return kSocketConnectionReset;
    case ENOBUFS:
    case ENOMEM: return kSocketNoBuffers;
    case EISCONN: return kSocketAlreadyConnected;
    case ENOTCONN: return kSocketNotConnected;
    case ESHUTDOWN: return kSocketShutDown;
    case ETIMEDOUT: return kSocketTimedOut;
    case ECONNREFUSED: return kSocketConnectionRefused;
    case EHOSTDOWN: return kSocketHostDown;
    case EHOSTUNREACH: return kSocketHostUnreachable;
    // Any errno not listed, EIO for instance, lands on network-down, so every result is a named
    // number that has a text.
    default: return kSocketNetworkDown;
  }
}

// For named numbers the switch only picks a literal and the line break is appended once after it.
// An unknown number returns directly with its own break, so 12345 gives "Socket error 12345.\r\n".
std::string SocketErrorText(SocketError error) {
  const char* text = nullptr;
  switch (error) {
    case kSocketOk: text = "The operation completed."; break;
    case kSocketInterrupted: text = "The call was interrupted before it finished."; break;
    case kSocketBadHandle: text = "The socket handle is not valid."; break;
    case kSocketAccessDenied: text = "Access to the socket was refused."; break;
    case kSocketBadAddress: text = "An address given to the call is not valid."; break;
    case kSocketInvalidArgument: text = "An argument given to the call is not valid."; break;
    case kSocketTooManyOpen: text = "Too many sockets are open."; break;
    case kSocketWouldBlock: text = "The operation cannot finish at once and would block."; break;
    case kSocketInProgress: text = "A blocking operation is under way."; break;
    case kSocketAlreadyUnderWay: text = "An operation is already under way on this socket."; break;
    case kSocketNotASocket: text = "The handle is not a socket."; break;
    case kSocketNeedsAddress: text = "The operation needs a destination address."; break;
    case kSocketMessageTooLong: text = "The message is longer than the buffer for it."; break;
    case kSocketWrongProtocolType: text = "The protocol does not fit the socket type."; break;
    case kSocketBadOption: text = "The option or level is not known or not supported."; break;
    case kSocketProtocolUnsupported: text = "The protocol is not supported."; break;
    case kSocketTypeUnsupported: text = "The socket type is not supported."; break;
    case kSocketOperationUnsupported: text = "The operation is not supported on this socket."; break;
    case kSocketFamilyUnsupported: text = "The address family is not supported."; break;
    case kSocketAddressInUse: text = "The address is already in use."; break;
    case kSocketAddressUnavailable: text = "The address is not valid on this computer."; break;
    case kSocketNetworkDown: text = "The network is down."; break;
    case kSocketNetworkUnreachable: text = "The network cannot be reached."; break;
    case kSocketNetworkReset: text = "The connection was dropped by a network reset."; break;
    case kSocketConnectionAborted: text = "The connection was ended by this computer."; break;
    case kSocketConnectionReset: text = "The connection was reset by the other computer."; break;
    case kSocketNoBuffers: text = "No buffer space is left for the socket."; break;
    case kSocketAlreadyConnected: text = "The socket is already connected."; break;
    case kSocketNotConnected: text = "The socket is not connected."; break;
    case kSocketShutDown: text = "The socket was shut down in that direction."; break;
    case kSocketTimedOut: text = "The other computer did not answer in time."; break;
    case kSocketConnectionRefused: text = "The connection was refused by the other computer."; break;
    case kSocketHostDown: text = "The other computer is down."; break;
    case kSocketHostUnreachable: text = "No route leads to the other computer."; break;
    case kSocketVersionUnsupported: text = "The socket layer version asked for is not supported."; break;
    case kSocketNotStarted: text = "The socket layer has not been started."; break;
    case kHostNotFound: text = "No such host is known."; break;
    case kHostTryAgain: text = "The host name could not be looked up now; try again later."; break;
    case kHostNoRecovery: text = "The host name lookup failed for good."; break;
    case kHostNoAddress: text = "The host name is known but has no address of the asked kind."; break;
    default: return "Socket error " + std::to_string(error) + ".\r\n";
  }
  // text is set in every case that breaks out of the switch, so it is not null here.
  return std::string(text) + "\r\n";
}

}  // namespace win32
