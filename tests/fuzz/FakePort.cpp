// The completion backend without sockets (FakePort.h). Every fake socket is connected from its
// creation; listening, connecting and accepting fail cleanly, since nothing that uses this
// backend needs them.
#include "FakePort.h"

#include <stdio.h>
#include <string.h>

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "port/socket_ops.h"

namespace vlt {
namespace port {

// A port: the finished completions, in the order they finished.
struct Port {
    std::deque<Completion> finished;
};

}  // namespace port
}  // namespace vlt

namespace fakeport {
namespace {

using vlt::SocketHandle;
using vlt::port::Completion;
using vlt::port::IoBuffer;
using vlt::port::Overlapped;
using vlt::port::Port;

struct Piece {
    char* data;
    size_t length;
};

struct Operation {
    Overlapped* overlapped;
    std::vector<Piece> buffers;  // a receive's one buffer; a send's list
};

// The platform's buffer descriptor as a piece (through the layer's own accessors).
Piece PieceOf(const IoBuffer& b) {
    return Piece{vlt::port::IoBufferData(b), vlt::port::IoBufferLength(b)};
}

struct FakeSocket {
    bool open = true;
    Port* port = nullptr;
    uintptr_t key = 0;
    std::deque<Operation> reads;
    std::deque<Operation> writes;
    std::string inbound;  // what the peer sent
    size_t taken = 0;     // of inbound, received by the engine
    bool peerClosed = false;
    bool peerReset = false;
    std::string wire;  // what the engine's sends handed over
};

std::mutex g_lock;
std::map<SocketHandle, FakeSocket> g_sockets;
SocketHandle g_nextHandle = 0x4000;
bool g_atOnce = false;
thread_local int32_t t_error = 0;

FakeSocket* Find(SocketHandle s) {
    auto it = g_sockets.find(s);
    return it == g_sockets.end() || !it->second.open ? nullptr : &it->second;
}

void Finish(FakeSocket* socket, const Operation& op, bool success, uint32_t bytes, int32_t error) {
    Completion c;
    c.overlapped = op.overlapped;
    c.bytes = success ? bytes : 0;
    c.key = socket->key;
    c.success = success;
    c.error = success ? 0 : error;
    socket->port->finished.push_back(c);
}

// Performs `op` of `socket` if it can: the count it moved, or -1 when a receive must wait.
// Lock held.
int64_t Attempt(FakeSocket* socket, const Operation& op, bool read, uint32_t limit, bool fail) {
    if (fail || socket->peerReset) {
        socket->peerReset = true;  // a reset fails every later operation as well
        Finish(socket, op, false, 0, vlt::port::kErrConnReset);
        return 0;
    }
    if (read) {
        const Piece& b = op.buffers[0];
        const size_t available = socket->inbound.size() - socket->taken;
        if (available == 0 && !socket->peerClosed) {
            return -1;
        }
        size_t n = available < b.length ? available : b.length;
        if (n > limit) {
            n = limit > 0 ? limit : 1;
        }
        memcpy(b.data, socket->inbound.data() + socket->taken, n);
        socket->taken += n;
        Finish(socket, op, true, uint32_t(n), 0);
        return int64_t(n);
    }
    uint64_t total = 0;
    for (const Piece& b : op.buffers) {
        socket->wire.append(b.data, b.length);
        total += b.length;
    }
    Finish(socket, op, true, uint32_t(total), 0);
    return int64_t(total);
}

}  // namespace

void PeerSend(SocketHandle s, const char* data, size_t length) {
    std::lock_guard<std::mutex> lock(g_lock);
    FakeSocket* socket = Find(s);
    if (socket && !socket->peerClosed && !socket->peerReset)
        socket->inbound.append(data, length);
}

void PeerClose(SocketHandle s) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (FakeSocket* socket = Find(s))
        socket->peerClosed = true;
}

void PeerReset(SocketHandle s) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (FakeSocket* socket = Find(s))
        socket->peerReset = true;
}

