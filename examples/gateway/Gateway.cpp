/*
 * Pairs each accepted client with an outbound backend connection and relays bytes between the two.
 * A ClientLink starts its BackendLink when the client connects and holds client bytes until the
 * backend reports up. The halves point at each other, and whichever ends first clears both
 * pointers, so neither calls into a deleted partner. A lost backend closes the client after a
 * delay, while a lost client closes the backend at once. A finished BackendLink waits in the
 * service's retired list until a later update or the stop deletes it.
 */
#include "Gateway.h"

#include <cstdio>
#include <new>

#include "HostSupport.h"

namespace {

// Long enough for relayed bytes to leave the send queue before the socket goes.
const uint32_t kCloseDelayMs = 200;
// Client bytes held while the backend connection is being made; more closes the client.
const size_t kMaxEarlyBytes = 1 << 20;

const char* ReasonText(int32_t reason) {
    switch (reason) {
        case kReasonNoBackend:
            return "no backend";
        case kReasonBackendGone:
            return "backend closed";
        case kReasonClientGone:
            return "client closed";
        case kReasonBacklog:
            return "client sent too much before the backend was up";
        default: {
            // The shared table returns null for a code it lacks, and the fallback keeps null out
            // of the callers' %s. Code 20002 gives "peer closed".
            const char* text = hostsupport::CloseReasonText(reason);
            return text ? text : "application";
        }
    }
}

}  // namespace

// The engine pointer stays null until SetEngine, which must run before the first client connects
// because ConnectBackend dereferences it.
GatewayService::GatewayService(const std::string& backendHost, int backendPort)
    : m_pEngine(nullptr),
      m_backendHost(backendHost),
      m_iBackendPort(backendPort),
      m_uNextId(1),
      m_iPairs(0),
      m_uUp(0),
      m_uDown(0),
      m_iWindowStart(hostsupport::NowUs()) {}

// fetch_add returns the old value, so the first client gets id 1 and concurrent calls get
// different ids. Returns null when memory runs out.
vlt::IConnectionHandler* GatewayService::CreateConnectionHandler() {
    return new (std::nothrow) ClientLink(*this, m_uNextId.fetch_add(1));
}

// The cast holds only for handlers made by CreateConnectionHandler; a BackendLink must not come
// through here.
void GatewayService::ReleaseConnectionHandler(vlt::IConnectionHandler* handler) {
    delete static_cast<ClientLink*>(handler);
}

bool GatewayService::OnAccept(vlt::SocketHandle) {
    // I/O worker thread. Small answers go out at once instead of waiting for the peer's
    // acknowledgement of the previous one: the engine turns the coalescing of small writes off
    // on client and backend sockets alike (ES_TCP_NODELAY of the profile in main.cpp).
    return true;
}

void GatewayService::OnStart() {
    std::printf("gateway service open\n");
}

void GatewayService::OnStop() {
    // Both halves of every pair have been closed and announced by now.
    DeleteRetired();
    std::printf("gateway service closed\n");
}

void GatewayService::OnUpdate() {
    DeleteRetired();
    int64_t now = hostsupport::NowUs();
    if (now - m_iWindowStart >= 5 * 1000 * 1000) {
        // Divides by the time really elapsed, as an update may come after the 5 s mark: 6,144,000
        // bytes over 6 s print as 1000.0 KB/s.
        double seconds = (now - m_iWindowStart) / 1e6;
        std::printf("stats: %d pairs, up %.1f KB/s, down %.1f KB/s\n", m_iPairs,
                    m_uUp / seconds / 1024.0, m_uDown / seconds / 1024.0);
        m_iWindowStart = now;
        m_uUp = m_uDown = 0;
    }
}

bool GatewayService::ConnectBackend(BackendLink* link) {
    // Must precede the connect, since Finish retires the link through this pointer.
    link->SetService(this);
    // The connection joins this service's list: the listener's ticking thread drives it.
    return m_pEngine->ConnectForService(this, link, m_backendHost.c_str(), m_iBackendPort);
}

void GatewayService::Retire(BackendLink* link) {
    m_retired.push_back(link);
}

void GatewayService::DeleteRetired() {
    for (BackendLink* link : m_retired) {
        delete link;
    }
    m_retired.clear();
}

ClientLink::ClientLink(GatewayService& service, uint32_t id)
    : m_service(service),
      m_uId(id),
      m_pConnection(nullptr),
      m_pBackend(nullptr),
      m_bBackendUp(false),
      m_bClosing(false) {}

// Matters only when the link is released with its backend still attached; after OnDisconnected the
// pointer is already null.
ClientLink::~ClientLink() {
    if (m_pBackend != nullptr) {
        m_pBackend->ClientGone();
    }
}

