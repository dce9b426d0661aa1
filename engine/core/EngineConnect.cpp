// The engine's registration operations that make sockets: AddListener, Connect and
// ConnectForService. Each runs on the caller's thread and holds at most one engine list lock.
#include <new>

#include "conn/Connection.h"
#include "core/Engine.h"
#include "core/LastFailure.h"
#include "net/SocketAddress.h"
#include "port/port.h"
#include "port/socket_ops.h"
#include "service/Listener.h"
#include "settings/EngineLog.h"

namespace vlt {

namespace {

// Holds a service list's own lock for a scope.
class ServiceListGuard {
  public:
    explicit ServiceListGuard(ServiceList& list) : m_list(list) { m_list.Lock(); }
    ~ServiceListGuard() { m_list.Unlock(); }

  private:
    ServiceList& m_list;
};

// A new outbound connection with a non-blocking connect started, or null (nothing is told to
// the handler; the thread's failure record says why).
Connection* StartOutbound(EngineSettings& settings, IConnectionHandler* handler, const char* host,
                          int32_t port) {
    if (handler == nullptr) {
        SetLastFailure(CLOSE_NULL_HANDLER, 0);
        return nullptr;
    }
    SocketAddress address;
    if (!address.Set(host, static_cast<uint16_t>(port), port::kAfUnspec)) {  // IPv4 or IPv6
        SetLastFailure(CLOSE_UNRESOLVED_HOST, 0);
        return nullptr;
    }
    void* memory = zkit::zAlloc(sizeof(Connection));
    if (memory == nullptr) {
        SetLastFailure(CLOSE_ENGINE, 0);
        return nullptr;
    }
    Connection* connection = new (memory) Connection(&settings, handler);
    if (!connection->Connect(address, true)) {
        SetLastFailure(CLOSE_CONNECT_FAILED, port::LastSocketError());
        DestroyConnection(connection);
        return nullptr;
    }
    connection->OnConnectStarted();
    return connection;
}

// A listener that could not be registered: a log line with the thread's failure record, then its
// end. False.
bool RefuseListener(Listener* listener, const char* host, int32_t port) {
    int32_t reason = 0;
    int32_t error = 0;
    GetLastFailureRecord(&reason, &error);
    WriteEngineLog("listener on %s:%d failed: reason %d, error %d", host != nullptr ? host : "",
                   static_cast<int>(port), static_cast<int>(reason), static_cast<int>(error));
    DestroyService(listener);
    return false;
}

// The first service from the head of `list` whose handler is `handler` takes the connection.
bool OfferToService(ServiceList& list, IServiceHandler* handler, Connection* connection) {
    ServiceListGuard lock(list);
    for (zkit::zListNode<ServiceBase>* node = list.GetHead(); node != nullptr;
         node = node->GetNext()) {
        ServiceBase* service = node->GetData();
        if (service->GetHandler() == handler) {
            return service->AddConnection(connection) == 1;
        }
    }
    return false;
}

}  // namespace

bool Engine::AddListener(IServiceHandler* handler, const char* host, int32_t port, bool ownThread) {
    if (handler == nullptr) {
        SetLastFailure(CLOSE_NULL_HANDLER, 0);
        return false;
    }
    SocketAddress address;
    if (!address.Set(host, static_cast<uint16_t>(port), port::kAfUnspec)) {  // IPv4 or IPv6
        SetLastFailure(CLOSE_UNRESOLVED_HOST, 0);
        return false;
    }
    void* memory = zkit::zAlloc(sizeof(Listener));
    if (memory == nullptr) {
        SetLastFailure(CLOSE_ENGINE, 0);
        return false;
    }
    Listener* listener = new (memory) Listener(this, handler);
    listener->SetOwnThread(ownThread);
    if (!listener->Open(address)) {
        // Socket, bind or listen refused: reason 0 with the system's error (EADDRINUSE, ...).
        SetLastFailure(CLOSE_ENGINE, port::LastSocketError());
        return RefuseListener(listener, host, port);
    }
    if (!RegisterListener(listener, ownThread)) {
        return RefuseListener(listener, host, port);
    }
    Listener::SetLastAdded(listener);
    if (!ownThread) {
        handler->OnStart();
    }
    return true;
}

bool Engine::RegisterListener(Listener* listener, bool ownThread) {
    // Held from the port binding to the listing: a shutdown that has begun refuses the listener
    // here, and one that begins later finds it listed and ends it.
    zkit::zScopedLock guard(m_portLock);
    // Without a port (the engine is not running) no system call fails: the error stays 0.
    if (m_hPort == nullptr || m_bListenersRefused ||
        !port::BindToPort(m_hPort, listener->GetHandle(), 0)) {
        SetLastFailure(CLOSE_PORT_BIND_FAILED, m_hPort != nullptr ? port::LastSocketError() : 0);
        listener->Close(CLOSE_PORT_BIND_FAILED);
        return false;
    }
    if (!listener->PostAccepts()) {
        SetLastFailure(CLOSE_ACCEPT_POST_FAILED, port::LastSocketError());
        listener->Close(CLOSE_ACCEPT_POST_FAILED);
        return false;
    }
    if (ownThread) {
        if (!listener->Start(nullptr, true)) {
            SetLastFailure(CLOSE_THREAD_FAILED, 0);
            listener->Close(CLOSE_THREAD_FAILED);
            return false;
        }
        if (!m_ownThreadServices.PushFront(listener)) {
            SetLastFailure(CLOSE_ENGINE, 0);
            listener->RequestStop();
            listener->Wait(0);
            return false;
        }
        return true;
    }
    if (!m_loopServices.PushFront(listener)) {
        SetLastFailure(CLOSE_LOOP_JOIN_FAILED, 0);
        listener->Close(CLOSE_LOOP_JOIN_FAILED);
        return false;
    }
    return true;
}

bool Engine::Connect(IConnectionHandler* handler, const char* host, int32_t port) {
    Connection* connection = StartOutbound(m_settings, handler, host, port);
    if (connection == nullptr) {
        return false;
    }
    if (!m_outbound.PushFront(connection->GetListNode())) {
        SetLastFailure(CLOSE_ENGINE, 0);
        connection->Close(CLOSE_ENGINE);
        DestroyConnection(connection);
        return false;
    }
    return true;
}

bool Engine::ConnectForService(IServiceHandler* service, IConnectionHandler* handler,
                               const char* host, int32_t port) {
    if (service == nullptr) {
        SetLastFailure(CLOSE_NULL_HANDLER, 0);
        return false;
    }
    Connection* connection = StartOutbound(m_settings, handler, host, port);
    if (connection == nullptr) {
        return false;
    }
    if (OfferToService(m_ownThreadServices, service, connection) ||
        OfferToService(m_loopServices, service, connection)) {
        return true;
    }
    SetLastFailure(CLOSE_ENGINE, 0);
    connection->Close(CLOSE_ENGINE);
    DestroyConnection(connection);
    return false;
}

}  // namespace vlt
