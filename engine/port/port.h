// The completion layer: the one interface between the engine and the platform's I/O services.
//
// Operations are posted against a socket bound to a port and each comes back exactly once,
// through the port, on whichever thread takes it: with success and a byte count, or with failure
// and an error code. That holds for an operation that finishes at once (its completion is still
// queued) and for one cancelled because its socket was closed (failure, kErrAborted). The pointer
// that comes back is the caller's Overlapped header, which begins the caller's request record.
//
// Three backends implement this header: on Linux posix/ (the layer's own completion machinery
// over epoll) and uring/ (the kernel's io_uring), both compiled in and chosen when a port is
// created; on Windows win32/ (the system completion port). posix/ and win32/ provide
// port_types.h with the platform's Overlapped, IoBuffer and error constants.
#ifndef VLT_PORT_PORT_H
#define VLT_PORT_PORT_H

#include <stdint.h>

#include "port_types.h"
#include "vlt/engine.h"

namespace vlt {
namespace port {

// port_types.h defines, per platform:
//   struct Overlapped;          the header that must open every request record
//   struct IoBuffer;            one buffer of a gathered send or of a receive; set with
//                               SetIoBuffer, read with IoBufferData / IoBufferLength
//   kInvalidSocket              the "no socket" handle value
//   kErrIoPending               a posted operation is in flight (its completion will come)
//   kErrWouldBlock              a non-blocking call cannot finish now
//   kErrTimeout                 GetCompletion found nothing within its wait
//   kErrAborted                 the operation was cancelled because its socket was closed
//   kErrConnRefused, kErrConnReset, kErrNotConnected   for tests and callers that compare
//   kErrConnectTimedOut         the system's "connection timed out", for a connect given up

// Opaque: one completion port. Any thread may take completions from it concurrently.
struct Port;

// One dequeued completion.
struct Completion {
    Overlapped* overlapped;  // the posted operation's header; null when nothing was dequeued
    uint32_t bytes;          // bytes transferred (success), 0 otherwise
    uintptr_t key;           // the key the socket was bound with
    bool success;            // false: the operation failed; `error` holds why
    int32_t error;           // the operation's error code (0 on success)
};

// Backends. kBackendBest: io_uring when the kernel gives it everything it needs (probed once per
// process), epoll otherwise; on Windows always the system port.
enum : int32_t { kBackendBest = 0, kBackendEpoll = 1, kBackendUring = 2, kBackendIocp = 3 };
// Chooses the backend of the ports created from now on (0 best, 1 epoll, 2 io_uring). When the
// choice is best, the environment variable VLT_PORT_BACKEND (epoll or uring) decides for tests
// and benchmarks. False for an unknown value or one this system lacks (the choice is then best).
// Any thread; ports already created keep theirs.
bool SelectBackend(int32_t choice);
// The backend of `port`; for null, the one CreatePort would use now.
int32_t GetBackend(const Port* port);
// "epoll", "io_uring", "iocp"; "unknown" otherwise.
const char* BackendName(int32_t backend);

// Port life. CreatePort returns null on failure. ClosePort must not race GetCompletion: close a
// port only after every thread taking completions from it has stopped. Completions still queued
// are dropped; callers that own request records drain the port first (GetCompletion with 0 ms).
Port* CreatePort();
void ClosePort(Port* port);
// The name of the backend of the port created last ("epoll", "io_uring", "iocp"; before any,
// the one CreatePort would use), for the log and the statistics.
const char* GetBackendName();

// Binds `socket` to `port`; its completions are reported with `key`. False when the port is null,
// the socket is invalid, or the platform refuses.
bool BindToPort(Port* port, SocketHandle socket, uintptr_t key);

// Takes one completion, waiting at most `timeoutMs`; the thread sleeps in the wait (no polling),
// so an idle port costs nothing until a completion or a posted one arrives. True when a
// completion was taken (`out` filled; for a failed operation the calling thread's socket error is
// set to its error, as the system does; for a successful one it is cleared). A completion posted
// with a null `overlapped` comes back as a success with a null `out->overlapped` (a wake-up).
// False when none came: `out->overlapped` is null and LastSocketError() is kErrTimeout for an
// expired wait. A thread that takes completions is expected to go on taking them: a backend may
// keep the completions of operations that such a thread posts (ones that finish at once) for that
// thread's own next call, handing them on to the port when it ends.
bool GetCompletion(Port* port, uint32_t timeoutMs, Completion* out);

// Queues a completion made by the caller (success, `bytes`, `key`, `overlapped`). Any thread.
// A null `overlapped` is a wake-up: exactly one waiting (or the next) GetCompletion returns it.
bool PostCompletion(Port* port, uint32_t bytes, uintptr_t key, Overlapped* overlapped);

// Batched posts. Between BeginPostBatch and EndPostBatch the calling thread's posts may be held
// back and handed to the kernel together at EndPostBatch (one system call for a frame's sends).
// A thread that takes completions has its batch ended by its next GetCompletion (its posts go
// with the wait), and a thread that ends with a batch open has it ended then. Nothing posted is
// left unsubmitted; a post's result (pending, at once, failed) is the same as without a batch.
// Closing a socket hands over what is held for it first, so a thread may close a socket inside a
// batch and wait for its operations to come back aborted; a thread that waits for operations it
// posted without closing their socket ends its batch first.
//
// `handOverAfterUs` (a thread that takes no completions; 0: none): where a send is made in the
// posting call (epoll), the batch makes its sends itself only until it has been open that long;
// sends posted after that wait on their sockets and the port's workers make them once the batch
// ends, so a frame with a long tail of sends is not held up by them. Their completions come as
// any send's; SockTrySend takes nothing from this thread meanwhile.
void BeginPostBatch(uint32_t handOverAfterUs = 0);
void EndPostBatch();

// Posted operations. Each returns 0 when the operation finished at once (its completion is still
// queued), or -1 with the thread's socket error set: kErrIoPending when it is in flight (its
// completion will come), any other code when it could not be posted (no completion will come).
// The socket must be bound to a port first. `bytes` receives the count of an operation that
// finished at once; the count that counts is the one in the completion.
//
// Receive: up to IoBufferLength(*buffer) bytes into one buffer. A receive of 0 bytes that
// completes with success means the peer closed.
int32_t PostReceive(SocketHandle socket, IoBuffer* buffer, uint32_t* bytes, uint32_t* flags,
                    Overlapped* overlapped);
// Gathered send of `count` buffers, complete only when every byte has been handed to the kernel
// (or it failed). The descriptor array may be reused when the call returns; the bytes it points
// at must stay until the completion. Sends on one socket are served in posting order. A gather
// of more than 1024 buffers may be refused (no completion comes for a refusal).
int32_t PostSend(SocketHandle socket, const IoBuffer* buffers, uint32_t count, uint32_t* bytes,
                 Overlapped* overlapped);
// Accept on `listener` into `accepted`, a socket created in advance with CreateSocket: on
// success `accepted` is the new connection's handle. `addresses` receives the local and remote
// addresses (localLength + remoteLength bytes; each part at least 16 + 16 bytes). Returns as the
// others; after the completion the caller finishes it with FinishAccept.
int32_t PostAccept(SocketHandle listener, SocketHandle accepted, void* addresses,
                   uint32_t localLength, uint32_t remoteLength, uint32_t* bytes,
                   Overlapped* overlapped);
// Gives an accepted socket the listener's properties, so that name queries and shutdown work on
// it. True on success.
bool FinishAccept(SocketHandle accepted, SocketHandle listener);

// Buffer descriptors.
void SetIoBuffer(IoBuffer* buffer, void* data, uint32_t length);
char* IoBufferData(const IoBuffer& buffer);
uint32_t IoBufferLength(const IoBuffer& buffer);

}  // namespace port
}  // namespace vlt

#endif  // VLT_PORT_PORT_H
