// The Linux completion layer's two backends behind port.h: epoll (posix/port.cpp) and io_uring
// (uring/port.cpp). Private to engine/port/. The entry points of port.h (posix/backend.cpp)
// dispatch on the port's backend; a posted operation on the backend of the port its socket is
// bound to. Both share the descriptor table (socket_table.h) and the layer's socket calls.
#ifndef VLT_PORT_POSIX_BACKEND_H
#define VLT_PORT_POSIX_BACKEND_H

#include <stdint.h>

#include "port/port.h"
#include "socket_table.h"

namespace vlt {
namespace port {

// Shared by both backends (posix/port.cpp).
struct DoneList {
    Overlapped* first = nullptr;
    Overlapped* last = nullptr;
    uint32_t count = 0;
    void Add(Overlapped* op) {
        op->pNext = nullptr;
        if (last)
            last->pNext = op;
        else
            first = op;
        last = op;
        ++count;
    }
};
// Layer-private operation kinds (Overlapped::uKind).
// kOpHandOver: epoll's record of sockets whose sends a batch handed to the workers.
enum : uint32_t { kOpReceive = 1, kOpSend = 2, kOpAccept = 3, kOpPosted = 4, kOpHandOver = 5 };
// Every port begins with this: which backend made it.
struct Port {
    int32_t backend = kBackendEpoll;
};

// Per-thread batch of posts (BeginPostBatch .. EndPostBatch, or a worker between two
// GetCompletion calls). Each backend keeps its own state; these say whether one is open.
bool ThreadBatchOpen();
// True once the calling thread's batch has been open past its hand-over time (BeginPostBatch):
// its sends are left to the port's workers from then on (epoll).
bool ThreadHandsOverSends();

// Each backend's side of port.h. AttachSocket is BindToPort's last step, called with both of
// `st`'s locks held once the socket is known open, unbound and non-blocking. The posts and
// PostCompletion get their operation set up already (StartOperation and what follows it in
// backend.cpp): a receive's buffer, a send's position, an accept's target and address block, a
// posted completion's bytes and key.
#define VLT_PORT_BACKEND_FUNCTIONS                                                              \
    Port* CreatePort();                                                                         \
    void ClosePort(Port* port);                                                                 \
    bool AttachSocket(Port* port, SocketState* st, SocketHandle socket, uintptr_t key);         \
    bool GetCompletion(Port* port, uint32_t timeoutMs, Completion* out);                        \
    bool PostCompletion(Port* port, Overlapped* overlapped);                                    \
    int32_t PostReceive(SocketState* st, SocketHandle socket, uint32_t* bytes, uint32_t* flags, \
                        Overlapped* overlapped);                                                \
    int32_t PostSend(SocketState* st, SocketHandle socket, const IoBuffer* buffers,             \
                     uint32_t count, uint32_t* bytes, Overlapped* overlapped);                  \
    int32_t PostAccept(SocketState* st, SocketHandle listener, uint32_t* bytes,                 \
                       Overlapped* overlapped);                                                 \
    void EndPostBatch();                                                                        \
    void QueueDone(Port* port, const DoneList& done);

namespace epoll {
VLT_PORT_BACKEND_FUNCTIONS
}  // namespace epoll

namespace uring {
VLT_PORT_BACKEND_FUNCTIONS
// True when this kernel (and its seccomp policy) gives io_uring everything the backend needs.
// Probed once per process.
bool Available();
// With both of `st`'s locks held, while the number is being closed (or found re-opened): hands
// every prepared submission to the kernel and cancels the socket's operations in flight; their
// completions come back as aborted.
void CancelSocket(Port* port, SocketState* st, int fd);
}  // namespace uring

#undef VLT_PORT_BACKEND_FUNCTIONS

// Queues finished operations on their port (its backend's queue). Any thread, no socket lock.
void QueueCompletions(Port* port, const DoneList& done);
// ClosePort's first step: every socket still bound to `port` is unbound (queued operations
// dropped, operations in flight cancelled), so that later posts on it fail.
void ReleasePortSockets(Port* port);
// The fields every posted operation starts with (port.h's entry points, backend.cpp).
inline void StartOperation(Overlapped* op, uint32_t kind) {
    op->pNext = nullptr;
    op->uKind = kind;
    op->iError = 0;
    op->uBytes = 0;
}
// Counts `sent` bytes of a send and moves its position (uIndex, uOffset) past them and past any
// empty buffers they reach. Both backends, with the send's direction lock held.
void AdvanceSend(Overlapped* op, size_t sent);
// Sets an operation's outcome; a send's heap copy of its buffer list is released.
void FinishOperation(Overlapped* op, int32_t error, uintptr_t key);
// Accept helpers shared by both backends.
bool TransientAcceptError(int e);
bool ShortageAcceptError(int e);
// Moves an accepted connection `fd` onto the pre-created descriptor of `op` (dup3), with that
// socket's locks taken here (an epoll-bound target is registered anew); fills the caller's
// address block. Sets op->iError and op->uBytes; `fd` is closed.
void MoveAccepted(Overlapped* op, int fd, const void* remote, uint32_t remoteLength);

}  // namespace port
}  // namespace vlt

#endif  // VLT_PORT_POSIX_BACKEND_H
