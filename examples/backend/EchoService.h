// The backend's service: every connection gets its bytes back unchanged. It stands in for the
// game-logic server behind a gateway.
#ifndef VLT_EXAMPLES_ECHO_SERVICE_H
#define VLT_EXAMPLES_ECHO_SERVICE_H

#include <vlt/engine.h>

#include <atomic>
#include <cstdint>

// Owns the traffic counters and hands out one EchoSession per accepted connection; owns the
// sessions between CreateConnectionHandler and ReleaseConnectionHandler.
// Threads: CreateConnectionHandler and OnAccept run on I/O workers (they touch only atomics);
// everything else, and every session callback, runs on the listener's ticking thread.
class EchoService final : public vlt::IServiceHandler {
  public:
    EchoService();

    vlt::IConnectionHandler* CreateConnectionHandler() override;
    void ReleaseConnectionHandler(vlt::IConnectionHandler* handler) override;
    bool OnAccept(vlt::SocketHandle socket) override;
    void OnUpdate() override;
    void OnStart() override;
    void OnStop() override;

    // Ticking thread only.
    void CountSession(int delta) { m_iSessions += delta; }
    void CountBytes(uint32_t bytes) { m_uBytes += bytes; }
    int Sessions() const { return m_iSessions; }

  private:
    std::atomic<uint32_t> m_uNextId;
    int m_iSessions;
    uint64_t m_uBytes;  // echoed in the current statistics window
    int64_t m_iWindowStart;
};

// One echoed connection. Not owned by the engine: created and deleted by EchoService.
class EchoSession final : public vlt::IConnectionHandler {
  public:
    EchoSession(EchoService& service, uint32_t id) : m_service(service), m_uId(id) {}

    void OnConnectFailed(int32_t) override {}
    void OnConnected(vlt::IConnection* connection) override;
    void OnDisconnected(int32_t reason, int32_t error) override;
    void OnReceive(const char* data, uint32_t length) override;
    void OnUpdate() override {}

  private:
    EchoService& m_service;
    uint32_t m_uId;
    vlt::IConnection* m_pConnection = nullptr;  // valid from OnConnected to OnDisconnected
};

#endif  // VLT_EXAMPLES_ECHO_SERVICE_H
