// The completion layer over the system's I/O completion port. Operations are the system's own
// overlapped calls (AcceptEx, WSARecv, WSASend); the port queues their completions, including
// those of calls that finish at once (sockets are never switched to skip-on-success), and of
// calls cancelled when their socket is closed. Nothing here keeps state of its own except the
// AcceptEx entry point, resolved once per process.
#include "port/port.h"

// winsock2.h must come before the other system headers.
#include <winsock2.h>

#include <mswsock.h>
#include <windows.h>

#include <stddef.h>
#include <string.h>

#include <atomic>

namespace vlt {
namespace port {

static_assert(sizeof(Overlapped) == sizeof(OVERLAPPED), "Overlapped is the system OVERLAPPED");
static_assert(offsetof(Overlapped, internal) == offsetof(OVERLAPPED, Internal), "layout");
static_assert(offsetof(Overlapped, internalHigh) == offsetof(OVERLAPPED, InternalHigh), "layout");
static_assert(offsetof(Overlapped, offset) == offsetof(OVERLAPPED, Offset), "layout");
static_assert(offsetof(Overlapped, offsetHigh) == offsetof(OVERLAPPED, OffsetHigh), "layout");
static_assert(offsetof(Overlapped, event) == offsetof(OVERLAPPED, hEvent), "layout");
static_assert(sizeof(IoBuffer) == sizeof(WSABUF), "IoBuffer is the system WSABUF");
static_assert(offsetof(IoBuffer, len) == offsetof(WSABUF, len), "layout");
static_assert(offsetof(IoBuffer, buf) == offsetof(WSABUF, buf), "layout");
static_assert(kInvalidSocket == INVALID_SOCKET, "INVALID_SOCKET");
static_assert(kErrIoPending == ERROR_IO_PENDING && kErrIoPending == WSA_IO_PENDING, "pending");
static_assert(kErrWouldBlock == WSAEWOULDBLOCK, "would block");
static_assert(kErrTimeout == WAIT_TIMEOUT, "time-out");
static_assert(kErrAborted == ERROR_OPERATION_ABORTED && kErrAborted == WSA_OPERATION_ABORTED,
              "aborted");
static_assert(kErrConnRefused == WSAECONNREFUSED, "refused");
static_assert(kErrConnReset == WSAECONNRESET, "reset");
static_assert(kErrNotConnected == WSAENOTCONN, "not connected");

namespace {

HANDLE HandleOf(Port* port) {
    return reinterpret_cast<HANDLE>(port);
}

LPOVERLAPPED SystemOverlapped(Overlapped* overlapped) {
    return reinterpret_cast<LPOVERLAPPED>(overlapped);
}

// The system reads the header's event and offsets when an operation is posted; a posted header
// is cleared here so that callers need not clear it themselves (as on the other backend).
LPOVERLAPPED ClearedOverlapped(Overlapped* overlapped) {
    memset(overlapped, 0, sizeof(*overlapped));
    return SystemOverlapped(overlapped);
}

// Most buffers one gathered send may carry: the limit of one gathered write that the engine
// keeps to on every system.
constexpr uint32_t kMaxSendBuffers = 1024;

// ERROR_HANDLES_CLOSED, which not every header set names.
constexpr DWORD kErrorHandlesClosed = 676;

// The port reports a failed socket operation with the system error of its status, not with the
// Windows Sockets code that the same failure gives on a synchronous call. The few that socket
// operations produce are turned into their Windows Sockets codes, so that the error a close
// records is the one the application knows; the rest pass unchanged.
DWORD SocketErrorOf(DWORD error) {
    switch (error) {
        case kErrorHandlesClosed:
            return WSA_OPERATION_ABORTED;  // cancelled because its socket was closed
        case ERROR_NETNAME_DELETED:
            return WSAECONNRESET;
        case ERROR_CONNECTION_ABORTED:
            return WSAECONNABORTED;
        case ERROR_CONNECTION_REFUSED:
            return WSAECONNREFUSED;
        case ERROR_NETWORK_UNREACHABLE:
            return WSAENETUNREACH;
        case ERROR_HOST_UNREACHABLE:
            return WSAEHOSTUNREACH;
        case ERROR_SEM_TIMEOUT:
            return WSAETIMEDOUT;
        default:
            return error;
    }
}

// AcceptEx is reached through the socket provider's extension table, not through an import of
// the extension library. The entry point is the same for every TCP socket of the process.
std::atomic<LPFN_ACCEPTEX> g_acceptEx{nullptr};

LPFN_ACCEPTEX AcceptExFor(SOCKET listener) {
    LPFN_ACCEPTEX fn = g_acceptEx.load(std::memory_order_acquire);
    if (fn != nullptr) {
        return fn;
    }
    GUID guid = WSAID_ACCEPTEX;
    DWORD returned = 0;
    if (WSAIoctl(listener, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &fn, sizeof(fn),
                 &returned, nullptr, nullptr) != 0) {
        return nullptr;
    }
    g_acceptEx.store(fn, std::memory_order_release);
    return fn;
}

// Result of an overlapped call: 0 when it finished at once, -1 with the thread's error left as
// the system set it (kErrIoPending for one in flight).
int32_t PostResult(bool finished, DWORD transferred, uint32_t* bytes) {
    if (finished) {
        if (bytes != nullptr) {
            *bytes = transferred;
        }
        return 0;
    }
    return -1;
}

}  // namespace

const char* GetBackendName() {
    return "iocp";
}

Port* CreatePort() {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    return reinterpret_cast<Port*>(port);  // null on failure
}

void ClosePort(Port* port) {
    if (port != nullptr) {
        CloseHandle(HandleOf(port));
    }
}

bool BindToPort(Port* port, SocketHandle socket, uintptr_t key) {
    if (port == nullptr || socket == kInvalidSocket) {
        return false;
    }
    HANDLE bound = CreateIoCompletionPort(reinterpret_cast<HANDLE>(socket), HandleOf(port),
                                          static_cast<ULONG_PTR>(key), 0);
    return bound == HandleOf(port);
}

bool GetCompletion(Port* port, uint32_t timeoutMs, Completion* out) {
    out->overlapped = nullptr;
    out->bytes = 0;
    out->key = 0;
    out->success = false;
    out->error = 0;
    if (port == nullptr) {
        WSASetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED overlapped = nullptr;
    BOOL ok = GetQueuedCompletionStatus(HandleOf(port), &bytes, &key, &overlapped, timeoutMs);
    if (ok) {
        out->overlapped = reinterpret_cast<Overlapped*>(overlapped);
        out->bytes = bytes;
        out->key = key;
        out->success = true;
        // A close made right after this completion records no error left from earlier calls.
        WSASetLastError(0);
        return true;
    }
    DWORD error = GetLastError();
    if (overlapped == nullptr) {
        // Nothing dequeued: WAIT_TIMEOUT (kErrTimeout) for an expired wait.
        WSASetLastError(static_cast<int>(error));
        return false;
    }
    error = SocketErrorOf(error);
    out->overlapped = reinterpret_cast<Overlapped*>(overlapped);
    out->key = key;
    out->error = static_cast<int32_t>(error);
    WSASetLastError(static_cast<int>(error));
    return true;
}

bool SelectBackend(int32_t choice) {
    return choice == kBackendBest || choice == kBackendIocp;
}

int32_t GetBackend(const Port*) {
    return kBackendIocp;
}

const char* BackendName(int32_t backend) {
    return backend == kBackendIocp ? "iocp" : "unknown";
}

// Every post reaches the system at once: the completion port has no batch to hand over.
void BeginPostBatch(uint32_t) {}
void EndPostBatch() {}

bool PostCompletion(Port* port, uint32_t bytes, uintptr_t key, Overlapped* overlapped) {
    if (port == nullptr) {
        return false;
    }
    return PostQueuedCompletionStatus(HandleOf(port), bytes, static_cast<ULONG_PTR>(key),
                                      SystemOverlapped(overlapped)) != FALSE;
}

int32_t PostReceive(SocketHandle socket, IoBuffer* buffer, uint32_t* bytes, uint32_t* flags,
                    Overlapped* overlapped) {
    DWORD received = 0;
    DWORD recvFlags = flags != nullptr ? *flags : 0;
    int rc = WSARecv(static_cast<SOCKET>(socket), reinterpret_cast<LPWSABUF>(buffer), 1, &received,
                     &recvFlags, ClearedOverlapped(overlapped), nullptr);
    if (flags != nullptr) {
        *flags = recvFlags;
    }
    return PostResult(rc == 0, received, bytes);
}

int32_t PostSend(SocketHandle socket, const IoBuffer* buffers, uint32_t count, uint32_t* bytes,
                 Overlapped* overlapped) {
    if (count > kMaxSendBuffers) {
        // Refused here, not by the system: some implementations of the system call return
        // WSAEMSGSIZE for such a gather and queue a failed completion for it as well, and a
        // refusal must bring none (its caller takes the buffers back at once).
        WSASetLastError(WSAEMSGSIZE);
        return -1;
    }
    DWORD sent = 0;
    // WSASend only reads the descriptors; its signature is not const.
    int rc = WSASend(static_cast<SOCKET>(socket),
                     reinterpret_cast<LPWSABUF>(const_cast<IoBuffer*>(buffers)), count, &sent, 0,
                     ClearedOverlapped(overlapped), nullptr);
    return PostResult(rc == 0, sent, bytes);
}

int32_t PostAccept(SocketHandle listener, SocketHandle accepted, void* addresses,
                   uint32_t localLength, uint32_t remoteLength, uint32_t* bytes,
                   Overlapped* overlapped) {
    // Only a listening socket accepts; asking first gives every implementation of the interface
    // Windows' answer (WSAEINVAL) for any other, where some would leave the accept pending for
    // good.
    BOOL listening = FALSE;
    int length = sizeof(listening);
    if (getsockopt(static_cast<SOCKET>(listener), SOL_SOCKET, SO_ACCEPTCONN,
                   reinterpret_cast<char*>(&listening), &length) != 0) {
        return -1;  // WSAENOTSOCK for a closed handle
    }
    if (!listening) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    LPFN_ACCEPTEX acceptEx = AcceptExFor(static_cast<SOCKET>(listener));
    if (acceptEx == nullptr) {
        return -1;  // WSAIoctl's error stays the thread's error
    }
    DWORD received = 0;
    BOOL ok = acceptEx(static_cast<SOCKET>(listener), static_cast<SOCKET>(accepted), addresses, 0,
                       localLength, remoteLength, &received, ClearedOverlapped(overlapped));
    return PostResult(ok != FALSE, received, bytes);
}

bool FinishAccept(SocketHandle accepted, SocketHandle listener) {
    SOCKET value = static_cast<SOCKET>(listener);
    return setsockopt(static_cast<SOCKET>(accepted), SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                      reinterpret_cast<const char*>(&value), sizeof(value)) == 0;
}

void SetIoBuffer(IoBuffer* buffer, void* data, uint32_t length) {
    buffer->buf = static_cast<char*>(data);
    buffer->len = length;
}

char* IoBufferData(const IoBuffer& buffer) {
    return buffer.buf;
}

uint32_t IoBufferLength(const IoBuffer& buffer) {
    return buffer.len;
}

}  // namespace port
}  // namespace vlt
