// The engine's registration operations that make sockets: AddListener, Connect and
// ConnectForService. Each runs on the caller's thread and holds at most one engine list lock.
#include <new>

#include "conn/Connection.h"
#include "core/Engine.h"
#include "net/SocketAddress.h"
#include "port/socket_ops.h"
#include "service/Listener.h"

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
// the handler).
Connection* StartOutbound(EngineSettings& settings, IConnectionHandler* handler, const char* host,
                          int32_t port) {
    void* memory = zkit::zAlloc(sizeof(Connection));
    if (memory == nullptr) {
        return nullptr;
    }
    Connection* connection = new (memory) Connection(&settings, handler);
    SocketAddress address;
    address.Set(host, static_cast<uint16_t>(port), port::kAfUnspec);  // IPv4 or IPv6
    if (!connection->Connect(address, true)) {
        DestroyConnection(connection);
        return nullptr;
    }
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
        return false;
    }
    Listener* listener = new (memory) Listener(this, handler);
    SocketAddress address;
    address.Set(host, static_cast<uint16_t>(port), port::kAfUnspec);  // IPv4 or IPv6
    if (!listener->Listen(address)) {
        DestroyService(listener);
        return false;
    }
    if (!AssociateObject(listener, 0)) {
        listener->Close(190);
        DestroyService(listener);
        return false;
    }
    for (int32_t i = 0; i < GetInt(ES_ACCEPTS_PER_LISTENER); ++i) {
        if (!listener->PostAccept(nullptr, nullptr)) {
            listener->Close(193);
            DestroyService(listener);
            return false;
        }
    }
    if (ownThread) {
        if (!listener->Start(nullptr, true)) {
            listener->Close(20010);
            DestroyService(listener);
            return false;
        }
        if (!m_ownThreadServices.PushFront(listener)) {
            listener->RequestStop();
            listener->Wait(0);
            DestroyService(listener);
            return false;
        }
        Listener::SetLastAdded(listener);
        return true;
    }
    if (!m_loopServices.PushFront(listener)) {
        listener->Close(192);
        DestroyService(listener);
        return false;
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
        return false;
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
    return false;
}

}  // namespace vlt
