// The layer's socket calls over Windows Sockets 2. Each is the system call with its result; the
// thread's socket error (WSAGetLastError) is left as the failing call set it. Windows raises no
// signal on a send and does not interrupt socket calls, so nothing is retried here. Sockets are
// created overlapped-capable (the completion layer's calls need that) and not inherited by child
// processes.
#include "port/socket_ops.h"

// winsock2.h must come before the other system headers.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: the keep-alive control code and its record.
#include <mstcpip.h>

#include <windows.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

namespace vlt {
namespace port {

static_assert(sizeof(SockAddrIn) == sizeof(sockaddr_in), "SockAddrIn is the system sockaddr_in");
static_assert(offsetof(SockAddrIn, family) == offsetof(sockaddr_in, sin_family), "layout");
static_assert(offsetof(SockAddrIn, port) == offsetof(sockaddr_in, sin_port), "layout");
static_assert(offsetof(SockAddrIn, address) == offsetof(sockaddr_in, sin_addr), "layout");
static_assert(kAfInet == AF_INET && kSockStream == SOCK_STREAM && kIpProtoTcp == IPPROTO_TCP,
              "socket constants");
static_assert(kInAddrNone == INADDR_NONE, "INADDR_NONE");
static_assert(sizeof(SockAddrIn6) == sizeof(sockaddr_in6),
              "SockAddrIn6 is the system sockaddr_in6");
static_assert(offsetof(SockAddrIn6, port) == offsetof(sockaddr_in6, sin6_port), "layout");
static_assert(offsetof(SockAddrIn6, flowInfo) == offsetof(sockaddr_in6, sin6_flowinfo), "layout");
static_assert(offsetof(SockAddrIn6, address) == offsetof(sockaddr_in6, sin6_addr), "layout");
static_assert(offsetof(SockAddrIn6, scopeId) == offsetof(sockaddr_in6, sin6_scope_id), "layout");
static_assert(kAfInet6 == AF_INET6, "AF_INET6");

namespace {

SOCKET Sys(SocketHandle s) {
    return static_cast<SOCKET>(s);
}

const sockaddr* SysAddr(const SockAddrIn& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

int LengthOf(const SockAddr& address) {
    if (address.in.family == AF_INET) {
        return sizeof(sockaddr_in);
    }
    if (address.in.family == AF_INET6) {
        return sizeof(sockaddr_in6);
    }
    return sizeof(address);  // the system reports the unknown family
}

int32_t Result(int rc) {
    return rc == SOCKET_ERROR ? -1 : rc;
}

// A new socket must not leak into child processes: the handle is made non-inheritable.
SocketHandle Adopt(SOCKET s) {
    if (s == INVALID_SOCKET) {
        return kInvalidSocket;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<SocketHandle>(s);
}

// Windows Sockets must be started before any socket call. The layer starts it once itself, on
// the first call that needs it, and keeps it until the process ends; StartupSockets and
// CleanupSockets nest on top of that (the system counts them). So a caller that reaches the
// socket calls before (or without) the engine's start-up still finds them working.
void EnsureStarted() {
    static const int s_started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    (void)s_started;
}

}  // namespace

int32_t StartupSockets() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

int32_t CleanupSockets() {
    return WSACleanup() == 0 ? 0 : -1;
}

int32_t LastSocketError() {
    return WSAGetLastError();
}

void SetLastSocketError(int32_t error) {
    WSASetLastError(error);
}

SocketHandle SockCreate(int32_t family, int32_t type, int32_t protocol) {
    EnsureStarted();
    return Adopt(WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED));
}

int32_t SockClose(SocketHandle s) {
    // Closing a socket cancels its outstanding operations on Windows, and each completes through
    // the port as aborted. Cancelling them first makes that hold everywhere the layer runs: some
    // implementations of the interface keep a pending send alive past the close (and every
    // operation queued behind it), so that its completion would never come.
    DWORD saved = GetLastError();
    CancelIoEx(reinterpret_cast<HANDLE>(Sys(s)), nullptr);
    SetLastError(saved);
    return Result(closesocket(Sys(s)));
}

int32_t SockShutdownBoth(SocketHandle s) {
    return Result(shutdown(Sys(s), SD_BOTH));
}

int32_t SockShutdownSend(SocketHandle s) {
    return Result(shutdown(Sys(s), SD_SEND));
}

int32_t SockBind(SocketHandle s, const SockAddrIn& address) {
    return Result(bind(Sys(s), SysAddr(address), sizeof(sockaddr_in)));
}

int32_t SockBind(SocketHandle s, const SockAddr& address) {
    return Result(bind(Sys(s), reinterpret_cast<const sockaddr*>(&address), LengthOf(address)));
}

int32_t SockConnect(SocketHandle s, const SockAddr& address) {
    return Result(connect(Sys(s), reinterpret_cast<const sockaddr*>(&address), LengthOf(address)));
}

int32_t SockGetPeerName(SocketHandle s, SockAddr* address) {
    int length = sizeof(*address);
    return Result(getpeername(Sys(s), reinterpret_cast<sockaddr*>(address), &length));
}

int32_t SockGetSockName(SocketHandle s, SockAddr* address) {
    int length = sizeof(*address);
    return Result(getsockname(Sys(s), reinterpret_cast<sockaddr*>(address), &length));
}

int32_t SockSetDualStack(SocketHandle s) {
    DWORD off = 0;
    return Result(setsockopt(Sys(s), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                             sizeof(off)));
}

int32_t SockListen(SocketHandle s, int32_t backlog) {
    return Result(listen(Sys(s), backlog));
}

int32_t SockPrepareListener(SocketHandle s) {
    BOOL on = TRUE;
    return Result(setsockopt(Sys(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                             reinterpret_cast<const char*>(&on), sizeof(on)));
}

int32_t SockMaxListenBacklog() {
    return SOMAXCONN;
}

int32_t SockConnect(SocketHandle s, const SockAddrIn& address) {
    return Result(connect(Sys(s), SysAddr(address), sizeof(sockaddr_in)));
}

int32_t SockSetBlocking(SocketHandle s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return Result(ioctlsocket(Sys(s), FIONBIO, &nonBlocking));
}

SocketHandle SockAccept(SocketHandle s, SockAddrIn* peer) {
    // Room for a peer of either family: the system fails an accept whose buffer is too small.
    sockaddr_storage address;
    int length = sizeof(address);
    SOCKET accepted = accept(Sys(s), reinterpret_cast<sockaddr*>(&address), &length);
    if (accepted != INVALID_SOCKET && peer != nullptr) {
        memcpy(peer, &address, sizeof(*peer));
    }
    return Adopt(accepted);
}

int32_t SockSend(SocketHandle s, const void* data, int32_t length) {
    return Result(send(Sys(s), static_cast<const char*>(data), length, 0));
}

int32_t SockTrySend(SocketHandle, const IoBuffer*, uint32_t) {
    // Connection sockets stay in blocking mode (their sends are overlapped), where a plain send
    // could wait for the peer: nothing is tried, the caller posts it all.
    return 0;
}

int32_t SockRecv(SocketHandle s, void* buffer, int32_t length) {
    return Result(recv(Sys(s), static_cast<char*>(buffer), length, 0));
}

int32_t SockSendTo(SocketHandle s, const SockAddrIn& to, const void* data, int32_t length) {
    return Result(sendto(Sys(s), static_cast<const char*>(data), length, 0, SysAddr(to),
                         sizeof(sockaddr_in)));
}

int32_t SockRecvFrom(SocketHandle s, SockAddrIn* from, void* buffer, int32_t length) {
    sockaddr_in address;
    int addressLength = sizeof(address);
    int rc = recvfrom(Sys(s), static_cast<char*>(buffer), length, 0,
                      reinterpret_cast<sockaddr*>(&address), &addressLength);
    if (rc != SOCKET_ERROR && from != nullptr) {
        memcpy(from, &address, sizeof(*from));
    }
    return Result(rc);
}

int32_t SockGetPeerName(SocketHandle s, SockAddrIn* address) {
    int length = sizeof(*address);
    int rc = getpeername(Sys(s), reinterpret_cast<sockaddr*>(address), &length);
    if (rc == SOCKET_ERROR) {
        memset(address, 0, sizeof(*address));
    }
    return Result(rc);
}

int32_t SockGetSockName(SocketHandle s, SockAddrIn* address) {
    int length = sizeof(*address);
    int rc = getsockname(Sys(s), reinterpret_cast<sockaddr*>(address), &length);
    if (rc == SOCKET_ERROR) {
        memset(address, 0, sizeof(*address));
    }
    return Result(rc);
}

int32_t SockGetPendingError(SocketHandle s) {
    int error = 0;
    int length = sizeof(error);
    if (getsockopt(Sys(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) ==
        SOCKET_ERROR) {
        return -1;
    }
    return error;
}

int32_t SockSetNoDelay(SocketHandle s, bool on) {
    BOOL value = on ? TRUE : FALSE;
    return setsockopt(Sys(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                      sizeof(value)) == SOCKET_ERROR
               ? -1
               : 0;
}

int32_t SockSetKeepAlive(SocketHandle s, int32_t idleSeconds) {
    BOOL on = idleSeconds > 0 ? TRUE : FALSE;
    if (setsockopt(Sys(s), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
                   sizeof(on)) == SOCKET_ERROR) {
        return -1;
    }
    if (!on) {
        return 0;
    }
    // The idle time and the probe interval go together; one second between probes is the
    // system's own default.
    tcp_keepalive values;
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(idleSeconds) * 1000u;
    values.keepaliveinterval = 1000u;
    DWORD returned = 0;
    return WSAIoctl(Sys(s), SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0, &returned,
                    nullptr, nullptr) == SOCKET_ERROR
               ? -1
               : 0;
}

namespace {

int32_t GetBoolOption(SocketHandle s, int level, int name) {
    // Some stacks answer with one byte, others with a BOOL: start from zero either way.
    BOOL value = FALSE;
    int length = sizeof(value);
    if (getsockopt(Sys(s), level, name, reinterpret_cast<char*>(&value), &length) == SOCKET_ERROR) {
        return -1;
    }
    return value != FALSE ? 1 : 0;
}

}  // namespace

int32_t SockGetNoDelay(SocketHandle s) {
    return GetBoolOption(s, IPPROTO_TCP, TCP_NODELAY);
}

int32_t SockGetKeepAlive(SocketHandle s) {
    return GetBoolOption(s, SOL_SOCKET, SO_KEEPALIVE);
}

int32_t SockGetKeepAliveIdle(SocketHandle) {
    return -1;  // the idle time set through SIO_KEEPALIVE_VALS cannot be read back
}

uint32_t SockSelect(SocketHandle s, uint32_t mask, int32_t microseconds) {
    fd_set sets[3];
    fd_set* used[3] = {nullptr, nullptr, nullptr};
    const uint32_t bits[3] = {kSelectRead, kSelectWrite, kSelectError};
    for (int i = 0; i < 3; ++i) {
        if ((mask & bits[i]) != 0) {
            FD_ZERO(&sets[i]);
            FD_SET(Sys(s), &sets[i]);
            used[i] = &sets[i];
        }
    }
    if (used[0] == nullptr && used[1] == nullptr && used[2] == nullptr) {
        return 0;  // nothing asked: the system would refuse a select on no sets
    }
    timeval timeout;
    timeout.tv_sec = microseconds > 0 ? microseconds / 1000000 : 0;
    timeout.tv_usec = microseconds > 0 ? microseconds % 1000000 : 0;
    int rc = select(0, used[0], used[1], used[2], &timeout);
    if (rc == SOCKET_ERROR) {
        return kSelectFailed;
    }
    uint32_t seen = 0;
    for (int i = 0; i < 3; ++i) {
        if (used[i] != nullptr && FD_ISSET(Sys(s), used[i])) {
            seen |= bits[i];
        }
    }
    return seen;
}

uint32_t ParseDottedAddress(const char* text) {
    if (text == nullptr) {
        return kInAddrNone;
    }
    EnsureStarted();
    return inet_addr(text);
}

bool LookupHostAddress(const char* name, uint32_t* address) {
    // An empty name would give the local host's own address here; it names no host.
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    EnsureStarted();
    // The system keeps one host entry per thread, so the lookup is safe from any thread.
    const hostent* host = gethostbyname(name);
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4 ||
        host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) {
        return false;
    }
    memcpy(address, host->h_addr_list[0], 4);
    return true;
}

bool ParseIPv6Address(const char* text, SockAddrIn6* address) {
    if (text == nullptr) {
        return false;
    }
    EnsureStarted();
    // "[addr]" is the bracketed form of URLs; the brackets are not part of the address.
    char bare[64];
    size_t n = strlen(text);
    if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
        if (n - 2 >= sizeof(bare)) {
            return false;
        }
        memcpy(bare, text + 1, n - 2);
        bare[n - 2] = '\0';
        text = bare;
    }
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;  // a literal only: never a lookup
    addrinfo* list = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &list) != 0 || list == nullptr) {
        return false;
    }
    bool found = list->ai_family == AF_INET6 && list->ai_addrlen >= sizeof(sockaddr_in6);
    if (found) {
        memcpy(address, list->ai_addr, sizeof(*address));
    }
    freeaddrinfo(list);
    return found;
}

bool LookupHost(const char* name, int32_t family, SockAddr* address) {
    // An empty name would give the local host's own address here; it names no host.
    if (name == nullptr || name[0] == '\0' || (family != AF_INET && family != AF_INET6)) {
        return false;
    }
    EnsureStarted();
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) {
        return false;
    }
    bool found = false;
    const size_t need = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    for (addrinfo* i = list; i != nullptr && !found; i = i->ai_next) {
        if (i->ai_family == family && i->ai_addrlen >= need) {
            memset(address, 0, sizeof(*address));
            memcpy(address, i->ai_addr, need);
            address->in.port = 0;
            found = true;
        }
    }
    freeaddrinfo(list);
    return found;
}

int32_t FormatAddress(const SockAddr& address, char* text, int32_t size) {
    EnsureStarted();
    char out[INET6_ADDRSTRLEN];
    const char* made = nullptr;
    if (address.in.family == AF_INET) {
        made = inet_ntop(AF_INET, const_cast<uint32_t*>(&address.in.address), out, sizeof(out));
    } else if (address.in.family == AF_INET6) {
        made = inet_ntop(AF_INET6, const_cast<uint8_t*>(address.in6.address), out, sizeof(out));
    }
    size_t length = made != nullptr ? strlen(out) : 0;
    if (made == nullptr || size <= 0 || length >= size_t(size)) {
        if (text != nullptr && size > 0) {
            text[0] = '\0';
        }
        return -1;
    }
    memcpy(text, out, length + 1);
    return int32_t(length);
}

void FormatDottedAddress(uint32_t address, char text[16]) {
    unsigned char b[4];
    memcpy(b, &address, 4);
    snprintf(text, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

uint16_t HostToNet16(uint16_t v) {
    return htons(v);
}

uint16_t NetToHost16(uint16_t v) {
    return ntohs(v);
}

}  // namespace port
}  // namespace vlt
