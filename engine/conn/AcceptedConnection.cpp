// AcceptedConnection: hands its handler back to the service handler when it ends.
#include "conn/AcceptedConnection.h"

namespace vlt {

AcceptedConnection::AcceptedConnection(EngineSettings* settings, IServiceHandler* service,
                                       IConnectionHandler* handler)
    : Connection(settings, handler), m_pService(service) {}

AcceptedConnection::~AcceptedConnection() {
    // No worker may still be delivering to the handler when the application gets it back.
    WaitForIo();
    Retire();
    ReleaseHandler();
}

void AcceptedConnection::ReleaseHandler() {
    if (!m_bHandlerReleased) {
        m_bHandlerReleased = true;
        m_pService->ReleaseConnectionHandler(GetHandler());
    }
}

}  // namespace vlt
