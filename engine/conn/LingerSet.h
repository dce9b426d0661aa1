// LingerSet: connections that their owners have ended while their close still hands accepted
// bytes over to the system.
//
// Owns the connections given to it (their handlers are already given back; nothing of the
// application is called any more) and destroys each once its socket is closed and its
// operations have come back: when the hand-over finished, or when its linger time ran out. One
// per process, like the object registry; the engine drives it (Reap every frame, Drain at
// shutdown). Adopt: any ticking thread; Reap and Drain: the thread that ticks the engine, or the
// one that shuts it down. The set's lock is the innermost lock of whoever calls it.
#ifndef VLT_CONN_LINGERSET_H
#define VLT_CONN_LINGERSET_H

#include <stdint.h>

#include "zkit.h"

namespace vlt {

class Connection;

class LingerSet {
  public:
    static LingerSet& Instance();

    void Adopt(Connection* connection);
    // Ends the hand-overs whose time is up and destroys the connections that are done.
    void Reap();
    // Waits at most `limitMs` for every hand-over, ends the rest at once, and destroys them all
    // once their operations have come back (or after a bounded wait when none come any more).
    void Drain(uint32_t limitMs);
    int32_t GetCount();

  private:
    LingerSet() {}
    // One walk: true when the set is empty afterwards.
    bool Sweep(bool endNow);

    zkit::zList<Connection, zkit::zCriticalSection> m_connections;
};

}  // namespace vlt

#endif  // VLT_CONN_LINGERSET_H
