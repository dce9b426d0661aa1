// The POSIX backend's record of every descriptor the layer manages, indexed by descriptor number.
// Private to engine/port/posix/ (port.cpp and socket_ops.cpp).
//
// A SocketState lives for the whole process once its number has been seen: a worker that holds
// a pointer to it from a readiness event may always lock it, and tells a stale event apart by
// the generation, which changes at every open and every close of the number.
//
// Locks: readLock guards the read queue (receives, accepts) and is held across every receive and
// accept the layer performs on the descriptor; writeLock guards the write queue (sends) and is
// held across every send. Opening, binding and closing hold both (read first). Because the
// descriptor is closed only with both held, no worker is ever inside I/O on a closed number.
// Lock order: a listener's readLock before the pre-created socket's locks (accept); any socket
// lock before the port's queue lock.
#ifndef VLT_PORT_POSIX_SOCKET_TABLE_H
#define VLT_PORT_POSIX_SOCKET_TABLE_H

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "port_types.h"

namespace vlt {
namespace port {

struct Port;

struct SocketState {
    std::mutex readLock;
    std::mutex writeLock;
    // Written with both locks held; read with either, or without a lock where a stale value is
    // harmless (the blocking emulation re-checks under the lock).
    std::atomic<uint32_t> generation{0};
    std::atomic<bool> open{false};
    std::atomic<bool> userBlocking{true};  // the blocking mode callers of the plain calls see
    Port* port = nullptr;                  // bound port, or null
    std::atomic<int32_t> backend{0};       // the bound port's backend (0 while unbound)
    uintptr_t key = 0;
    Overlapped* readHead = nullptr;  // readLock
    Overlapped* readTail = nullptr;
    Overlapped* writeHead = nullptr;  // writeLock
    Overlapped* writeTail = nullptr;
    bool acceptRetryScheduled = false;  // readLock: an accept retry is waiting on the port
    // What the layer knows of the descriptor's readiness. The socket is registered edge-triggered:
    // a report comes only when something new arrives, so a direction is "ready" (worth a call)
    // until a call on it would block, or, for input, until a receive came back shorter than its
    // buffer (the kernel had no more). readReady and peerClosed: readLock; writeReady: writeLock.
    bool readReady = true;
    bool writeReady = true;
    bool peerClosed = false;  // a report said hang-up: a short receive no longer means drained
    // The error of the first send that failed on the descriptor (written under writeLock, read
    // by the at-once sender without it). A stream has a hole after a failed send even where the
    // socket stays usable (ENOMEM, ENOBUFS): every send queued or posted after it fails with the
    // same error, so no later byte reaches the peer behind the hole.
    std::atomic<int32_t> sendError{0};
    // io_uring: the receive and the send handed to the kernel (at most one each, so that a
    // socket's operations of one kind run in posting order; the rest wait in the queues), and
    // the accepts in flight. readActive: readLock; writeActive: writeLock; accepts: readLock.
    Overlapped* readActive = nullptr;
    Overlapped* writeActive = nullptr;
    uint32_t acceptsActive = 0;
};

// The state of `fd`, or null when the number was never seen or is out of range.
SocketState* FindSocketState(int fd);
// As FindSocketState, creating the entry when needed (null only when out of range).
SocketState* GetSocketState(int fd);

// Marks a descriptor the layer has just obtained as open: new generation, unbound, empty queues
// (operations left on a previous user of the number that was closed behind the layer's back are
// completed with kErrAborted). `blocking`: the mode callers observe. Any thread.
bool OpenSocketState(int fd, bool blocking);
// Closes a descriptor through the layer: outstanding operations complete with kErrAborted, the
// number is closed only when no worker is inside I/O on it. Returns close()'s result.
int CloseSocketState(int fd);

}  // namespace port
}  // namespace vlt

#endif  // VLT_PORT_POSIX_SOCKET_TABLE_H
