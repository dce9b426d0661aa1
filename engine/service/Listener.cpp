// Listener: pre-posted accepts, the accept completion, and the announcement of accepted
// connections, ES_ANNOUNCE_PER_FRAME per frame, oldest first.
#include "service/Listener.h"

#include <new>

#include "buffer/BufferFactory.h"
#include "buffer/IDataBuffer.h"
#include "conn/AcceptedConnection.h"
#include "port/port.h"
#include "port/socket_ops.h"
#include "settings/EngineCounters.h"
#include "settings/EngineLog.h"

namespace vlt {

namespace {

typedef zkit::zScopedLock<zkit::zCriticalSection> Guard;

// Holds a connection list's own lock for a scope.
class ListGuard {
  public:
    explicit ListGuard(ConnectionList& list) : m_list(list) { m_list.Lock(); }
    ~ListGuard() { m_list.Unlock(); }

  private:
    ConnectionList& m_list;
};

// Address block sizes handed to the accept: local and remote, each the larger address form (IPv6,
// 28 bytes) plus the 16 bytes of slack the system asks for.
const uint32_t kAcceptAddressLength = sizeof(port::SockAddr) + 16;
// How long a stopping listener waits for its cancelled accepts to come back.
const uint32_t kAcceptDrainLimitMs = 10000;
// Back-off between the frame's attempts to post accepts while posting fails: doubling from the
// first to the last figure.
const uint32_t kRetryFirstMs = 10;
const uint32_t kRetryLastMs = 1000;

thread_local Listener* t_pLastAdded = nullptr;

}  // namespace

Listener::Listener(IServiceHost* host, IServiceHandler* handler)
    : Service(host, handler),
      RegisteredSocket(),
      m_lOutstandingAccepts(0),
      m_bParked(false),
      m_uRetryDelayMs(0) {
    m_retryTimer.Reset();
}

Listener::~Listener() {
    // Tick and Stop use this part; no thread may run them once it starts to go.
    RequestStop();
    Wait(0);
    Close(CLOSE_THREAD_FAILED);
    WaitForAccepts();
    Retire();
    DiscardPending();
}

Listener* Listener::GetLastAdded() {
    return t_pLastAdded;
}

void Listener::SetLastAdded(Listener* listener) {
    t_pLastAdded = listener;
}

bool Listener::Open(const SocketAddress& address) {
    Guard lock(m_listenLock);
    if (!Create(address.GetFamily(), port::kSockStream, port::kIpProtoTcp)) {
        return false;
    }
    if (address.IsIPv6()) {
        // On "::" IPv4 clients come too, where the system allows; where it is refused the
        // listener serves IPv6 alone.
        port::SockSetDualStack(GetHandle());
    }
    int32_t backlog = GetSettings().GetInt(ES_LISTEN_BACKLOG);
    if (backlog <= 0) {
        backlog = port::SockMaxListenBacklog();
    }
    if (port::SockPrepareListener(GetHandle()) != 0 || !Bind(address) ||
        port::SockListen(GetHandle(), backlog) != 0) {
        const int32_t error = port::LastSocketError();
        Socket::Close();
        port::SetLastSocketError(error);
        return false;
    }
    m_iState = kStateListening;
    m_boundAddress = GetSockName();
    return true;
}

bool Listener::PostAccepts() {
    // The setting is read again before each one.
    while (m_lOutstandingAccepts.load() < GetSettings().GetInt(ES_ACCEPTS_PER_LISTENER)) {
        if (!PostAccept(nullptr, nullptr)) {
            return false;
        }
    }
    return true;
}

int32_t Listener::Close(int32_t reason) {
    Guard lock(m_listenLock);
    return Socket::Close(reason);
}

void Listener::WaitForAccepts() {
    // Closing the listening socket cancels every accept; each comes back through OnIoComplete.
    // This thread is never inside one of this listener's callbacks, and the callbacks on workers
    // never wait for it, so every accept comes back while a worker runs; without a worker the
    // orphan path closes the sockets.
    WaitForOperations(m_lOutstandingAccepts, kAcceptDrainLimitMs);
}

void Listener::DiscardPending() {
    // One at a time, so that the handler is given back without the pending lock held.
    for (;;) {
        Connection* connection = nullptr;
        {
            ListGuard lock(m_pending);
            zkit::zListNode<Connection>* node = m_pending.GetHead();
            if (node == nullptr) {
                break;
            }
            connection = node->GetData();
            m_pending.Remove(node);
        }
        connection->Close(CLOSE_LISTENER_STOPPED);
        DestroyConnection(connection);
    }
}

int32_t Listener::GetBoundPort() {
    Guard lock(m_listenLock);
    if (GetHandle() == port::kInvalidSocket) {
        return 0;
    }
    return GetSockName().GetPort();
}

uint32_t Listener::GetPendingCount() {
    ListGuard lock(m_pending);
    return static_cast<uint32_t>(m_pending.GetCount());
}

int Listener::PostAccept(IoRequest* request, IDataBuffer* buffer) {
    Guard lock(m_listenLock);
    if (GetHandle() == port::kInvalidSocket) {
        return 0;
    }
    // The accepting socket must be of the listener's family (an IPv6 listener's take IPv4 peers
    // of a dual-stack listener too).
    SocketHandle accepted = port::SockCreate(GetFamily(), port::kSockStream, port::kIpProtoTcp);
    if (accepted == port::kInvalidSocket) {
        return 0;
    }
    bool madeRequest = false;
    if (request != nullptr) {
        ClearIoRequest(request);
    } else {
        request = NewIoRequest();
        if (request == nullptr) {
            port::SockClose(accepted);
            return 0;
        }
        madeRequest = true;
    }
    bool madeBuffer = false;
    if (buffer == nullptr) {
        buffer = GetBufferFactory().Obtain();
        if (buffer == nullptr) {
            port::SockClose(accepted);
            if (madeRequest) {
                FreeIoRequest(request);
            }
            return 0;
        }
        madeBuffer = true;
    }
    request->m_iKind = IO_KIND_ACCEPT;
    request->m_socket = accepted;
    request->m_pBuffer = buffer;
    StampRequest(request);
    m_lOutstandingAccepts.fetch_add(1);
    const int32_t result =
        port::PostAccept(GetHandle(), accepted, buffer->GetData(), kAcceptAddressLength,
                         kAcceptAddressLength, &request->m_dwBytes, &request->m_overlapped);
    if (result == 0 || port::LastSocketError() == port::kErrIoPending) {
        return 1;
    }
    m_lOutstandingAccepts.fetch_sub(1);
    port::SockClose(accepted);
    if (madeBuffer) {
        ReleaseBufferChain(buffer, RC_ACCEPT_POST_FAILED);
    }
    if (madeRequest) {
        FreeIoRequest(request);
    }
    return 0;
}

void Listener::OnIoComplete(bool ok, IoRequest* request) {
    const SocketHandle accepted = request->m_socket;
    IDataBuffer* const buffer = request->m_pBuffer;
    bool admitted = false;
    bool open = false;
    if (ok) {
        {
            Guard lock(m_listenLock);
            open = GetHandle() != port::kInvalidSocket;
            admitted = open && port::FinishAccept(accepted, GetHandle());
        }
        // A place under the cap is reserved before the application is asked; over the cap the
        // connection is refused. The connection made takes the place over (CountIn).
        const bool taken = admitted;
        const int32_t cap = GetSettings().GetInt(ES_MAX_CONNECTIONS);
        if (admitted && m_lLive.fetch_add(1) >= cap && cap != 0) {
            m_lLive.fetch_sub(1);
            admitted = false;
        }
        const bool reserved = admitted;
        // The callbacks may remove this listener: it is only unlinked then (and admits nothing
        // more), and its ticking thread waits for this accept before it ends it.
        admitted = admitted && m_pHandler->OnAccept(accepted) && !IsRemoved() &&
                   m_pHost->AssociateSocket(accepted, 0) && CreateAccepted(accepted);
        if (reserved && !admitted) {
            m_lLive.fetch_sub(1);
        }
        if (taken && !admitted) {
            Bump(GetEngineCounters().refused, 1);
        }
    }
    if (!admitted) {
        port::SockClose(accepted);
    }
    // A failed accept (also one cancelled by the close of the listening socket) is not posted
    // again here: the frame makes it up while the listener is open.
    const bool repost = open && GetPendingCount() < static_cast<uint32_t>(kPendingBound);
    if (repost && !PostAccept(request, buffer)) {
        WriteEngineLog(
            "listener on port %d: an accept could not be posted again (error %d); the frame "
            "posts it again",
            static_cast<int>(GetBoundPort()), static_cast<int>(port::LastSocketError()));
        ReleaseBufferChain(buffer, RC_ACCEPT_REPOST_FAILED);
        FreeIoRequest(request);
    } else if (!repost) {
        ReleaseBufferChain(buffer, ok ? RC_ACCEPT_REPOST_FAILED : RC_ACCEPT_FAILED);
        FreeIoRequest(request);
    }
    // Last touch of this object for this accept: a stopping listener waits for the count.
    m_lOutstandingAccepts.fetch_sub(1);
}

bool Listener::CreateAccepted(SocketHandle socket) {
    IConnectionHandler* handler = m_pHandler->CreateConnectionHandler();
    if (handler == nullptr) {
        return false;
    }
    void* memory = zkit::zAlloc(sizeof(AcceptedConnection));
    if (memory == nullptr) {
        m_pHandler->ReleaseConnectionHandler(handler);
        return false;
    }
    AcceptedConnection* connection =
        new (memory) AcceptedConnection(&GetSettings(), m_pHandler, handler);
    connection->Attach(socket, CONNECTION_CONNECTED);
    connection->ApplySocketOptions();
    connection->CountIn(&m_lLive);
    Bump(GetEngineCounters().accepted, 1);
    ListGuard lock(m_pending);
    m_pending.PushFront(connection->GetListNode());
    return true;
}

void Listener::KeepAccepting() {
    if (m_bParked.load() && !Reopen()) {
        return;
    }
    const int32_t wanted = GetSettings().GetInt(ES_ACCEPTS_PER_LISTENER);
    if (GetState() != kStateListening || m_lOutstandingAccepts.load() >= wanted ||
        GetPendingCount() >= static_cast<uint32_t>(kPendingBound)) {
        return;
    }
    if (!RetryDue()) {
        return;
    }
    if (PostAccepts()) {
        m_uRetryDelayMs = 0;
        return;
    }
    BackOff();
}

bool Listener::RetryDue() const {
    return m_uRetryDelayMs == 0 || m_retryTimer.HasElapsed(m_uRetryDelayMs);
}

void Listener::BackOff() {
    m_uRetryDelayMs = m_uRetryDelayMs == 0 ? kRetryFirstMs : m_uRetryDelayMs * 2;
    if (m_uRetryDelayMs > kRetryLastMs) {
        m_uRetryDelayMs = kRetryLastMs;
    }
    m_retryTimer.Reset();
}

bool Listener::Reopen() {
    if (!RetryDue()) {
        return false;
    }
    if (Open(m_boundAddress) && m_pHost->AssociateSocket(GetHandle(), 0)) {
        m_bParked.store(false);
        m_uRetryDelayMs = 0;
        return true;
    }
    Close(CLOSE_PORT_BIND_FAILED);
    BackOff();
    return false;
}

void Listener::Tick() {
    KeepAccepting();
    const int32_t announce = GetSettings().GetInt(ES_ANNOUNCE_PER_FRAME);
    for (int32_t i = 0; i < announce; ++i) {
        Connection* connection = nullptr;
        {
            // The tail is the oldest: announced in the order they were accepted, so that clients
            // arriving faster than the announcements cannot keep an earlier one waiting for good.
            ListGuard lock(m_pending);
            zkit::zListNode<Connection>* node = m_pending.GetTail();
            if (node != nullptr) {
                connection = node->GetData();
                m_pending.Remove(node);
            }
        }
        if (connection == nullptr) {
            break;
        }
        ListGuard lock(m_connections);
        connection->OnConnected();
        m_connections.PushFront(connection->GetListNode());
    }
    Service::Tick();
}

void Listener::Stop() {
    Close(CLOSE_THREAD_FAILED);
    // A worker may be between a successful accept and linking its connection; once every
    // accept is back no new pending connection can appear.
    WaitForAccepts();
    DiscardPending();
    Service::Stop();
}

void Listener::Park() {
    Close(CLOSE_PORT_BIND_FAILED);
    WaitForAccepts();
    DiscardPending();
    m_bParked.store(true);
}

}  // namespace vlt
