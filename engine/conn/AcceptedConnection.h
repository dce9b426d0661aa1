// AcceptedConnection: a connection that a listener accepted for its service.
//
// Owns nothing beyond its Connection; keeps the service's handler (not owned), through which its
// destruction gives the connection handler back exactly once. Made on an I/O worker by the
// listener's accept path; afterwards as Connection (ticking thread).
#ifndef VLT_CONN_ACCEPTEDCONNECTION_H
#define VLT_CONN_ACCEPTEDCONNECTION_H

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

  private:
    IServiceHandler* m_pService;
};

}  // namespace vlt

#endif  // VLT_CONN_ACCEPTEDCONNECTION_H
