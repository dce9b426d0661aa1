// ConnectionFacade: the IConnection2 handed to the application for one connection (a version-64
// host sees its IConnection part).
//
// Owns nothing: it is a member of its Connection, constructed and destroyed with it, and holds a
// pointer back to it. Valid from the connection's OnConnected until its OnDisconnected returns.
// Called from the connection's callbacks: its ticking thread, or an I/O worker for a directly
// delivered OnReceive.
#ifndef VLT_CONN_CONNECTIONFACADE_H
#define VLT_CONN_CONNECTIONFACADE_H

#include <stdint.h>

#include "vlt/engine.h"

namespace vlt {

class Connection;

class ConnectionFacade : public IConnection2 {
  public:
    explicit ConnectionFacade(Connection* connection) : m_pConnection(connection) {}
    // Not marked override: on 32-bit Windows the interface's slot 0 is not a C++ destructor.
    ~ConnectionFacade() {}

    void SendV(const SendItem* items, uint32_t count) override;
    void Send(const void* data, int32_t length) override;
    int32_t Close(int32_t reason) override;
    void CloseAfter(uint32_t delayMs, int32_t reason) override;
    void CancelCloseAfter() override;
    void GetPeerAddress(char* text, int32_t* port) override;
    void GetLocalAddress(char* text, int32_t* port) override;
    int32_t GetState() override;

    // IConnection2.
    uint32_t GetPendingSendBytes() override;
    void GetTraffic(uint64_t* received, uint64_t* sent) override;
    // Queues a reference to the payload in order with the other sends (null or empty: nothing).
    void SendPayload(IPayload* payload) override;
    // Text of either family into `size` bytes ("" when it does not fit) and the port.
    void GetPeerAddressText(char* text, int32_t size, int32_t* port) override;
    void GetLocalAddressText(char* text, int32_t size, int32_t* port) override;

    // The connection behind the facade, for tests and diagnostics.
    Connection* GetConnection() const { return m_pConnection; }

  private:
    ConnectionFacade(const ConnectionFacade&) = delete;
    ConnectionFacade& operator=(const ConnectionFacade&) = delete;

    Connection* m_pConnection;
};

}  // namespace vlt

#endif  // VLT_CONN_CONNECTIONFACADE_H
