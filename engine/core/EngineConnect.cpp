// The engine's registration operations that make sockets: AddListener, Connect and
// ConnectForService. Each runs on the caller's thread and holds at most one engine list lock.
#include <new>

#include "conn/Connection.h"
#include "core/Engine.h"
#include "core/LastFailure.h"
#include "net/SocketAddress.h"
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

// A false registration: the calling thread's failure record, and for a listener a log line.
bool Refuse(int32_t reason, int32_t error) {
    SetLastFailure(reason, error);
    return false;
}

bool RefuseListener(Listener* listener, const char* host, int32_t port, int32_t reason) {
    const int32_t error = port::LastSocketError();
    WriteEngineLog("listener on %s:%d failed: reason %d, error %d", host != nullptr ? host : "",
                   static_cast<int>(port), static_cast<int>(reason), static_cast<int>(error));
    if (reason != 0) {
        listener->Close(reason);
    }
    DestroyService(listener);
    return Refuse(reason, error);
}

// A new outbound connection with a non-blocking connect started, or null (nothing is told to
// the handler; the calling thread's failure record says why).
Connection* StartOutbound(EngineSettings& settings, IConnectionHandler* handler, const char* host,
                          int32_t port) {
    void* memory = zkit::zAlloc(sizeof(Connection));
    if (memory == nullptr) {
        Refuse(CLOSE_ENGINE, 0);
        return nullptr;
    }
    Connection* connection = new (memory) Connection(&settings, handler);
    SocketAddress address;
    address.Set(host, static_cast<uint16_t>(port), port::kAfUnspec);  // IPv4 or IPv6
    if (!connection->Connect(address, true)) {
        Refuse(CLOSE_CONNECT_FAILED, port::LastSocketError());
        DestroyConnection(connection);
        return nullptr;
    }
    connection->OnConnectStarted();
    return connection;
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
    void* memory = zkit::zAlloc(sizeof(Listener));
    if (memory == nullptr) {
        return Refuse(CLOSE_ENGINE, 0);
    }
    Listener* listener = new (memory) Listener(this, handler);
    SocketAddress address;
    address.Set(host, static_cast<uint16_t>(port), port::kAfUnspec);  // IPv4 or IPv6
    if (!listener->Listen(address)) {
        // Socket, bind or listen refused: reason 0 with the system's error (EADDRINUSE, ...).
        return RefuseListener(listener, host, port, CLOSE_ENGINE);
    }
    // Without a port (the engine is not running) no system call fails: the error stays 0.
    port::SetLastSocketError(0);
    if (!AssociateObject(listener, 0)) {
        return RefuseListener(listener, host, port, CLOSE_PORT_BIND_FAILED);
    }
    for (int32_t i = 0; i < GetInt(ES_ACCEPTS_PER_LISTENER); ++i) {
        if (!listener->PostAccept(nullptr, nullptr)) {
            return RefuseListener(listener, host, port, CLOSE_ACCEPT_POST_FAILED);
        }
    }
    if (ownThread) {
        if (!listener->Start(nullptr, true)) {
            return RefuseListener(listener, host, port, CLOSE_THREAD_FAILED);
        }
        if (!m_ownThreadServices.PushFront(listener)) {
            listener->RequestStop();
            listener->Wait(0);
            DestroyService(listener);
            return Refuse(CLOSE_THREAD_FAILED, 0);
        }
        Listener::SetLastAdded(listener);
        return true;
    }
    if (!m_loopServices.PushFront(listener)) {
        return RefuseListener(listener, host, port, CLOSE_LOOP_JOIN_FAILED);
    }
    Listener::SetLastAdded(listener);
    handler->OnStart();
    return true;
}

bool Engine::Connect(IConnectionHandler* handler, const char* host, int32_t port) {
    Connection* connection = StartOutbound(m_settings, handler, host, port);
    if (connection == nullptr) {
        return false;
    }
    if (!m_outbound.PushFront(connection->GetListNode())) {
        connection->Close(0);
        DestroyConnection(connection);
        return Refuse(CLOSE_ENGINE, 0);
    }
    return true;
}

bool Engine::ConnectForService(IServiceHandler* service, IConnectionHandler* handler,
                               const char* host, int32_t port) {
    Connection* connection = StartOutbound(m_settings, handler, host, port);
    if (connection == nullptr) {
        return false;
    }
    if (OfferToService(m_ownThreadServices, service, connection) ||
        OfferToService(m_loopServices, service, connection)) {
        return true;
    }
    connection->Close(0);
    DestroyConnection(connection);
    // No registered service has that handler.
    return Refuse(CLOSE_ENGINE, 0);
}

}  // namespace vlt
