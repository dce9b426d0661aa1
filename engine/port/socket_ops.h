// The layer's socket calls: the only place the engine reaches the platform's socket interface.
// Each call is the platform's call with its result; interrupted calls are retried here, and would-
// block results are reported as kErrWouldBlock, never retried by callers. Errors are the
// platform's own codes (errno on POSIX, Windows Sockets codes on Windows), read with
// LastSocketError() right after the failing call.
//
// Every socket the layer creates is close-on-exec, and no send ever raises a signal. The layer
// keeps descriptors non-blocking underneath where its completion machinery needs it; the
// blocking mode set with SockSetBlocking is what callers of SockConnect, SockAccept, SockSend and
// SockRecv observe.
#ifndef VLT_PORT_SOCKET_OPS_H
#define VLT_PORT_SOCKET_OPS_H

#include <stdint.h>

#include "port_types.h"
#include "vlt/engine.h"

namespace vlt {
namespace port {

// Opaque 16-byte IPv4 address as the socket calls take it (family, port and address in network
// byte order, 8 zero bytes): laid out as the platform's sockaddr_in.
struct SockAddrIn {
    uint16_t family;
    uint16_t port;     // network byte order
    uint32_t address;  // network byte order
    uint8_t zero[8];
};
static_assert(sizeof(SockAddrIn) == 16, "an IPv4 socket address is 16 bytes");

// An IPv6 address with port as the socket calls take it, laid out as the platform's sockaddr_in6
// (family and port where SockAddrIn has them, then flow information, the address and the scope,
// all as the system keeps them).
struct SockAddrIn6 {
    uint16_t family;
    uint16_t port;  // network byte order
    uint32_t flowInfo;
    uint8_t address[16];
    uint32_t scopeId;
};
static_assert(sizeof(SockAddrIn6) == 28, "an IPv6 socket address is 28 bytes");

// An address of either family; `in.family` tells which (both forms keep family and port at the
// same offsets). Zeroed, it is no address of any family.
union SockAddr {
    SockAddrIn in;
    SockAddrIn6 in6;
};
static_assert(sizeof(SockAddr) == 28, "the larger of the two forms");

// kAfInet6 is the platform's own value (port_types.h); kAfUnspec asks for either family.
enum { kAfUnspec = 0, kAfInet = 2 };
enum { kSockStream = 1, kSockDgram = 2 };
enum { kIpProtoTcp = 6, kIpProtoUdp = 17 };
enum { kSelectRead = 1, kSelectWrite = 2, kSelectError = 4 };
enum : uint32_t { kSelectFailed = 0x80000000u };
enum : uint32_t { kInAddrNone = 0xFFFFFFFFu };

int32_t StartupSockets();  // 0 on success
int32_t CleanupSockets();  // 0 on success

int32_t LastSocketError();
void SetLastSocketError(int32_t error);

SocketHandle SockCreate(int32_t family, int32_t type,
                        int32_t protocol);  // kInvalidSocket on failure
int32_t SockClose(SocketHandle s);          // 0 on success
int32_t SockShutdownBoth(SocketHandle s);
// Ends the sending direction only (the peer reads an end of stream after the bytes already
// handed over); receiving goes on.
int32_t SockShutdownSend(SocketHandle s);
int32_t SockBind(SocketHandle s, const SockAddrIn& address);
int32_t SockListen(SocketHandle s, int32_t backlog);
// Before a listening socket's bind: a restarted server can bind its port while connections of the
// previous one linger (POSIX: SO_REUSEADDR), and no other socket can take the port from it
// (Windows: SO_EXCLUSIVEADDRUSE; its SO_REUSEADDR would let another process steal the port).
int32_t SockPrepareListener(SocketHandle s);  // 0 on success
int32_t SockMaxListenBacklog();               // the system's largest backlog (SOMAXCONN)
int32_t SockConnect(SocketHandle s, const SockAddrIn& address);  // -1 + kErrWouldBlock: in progress
int32_t SockSetBlocking(SocketHandle s, bool blocking);
SocketHandle SockAccept(SocketHandle s, SockAddrIn* peer);
int32_t SockSend(SocketHandle s, const void* data, int32_t length);
// A gathered send tried once on the calling thread, never waiting whatever the socket's blocking
// mode, for a caller that posts what is left: the bytes the system took now, or -1 with the
// error. 0 when it would block, and always 0 where trying is not worth it: on a socket bound to
// an io_uring port (its ring thread hands posted sends to the kernel off the posting thread) and
// on Windows (connection sockets stay blocking for their overlapped operations, so a plain send
// could wait). No completion comes for it. The caller must have no send of the socket in
// flight, or the bytes would overtake it. The buffers total less than 2 GiB.
int32_t SockTrySend(SocketHandle s, const IoBuffer* buffers, uint32_t count);
int32_t SockRecv(SocketHandle s, void* buffer, int32_t length);
int32_t SockSendTo(SocketHandle s, const SockAddrIn& to, const void* data, int32_t length);
int32_t SockRecvFrom(SocketHandle s, SockAddrIn* from, void* buffer, int32_t length);
int32_t SockGetPeerName(SocketHandle s, SockAddrIn* address);
int32_t SockGetSockName(SocketHandle s, SockAddrIn* address);
int32_t SockGetPendingError(SocketHandle s);  // SO_ERROR; -1 when the query fails
// Either family; the length handed to the system follows the address's family.
int32_t SockBind(SocketHandle s, const SockAddr& address);
int32_t SockConnect(SocketHandle s, const SockAddr& address);  // as the IPv4 form
int32_t SockGetPeerName(SocketHandle s, SockAddr* address);
int32_t SockGetSockName(SocketHandle s, SockAddr* address);
// An IPv6 socket that also takes IPv4 peers (as IPv4-mapped addresses); 0 on success, -1 where
// the system refuses (the socket then serves IPv6 only).
int32_t SockSetDualStack(SocketHandle s);
// TCP options of a connected or connecting socket; 0 on success.
int32_t SockSetNoDelay(SocketHandle s, bool on);  // true: small writes are not coalesced
// Keep-alive probes after `idleSeconds` without traffic; 0 turns them off.
int32_t SockSetKeepAlive(SocketHandle s, int32_t idleSeconds);
// What the two above set, for tests and diagnostics: 1 on, 0 off, -1 when the query fails; the
// keep-alive idle time in seconds, or -1 where the system does not report it.
int32_t SockGetNoDelay(SocketHandle s);
int32_t SockGetKeepAlive(SocketHandle s);
int32_t SockGetKeepAliveIdle(SocketHandle s);
// Waits up to `microseconds` for the conditions in `mask` (kSelect*) on one socket; returns the
// conditions seen, or kSelectFailed.
uint32_t SockSelect(SocketHandle s, uint32_t mask, int32_t microseconds);

// Addresses.
uint32_t ParseDottedAddress(const char* text);                // inet_addr's forms; kInAddrNone
bool LookupHostAddress(const char* name, uint32_t* address);  // first IPv4 address, thread-safe
void FormatDottedAddress(uint32_t address, char text[16]);    // "a.b.c.d"
// An IPv6 literal ("::1", "[::1]", "fe80::1%2") into `address` (port 0). False for other text.
bool ParseIPv6Address(const char* text, SockAddrIn6* address);
// The first address of `family` (kAfInet or kAfInet6) that `name` resolves to, port 0. Blocks
// the calling thread; thread-safe.
bool LookupHost(const char* name, int32_t family, SockAddr* address);
// The address's numeric text, without the port, into `text` (`size` bytes, terminated). Returns
// its length; -1 when the family is neither or the text does not fit (`text` is then "" if
// `size` > 0).
int32_t FormatAddress(const SockAddr& address, char* text, int32_t size);
uint16_t HostToNet16(uint16_t v);
uint16_t NetToHost16(uint16_t v);

}  // namespace port
}  // namespace vlt

#endif  // VLT_PORT_SOCKET_OPS_H
