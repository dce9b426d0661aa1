// Windows types of the completion layer. Overlapped and IoBuffer are the system's OVERLAPPED and
// WSABUF, declared here field for field so that engine headers need not pull in the system
// headers and their macros (GetMessage, CreateFile, ERROR, ...) that would rename engine and
// foundation members in some translation units and not in others. port.cpp checks, when it is
// built, that both match the system's layout exactly and that the constants are the system's.
#ifndef VLT_PORT_WIN32_PORT_TYPES_H
#define VLT_PORT_WIN32_PORT_TYPES_H

#include <stdint.h>

#include "vlt/engine.h"

namespace vlt {
namespace port {

// The system's OVERLAPPED: the header the completion port hands back for every operation. The
// system owns it while the operation is in flight; the posting call clears it first.
struct Overlapped {
    uintptr_t internal;      // completion status, written by the system
    uintptr_t internalHigh;  // bytes transferred, written by the system
    uint32_t offset;         // file position (unused for sockets)
    uint32_t offsetHigh;
    void* event;  // no event: completions go to the port
};

// The system's WSABUF: length first, then the address.
struct IoBuffer {
    uint32_t len;
    char* buf;
};

const SocketHandle kInvalidSocket = ~static_cast<SocketHandle>(0);  // INVALID_SOCKET

// Windows Sockets and system error codes, compared against by the engine and the tests.
enum : int32_t {
    kErrIoPending = 997,          // ERROR_IO_PENDING (WSA_IO_PENDING)
    kErrWouldBlock = 10035,       // WSAEWOULDBLOCK
    kErrTimeout = 258,            // WAIT_TIMEOUT: the port had nothing within the wait
    kErrAborted = 995,            // ERROR_OPERATION_ABORTED (WSA_OPERATION_ABORTED)
    kErrConnRefused = 10061,      // WSAECONNREFUSED
    kErrConnReset = 10054,        // WSAECONNRESET
    kErrNotConnected = 10057,     // WSAENOTCONN
    kErrConnectTimedOut = 10060,  // WSAETIMEDOUT: a connect the engine gave up on
};

// The IPv6 address family, whose value differs between the platforms (checked in socket_ops.cpp).
enum { kAfInet6 = 23 };  // AF_INET6

}  // namespace port
}  // namespace vlt

#endif  // VLT_PORT_WIN32_PORT_TYPES_H
