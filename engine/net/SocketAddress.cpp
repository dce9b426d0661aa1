/*
 * Turns host text, raw IPv4 values and system address records into one stored socket address, and
 * reads it back as text, port or number. The Set overloads clear the whole storage before filling
 * it, so nothing of an earlier, longer address survives. The stored family then steers the
 * readers, which choose the IPv4 or IPv6 view by it.
 */
#include "net/SocketAddress.h"

#include <string.h>

namespace vlt {

namespace {

const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

SocketAddress::SocketAddress() {
    memset(&m_addr, 0, sizeof m_addr);
}

void SocketAddress::Set(const char* host, int32_t port, int32_t family) {
    if (family != port::kAfInet6) {
        uint32_t address = port::ParseDottedAddress(host);
        if (address != port::kInAddrNone) {
            Set(address, port, port::kAfInet);
            return;
        }
    }
    memset(&m_addr, 0, sizeof m_addr);
    if (family != port::kAfInet && port::ParseIPv6Address(host, &m_addr.in6)) {
        // Family and port sit at the same offsets in both address forms, so the IPv4 view serves
        // to set the port of an IPv6 address too.
        m_addr.in.port = port::HostToNet16(uint16_t(port));
        return;
    }
    // IPv4 first for a name: a name with both kinds of address keeps the address it had when the
    // engine took IPv4 only.
    if (family != port::kAfInet6) {
        uint32_t address;
        if (port::LookupHostAddress(host, &address) && address != port::kInAddrNone) {
            Set(address, port, port::kAfInet);
            return;
        }
    }
    if (family == port::kAfInet || !port::LookupHost(host, port::kAfInet6, &m_addr)) {
        memset(&m_addr, 0, sizeof m_addr);
        m_addr.in.family =
            uint16_t(family == port::kAfInet6 ? int32_t(port::kAfInet6) : int32_t(port::kAfInet));
    }
    m_addr.in.port = port::HostToNet16(uint16_t(port));
}

void SocketAddress::Set(uint32_t address, int32_t port, int32_t family) {
    memset(&m_addr, 0, sizeof m_addr);
    m_addr.in.family = uint16_t(family);
    m_addr.in.address = address;
    // The cast keeps the low 16 bits: a `port` of 65616 would be stored as 80.
    m_addr.in.port = port::HostToNet16(uint16_t(port));
}

// `address` must not be this object's own storage, which is cleared before it is read. A family
// other than the two handled leaves everything zero.
void SocketAddress::Set(const port::SockAddr& address) {
    memset(&m_addr, 0, sizeof m_addr);
    if (address.in.family == port::kAfInet) {
        m_addr.in = address.in;
    } else if (address.in.family == port::kAfInet6) {
        m_addr.in6 = address.in6;
    }
}

const char* SocketAddress::GetAddressText() const {
    // One text per thread: callers on different threads never overwrite each other's.
    static thread_local char text[kMaxTextLength];
    if (m_addr.in.family == port::kAfInet6) {
        GetAddressText(text, sizeof text);
    } else {
        // Any family but IPv6 shows its IPv4 bytes, as the zeroed address shows 0.0.0.0.
        port::FormatDottedAddress(m_addr.in.address, text);
    }
    return text;
}

int32_t SocketAddress::GetAddressText(char* text, int32_t size) const {
    return port::FormatAddress(m_addr, text, size);
}

uint16_t SocketAddress::GetPort() const {
    return port::NetToHost16(m_addr.in.port);
}

uint32_t SocketAddress::GetAddress() const {
    // In the IPv6 form these four bytes hold the flow information, not part of the address, hence
    // the 0.
    return m_addr.in.family == port::kAfInet6 ? 0 : m_addr.in.address;
}

uint16_t SocketAddress::GetFamily() const {
    return m_addr.in.family;
}

SocketAddress SocketAddress::Unmapped() const {
    if (m_addr.in.family != port::kAfInet6 ||
        memcmp(m_addr.in6.address, kMappedPrefix, sizeof kMappedPrefix) != 0) {
        return *this;
    }
    uint32_t address;
    memcpy(&address, m_addr.in6.address + 12, 4);
    SocketAddress v4;
    v4.Set(address, GetPort(), port::kAfInet);
    return v4;
}

bool ResolveHostText(const char* host, char* text) {
    uint32_t address;
    // `text` is tested first, so a null one returns without a blocking lookup.
    if (!text || !port::LookupHostAddress(host, &address))
        return false;
    port::FormatDottedAddress(address, text);
    return true;
}

int32_t StartupSockets() {
    return port::StartupSockets();
}

int32_t CleanupSockets() {
    return port::CleanupSockets();
}

}  // namespace vlt
