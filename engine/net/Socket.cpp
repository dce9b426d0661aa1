/*
 * Takes one socket handle from opening through connect or listen, transfer and close, making the
 * platform calls through the port layer. Handle, state and family together decide whether Listen
 * and Connect reuse the present handle or replace it through Create. A non-blocking Connect leaves
 * its outcome to PollConnect, which the owner calls until the state is no longer connecting.
 * Closes that carry a reason go through RecordClose, so the first reason given for a handle wins;
 * plain Close() clears that mark for the next handle.
 */
#include "net/Socket.h"

#include <string.h>

namespace vlt {

Socket::Socket()
    : m_iCloseReason(0),
      m_iCloseError(0),
      m_hSocket(port::kInvalidSocket),
      m_iState(kStateClosed),
      m_iFamily(port::kAfInet),
      m_bCloseRecorded(false) {}

// Delegating to the default constructor matters: Attach starts with Close(), which would otherwise
// read an uninitialised m_hSocket and might close some unrelated handle.
Socket::Socket(SocketHandle handle, int32_t state) : Socket() {
    Attach(handle, state);
}

Socket::~Socket() {
    Close();
}

bool Socket::Create(int32_t family, int32_t type, int32_t protocol) {
    Close();
    m_hSocket = port::SockCreate(family, type, protocol);
    m_iState = kStateClosed;
    // Stored even when no handle was obtained; HasFreshHandle tests the handle as well, so the
    // family alone never makes a socket reusable.
    m_iFamily = family;
    return m_hSocket != port::kInvalidSocket;
}

void Socket::Close() {
    if (m_hSocket != port::kInvalidSocket) {
        // The layer completes any operation still posted on the handle with "aborted".
        port::SockClose(m_hSocket);
    }
    m_hSocket = port::kInvalidSocket;
    m_iState = kStateClosed;
    m_bCloseRecorded = false;
}

int32_t Socket::Close(int32_t reason) {
    // The error is read as an argument, before the shutdown and close calls can overwrite the
    // thread's value.
    return Close(reason, port::LastSocketError());
}

int32_t Socket::Close(int32_t reason, int32_t error) {
    if (m_hSocket != port::kInvalidSocket) {
        // The result is ignored on purpose: after RecordClose(5, 104), a later Close(7, 0) records
        // nothing, still closes the handle, and leaves 5 and 104 to be read.
        RecordClose(reason, error);
        port::SockShutdownBoth(m_hSocket);
        Close();
    }
    return 1;
}

bool Socket::RecordClose(int32_t reason, int32_t error) {
    if (m_hSocket == port::kInvalidSocket || m_bCloseRecorded) {
        return false;
    }
    m_iCloseReason = reason;
    m_iCloseError = error;
    m_iState = kStateClosed;
    m_bCloseRecorded = true;
    return true;
}

void Socket::ShutdownSend() {
    if (m_hSocket != port::kInvalidSocket) {
        port::SockShutdownSend(m_hSocket);
    }
}

// `handle` must not be the one this socket already holds, since Close() would close it before it
// is stored again. The family is left as it was.
void Socket::Attach(SocketHandle handle, int32_t state) {
    Close();
    m_hSocket = handle;
    m_iState = state;
}

void Socket::Attach(Socket& other) {
    if (&other == this)
        return;
    SocketHandle handle = other.m_hSocket;
    int32_t state = other.m_iState;
    // `other` gives the handle up before this socket takes it, so at no point do two sockets own
    // it.
    other.m_hSocket = port::kInvalidSocket;
    other.m_iState = kStateClosed;
    other.m_bCloseRecorded = false;
    Attach(handle, state);
    m_iFamily = other.m_iFamily;
}

bool Socket::Bind(const SocketAddress& address) {
    return port::SockBind(m_hSocket, address.GetSockAddr()) >= 0;
}

bool Socket::Listen(const SocketAddress& address) {
    // Reusing an open handle lets a caller Create it and set options first. Dual-stack mode is
    // requested only for a handle opened here; one made by the caller keeps its own setting.
    if (!HasFreshHandle(address.GetFamily())) {
        if (!Create(address.GetFamily(), port::kSockStream, port::kIpProtoTcp))
            return false;
        // On "::" IPv4 clients come too, where the system allows; on any other IPv6 address
        // only IPv6 ones can. Where it is refused the listener serves IPv6 alone.
        if (address.IsIPv6())
            port::SockSetDualStack(m_hSocket);
    }
    if (!Bind(address))
        return false;
    if (port::SockListen(m_hSocket, kListenBacklog) < 0)
        return false;
    m_iState = kStateListening;
    return true;
}

bool Socket::Connect(const SocketAddress& address, bool nonBlocking) {
    if (!HasFreshHandle(address.GetFamily())) {
        if (!Create(address.GetFamily(), port::kSockStream, port::kIpProtoTcp))
            return false;
    }
    if (nonBlocking && !SetBlocking(false))
        return false;
    if (port::SockConnect(m_hSocket, address.GetSockAddr()) == 0) {
        // A connect that finishes at once is still reported as connecting, so a non-blocking
        // caller has a single path to success, through PollConnect.
        m_iState = nonBlocking ? kStateConnecting : kStateConnected;
        return true;
    }
    if (nonBlocking && port::LastSocketError() == port::kErrWouldBlock) {
        m_iState = kStateConnecting;
        return true;
    }
    return false;
}

bool Socket::PollConnect() {
    if (m_iState != kStateConnecting)
        return false;
    // A wait of 0 makes this a poll that does not hold up the caller. When neither condition is
    // seen, the state stays connecting and the next call asks again.
    uint32_t seen = Select(port::kSelectWrite | port::kSelectError, 0);
    if (seen != port::kSelectFailed && (seen & port::kSelectWrite)) {
        m_iState = kStateConnected;
        return true;
    }
    if (seen == port::kSelectFailed || (seen & port::kSelectError)) {
        // The thread's socket error says nothing about the connect at this point; the socket's
        // pending error is the connect's own (refused, unreachable, timed out). Make it the one
        // the close records.
        int32_t pending = port::SockGetPendingError(m_hSocket);
        // With no positive pending error, the thread's error stays as it is and Close(reason)
        // records that instead.
        if (pending > 0)
            port::SetLastSocketError(pending);
        Close(kCloseReasonConnectFailed);
    }
    return false;
}

bool Socket::Accept(Socket& target) {
    port::SockAddrIn peer;
    SocketHandle handle = port::SockAccept(m_hSocket, &peer);
    if (handle == port::kInvalidSocket)
        return false;
    // Reached only with a valid new handle, so a failed accept leaves `target` and its connection
    // untouched. The peer address is dropped here; GetPeerName can fetch it later.
    target.Attach(handle, kStateConnected);
    return true;
}

uint32_t Socket::Select(uint32_t mask, int32_t microseconds) {
    return port::SockSelect(m_hSocket, mask, microseconds);
}

bool Socket::SetBlocking(bool blocking) {
    return port::SockSetBlocking(m_hSocket, blocking) == 0;
}

int32_t Socket::Send(const void* data, int32_t length) {
    return port::SockSend(m_hSocket, data, length);
}

int32_t Socket::Receive(void* buffer, int32_t length) {
    return port::SockRecv(m_hSocket, buffer, length);
}

int32_t Socket::SendTo(const SocketAddress& address, const void* data, int32_t length) {
    return port::SockSendTo(m_hSocket, address.GetSockAddr().in, data, length);
}

int32_t Socket::ReceiveFrom(SocketAddress& address, void* buffer, int32_t length) {
    return port::SockRecvFrom(m_hSocket, &address.GetSockAddr().in, buffer, length);
}

SocketAddress Socket::GetPeerName() const {
    SocketAddress address;
    if (port::SockGetPeerName(m_hSocket, &address.GetSockAddr()) < 0)
        address = SocketAddress();
    return address;
}

SocketAddress Socket::GetSockName() const {
    SocketAddress address;
    if (port::SockGetSockName(m_hSocket, &address.GetSockAddr()) < 0)
        address = SocketAddress();
    return address;
}

// The family must match because a handle serves the one it was created for: after Create for IPv4,
// a Connect to an IPv6 address closes that handle and opens another.
bool Socket::HasFreshHandle(int32_t family) const {
    return m_hSocket != port::kInvalidSocket && m_iState == kStateClosed && m_iFamily == family;
}

int32_t Socket::GetLastSocketError() {
    return port::LastSocketError();
}

}  // namespace vlt