bool Perform(SocketHandle s, bool read, uint32_t limit, bool fail) {
    std::lock_guard<std::mutex> lock(g_lock);
    FakeSocket* socket = Find(s);
    if (!socket)
        return false;
    std::deque<Operation>& queue = read ? socket->reads : socket->writes;
    if (queue.empty() || Attempt(socket, queue.front(), read, limit, fail) < 0)
        return false;
    queue.pop_front();
    return true;
}

size_t Finished(Port* port) {
    std::lock_guard<std::mutex> lock(g_lock);
    return port->finished.size();
}

bool Take(Port* port, size_t index, Completion* out) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (port->finished.empty())
        return false;
    const size_t i = index % port->finished.size();
    *out = port->finished[i];
    port->finished.erase(port->finished.begin() + long(i));
    t_error = out->error;
    return true;
}

void SetAtOnce(bool atOnce) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_atOnce = atOnce;
}

std::string Wire(SocketHandle s) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_sockets.find(s);
    return it == g_sockets.end() ? std::string() : it->second.wire;
}

int OpenSockets() {
    std::lock_guard<std::mutex> lock(g_lock);
    int open = 0;
    for (const auto& s : g_sockets)
        open += s.second.open ? 1 : 0;
    return open;
}

}  // namespace fakeport

// ---- the completion layer (port.h) ------------------------------------------------------------