void ClientLink::OnConnected(vlt::IConnection* connection) {
    // Stored first because CloseSoon does nothing without a connection, and the refusal path below
    // relies on it.
    m_pConnection = connection;
    m_service.CountPair(1);
    std::printf("connect    client %u from %s (%d pairs)\n", m_uId,
                hostsupport::PeerText(static_cast<vlt::IConnection2*>(connection)).c_str(),
                m_service.Pairs());
    m_pBackend = new (std::nothrow) BackendLink(this);
    // Covers a failed allocation, where delete gets null, and a refused connect, where the link is
    // deleted directly instead of retired.
    if (m_pBackend == nullptr || !m_service.ConnectBackend(m_pBackend)) {
        delete m_pBackend;
        m_pBackend = nullptr;
        std::printf("backend    client %u: connect refused at once\n", m_uId);
        CloseSoon(kReasonNoBackend);
    }
}

void ClientLink::OnDisconnected(int32_t reason, int32_t error) {
    m_service.CountPair(-1);
    std::printf("disconnect client %u: reason %d (%s), error %d (%d pairs)\n", m_uId,
                static_cast<int>(reason), ReasonText(reason), static_cast<int>(error),
                m_service.Pairs());
    m_pConnection = nullptr;
    if (m_pBackend != nullptr) {
        m_pBackend->ClientGone();
        m_pBackend = nullptr;
    }
}

void ClientLink::OnReceive(const char* data, uint32_t length) {
    m_service.CountUp(length);
    if (m_bClosing || m_pBackend == nullptr) {
        return;
    }
    if (m_bBackendUp) {
        m_pBackend->Send(data, length);
        return;
    }
    m_early.append(data, length);
    // Exactly 1,048,576 bytes are still held; one more closes the client, and OnBackendUp then
    // discards the buffer unsent.
    if (m_early.size() > kMaxEarlyBytes) {
        CloseSoon(kReasonBacklog);
    }
}

void ClientLink::OnBackendUp(vlt::IConnection*) {
    m_bBackendUp = true;
    std::printf("backend    client %u: connected\n", m_uId);
    // Runs on the same thread as OnReceive, so the held bytes go out ahead of later ones.
    if (!m_early.empty() && !m_bClosing) {
        m_pBackend->Send(m_early.data(), static_cast<uint32_t>(m_early.size()));
    }
    m_early.clear();
    m_early.shrink_to_fit();
}

void ClientLink::OnBackendData(const char* data, uint32_t length) {
    m_service.CountDown(length);
    if (m_pConnection != nullptr) {
        m_pConnection->Send(data, static_cast<int32_t>(length));
    }
}

void ClientLink::OnBackendGone(bool everConnected) {
    m_pBackend = nullptr;
    m_bBackendUp = false;
    CloseSoon(everConnected ? kReasonBackendGone : kReasonNoBackend);
}

// The first reason wins. The flag also stops forwarding of client bytes, while backend data still
// reaches the client until it disconnects.
void ClientLink::CloseSoon(int32_t reason) {
    if (m_bClosing || m_pConnection == nullptr) {
        return;
    }
    m_bClosing = true;
    m_pConnection->CloseAfter(kCloseDelayMs, reason);
}

void BackendLink::OnConnected(vlt::IConnection* connection) {
    // Stored before OnBackendUp, which may send held bytes at once; Send drops data while this is
    // null.
    m_pConnection = connection;
    if (m_pClient == nullptr) {
        connection->Close(kReasonClientGone);  // the client left while we were connecting
        return;
    }
    m_pClient->OnBackendUp(connection);
}

void BackendLink::OnConnectFailed(int32_t error) {
    // Id 0 marks a client that has already left.
    std::printf("backend    client %u: connect failed, error %d\n",
                m_pClient ? m_pClient->Id() : 0u, static_cast<int>(error));
    Finish(false);
}

void BackendLink::OnDisconnected(int32_t reason, int32_t error) {
    std::printf("backend    client %u: closed, reason %d (%s), error %d\n",
                m_pClient ? m_pClient->Id() : 0u, static_cast<int>(reason), ReasonText(reason),
                static_cast<int>(error));
    Finish(true);
}

void BackendLink::OnReceive(const char* data, uint32_t length) {
    if (m_pClient != nullptr) {
        m_pClient->OnBackendData(data, length);
    }
}

void BackendLink::Send(const char* data, uint32_t length) {
    if (m_pConnection != nullptr) {
        m_pConnection->Send(data, static_cast<int32_t>(length));
    }
}

// Detaches the client first, so Finish cannot call back into it. During a pending connect there is
// nothing to close yet; OnConnected closes the connection if it still comes up.
void BackendLink::ClientGone() {
    m_pClient = nullptr;
    if (m_pConnection != nullptr) {
        m_pConnection->Close(kReasonClientGone);
    }
}

void BackendLink::Finish(bool everConnected) {
    m_bFinished = true;
    m_pConnection = nullptr;
    if (m_pClient != nullptr) {
        ClientLink* client = m_pClient;
        m_pClient = nullptr;
        client->OnBackendGone(everConnected);
    }
    // Not deleted here: the engine is still inside this handler's callback.
    m_pService->Retire(this);
}
