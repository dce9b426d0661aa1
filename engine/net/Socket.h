// Socket: one socket handle with the connection state the engine reads and the record of why,
// and with which socket error, it was closed. Base of every network object of the engine.
//
// Owns its handle: the destructor closes it. Not copyable: two owners of one handle would close
// it twice, the second time perhaps closing an unrelated socket that reuses the number; a handle
// moves between sockets only with Attach. No lock: the owner serialises calls. GetState and
// GetHandle may be read from another thread while the owner closes (the engine tolerates a stale
// value there).
#ifndef VLT_NET_SOCKET_H
#define VLT_NET_SOCKET_H

#include <stdint.h>

#include "net/SocketAddress.h"
#include "port/socket_ops.h"
#include "vlt/engine.h"

namespace vlt {

class Socket {
  public:
    enum {
        kStateClosed = 0,      // no handle, or a handle not yet connected
        kStateConnecting = 1,  // a non-blocking connect is in progress
        kStateConnected = 2,
        kStateListening = 3,
    };
    enum { kListenBacklog = 64 };
    enum { kCloseReasonConnectFailed = 1000 };

    Socket();
    Socket(SocketHandle handle, int32_t state);  // as Attach(handle, state)
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Closes the handle if one is open, recording no reason.
    virtual ~Socket();
    // Closes any open handle (no reason), then opens a new one. True when a handle was obtained;
    // the state is 0 either way.
    virtual bool Create(int32_t family, int32_t type, int32_t protocol);

    // Closes the handle if one is open; handle none, state 0. The reason and error stay.
    void Close();
    // With a handle open: records `reason` and the thread's current socket error, shuts both
    // directions down and closes. With none open nothing is recorded, so the first close's
    // reason and error stay; nor after RecordClose, whose record stays too. Returns 1.
    int32_t Close(int32_t reason);
    // Close(reason) recording `error` instead of the thread's socket error.
    int32_t Close(int32_t reason, int32_t error);
    // The first close without giving the handle up: with a handle open and no close recorded yet,
    // records `reason` and `error`, sets state 0 and keeps the handle, so that its owner can
    // still hand bytes over before it closes it (ShutdownSend, then Close()). True when this
    // call made the record.
    bool RecordClose(int32_t reason, int32_t error);
    // A close is recorded and the handle is still open.
    bool IsClosing() const { return m_bCloseRecorded && m_hSocket != port::kInvalidSocket; }
    // Shuts the sending direction down; the handle stays open.
    void ShutdownSend();

    // Close(), then take `handle` with `state`.
    void Attach(SocketHandle handle, int32_t state);
    // Close(), then take over `other`'s handle and state; `other` is left with no handle and
    // state 0 (its reason and error stay), so exactly one socket owns the handle.
    void Attach(Socket& other);

    bool Bind(const SocketAddress& address);
    // Opens a fresh handle of the address's family unless one of that family is open in state 0,
    // binds, listens (backlog 64); state 3. A fresh IPv6 handle is made dual-stack where the
    // system allows, so that one on "::" takes IPv4 clients too.
    bool Listen(const SocketAddress& address);
    // Opens a fresh handle of the address's family unless one of that family is open in state 0,
    // then connects. Blocking: state 2 on success. Non-blocking: state 1 when the connect is
    // under way (or finished at once), and PollConnect reports the outcome. False on any other
    // failure (the handle stays open).
    bool Connect(const SocketAddress& address, bool nonBlocking);
    // For state 1: true once connected (state 2). A failed connect closes with reason 1000 and
    // the connect's own error; false then and while still connecting.
    bool PollConnect();
    // Blocking accept; on success `target` takes the new handle with state 2.
    bool Accept(Socket& target);
    // Waits up to `microseconds` for the conditions in `mask` (1 readable, 2 writable, 4 error);
    // returns those seen, or 0x80000000 when the wait itself failed.
    uint32_t Select(uint32_t mask, int32_t microseconds);
    bool SetBlocking(bool blocking);

    // The platform's results (bytes, or -1 with the socket error set). Datagrams: IPv4 only.
    int32_t Send(const void* data, int32_t length);
    int32_t Receive(void* buffer, int32_t length);
    int32_t SendTo(const SocketAddress& address, const void* data, int32_t length);
    int32_t ReceiveFrom(SocketAddress& address, void* buffer, int32_t length);

    // All zero when the query fails.
    SocketAddress GetPeerName() const;
    SocketAddress GetSockName() const;

    SocketHandle GetHandle() const { return m_hSocket; }
    // The family of the handle this socket created last (kAfInet until then).
    int32_t GetFamily() const { return m_iFamily; }
    int32_t GetState() const { return m_iState; }
    int32_t GetCloseReason() const { return m_iCloseReason; }
    int32_t GetCloseError() const { return m_iCloseError; }
    static int32_t GetLastSocketError();

  protected:
    int32_t m_iCloseReason;
    int32_t m_iCloseError;
    SocketHandle m_hSocket;
    int32_t m_iState;
    int32_t m_iFamily;
    bool m_bCloseRecorded;  // RecordClose or Close(reason) ran on the open handle

  private:
    bool HasFreshHandle(int32_t family) const;
};

}  // namespace vlt

#endif  // VLT_NET_SOCKET_H
