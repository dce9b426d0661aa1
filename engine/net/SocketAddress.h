// SocketAddress: one IPv4 address with port, kept exactly as the socket calls take it (16 bytes:
// family, port and address in network byte order, 8 zero bytes). A plain value: copied freely,
// owns nothing, no lock; any thread may use its own copy.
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
    SocketAddress();  // all zero

    // Host text: dotted text first (every form the classic parser accepts: "a.b.c.d", "a.b.c",
    // "a.b", "a", with octal and hex parts), then a name lookup for an IPv4 address that blocks
    // the calling thread. False when the host cannot be resolved (the address is then 0.0.0.0,
    // which the caller must not use). `port` in host order.
    bool Set(const char* host, int32_t port, int32_t family);
    // `address` in network byte order, stored unchanged; `port` in host order.
    void Set(uint32_t address, int32_t port, int32_t family);

    // Dotted text of the address. The text belongs to the calling thread and stays valid until
    // that thread's next call; copy it before calling again.
    const char* GetAddressText() const;
    uint16_t GetPort() const;     // host order
    uint32_t GetAddress() const;  // network order
    uint16_t GetFamily() const;

    const port::SockAddrIn& GetSockAddr() const { return m_addr; }
    port::SockAddrIn& GetSockAddr() { return m_addr; }

  private:
    port::SockAddrIn m_addr;
};
static_assert(sizeof(SocketAddress) == 16, "a socket address is the 16-byte IPv4 form");

// Looks `host` up and writes its first IPv4 address as "a.b.c.d" into `text` (at least 16 bytes).
// False when the lookup fails (`text` untouched). Blocks the calling thread.
bool ResolveHostText(const char* host, char* text);

// The socket library's process-wide start-up and clean-up; 0 on success.
int32_t StartupSockets();
int32_t CleanupSockets();

}  // namespace vlt

#endif  // VLT_NET_SOCKETADDRESS_H
