// Service: a service with a connection list and a heartbeat, ticked on its own thread or by the
// engine's logic loop.
//
// Owns every connection in its list (it destroys them) and a copy of the engine's settings taken
// at construction; it does not own the host (the engine) or the handler. The connection list's
// lock is held across a whole frame and across Stop, and with it every connection callback.
// Other threads never wait for it: ConnectForService hands connections in through the incoming
// list, whose lock is never held while another is awaited, because it runs with an engine list
// lock held while a connection callback on this service's thread may be asking for that list.
#ifndef VLT_SERVICE_SERVICE_H
#define VLT_SERVICE_SERVICE_H

#include <stdint.h>

#include "service/ServiceBase.h"
#include "settings/EngineSettings.h"
#include "zkit.h"

namespace vlt {

typedef zkit::zList<Connection, zkit::zCriticalSection> ConnectionList;

class Service : public ServiceBase {
  public:
    Service(IServiceHost* host, IServiceHandler* handler);
    // Stops and waits for the service thread if one runs; connections still linked are not
    // destroyed (Stop empties the list before any service is destroyed).
    ~Service() override;

    // Closes every connection with 13, announces it (OnDisconnected, or OnConnectFailed for an
    // outbound connection still connecting) and destroys it; then the handler's OnStop. Its own
    // thread, or the logic thread.
    void Stop() override;
    // One frame: the handler's OnUpdate, then every connection's step under the list's lock.
    void Tick() override;
    // Hands the connection to the service (any thread): 1, or 0 for null. It waits in the
    // incoming list, whose lock is taken alone, and joins the connection list at the start of
    // the next frame; so a caller holding an engine list lock never waits for a frame's lock.
    int AddConnection(Connection* connection) override;

    // Own-thread body: OnStart, frames at the host's rate until a stop is requested, Stop.
    void Run(void* arg) override;

    IServiceHost* GetHost() const { return m_pHost; }
    EngineSettings& GetSettings() { return m_settings; }
    ConnectionList& GetConnections() { return m_connections; }
    // Connections the service holds: those in its list and those handed in for the next frame.
    int32_t GetConnectionCount() { return m_connections.GetCount() + m_incoming.GetCount(); }

  protected:
    // Moves the incoming connections to the head of the connection list, keeping their order.
    // Ticking thread, with the connection list's lock held.
    void AdoptIncoming();

    IServiceHost* const m_pHost;
    ConnectionList m_connections;
    // Connections handed over by AddConnection, not yet in m_connections. A thread holding its
    // lock never waits for another lock (AdoptIncoming holds m_connections already).
    ConnectionList m_incoming;
    EngineSettings m_settings;
};

// The per-connection step of a frame over `list`, shared by services and the engine's outbound
// list. Takes the list's lock for the whole walk. For each connection: state before, Update,
// state after; closed: OnConnectFailed (was connecting) or OnDisconnected, unlink, destroy;
// connecting -> connected: bind to the port with key 0 (result ignored), OnConnected.
void TickConnectionList(ConnectionList& list, IServiceHost* host);

// Destroys a connection made in pool memory: virtual destructor, then zFree. Null is ignored.
void DestroyConnection(Connection* connection);

// The frame loop of a ticking thread: until `thread` is asked to stop, run `frame` and sleep the
// rest of the period. A frame that took the whole period or longer is followed at once by the
// next; missed frames are not made up. `periodMs` of 0 runs frames back to back.
template <class Frame>
void RunFrameLoop(zkit::zThread& thread, uint32_t periodMs, Frame frame) {
    while (!thread.IsStopRequested()) {
        const uint32_t start = zkit::zGetTime();
        frame();
        const uint32_t elapsed = zkit::zGetTime() - start;
        if (elapsed < periodMs) {
            zkit::zSleep(periodMs - elapsed);
        }
    }
}

// 1000 / ticks per second in integer arithmetic; a rate below 1 counts as 1.
uint32_t FramePeriodMs(int32_t ticksPerSecond);

}  // namespace vlt

#endif  // VLT_SERVICE_SERVICE_H
