// LingerSet: the end of connections whose close outlives their announcement.
#include "conn/LingerSet.h"

#include "conn/Connection.h"

namespace vlt {

namespace {

void Destroy(Connection* connection) {
    connection->~Connection();
    zkit::zFree(connection);
}

// After a drain has ended every hand-over: how long it waits for their cancelled operations
// before it destroys them anyway (the destructor waits once more, then the registry check
// reclaims what never came back).
const uint32_t kAbortedDrainMs = 1000;

}  // namespace

LingerSet& LingerSet::Instance() {
    static LingerSet set;
    return set;
}

void LingerSet::Adopt(Connection* connection) {
    m_connections.PushFront(connection->GetListNode());
}

int32_t LingerSet::GetCount() {
    m_connections.Lock();
    const int32_t count = m_connections.GetCount();
    m_connections.Unlock();
    return count;
}

bool LingerSet::Sweep(bool endNow) {
    m_connections.Lock();
    zkit::zListNode<Connection>* node = m_connections.GetHead();
    while (node != nullptr) {
        zkit::zListNode<Connection>* const next = node->GetNext();
        Connection* const connection = node->GetData();
        if (connection->PollHandOver(endNow)) {
            m_connections.Remove(node);
            Destroy(connection);
        }
        node = next;
    }
    const bool empty = m_connections.GetCount() == 0;
    m_connections.Unlock();
    return empty;
}

void LingerSet::Reap() {
    Sweep(false);
}

void LingerSet::Drain(uint32_t limitMs) {
    const uint32_t start = zkit::zGetTime();
    while (!Sweep(zkit::zTimeDiff(start, zkit::zGetTime()) >= limitMs)) {
        if (zkit::zTimeDiff(start, zkit::zGetTime()) >= limitMs + kAbortedDrainMs) {
            // Ended, but their operations do not come back (no worker takes them).
            m_connections.Lock();
            while (zkit::zListNode<Connection>* node = m_connections.GetHead()) {
                m_connections.Remove(node);
                Destroy(node->GetData());
            }
            m_connections.Unlock();
            return;
        }
        zkit::zSleep(1);
    }
}

}  // namespace vlt
