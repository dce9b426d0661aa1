// Listener: the service behind AddListener. Owns one listening socket, the accepts kept posted on
// it (each with its request record and 80-byte address buffer), and the accepted connections not
// yet announced (the pending list); as a Service it owns the announced connections too. It does
// not own its host (the engine) or the service handler.
//
// Threads: OnIoComplete (accept completions) runs on I/O workers, concurrently with each other
// and with the listener's frame; it touches the listener only through the pending list's lock,
// the listening-socket lock and the service handler's OnAccept, CreateConnectionHandler and
// ReleaseConnectionHandler. Tick and Stop run on the listener's ticking thread (its own thread,
// or the logic thread, or the thread removing it); only they take connections off the pending
// list. The pending list's lock and the connection list's lock are never held together.
#ifndef VLT_SERVICE_LISTENER_H
#define VLT_SERVICE_LISTENER_H

#include <stdint.h>

#include <atomic>

#include "io/IoRequest.h"
#include "io/RegisteredSocket.h"
#include "service/Service.h"
#include "zkit.h"

namespace vlt {

class IDataBuffer;

class Listener : public Service, public RegisteredSocket {
  public:
    Listener(IServiceHost* host, IServiceHandler* handler);
    // Closes the listening socket if still open, waits for its accepts to come back, discards
    // pending connections, then the Service and RegisteredSocket parts go.
    ~Listener() override;

    // Posts one accept; a null request or buffer is made here. 1 posted, 0 not (what was made
    // here is freed again; what the caller gave stays the caller's). Any thread.
    int PostAccept(IoRequest* request, IDataBuffer* buffer);

    // Closes the listening socket with `reason` under the listening-socket lock: workers may be
    // re-posting accepts on it. Any thread.
    int32_t Close(int32_t reason);

    // An accept completion (I/O worker).
    void OnIoComplete(bool ok, IoRequest* request) override;

    // Announces the newest pending connections (ES_ANNOUNCE_PER_FRAME of them), then the Service
    // frame. Ticking thread.
    void Tick() override;
    // Closes the listening socket (20010), discards pending connections (12, no callback), then
    // the Service stop (13 for announced connections, OnStop last). Ticking thread.
    void Stop() override;

    // Accepts posted and not yet handled. Any thread.
    int32_t GetOutstandingAccepts() const { return m_lOutstandingAccepts.load(); }
    // Accepted connections alive, pending or announced. Any thread.
    int32_t GetLiveCount() const { return m_lLive.load(); }
    // Accepted connections not yet announced. Any thread.
    uint32_t GetPendingCount();
    // The port the listening socket is bound to (host order), 0 when it is closed.
    int32_t GetBoundPort();
    int32_t GetListenPort() override { return GetBoundPort(); }

    // The listener most recently registered by AddListener on the calling thread, or null. For
    // tests, which bind port 0 and read the port back; valid until that listener is removed.
    static Listener* GetLastAdded();
    static void SetLastAdded(Listener* listener);

  private:
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool CreateAccepted(SocketHandle socket);
    // Until every accept is back (or 10 s passed); with skipCallbacks, except those whose worker
    // is inside OnAccept or CreateConnectionHandler.
    void WaitForAccepts(bool skipCallbacks);
    void DiscardPending();

    ConnectionList m_pending;
    zkit::zCriticalSection m_listenLock;  // the listening handle against concurrent re-posts
    std::atomic<int32_t> m_lOutstandingAccepts;
    std::atomic<int32_t> m_lInCallbacks;  // accepts whose worker is in the accept callbacks
    // Accepted connections alive (pending or announced), against ES_MAX_CONNECTIONS.
    std::atomic<int32_t> m_lLive{0};
};

}  // namespace vlt

#endif  // VLT_SERVICE_LISTENER_H
