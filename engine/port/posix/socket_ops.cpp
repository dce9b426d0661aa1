// The layer's socket calls over the POSIX socket interface.
//
// Every descriptor is created non-blocking and close-on-exec and stays non-blocking: the
// completion machinery needs that. The blocking mode a caller sets with SockSetBlocking is kept in
// the descriptor's table entry, and the plain calls wait for readiness themselves when it says
// blocking. EINTR is retried here and nowhere else; EAGAIN becomes kErrWouldBlock for
// non-blocking callers. No send raises SIGPIPE (MSG_NOSIGNAL).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "backend.h"
#include "port/port.h"
#include "port/socket_ops.h"
#include "socket_table.h"
#include "sys_calls.h"

// Wraps the POSIX socket calls so that callers see blocking or non-blocking behaviour while the
// table's descriptors stay non-blocking underneath. A data call asks CallerBlocking for the mode,
// table entry and generation, tries the system call once through Locked, and waits in WaitReady
// only when it would block and the caller's mode is blocking. The generation taken at the start is
// checked again before each locked try and after each wait, so a call never carries on with a
// number that was closed and reused. Failures are left in errno. The rest sets options, polls one
// socket, and resolves or formats addresses.
static_assert(sizeof(vlt::port::SockAddrIn) == sizeof(struct sockaddr_in), "sockaddr_in");
static_assert(offsetof(vlt::port::SockAddrIn, port) == offsetof(struct sockaddr_in, sin_port),
              "sockaddr_in port");
static_assert(offsetof(vlt::port::SockAddrIn, address) == offsetof(struct sockaddr_in, sin_addr),
              "sockaddr_in address");
// These constants go to the system calls untranslated, so a mismatch must stop the build.
static_assert(int(vlt::port::kAfInet) == int(AF_INET) &&
                  int(vlt::port::kSockStream) == int(SOCK_STREAM) &&
                  int(vlt::port::kIpProtoTcp) == int(IPPROTO_TCP) &&
                  int(vlt::port::kSockDgram) == int(SOCK_DGRAM) &&
                  int(vlt::port::kIpProtoUdp) == int(IPPROTO_UDP),
              "socket constants");
// The layer's address structs are cast or copied straight to and from the system's, so each field
// must sit at the same offset, not merely add up to the same size.
static_assert(
    sizeof(vlt::port::SockAddrIn6) == sizeof(struct sockaddr_in6) &&
        offsetof(vlt::port::SockAddrIn6, port) == offsetof(struct sockaddr_in6, sin6_port) &&
        offsetof(vlt::port::SockAddrIn6, flowInfo) ==
            offsetof(struct sockaddr_in6, sin6_flowinfo) &&
        offsetof(vlt::port::SockAddrIn6, address) == offsetof(struct sockaddr_in6, sin6_addr) &&
        offsetof(vlt::port::SockAddrIn6, scopeId) == offsetof(struct sockaddr_in6, sin6_scope_id),
    "sockaddr_in6");
static_assert(int(vlt::port::kAfInet6) == int(AF_INET6), "AF_INET6");

