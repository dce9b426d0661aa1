#include "conn/TrafficCounters.h"

namespace vlt {

namespace {

TrafficCounters g_traffic;

}  // namespace

void TrafficCounters::MarkStart() {
    m_uReceivedAtStart.store(m_received.Load(), std::memory_order_relaxed);
    m_uSentAtStart.store(m_sent.Load(), std::memory_order_relaxed);
}

uint64_t TrafficCounters::GetReceived() const {
    return m_received.Load() - m_uReceivedAtStart.load(std::memory_order_relaxed);
}

uint64_t TrafficCounters::GetSent() const {
    return m_sent.Load() - m_uSentAtStart.load(std::memory_order_relaxed);
}

TrafficCounters& GetTrafficCounters() {
    return g_traffic;
}

}  // namespace vlt
