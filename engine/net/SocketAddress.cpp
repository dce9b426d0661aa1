#include "net/SocketAddress.h"

#include <string.h>

namespace vlt {

SocketAddress::SocketAddress() {
    memset(&m_addr, 0, sizeof m_addr);
}

bool SocketAddress::Set(const char* host, int32_t port, int32_t family) {
    uint32_t address = host != nullptr ? port::ParseDottedAddress(host) : port::kInAddrNone;
    bool resolved = true;
    if (address == port::kInAddrNone) {
        if (host == nullptr || !port::LookupHostAddress(host, &address) ||
            address == port::kInAddrNone) {
            address = 0;
            resolved = false;
        }
    }
    Set(address, port, family);
    return resolved;
}

void SocketAddress::Set(uint32_t address, int32_t port, int32_t family) {
    memset(&m_addr, 0, sizeof m_addr);
    m_addr.family = uint16_t(family);
    m_addr.address = address;
    m_addr.port = port::HostToNet16(uint16_t(port));
}

const char* SocketAddress::GetAddressText() const {
    // One text per thread: callers on different threads never overwrite each other's.
    static thread_local char text[16];
    port::FormatDottedAddress(m_addr.address, text);
    return text;
}

uint16_t SocketAddress::GetPort() const {
    return port::NetToHost16(m_addr.port);
}

uint32_t SocketAddress::GetAddress() const {
    return m_addr.address;
}

uint16_t SocketAddress::GetFamily() const {
    return m_addr.family;
}

bool ResolveHostText(const char* host, char* text) {
    uint32_t address;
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
