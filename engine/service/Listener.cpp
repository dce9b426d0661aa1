// Listener: pre-posted accepts, the accept completion, and the announcement of accepted
// connections, ES_ANNOUNCE_PER_FRAME per frame, newest first.
#include "service/Listener.h"

#include <new>
#include <thread>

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

thread_local Listener* t_pLastAdded = nullptr;

// The listener whose accept completion this thread is handling. The application's accept
// callbacks may remove the listener on this thread; its destruction then clears the mark, which
// tells the completion to touch nothing of the object any more.
thread_local Listener* t_pAccepting = nullptr;

}  // namespace

Listener::Listener(IServiceHost* host, IServiceHandler* handler)
    : Service(host, handler), RegisteredSocket(), m_lOutstandingAccepts(0), m_lInCallbacks(0) {}

Listener::~Listener() {
    // Tick and Stop use this part; no thread may run them once it starts to go.
    RequestStop();
    Wait(0);
    Close(20010);
    WaitForAccepts(false);
    Retire();
    DiscardPending();
    if (t_pAccepting == this) {
        t_pAccepting = nullptr;
    }
}

Listener* Listener::GetLastAdded() {
    return t_pLastAdded;
}

void Listener::SetLastAdded(Listener* listener) {
    t_pLastAdded = listener;
}

int32_t Listener::Close(int32_t reason) {
    Guard lock(m_listenLock);
    return Socket::Close(reason);
}

void Listener::WaitForAccepts(bool skipCallbacks) {
    // Closing the listening socket cancels every accept; each comes back through OnIoComplete.
    // An accept handled on this thread (its callback stops the listener) cannot come back before
    // this returns and is not waited for.
    // When accepts inside callbacks are skipped, this thread's own is one of them.
    const int32_t own = !skipCallbacks && t_pAccepting == this ? 1 : 0;
    const uint32_t start = zkit::zGetTime();
    uint32_t spins = 0;
    while (m_lOutstandingAccepts.load() - (skipCallbacks ? m_lInCallbacks.load() : 0) > own) {
        if (++spins < 1000) {
            std::this_thread::yield();
            continue;
        }
        if (zkit::zTimeDiff(start, zkit::zGetTime()) > kAcceptDrainLimitMs) {
            break;  // no worker takes completions; the worker's orphan path closes the sockets
        }
        zkit::zSleep(1);
    }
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
        connection->Close(12);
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
    uint32_t count = 0;
    for (zkit::zListNode<Connection>* node = m_pending.GetHead(); node != nullptr;
         node = node->GetNext()) {
        ++count;
    }
    return count;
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
    if (!ok) {
        // Also every accept cancelled by closing the listening socket: not posted again.
        port::SockClose(accepted);
        ReleaseBufferChain(buffer, RC_ACCEPT_FAILED);
        FreeIoRequest(request);
        m_lOutstandingAccepts.fetch_sub(1);
        return;
    }
    bool admitted;
    {
        Guard lock(m_listenLock);
        admitted = GetHandle() != port::kInvalidSocket && port::FinishAccept(accepted, GetHandle());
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
    Listener* const outer = t_pAccepting;
    t_pAccepting = this;
    m_lInCallbacks.fetch_add(1);
    admitted = admitted && m_pHandler->OnAccept(accepted);
    if (t_pAccepting == this) {
        admitted = admitted && m_pHost->AssociateSocket(accepted, 0) && CreateAccepted(accepted);
    }
    // Once the listener is gone no connection was made for the socket.
    const bool alive = t_pAccepting == this;
    t_pAccepting = outer;
    if (alive) {
        m_lInCallbacks.fetch_sub(1);
    }
    if (!admitted || !alive) {
        port::SockClose(accepted);
        if (taken) {
            Bump(GetEngineCounters().refused, 1);
        }
    }
    if (alive && reserved && !admitted) {
        m_lLive.fetch_sub(1);
    }
    if (!alive) {
        // Removed by the application's callback: the accept ends here, like a cancelled one.
        ReleaseBufferChain(buffer, RC_ACCEPT_FAILED);
        FreeIoRequest(request);
        return;
    }
    if (!PostAccept(request, buffer)) {
        const int32_t error = port::LastSocketError();
        FreeIoRequest(request);
        ReleaseBufferChain(buffer, RC_ACCEPT_REPOST_FAILED);
        WriteEngineLog(
            "listener on port %d: an accept could not be posted again (error %d); "
            "%d remain posted",
            static_cast<int>(GetBoundPort()), static_cast<int>(error),
            static_cast<int>(m_lOutstandingAccepts.load() - 1));
    }
    // Last touch of this object for this accept: a stopping listener waits for the count.
    m_lOutstandingAccepts.fetch_sub(1);
}

bool Listener::CreateAccepted(SocketHandle socket) {
    IServiceHandler* const service = m_pHandler;
    IConnectionHandler* handler = service->CreateConnectionHandler();
    if (handler == nullptr) {
        return false;
    }
    if (t_pAccepting != this) {
        // The callback removed the listener: nothing of it may be touched.
        service->ReleaseConnectionHandler(handler);
        return false;
    }
    void* memory = zkit::zAlloc(sizeof(AcceptedConnection));
    if (memory == nullptr) {
        m_pHandler->ReleaseConnectionHandler(handler);
        return false;
    }
    AcceptedConnection* connection =
        new (memory) AcceptedConnection(&GetSettings(), m_pHandler, handler);
    connection->Attach(socket, 2);
    connection->ApplySocketOptions();
    connection->CountIn(&m_lLive);
    Bump(GetEngineCounters().accepted, 1);
    ListGuard lock(m_pending);
    m_pending.PushFront(connection->GetListNode());
    return true;
}

void Listener::Tick() {
    const int32_t announce = GetSettings().GetInt(ES_ANNOUNCE_PER_FRAME);
    for (int32_t i = 0; i < announce; ++i) {
        Connection* connection = nullptr;
        {
            ListGuard lock(m_pending);
            zkit::zListNode<Connection>* node = m_pending.GetHead();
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
    Close(20010);
    // A worker may be between a successful accept and linking its connection; once every
    // accept is back no new pending connection can appear. Accepts whose worker is inside the
    // application's accept callbacks are not waited for: the callback may be removing this
    // listener and waiting for this thread. A connection such a worker still links is discarded
    // by the destructor, which waits for every accept.
    WaitForAccepts(true);
    DiscardPending();
    Service::Stop();
}

}  // namespace vlt
