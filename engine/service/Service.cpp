/*
 * Steps a service's connections one frame at a time, on its own thread through Run or on a
 * caller's thread through Tick. AddConnection only links a connection into m_incoming;
 * AdoptIncoming later moves it to m_connections, where TickConnectionList updates it and acts on
 * the state change. Stop adopts what is still waiting, then closes, announces and destroys each
 * connection.
 */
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

void TickConnectionList(ConnectionList& list, IServiceHost* host) {
    list.Lock();
    zkit::zListNode<Connection>* node = list.GetHead();
    while (node != nullptr) {
        // Read before Update, because a connection that ends in this step takes its node with it.
        zkit::zListNode<Connection>* const next = node->GetNext();
        Connection* const connection = node->GetData();
        const int32_t before = connection->GetState();
        connection->Update();
        const int32_t after = connection->GetState();
        if (after == 0) {
            if (before == 1) {
                connection->OnConnectFailed();
            } else {
                connection->OnDisconnected();
            }
            list.Remove(node);
            DestroyConnection(connection);
        } else if (before == 1 && after == 2) {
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
    zkit::zListNode<Connection>* node = m_connections.GetHead();
    while (node != nullptr) {
        zkit::zListNode<Connection>* const next = node->GetNext();
        Connection* const connection = node->GetData();
        m_connections.Remove(node);
        connection->Close(13);
        connection->OnDisconnected();
        DestroyConnection(connection);
        node = next;
    }
    m_connections.Unlock();
    // Called after the unlock, so OnStop runs without the list's lock.
    m_pHandler->OnStop();
}

void Service::Run(void*) {
    CurrentScope current(this);
    m_pHandler->OnStart();
    // Read once from the host, not from m_settings; a later change leaves a running loop's period
    // alone.
    const uint32_t period = FramePeriodMs(m_pHost->GetInt(ES_TICKS_PER_SECOND));
    RunFrameLoop(*this, period, [this]() { Tick(); });
    Stop();
}

}  // namespace vlt
