// AcceptedConnection: hands its handler back to the service handler when it ends.
#include "conn/AcceptedConnection.h"

namespace vlt {

AcceptedConnection::AcceptedConnection(EngineSettings* settings, IServiceHandler* service,
                                       IConnectionHandler* handler)
    : Connection(settings, handler), m_pService(service) {
    SetStatsStage(kStagePending);
}

void AcceptedConnection::CountIn(std::atomic<int32_t>* count) {
    m_pLiveCount = count;
}

AcceptedConnection::~AcceptedConnection() {
    // No worker may still be delivering to the handler when the application gets it back.
    WaitForIo();
    Retire();
    ReleaseHandler();
}

void AcceptedConnection::ReleaseHandler() {
    if (m_bHandlerReleased) {
        return;
    }
    m_bHandlerReleased = true;
    // The place under the listener's cap is free before the application hears of the end.
    if (m_pLiveCount != nullptr) {
        m_pLiveCount->fetch_sub(1);
    }
    m_pService->ReleaseConnectionHandler(GetHandler());
}

}  // namespace vlt
