// The gateway: a front server that gives each client its own connection to a backend server and
// relays bytes both ways, unchanged (the gateway adds no framing and reads none).
#ifndef VLT_EXAMPLES_GATEWAY_H
#define VLT_EXAMPLES_GATEWAY_H

#include <vlt/engine.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class BackendLink;

// Close reasons this application passes to the engine.
enum GatewayReason {
    kReasonNoBackend = 1,
    kReasonBackendGone = 2,
    kReasonClientGone = 3,
    kReasonBacklog = 4
};

// The service handler of the gateway's listener. The backend connections are placed into this
// same service with ConnectForService, so both halves of every pair are ticked by one thread and
// the pairs need no lock.
// Owns the ClientLinks (from CreateConnectionHandler to ReleaseConnectionHandler) and the
// BackendLinks whose client went first (deleted on the next frame). Does not own the engine.
// Threads: CreateConnectionHandler and OnAccept on I/O workers (atomics only); all else on the
// listener's ticking thread.
class GatewayService final : public vlt::IServiceHandler {
  public:
    GatewayService(const std::string& backendHost, int backendPort);
    void SetEngine(vlt::IEngine* engine) { m_pEngine = engine; }

    vlt::IConnectionHandler* CreateConnectionHandler() override;
    void ReleaseConnectionHandler(vlt::IConnectionHandler* handler) override;
    bool OnAccept(vlt::SocketHandle socket) override;
    void OnUpdate() override;
    void OnStart() override;
    void OnStop() override;

    // Ticking thread only.
    bool ConnectBackend(BackendLink* link);
    void Retire(BackendLink* link);  // deleted at the next frame, outside its own callback
    void CountUp(uint32_t bytes) { m_uUp += bytes; }
    void CountDown(uint32_t bytes) { m_uDown += bytes; }
    void CountPair(int delta) { m_iPairs += delta; }
    int Pairs() const { return m_iPairs; }

  private:
    void DeleteRetired();

    vlt::IEngine* m_pEngine;
    std::string m_backendHost;
    int m_iBackendPort;
    std::atomic<uint32_t> m_uNextId;
    std::vector<BackendLink*> m_retired;
    int m_iPairs;
    uint64_t m_uUp;    // client to backend, current statistics window
    uint64_t m_uDown;  // backend to client
    int64_t m_iWindowStart;
};

// The client half of a pair. Holds what the client sent before its backend connection was up.
class ClientLink final : public vlt::IConnectionHandler {
  public:
    ClientLink(GatewayService& service, uint32_t id);
    ~ClientLink();

    void OnConnectFailed(int32_t) override {}
    void OnConnected(vlt::IConnection* connection) override;
    void OnDisconnected(int32_t reason, int32_t error) override;
    void OnReceive(const char* data, uint32_t length) override;
    void OnUpdate() override {}

    // Called by the backend half, ticking thread.
    void OnBackendUp(vlt::IConnection* backend);
    void OnBackendData(const char* data, uint32_t length);
    void OnBackendGone(bool everConnected);
    void ForgetBackend() { m_pBackend = nullptr; }
    uint32_t Id() const { return m_uId; }

  private:
    void CloseSoon(int32_t reason);

    GatewayService& m_service;
    uint32_t m_uId;
    vlt::IConnection* m_pConnection;  // valid from OnConnected to OnDisconnected
    BackendLink* m_pBackend;          // null once the backend half has been let go
    std::string m_early;              // bytes from the client before the backend was up
    bool m_bBackendUp;
    bool m_bClosing;
};

// The backend half: an outbound connection handler. Lives until its own last callback
// (OnConnectFailed or OnDisconnected) has run and its client half is gone.
class BackendLink final : public vlt::IConnectionHandler {
  public:
    explicit BackendLink(ClientLink* client) : m_pClient(client) {}

    void OnConnectFailed(int32_t error) override;
    void OnConnected(vlt::IConnection* connection) override;
    void OnDisconnected(int32_t reason, int32_t error) override;
    void OnReceive(const char* data, uint32_t length) override;
    void OnUpdate() override {}

    // Ticking thread, called by the client half.
    void Send(const char* data, uint32_t length);
    void ClientGone();
    bool IsFinished() const { return m_bFinished; }
    void SetService(GatewayService* service) { m_pService = service; }

  private:
    void Finish(bool everConnected);

    ClientLink* m_pClient;  // null once the client half was released
    GatewayService* m_pService = nullptr;
    vlt::IConnection* m_pConnection = nullptr;
    bool m_bFinished = false;
};

#endif  // VLT_EXAMPLES_GATEWAY_H
