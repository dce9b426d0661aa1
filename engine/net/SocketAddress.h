// SocketAddress: one IPv4 or IPv6 address with port, kept exactly as the socket calls take it (the
// platform's sockaddr_in or sockaddr_in6, in network byte order). The IPv4 form fills the first 16
// bytes (family, port, address, 8 zero bytes) and the rest stays zero. A plain value: copied
// freely, owns nothing, no lock; any thread may use its own copy.
//
// Free functions beside it: host-name resolution to dotted text and the socket library's
// start-up and clean-up.
#ifndef VLT_NET_SOCKETADDRESS_H
#define VLT_NET_SOCKETADDRESS_H

#include <stdint.h>

#include "port/socket_ops.h"

namespace vlt {

class SocketAddress {
  public:
    // The longest address text with its terminator ("ffff:...:255.255.255.255").
    enum { kMaxTextLength = 46 };

    SocketAddress();  // all zero

    // Host text, `port` in host order. `family` says what the host may be:
    //   kAfInet    IPv4 only: dotted text first (every form the classic parser accepts: "a.b.c.d",
    //              "a.b.c", "a.b", "a", with octal and hex parts), then a name lookup for an IPv4
    //              address. A host that gives none is 0.0.0.0.
    //   kAfUnspec  either: the IPv4 forms, then an IPv6 literal ("::1", "[::]", "fe80::1%2"),
    //              then a name lookup that takes the name's first IPv4 address, or its first IPv6
    //              address when it has none. A host that gives none is 0.0.0.0.
    //   kAfInet6   IPv6 only: a literal, then a lookup for an IPv6 address; otherwise "::".
    // A lookup blocks the calling thread.
    void Set(const char* host, int32_t port, int32_t family);
    // An IPv4 `address` in network byte order, stored unchanged; `port` in host order.
    void Set(uint32_t address, int32_t port, int32_t family);
    // The system's form of either family, as a name query returns it.
    void Set(const port::SockAddr& address);

    // Numeric text of the address, IPv4 dotted or IPv6. The text belongs to the calling thread
    // and stays valid until that thread's next call; copy it before calling again.
    const char* GetAddressText() const;
    // The same into `text` of `size` bytes: its length, or -1 with "" when it does not fit.
    int32_t GetAddressText(char* text, int32_t size) const;
    uint16_t GetPort() const;     // host order
    uint32_t GetAddress() const;  // IPv4 in network order; 0 for IPv6
    uint16_t GetFamily() const;
    bool IsIPv6() const { return m_addr.in.family == port::kAfInet6; }
    // An IPv4 peer of a dual-stack socket appears as an IPv4-mapped IPv6 address
    // (::ffff:a.b.c.d); this is the same peer in the IPv4 form, any other address unchanged.
    SocketAddress Unmapped() const;

    const port::SockAddr& GetSockAddr() const { return m_addr; }
    port::SockAddr& GetSockAddr() { return m_addr; }

  private:
    port::SockAddr m_addr;
};

// Looks `host` up and writes its first IPv4 address as "a.b.c.d" into `text` (at least 16 bytes).
// False when the lookup fails (`text` untouched). Blocks the calling thread.
bool ResolveHostText(const char* host, char* text);

// The socket library's process-wide start-up and clean-up; 0 on success.
int32_t StartupSockets();
int32_t CleanupSockets();

}  // namespace vlt

#endif  // VLT_NET_SOCKETADDRESS_H
