// Listener: the service behind AddListener. Owns one listening socket, the accepts kept posted on
// it (each with its request record and 80-byte address buffer), and the accepted connections not
// yet announced (the pending list); as a Service it owns the announced connections too. It does
// not own its host (the engine) or the service handler.
//
// Threads: OnIoComplete (accept completions) runs on I/O workers, concurrently with each other
// and with the listener's frame; it touches the listener only through the pending list's lock,
// the listening-socket lock and the service handler's OnAccept, CreateConnectionHandler and
// ReleaseConnectionHandler. Tick, Stop and Park run on the listener's ticking thread (its own
// thread, or the logic thread), never under one of its callbacks; only they take connections off
// the pending list, and the accepts they wait for always come back. The pending list's lock and
// the connection list's lock are never held together.
//
// Accepts: a worker re-posts the accept it handled while the pending list is below its bound; an
// accept that failed, was not re-posted, or could not be re-posted is made up by the frame, which
// posts until ES_ACCEPTS_PER_LISTENER are outstanding again, backing off while posting fails (the
// process may be out of descriptors for a while). At the bound the rest waits in the system's
// backlog instead of in the process.
#ifndef VLT_SERVICE_LISTENER_H
#define VLT_SERVICE_LISTENER_H

#include <stdint.h>

#include <atomic>

#include "io/IoRequest.h"
#include "io/RegisteredSocket.h"
#include "net/SocketAddress.h"
#include "service/Service.h"
#include "zkit.h"

namespace vlt {

class IDataBuffer;

class Listener : public Service, public RegisteredSocket {
  public:
    // Accepted connections a listener keeps waiting for their announcement; at this bound it
    // stops re-posting accepts until the list is below it again.
    enum { kPendingBound = 2048 };

    Listener(IServiceHost* host, IServiceHandler* handler);
    // Closes the listening socket if still open, waits for its accepts to come back, discards
    // pending connections, then the Service and RegisteredSocket parts go.
    ~Listener() override;

    // Opens the listening socket on `address`: prepared for a quick restart on the same port,
    // bound, listening with the backlog of ES_LISTEN_BACKLOG (0: the system's largest). The
    // bound address (with the port the system chose for 0) is kept for a later reopening. False
    // with the thread's socket error set, and no socket open. Registering or ticking thread.
    bool Open(const SocketAddress& address);
    // Posts accepts until ES_ACCEPTS_PER_LISTENER are outstanding; false when one cannot be
    // posted. Registering or ticking thread.
    bool PostAccepts();
    // Posts one accept; a null request or buffer is made here. 1 posted, 0 not (what was made
    // here is freed again; what the caller gave stays the caller's). Any thread.
    int PostAccept(IoRequest* request, IDataBuffer* buffer);

    // Closes the listening socket with `reason` under the listening-socket lock: workers may be
    // re-posting accepts on it. Any thread.
    int32_t Close(int32_t reason);

    // An accept completion (I/O worker).
    void OnIoComplete(bool ok, IoRequest* request) override;

    // Keeps the accepts posted (reopening a parked listener first), announces the oldest pending
    // connections (ES_ANNOUNCE_PER_FRAME of them), then the Service frame. Ticking thread.
    void Tick() override;
    // Closes the listening socket (20010), waits for every accept, discards pending connections
    // (12, no callback), then the Service stop (13 for announced connections, OnStop last).
    // Ticking thread.
    void Stop() override;
    // Closes the listening socket, waits for every accept and discards pending connections; the
    // first frame after the next start-up opens the same address again. Logic thread.
    void Park() override;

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
    // Until every accept is back (or 10 s passed without a worker to bring them).
    void WaitForAccepts();
    void DiscardPending();
    // Ticking thread: the frame's part in accepting (see the class comment).
    void KeepAccepting();
    bool Reopen();
    // The back-off after a failed post or reopening, and whether the next attempt is due.
    void BackOff();
    bool RetryDue() const;

    ConnectionList m_pending;
    zkit::zCriticalSection m_listenLock;  // the listening handle against concurrent re-posts
    std::atomic<int32_t> m_lOutstandingAccepts;
    // Accepted connections alive (pending or announced), against ES_MAX_CONNECTIONS.
    std::atomic<int32_t> m_lLive{0};
    // Ticking thread (Park runs while the listener does not tick).
    SocketAddress m_boundAddress;
    std::atomic<bool> m_bParked;
    uint32_t m_uRetryDelayMs;  // 0: no failed post since the last success
    zkit::zTimer m_retryTimer;
};

}  // namespace vlt

#endif  // VLT_SERVICE_LISTENER_H