namespace vlt {
namespace port {

using fakeport::FakeSocket;
using fakeport::Operation;

bool SelectBackend(int32_t choice) {
    return choice == kBackendBest;
}

int32_t GetBackend(const Port*) {
    return kBackendEpoll;
}

const char* BackendName(int32_t) {
    return "fake";
}

const char* GetBackendName() {
    return "fake";
}

Port* CreatePort() {
    return new Port;
}

void ClosePort(Port* port) {
    std::lock_guard<std::mutex> lock(fakeport::g_lock);
    for (auto& s : fakeport::g_sockets) {
        if (s.second.port == port)
            s.second.port = nullptr;
    }
    delete port;
}

bool BindToPort(Port* port, SocketHandle socket, uintptr_t key) {
    std::lock_guard<std::mutex> lock(fakeport::g_lock);
    FakeSocket* s = fakeport::Find(socket);
    if (!port || !s || s->port)
        return false;
    s->port = port;
    s->key = key;
    return true;
}

bool GetCompletion(Port* port, uint32_t, Completion* out) {
    std::lock_guard<std::mutex> lock(fakeport::g_lock);
    if (port->finished.empty()) {
        out->overlapped = nullptr;
        fakeport::t_error = kErrTimeout;
        return false;
    }
    *out = port->finished.front();
    port->finished.pop_front();
    fakeport::t_error = out->error;
    return true;
}

bool PostCompletion(Port* port, uint32_t bytes, uintptr_t key, Overlapped* overlapped) {
    std::lock_guard<std::mutex> lock(fakeport::g_lock);
    Completion c;
    c.overlapped = overlapped;
    c.bytes = bytes;
    c.key = key;
    c.success = true;
    c.error = 0;
    port->finished.push_back(c);
    return true;
}

void BeginPostBatch(uint32_t) {}
void EndPostBatch() {}

namespace {

// Queues `op` on one direction of `socket` and, in at-once mode with nothing before it, tries
// it. Lock held.
int32_t Post(SocketHandle socket, bool read, const Operation& op, uint32_t* bytes) {
    FakeSocket* s = fakeport::Find(socket);
    if (!s || !s->port) {
        fakeport::t_error = kErrNotConnected;
        return -1;
    }
    std::deque<Operation>& queue = read ? s->reads : s->writes;
    if (queue.empty() && fakeport::g_atOnce) {
        const int64_t moved = fakeport::Attempt(s, op, read, 0xFFFFFFFFu, false);
        if (moved >= 0) {
            if (bytes)
                *bytes = uint32_t(moved);
            fakeport::t_error = 0;
            return 0;
        }
    }
    queue.push_back(op);
    fakeport::t_error = kErrIoPending;
    return -1;
}

}  // namespace

int32_t PostReceive(SocketHandle socket, IoBuffer* buffer, uint32_t* bytes, uint32_t* flags,
                    Overlapped* overlapped) {
    std::lock_guard<std::mutex> lock(fakeport::g_lock);
    if (flags)
        *flags = 0;
    return Post(socket, true, Operation{overlapped, {fakeport::PieceOf(*buffer)}}, bytes);
}

int32_t PostSend(SocketHandle socket, const IoBuffer* buffers, uint32_t count, uint32_t* bytes,
                 Overlapped* overlapped) {
    std::lock_guard<std::mutex> lock(fakeport::g_lock);
    Operation op{overlapped, {}};
    for (uint32_t i = 0; i < count; ++i) {
        op.buffers.push_back(fakeport::PieceOf(buffers[i]));
    }
    return Post(socket, false, op, bytes);
}

int32_t PostAccept(SocketHandle, SocketHandle, void*, uint32_t, uint32_t, uint32_t*, Overlapped*) {
    fakeport::t_error = kErrNotConnected;
    return -1;
}

bool FinishAccept(SocketHandle, SocketHandle) {
    return false;
}

// SetIoBuffer, IoBufferData and IoBufferLength: FakePortBuffers_<platform>.cpp, over the
// platform's descriptor.

// ---- the socket calls (socket_ops.h) ------------------------------------------------------------

int32_t StartupSockets() {
    return 0;
}

int32_t CleanupSockets() {
    return 0;
}

int32_t LastSocketError() {
    return fakeport::t_error;
}

void SetLastSocketError(int32_t error) {
    fakeport::t_error = error;
}

SocketHandle SockCreate(int32_t, int32_t, int32_t) {
    std::lock_guard<std::mutex> lock(fakeport::g_lock);
    const SocketHandle s = fakeport::g_nextHandle++;
    fakeport::g_sockets[s] = FakeSocket();
    return s;
}

// Queued operations come back aborted through the socket's port; the number is never reused.
int32_t SockClose(SocketHandle socket) {
    std::lock_guard<std::mutex> lock(fakeport::g_lock);
    FakeSocket* s = fakeport::Find(socket);
    if (!s) {
        fakeport::t_error = kErrNotConnected;
        return -1;
    }
    for (std::deque<Operation>* queue : {&s->reads, &s->writes}) {
        for (const Operation& op : *queue) {
            if (s->port)
                fakeport::Finish(s, op, false, 0, kErrAborted);
        }
        queue->clear();
    }
    s->open = false;
    return 0;
}

namespace {

int32_t Refused() {
    fakeport::t_error = kErrNotConnected;
    return -1;
}

int32_t IfOpen(SocketHandle socket) {
    std::lock_guard<std::mutex> lock(fakeport::g_lock);
    return fakeport::Find(socket) ? 0 : Refused();
}

void FakeAddress(SockAddrIn* address, uint16_t portNumber) {
    memset(address, 0, sizeof *address);
    address->family = kAfInet;
    address->port = HostToNet16(portNumber);
    address->address = ParseDottedAddress("127.0.0.1");
}

}  // namespace

int32_t SockShutdownBoth(SocketHandle s) {
    return IfOpen(s);
}

int32_t SockShutdownSend(SocketHandle s) {
    return IfOpen(s);
}

int32_t SockBind(SocketHandle, const SockAddrIn&) {
    return Refused();
}

int32_t SockBind(SocketHandle, const SockAddr&) {
    return Refused();
}

int32_t SockListen(SocketHandle, int32_t) {
    return Refused();
}

int32_t SockPrepareListener(SocketHandle) {
    return Refused();
}

int32_t SockMaxListenBacklog() {
    return 128;
}

int32_t SockConnect(SocketHandle, const SockAddrIn&) {
    return Refused();
}

int32_t SockConnect(SocketHandle, const SockAddr&) {
    return Refused();
}

int32_t SockSetBlocking(SocketHandle s, bool) {
    return IfOpen(s);
}

SocketHandle SockAccept(SocketHandle, SockAddrIn*) {
    Refused();
    return kInvalidSocket;
}

int32_t SockSend(SocketHandle, const void*, int32_t) {
    fakeport::t_error = kErrWouldBlock;
    return -1;
}

// Tried at once only in the at-once mode, as the layer does where sends go out on the posting
// thread: every byte is handed over, and no completion comes; otherwise nothing is taken.
int32_t SockTrySend(SocketHandle s, const IoBuffer* buffers, uint32_t count) {
    std::lock_guard<std::mutex> lock(fakeport::g_lock);
    fakeport::FakeSocket* socket = fakeport::Find(s);
    if (socket == nullptr || socket->peerReset) {
        fakeport::t_error = socket == nullptr ? kErrNotConnected : kErrConnReset;
        return -1;
    }
    if (!fakeport::g_atOnce || !socket->writes.empty()) {
        return 0;
    }
    int32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const fakeport::Piece b = fakeport::PieceOf(buffers[i]);
        socket->wire.append(b.data, b.length);
        total += int32_t(b.length);
    }
    return total;
}

int32_t SockRecv(SocketHandle, void*, int32_t) {
    fakeport::t_error = kErrWouldBlock;
    return -1;
}

int32_t SockSendTo(SocketHandle, const SockAddrIn&, const void*, int32_t) {
    return Refused();
}

int32_t SockRecvFrom(SocketHandle, SockAddrIn*, void*, int32_t) {
    return Refused();
}

int32_t SockGetPeerName(SocketHandle s, SockAddrIn* address) {
    FakeAddress(address, 40000);
    return IfOpen(s);
}

int32_t SockGetSockName(SocketHandle s, SockAddrIn* address) {
    FakeAddress(address, 7000);
    return IfOpen(s);
}

int32_t SockGetPeerName(SocketHandle s, SockAddr* address) {
    memset(address, 0, sizeof *address);
    return SockGetPeerName(s, &address->in);
}

int32_t SockGetSockName(SocketHandle s, SockAddr* address) {
    memset(address, 0, sizeof *address);
    return SockGetSockName(s, &address->in);
}

int32_t SockGetPendingError(SocketHandle s) {
    return IfOpen(s);
}

int32_t SockSetDualStack(SocketHandle) {
    return Refused();
}

int32_t SockSetNoDelay(SocketHandle s, bool) {
    return IfOpen(s);
}

int32_t SockSetKeepAlive(SocketHandle s, int32_t) {
    return IfOpen(s);
}

int32_t SockGetNoDelay(SocketHandle s) {
    return IfOpen(s);
}

int32_t SockGetKeepAlive(SocketHandle s) {
    return IfOpen(s);
}

int32_t SockGetKeepAliveIdle(SocketHandle s) {
    return IfOpen(s);
}

uint32_t SockSelect(SocketHandle, uint32_t, int32_t) {
    return 0;
}

uint32_t ParseDottedAddress(const char* text) {
    unsigned a, b, c, d;
    char rest;
    if (!text || sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) != 4 || a > 255 || b > 255 ||
        c > 255 || d > 255)
        return kInAddrNone;
    const unsigned char bytes[4] = {(unsigned char)a, (unsigned char)b, (unsigned char)c,
                                    (unsigned char)d};
    uint32_t address;
    memcpy(&address, bytes, 4);  // network order: the first byte first in memory
    return address;
}

bool LookupHostAddress(const char*, uint32_t*) {
    return false;
}

void FormatDottedAddress(uint32_t address, char text[16]) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
    snprintf(text, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

bool ParseIPv6Address(const char*, SockAddrIn6*) {
    return false;
}

bool LookupHost(const char*, int32_t, SockAddr*) {
    return false;
}

int32_t FormatAddress(const SockAddr& address, char* text, int32_t size) {
    if (address.in.family != kAfInet || size < 16) {
        if (text && size > 0)
            text[0] = '\0';
        return -1;
    }
    FormatDottedAddress(address.in.address, text);
    return int32_t(strlen(text));
}

uint16_t HostToNet16(uint16_t v) {
    const unsigned char bytes[2] = {(unsigned char)(v >> 8), (unsigned char)(v & 0xFF)};
    uint16_t out;
    memcpy(&out, bytes, 2);
    return out;
}

uint16_t NetToHost16(uint16_t v) {
    unsigned char bytes[2];
    memcpy(bytes, &v, 2);
    return uint16_t((bytes[0] << 8) | bytes[1]);
}

}  // namespace port
}  // namespace vlt