namespace vlt {
namespace port {

namespace {

const struct sockaddr* AsSockAddr(const SockAddrIn& a) {
    return reinterpret_cast<const struct sockaddr*>(&a);
}

// The length follows the family, read through the IPv4 view, because both address forms keep the
// family in the same place.
socklen_t LengthOf(const SockAddr& a) {
    if (a.in.family == AF_INET)
        return sizeof(struct sockaddr_in);
    if (a.in.family == AF_INET6)
        return sizeof(struct sockaddr_in6);
    return sizeof a;  // the system reports the unknown family
}

// POSIX lets the two codes differ, so both are tested.
bool WouldBlock(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

// The blocking mode callers observe: the table's for the layer's sockets, the descriptor's own
// for any other.
bool CallerBlocking(int fd, SocketState** state, uint32_t* generation) {
    // For a table socket the kernel flag always says non-blocking, so only userBlocking tells what
    // the caller asked for. The state and generation returned here must be passed together to
    // Locked and WaitReady.
    SocketState* st = FindSocketState(fd);
    if (st && st->open.load()) {
        *state = st;
        *generation = st->generation.load();
        return st->userBlocking.load();
    }
    *state = nullptr;
    *generation = 0;
    // A descriptor fcntl rejects counts as non-blocking, so the caller's system call fails at once
    // and no wait is started.
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_NONBLOCK) == 0;
}

// Waits until `fd` is ready for `events` (or has an error or hang-up to report). Wakes at least
// every 100 ms to notice a close by another thread, after which the number may name another
// socket: false with EBADF then.
bool WaitReady(int fd, short events, SocketState* st, uint32_t generation) {
    for (;;) {
        struct pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        // The wait runs without the direction lock; holding it would keep a close that needs the
        // lock waiting for as long as the socket stays idle.
        int r = poll(&p, 1, 100);
        // Tested before the poll result is looked at, since readiness may belong to a new socket
        // under the same number. Without a table entry there is nothing to compare and the loop
        // just polls on.
        if (st && (!st->open.load() || st->generation.load() != generation)) {
            errno = EBADF;
            return false;
        }
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

// Runs one non-blocking call under the descriptor's direction lock, so that a concurrent close
// through the layer cannot hand the number to another socket in between. Retries EINTR.
template <class Call>
ssize_t Locked(SocketState* st, uint32_t generation, bool read, Call call) {
    // A descriptor outside the table has no lock or generation. If its own flag is blocking, the
    // call itself sleeps in the kernel.
    if (!st) {
        ssize_t r;
        do {
            r = call();
        } while (r < 0 && errno == EINTR);
        return r;
    }
    // Reads and writes take separate locks, so a receive does not hold up a send on the same
    // socket. Table sockets are non-blocking, so the lock is held only briefly.
    std::lock_guard<std::mutex> lock(read ? st->readLock : st->writeLock);
    // Must be tested with the lock held: a test made earlier could be outdated by a close before
    // the call runs.
    if (!st->open.load() || st->generation.load() != generation) {
        errno = EBADF;
        return -1;
    }
    ssize_t r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

// A plain data call: once for non-blocking callers, waiting for readiness for blocking ones.
template <class Call>
int32_t DataCall(SocketHandle s, bool read, Call call) {
    SocketState* st;
    uint32_t generation;
    bool blocking = CallerBlocking(s, &st, &generation);
    // Readiness is only a hint, as another thread may take the data first. The call is then tried
    // again and, if it would still block, waits again.
    for (;;) {
        ssize_t r = Locked(st, generation, read, call);
        if (r >= 0)
            return int32_t(r);
        if (!WouldBlock(errno))
            return -1;
        if (!blocking) {
            errno = kErrWouldBlock;
            return -1;
        }
        if (!WaitReady(s, read ? POLLIN : POLLOUT, st, generation))
            return -1;
    }
}

}  // namespace

int32_t StartupSockets() {
    return 0;
}

int32_t CleanupSockets() {
    return 0;
}

int32_t LastSocketError() {
    return errno;
}

void SetLastSocketError(int32_t error) {
    errno = error;
}

SocketHandle SockCreate(int32_t family, int32_t type, int32_t protocol) {
    // Setting both flags in the creating call leaves no moment in which another thread's fork and
    // exec could inherit the descriptor.
    int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return kInvalidSocket;
    // A new socket starts out blocking for its caller, although the descriptor is not. errno is
    // set after close, which may overwrite it.
    if (!OpenSocketState(fd, true)) {
        close(fd);
        errno = EMFILE;
        return kInvalidSocket;
    }
    return fd;
}

int32_t SockClose(SocketHandle s) {
    if (s < 0) {
        errno = EBADF;
        return -1;
    }
    return CloseSocketState(s);
}

// Shutting down ends traffic both ways but keeps the descriptor; SockClose is still needed to
// release it.
int32_t SockShutdownBoth(SocketHandle s) {
    return shutdown(s, SHUT_RDWR);
}

int32_t SockShutdownSend(SocketHandle s) {
    return shutdown(s, SHUT_WR);
}

int32_t SockBind(SocketHandle s, const SockAddrIn& address) {
    return bind(s, AsSockAddr(address), sizeof(struct sockaddr_in));
}

int32_t SockBind(SocketHandle s, const SockAddr& address) {
    return bind(s, reinterpret_cast<const struct sockaddr*>(&address), LengthOf(address));
}

int32_t SockListen(SocketHandle s, int32_t backlog) {
    return listen(s, backlog);
}

int32_t SockPrepareListener(SocketHandle s) {
    int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

int32_t SockMaxListenBacklog() {
    return SOMAXCONN;
}

// Widens the address to the general form; its family then makes LengthOf pass the IPv4 size again.
int32_t SockConnect(SocketHandle s, const SockAddrIn& address) {
    SockAddr any;
    memset(&any, 0, sizeof any);
    any.in = address;
    return SockConnect(s, any);
}

int32_t SockConnect(SocketHandle s, const SockAddr& address) {
    SocketState* st;
    uint32_t generation;
    bool blocking = CallerBlocking(s, &st, &generation);
    if (connect(s, reinterpret_cast<const struct sockaddr*>(&address), LengthOf(address)) == 0)
        return 0;
    int e = errno;
    // An interrupted connect goes on in the background, like one in progress.
    if (e != EINPROGRESS && e != EINTR && !WouldBlock(e))
        return -1;
    // The connect goes on in the background. The caller learns the outcome by polling with
    // SockSelect or reading SockGetPendingError.
    if (!blocking) {
        errno = kErrWouldBlock;
        return -1;
    }
    if (!WaitReady(s, POLLOUT, st, generation))
        return -1;
    // Becoming writable only means the attempt has ended, well or badly; the pending error tells
    // which. A positive result is that error, while -1 means the query failed and errno already
    // holds the reason.
    int pending = SockGetPendingError(s);
    if (pending != 0) {
        errno = pending > 0 ? pending : errno;
        return -1;
    }
    return 0;
}

int32_t SockSetBlocking(SocketHandle s, bool blocking) {
    SocketState* st = FindSocketState(s);
    if (st && st->open.load()) {
        // Only checks that the descriptor is still valid. Its flags are left alone, because
        // clearing O_NONBLOCK would let a call sleep while holding a direction lock.
        if (fcntl(s, F_GETFL) < 0)
            return -1;
        st->userBlocking.store(blocking);
        return 0;
    }
    int fl = fcntl(s, F_GETFL);
    if (fl < 0)
        return -1;
    // Outside the table the kernel flag is the mode, so it is changed directly and the other flags
    // are kept.
    return fcntl(s, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK)) < 0 ? -1 : 0;
}

SocketHandle SockAccept(SocketHandle s, SockAddrIn* peer) {
    SocketState* st;
    uint32_t generation;
    bool blocking = CallerBlocking(s, &st, &generation);
    for (;;) {
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t fd = Locked(st, generation, true, [&]() -> ssize_t {
            return VLT_SYS_ACCEPT4(s, reinterpret_cast<struct sockaddr*>(&from), &len,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
        });
        if (fd >= 0) {
            // Accepted sockets take the listener's blocking mode.
            if (!OpenSocketState(int(fd), blocking)) {
                close(int(fd));
                errno = EMFILE;
                return kInvalidSocket;
            }
            if (peer)
                memcpy(peer, &from, sizeof *peer);
            return int(fd);
        }
        if (errno == ECONNABORTED)
            continue;
        if (!WouldBlock(errno))
            return kInvalidSocket;
        if (!blocking) {
            errno = kErrWouldBlock;
            return kInvalidSocket;
        }
        if (!WaitReady(s, POLLIN, st, generation))
            return kInvalidSocket;
    }
}

int32_t SockSend(SocketHandle s, const void* data, int32_t length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    SocketState* st;
    uint32_t generation;
    bool blocking = CallerBlocking(s, &st, &generation);
    const char* p = static_cast<const char*>(data);
    int32_t done = 0;
    // A blocking send hands every byte to the kernel before it returns.
    do {
        int32_t r = DataCall(s, false, [&]() -> ssize_t {
            return VLT_SYS_SEND(s, p + done, size_t(length - done), MSG_NOSIGNAL);
        });
        if (r < 0)
            return done > 0 ? done : -1;
        done += r;
    } while (blocking && done < length);
    return done;
}

int32_t SockTrySend(SocketHandle s, const IoBuffer* buffers, uint32_t count) {
    SocketState* st = FindSocketState(s);
    // The ring's own thread hands posted sends to the kernel, so that its work on them stays off
    // the posting thread: trying here would only move that work onto the caller.
    if (st && st->backend.load() == kBackendUring)
        return 0;
    if (st && st->sendError.load() != 0) {
        errno = st->sendError.load();  // behind a failed send nothing more may go out
        return -1;
    }
    // A batch past its hand-over time leaves its sends to the workers (posted, then handed over).
    if (st && ThreadHandsOverSends())
        return 0;
    // Under the direction's lock, as the layer's own sends, whatever mode the caller set.
    const uint32_t generation = st ? st->generation.load() : 0;
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = const_cast<struct iovec*>(reinterpret_cast<const struct iovec*>(buffers));
    message.msg_iovlen = count;
    ssize_t r = Locked(st, generation, false, [&]() -> ssize_t {
        return VLT_SYS_SENDMSG(s, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    if (r >= 0)
        return int32_t(r);
    if (WouldBlock(errno))
        return 0;
    if (st)
        st->sendError.store(errno);
    return -1;
}

int32_t SockRecv(SocketHandle s, void* buffer, int32_t length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    return DataCall(s, true,
                    [&]() -> ssize_t { return VLT_SYS_RECV(s, buffer, size_t(length), 0); });
}

int32_t SockSendTo(SocketHandle s, const SockAddrIn& to, const void* data, int32_t length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    return DataCall(s, false, [&]() -> ssize_t {
        return sendto(s, data, size_t(length), MSG_NOSIGNAL, AsSockAddr(to),
                      sizeof(struct sockaddr_in));
    });
}

int32_t SockRecvFrom(SocketHandle s, SockAddrIn* from, void* buffer, int32_t length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    struct sockaddr_in a;
    // Cleared because a connected stream socket may supply no address; the caller then gets zeros
    // and not stack contents.
    memset(&a, 0, sizeof a);
    int32_t r = DataCall(s, true, [&]() -> ssize_t {
        // Reset inside the call, since each attempt may overwrite it.
        socklen_t len = sizeof a;
        return recvfrom(s, buffer, size_t(length), 0, reinterpret_cast<struct sockaddr*>(&a), &len);
    });
    if (r >= 0 && from)
        memcpy(from, &a, sizeof *from);
    return r;
}

// The length limits what the system writes to an IPv4 address. For a socket that may be IPv6, use
// the SockAddr overload.
int32_t SockGetPeerName(SocketHandle s, SockAddrIn* address) {
    socklen_t len = sizeof(struct sockaddr_in);
    return getpeername(s, reinterpret_cast<struct sockaddr*>(address), &len);
}

int32_t SockGetSockName(SocketHandle s, SockAddrIn* address) {
    socklen_t len = sizeof(struct sockaddr_in);
    return getsockname(s, reinterpret_cast<struct sockaddr*>(address), &len);
}

int32_t SockGetPeerName(SocketHandle s, SockAddr* address) {
    socklen_t len = sizeof *address;
    return getpeername(s, reinterpret_cast<struct sockaddr*>(address), &len);
}

int32_t SockGetSockName(SocketHandle s, SockAddr* address) {
    socklen_t len = sizeof *address;
    return getsockname(s, reinterpret_cast<struct sockaddr*>(address), &len);
}

// With the option off, an IPv6 socket also carries IPv4 traffic, shown as mapped addresses such as
// ::ffff:10.0.0.1. It has to be called before the socket is bound.
int32_t SockSetDualStack(SocketHandle s) {
    int off = 0;
    return setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
}

// Returns 0 for no error, a positive errno value for a pending one, or -1 if the query itself
// fails. Reading the error clears it, so a second call does not see it again.
int32_t SockGetPendingError(SocketHandle s) {
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
        return -1;
    return error;
}

int32_t SockSetNoDelay(SocketHandle s, bool on) {
    int value = on ? 1 : 0;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) < 0 ? -1 : 0;
}

// An idle time of zero or less turns keep-alive off and leaves the stored idle time as it was.
int32_t SockSetKeepAlive(SocketHandle s, int32_t idleSeconds) {
    int on = idleSeconds > 0 ? 1 : 0;
    if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
        return -1;
    if (on == 0)
        return 0;
    int idle = idleSeconds;
    return setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0 ? -1 : 0;
}

namespace {

int32_t GetIntOption(SocketHandle s, int level, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(s, level, name, &value, &len) < 0)
        return -1;
    return value;
}

}  // namespace

int32_t SockGetNoDelay(SocketHandle s) {
    const int32_t value = GetIntOption(s, IPPROTO_TCP, TCP_NODELAY);
    // The system may report any non-zero value for "on", so it is reduced to 1; -1 remains the
    // failure.
    return value < 0 ? -1 : (value != 0 ? 1 : 0);
}

int32_t SockGetKeepAlive(SocketHandle s) {
    const int32_t value = GetIntOption(s, SOL_SOCKET, SO_KEEPALIVE);
    return value < 0 ? -1 : (value != 0 ? 1 : 0);
}

int32_t SockGetKeepAliveIdle(SocketHandle s) {
    return GetIntOption(s, IPPROTO_TCP, TCP_KEEPIDLE);
}

// Returns the subset of mask that is ready. Zero usually means the time ran out, but also that the
// wait ended on a condition the mask did not ask for, such as an error with only kSelectWrite set.
uint32_t SockSelect(SocketHandle s, uint32_t mask, int32_t microseconds) {
    if (s < 0) {
        errno = EBADF;
        return kSelectFailed;
    }
    struct pollfd p;
    p.fd = s;
    p.events = 0;
    if (mask & kSelectRead)
        p.events |= POLLIN;
    if (mask & kSelectWrite)
        p.events |= POLLOUT;
    if (mask & kSelectError)
        p.events |= POLLPRI;
    p.revents = 0;
    struct timespec ts;
    // A negative time means look once without waiting. 2500000 microseconds become 2 s and
    // 500000000 ns, which keeps tv_nsec below one second as ppoll demands.
    int32_t us = microseconds < 0 ? 0 : microseconds;
    ts.tv_sec = us / 1000000;
    ts.tv_nsec = long(us % 1000000) * 1000;
    int r;
    do {
        r = ppoll(&p, 1, &ts, nullptr);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return kSelectFailed;
    // poll reports a descriptor that is not open as an event and not as a failed call, so it is
    // turned into a failure here.
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return kSelectFailed;
    }
    // A socket with a pending error (a refused connect) is reported in the error set only, not
    // as writable: a caller polling a connect must see the failure, not a finished connect.
    uint32_t seen = 0;
    // A hang-up counts as readable, because a receive then returns at once with the remaining
    // data, the end of the stream or an error.
    if ((mask & kSelectRead) && (p.revents & (POLLIN | POLLHUP)))
        seen |= kSelectRead;
    if ((mask & kSelectWrite) && (p.revents & POLLOUT) && !(p.revents & POLLERR))
        seen |= kSelectWrite;
    if ((mask & kSelectError) && (p.revents & (POLLERR | POLLPRI)))
        seen |= kSelectError;
    return seen;
}

// The result is in network byte order. inet_aton also takes shortened forms: "127.1" gives
// 127.0.0.1.
uint32_t ParseDottedAddress(const char* text) {
    struct in_addr a;
    if (!text || inet_aton(text, &a) == 0)
        return kInAddrNone;
    return a.s_addr;
}

// Yields the first IPv4 address in network byte order and leaves *address untouched on failure.
// The call blocks while the name is resolved.
bool LookupHostAddress(const char* name, uint32_t* address) {
    if (!name)
        return false;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Without a socket type the resolver may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0 || !list)
        return false;
    bool found = false;
    for (struct addrinfo* i = list; i; i = i->ai_next) {
        if (i->ai_family == AF_INET && i->ai_addrlen >= sizeof(struct sockaddr_in)) {
            *address = reinterpret_cast<const struct sockaddr_in*>(i->ai_addr)->sin_addr.s_addr;
            found = true;
            break;
        }
    }
    freeaddrinfo(list);
    return found;
}

bool ParseIPv6Address(const char* text, SockAddrIn6* address) {
    if (!text)
        return false;
    // "[addr]" is the bracketed form of URLs; the brackets are not part of the address.
    char bare[64];
    size_t n = strlen(text);
    if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
        // One byte is kept for the terminator, so at most 63 characters fit. "[::1]" has n = 5:
        // three characters are copied and bare[3] ends the string.
        if (n - 2 >= sizeof bare)
            return false;
        memcpy(bare, text + 1, n - 2);
        bare[n - 2] = '\0';
        text = bare;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;  // a literal only: never a lookup (the scope may be a name)
    struct addrinfo* list = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &list) != 0 || !list)
        return false;
    bool found = list->ai_family == AF_INET6 && list->ai_addrlen >= sizeof(struct sockaddr_in6);
    // Copies the whole structure, so the scope of a link-local literal such as fe80::1%eth0 is
    // kept.
    if (found)
        memcpy(address, list->ai_addr, sizeof *address);
    freeaddrinfo(list);
    return found;
}

bool LookupHost(const char* name, int32_t family, SockAddr* address) {
    // Only one definite family is accepted, because it decides how many bytes are copied below.
    if (!name || (family != AF_INET && family != AF_INET6))
        return false;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0 || !list)
        return false;
    bool found = false;
    for (struct addrinfo* i = list; i && !found; i = i->ai_next) {
        socklen_t need =
            family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
        if (i->ai_family == family && i->ai_addrlen >= need) {
            // Clearing first leaves no old bytes behind the shorter IPv4 form.
            memset(address, 0, sizeof *address);
            memcpy(address, i->ai_addr, need);
            // The port lies at the same offset in both families, so this clears it for IPv6 too;
            // the caller fills in its own.
            address->in.port = 0;
            found = true;
        }
    }
    freeaddrinfo(list);
    return found;
}

int32_t FormatAddress(const SockAddr& address, char* text, int32_t size) {
    char out[INET6_ADDRSTRLEN];
    const char* made = nullptr;
    if (address.in.family == AF_INET)
        made = inet_ntop(AF_INET, &address.in.address, out, sizeof out);
    else if (address.in.family == AF_INET6)
        made = inet_ntop(AF_INET6, address.in6.address, out, sizeof out);
    size_t length = made ? strlen(out) : 0;
    if (!made || size <= 0 || length >= size_t(size)) {
        if (text && size > 0)
            text[0] = '\0';
        return -1;
    }
    memcpy(text, out, length + 1);
    return int32_t(length);
}

void FormatDottedAddress(uint32_t address, char text[16]) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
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
