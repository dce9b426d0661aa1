#include "service/Service.h"

#include "conn/Connection.h"

namespace vlt {

uint32_t FramePeriodMs(int32_t ticksPerSecond) {
    // The clamp prevents division by zero and a negative rate turning into a huge unsigned one. 30
    // gives 33 ms; above 1000 the result is 0, so the frame loop never sleeps.
    return 1000u / static_cast<uint32_t>(ticksPerSecond < 1 ? 1 : ticksPerSecond);
}

void DestroyConnection(Connection* connection) {
    EndConnection(connection);
}

void EndListedConnections(ConnectionList& list, int32_t reason) {
    list.Lock();
    while (zkit::zListNode<Connection>* node = list.GetHead()) {
        Connection* const connection = node->GetData();
        list.Remove(node);
        // An outbound connection still connecting was never announced: it only fails. Any other
        // (connected, or closed since the last frame) was told OnConnected and is owed
        // OnDisconnected.
        const bool connecting = connection->GetState() == CONNECTION_CONNECTING;
        connection->Close(reason);
        if (connecting) {
            connection->OnConnectFailed();
        } else {
            connection->OnDisconnected();
        }
        DestroyConnection(connection);
    }
    list.Unlock();
}

void TickConnectionList(ConnectionList& list, IServiceHost* host) {
    list.Lock();
    // One clock reading for the whole walk: the connections' idle time-outs are measured
    // against it, so a frame's cost per idle connection is its Update and no clock reading.
    const uint32_t now = zkit::zGetTime();
    zkit::zListNode<Connection>* node = list.GetHead();
    while (node != nullptr) {
        zkit::zListNode<Connection>* const next = node->GetNext();
        if (next != nullptr) {
            // The walk is a chain of cache misses, one connection after the other: the next
            // one's node and the fields its frame reads beside it are fetched while this one
            // runs its frame.
            const char* const ahead = reinterpret_cast<const char*>(next);
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
            __builtin_prefetch(ahead + 128);
            __builtin_prefetch(ahead + 192);
        }
        Connection* const connection = node->GetData();
        const int32_t before = connection->GetState();
        const int32_t after = connection->Update(before, now);
        if (after == CONNECTION_CLOSED) {
            if (before == CONNECTION_CONNECTING) {
                connection->OnConnectFailed();
            } else {
                connection->OnDisconnected();
            }
            list.Remove(node);
            DestroyConnection(connection);
        } else if (before == CONNECTION_CONNECTING && after == CONNECTION_CONNECTED) {
            host->AssociateObject(connection, 0);
            connection->OnConnected();
        }
        node = next;
    }
    list.Unlock();
}

Service::Service(IServiceHost* host, IServiceHandler* handler)
    : ServiceBase(handler), m_pHost(host), m_settings(host->GetSettings()) {}

Service::~Service() {
    // Run uses this part until it returns; the engine waits before it destroys a service, and
    // this covers any other destroyer.
    RequestStop();
    Wait(0);
}

int Service::AddConnection(Connection* connection) {
    if (connection == nullptr) {
        return 0;
    }
    return m_incoming.PushFront(connection->GetListNode());
}

void Service::Tick() {
    if (m_pHandler != nullptr) {
        m_pHandler->OnUpdate();
    }
    // TickConnectionList locks the same list again, so the lock must be re-entrant for its owner.
    m_connections.Lock();
    AdoptIncoming();
    TickConnectionList(m_connections, m_pHost);
    m_connections.Unlock();
}

void Service::AdoptIncoming() {
    m_incoming.Lock();
    // From the tail, so that the newest ends up at the head as if linked there directly.
    while (zkit::zListNode<Connection>* node = m_incoming.GetTail()) {
        m_incoming.Remove(node);
        m_connections.PushFront(node);
    }
    m_incoming.Unlock();
}

void Service::Stop() {
    m_connections.Lock();
    AdoptIncoming();
    EndListedConnections(m_connections, CLOSE_SERVICE_STOPPED);
    m_connections.Unlock();
    m_pHandler->OnStop();
}

void Service::Run(void*) {
    m_pHandler->OnStart();
    const uint32_t period = FramePeriodMs(m_pHost->GetInt(ES_TICKS_PER_SECOND));
    RunFrameLoop(*this, period, [this]() { Tick(); });
    Stop();
}

}  // namespace vlt
