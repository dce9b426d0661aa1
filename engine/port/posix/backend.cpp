// The entry points of port.h on Linux: each dispatches to the backend of the port (CreatePort:
// the backend chosen now; a posted operation: the backend of the port its socket is bound to).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "backend.h"
#include "port/port.h"
#include "socket_table.h"

namespace vlt {
namespace port {

namespace {

std::atomic<int32_t> g_selected{kBackendBest};
std::atomic<int32_t> g_lastCreated{kBackendBest};  // backend of the port created last

// Whether the calling thread has a batch of posts open (BeginPostBatch).
thread_local bool t_postBatch = false;
// The batch's hand-over time (CLOCK_MONOTONIC ns; 0: none) and whether it has passed.
thread_local int64_t t_handOverAtNs = 0;
thread_local bool t_handingOver = false;

int64_t NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The backend "best" stands for: the environment's choice when it names one, else io_uring
// when the kernel has what it needs. Read once per process.
int32_t BestBackend() {
    static const int32_t best = [] {
        const char* forced = getenv("VLT_PORT_BACKEND");
        if (forced != nullptr && strcmp(forced, "epoll") == 0)
            return int32_t(kBackendEpoll);
        if (forced != nullptr && (strcmp(forced, "uring") == 0 || strcmp(forced, "io_uring") == 0))
            return uring::Available() ? int32_t(kBackendUring) : int32_t(kBackendEpoll);
        return uring::Available() ? int32_t(kBackendUring) : int32_t(kBackendEpoll);
    }();
    return best;
}

int32_t ChosenBackend() {
    int32_t chosen = g_selected.load();
    return chosen == kBackendBest ? BestBackend() : chosen;
}

// The socket of a post, open; null with errno set otherwise.
SocketState* OpenState(int fd) {
    SocketState* st = FindSocketState(fd);
    if (!st || !st->open.load()) {
        errno = EBADF;
        return nullptr;
    }
    return st;
}

}  // namespace

bool SelectBackend(int32_t choice) {
    if (choice == kBackendEpoll || (choice == kBackendUring && uring::Available())) {
        g_selected.store(choice);
        return true;
    }
    g_selected.store(kBackendBest);
    return choice == kBackendBest;
}

int32_t GetBackend(const Port* port) {
    return port ? port->backend : ChosenBackend();
}

const char* BackendName(int32_t backend) {
    switch (backend) {
        case kBackendEpoll:
            return "epoll";
        case kBackendUring:
            return "io_uring";
        case kBackendIocp:
            return "iocp";
        default:
            return "unknown";
    }
}

Port* CreatePort() {
    Port* port = nullptr;
    if (ChosenBackend() == kBackendUring) {
        // A ring the kernel refuses now (limits, memory) leaves the port to epoll.
        port = uring::CreatePort();
    }
    if (port == nullptr)
        port = epoll::CreatePort();
    if (port != nullptr)
        g_lastCreated.store(port->backend);
    return port;
}

const char* GetBackendName() {
    int32_t last = g_lastCreated.load();
    return BackendName(last != kBackendBest ? last : ChosenBackend());
}

void ClosePort(Port* port) {
    if (!port)
        return;
    if (port->backend == kBackendUring)
        uring::ClosePort(port);
    else
        epoll::ClosePort(port);
}

bool BindToPort(Port* port, SocketHandle socket, uintptr_t key) {
    if (!port || socket < 0) {
        errno = EINVAL;
        return false;
    }
    SocketState* st = FindSocketState(socket);
    if (!st || !st->open.load()) {
        // A descriptor the layer did not create: adopt it if it is one.
        if (fcntl(socket, F_GETFD) < 0)
            return false;
        int fl = fcntl(socket, F_GETFL);
        if (fl < 0 || !OpenSocketState(socket, (fl & O_NONBLOCK) == 0))
            return false;
        st = FindSocketState(socket);
    }
    std::lock_guard<std::mutex> r(st->readLock);
    std::lock_guard<std::mutex> w(st->writeLock);
    if (!st->open.load()) {
        errno = EBADF;
        return false;
    }
    if (st->port) {
        errno = EINVAL;  // a socket is bound to one port for its life
        return false;
    }
    int fl = fcntl(socket, F_GETFL);
    if (fl < 0 || ((fl & O_NONBLOCK) == 0 && fcntl(socket, F_SETFL, fl | O_NONBLOCK) < 0))
        return false;
    if (port->backend == kBackendUring)
        return uring::AttachSocket(port, st, socket, key);
    return epoll::AttachSocket(port, st, socket, key);
}

bool GetCompletion(Port* port, uint32_t timeoutMs, Completion* out) {
    if (port && port->backend == kBackendUring)
        return uring::GetCompletion(port, timeoutMs, out);
    return epoll::GetCompletion(port, timeoutMs, out);
}

bool PostCompletion(Port* port, uint32_t bytes, uintptr_t key, Overlapped* overlapped) {
    if (port && overlapped) {
        overlapped->uKind = kOpPosted;
        overlapped->uBytes = bytes;
        overlapped->uKey = key;
        overlapped->iError = 0;
        overlapped->pBuffers = nullptr;
    }
    if (port && port->backend == kBackendUring)
        return uring::PostCompletion(port, overlapped);
    return epoll::PostCompletion(port, overlapped);
}

void BeginPostBatch(uint32_t handOverAfterUs) {
    t_postBatch = true;
    t_handingOver = false;
    t_handOverAtNs = handOverAfterUs > 0 ? NowNs() + int64_t(handOverAfterUs) * 1000 : 0;
}

void EndPostBatch() {
    t_postBatch = false;
    t_handOverAtNs = 0;
    t_handingOver = false;
    uring::EndPostBatch();
    epoll::EndPostBatch();
}

bool ThreadBatchOpen() {
    return t_postBatch;
}

bool ThreadHandsOverSends() {
    if (t_handingOver)
        return true;
    if (t_handOverAtNs == 0 || NowNs() < t_handOverAtNs)
        return false;
    t_handingOver = true;
    return true;
}

int32_t PostReceive(SocketHandle socket, IoBuffer* buffer, uint32_t* bytes, uint32_t* flags,
                    Overlapped* overlapped) {
    if (!buffer || !overlapped) {
        errno = EINVAL;
        return -1;
    }
    SocketState* st = OpenState(socket);
    if (!st)
        return -1;
    StartOperation(overlapped, kOpReceive);
    overlapped->inlineBuffers[0] = *buffer;
    overlapped->pBuffers = overlapped->inlineBuffers;
    overlapped->uBufferCount = 1;
    if (st->backend.load() == kBackendUring)
        return uring::PostReceive(st, socket, bytes, flags, overlapped);
    return epoll::PostReceive(st, socket, bytes, flags, overlapped);
}

int32_t PostSend(SocketHandle socket, const IoBuffer* buffers, uint32_t count, uint32_t* bytes,
                 Overlapped* overlapped) {
    if ((!buffers && count > 0) || !overlapped) {
        errno = EINVAL;
        return -1;
    }
    SocketState* st = OpenState(socket);
    if (!st)
        return -1;
    StartOperation(overlapped, kOpSend);
    overlapped->uIndex = 0;
    overlapped->uOffset = 0;
    overlapped->uBufferCount = count;
    if (st->backend.load() == kBackendUring)
        return uring::PostSend(st, socket, buffers, count, bytes, overlapped);
    return epoll::PostSend(st, socket, buffers, count, bytes, overlapped);
}

int32_t PostAccept(SocketHandle listener, SocketHandle accepted, void* addresses,
                   uint32_t localLength, uint32_t remoteLength, uint32_t* bytes,
                   Overlapped* overlapped) {
    if (!overlapped || accepted == listener) {
        errno = EINVAL;
        return -1;
    }
    SocketState* st = OpenState(listener);
    if (!st)
        return -1;
    SocketState* target = OpenState(accepted);
    if (!target)
        return -1;
    StartOperation(overlapped, kOpAccept);
    overlapped->pBuffers = nullptr;
    overlapped->iAccepted = accepted;
    overlapped->uAcceptedGen = target->generation.load();
    overlapped->pAddresses = addresses;
    overlapped->uLocalLength = addresses ? localLength : 0;
    overlapped->uRemoteLength = addresses ? remoteLength : 0;
    if (st->backend.load() == kBackendUring)
        return uring::PostAccept(st, listener, bytes, overlapped);
    return epoll::PostAccept(st, listener, bytes, overlapped);
}

bool FinishAccept(SocketHandle accepted, SocketHandle listener) {
    // The accepted descriptor is already a complete socket of its own; only check both handles.
    SocketState* a = FindSocketState(accepted);
    SocketState* l = FindSocketState(listener);
    if (!a || !a->open.load() || !l || !l->open.load()) {
        errno = EBADF;
        return false;
    }
    return true;
}

void SetIoBuffer(IoBuffer* buffer, void* data, uint32_t length) {
    buffer->base = data;
    buffer->length = length;
}

char* IoBufferData(const IoBuffer& buffer) {
    return static_cast<char*>(buffer.base);
}

uint32_t IoBufferLength(const IoBuffer& buffer) {
    return uint32_t(buffer.length);
}

}  // namespace port
}  // namespace vlt
