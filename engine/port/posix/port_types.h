// The POSIX backend's types for the completion layer (port.h, socket_ops.h).
//
// An Overlapped is the layer's record of one posted operation. The caller owns its storage (it
// opens the caller's request record) and must keep it alive from the post until the completion
// is taken; in between the layer owns every field and the caller must not touch it. The caller
// need not clear it before posting: the posting call sets every field it uses.
#ifndef VLT_PORT_POSIX_PORT_TYPES_H
#define VLT_PORT_POSIX_PORT_TYPES_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

namespace vlt {
namespace port {

// One buffer of a receive or a gathered send, laid out as the system's scatter/gather element so
// that a list of them is handed to the kernel unchanged.
struct IoBuffer {
    void* base;
    size_t length;
};

enum { kOverlappedInlineBuffers = 8 };

struct Overlapped {
    Overlapped* pNext;       // link in a socket's operation queue or in the port's queue
    uint32_t uKind;          // which operation (layer-private values)
    int32_t iError;          // 0 or the failure's errno
    uint32_t uBytes;         // bytes transferred so far
    uint32_t uIndex;         // send: first buffer not yet fully written
    size_t uOffset;          // send: bytes of that buffer already written
    uintptr_t uKey;          // the bound socket's key, copied at completion
    IoBuffer* pBuffers;      // receive: one buffer; send: the buffer list
    uint32_t uBufferCount;   // send: buffers in pBuffers
    int iAccepted;           // accept: the pre-created descriptor that takes the connection
    uint32_t uAcceptedGen;   // accept: that descriptor's generation when the accept was posted
    void* pAddresses;        // accept: where local and remote addresses go
    uint32_t uLocalLength;   // accept: size of the local part
    uint32_t uRemoteLength;  // accept: size of the remote part
    IoBuffer inlineBuffers[kOverlappedInlineBuffers];  // copies of short buffer lists
    int iSocket;          // io_uring: the socket the operation was posted on
    uint32_t uSocketGen;  // io_uring: that socket's generation when it was posted
    // io_uring: what the kernel reads or writes while the operation is in flight (a send's
    // message header; an accept's peer address, its length and a retry's timeout).
    alignas(8) unsigned char kernelArea[64];
};

enum : int { kInvalidSocket = -1 };

// Errors are errno values. Pending has no errno of its own: EINPROGRESS is used, and the socket
// calls report a connect in progress as kErrWouldBlock, so the two never meet.
enum : int32_t {
    kErrIoPending = EINPROGRESS,
    kErrWouldBlock = EAGAIN,
    kErrTimeout = ETIMEDOUT,
    kErrAborted = ECANCELED,
    kErrConnRefused = ECONNREFUSED,
    kErrConnReset = ECONNRESET,
    kErrNotConnected = ENOTCONN,
    kErrConnectTimedOut = ETIMEDOUT,  // a connect the engine gave up on (ES_CONNECT_TIMEOUT_MS)
};

// The IPv6 address family, whose value differs between the platforms (checked in socket_ops.cpp).
enum { kAfInet6 = 10 };  // AF_INET6

}  // namespace port
}  // namespace vlt

#endif  // VLT_PORT_POSIX_PORT_TYPES_H
