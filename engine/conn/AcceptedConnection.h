// AcceptedConnection: a connection that a listener accepted for its service.
//
// Owns nothing beyond its Connection; keeps the service's handler (not owned), through which its
// destruction gives the connection handler back exactly once. Made on an I/O worker by the
// listener's accept path; afterwards as Connection (ticking thread).
#ifndef VLT_CONN_ACCEPTEDCONNECTION_H
#define VLT_CONN_ACCEPTEDCONNECTION_H

#include <atomic>

#include "conn/Connection.h"
#include "settings/EngineSettings.h"
#include "vlt/engine.h"

namespace vlt {

class AcceptedConnection : public Connection {
  public:
    // `settings` is the service's own copy; it outlives its connections.
    AcceptedConnection(EngineSettings* settings, IServiceHandler* service,
                       IConnectionHandler* handler);
    // Waits for the connection's outstanding I/O, then hands the handler back with
    // ReleaseConnectionHandler, then the Connection destruction runs.
    ~AcceptedConnection() override;

    IServiceHandler* GetServiceHandler() const { return m_pService; }
    // ReleaseConnectionHandler, once.
    void ReleaseHandler() override;
    // Takes over one place already counted in `count` (its listener's live connections) and
    // gives it back when destroyed; the count must outlive the connection. Accepting worker,
    // before the connection is listed.
    void CountIn(std::atomic<int32_t>* count);

  private:
    IServiceHandler* m_pService;
    std::atomic<int32_t>* m_pLiveCount = nullptr;
};

}  // namespace vlt

#endif  // VLT_CONN_ACCEPTEDCONNECTION_H
