// TrafficCounters: the process's byte counters of all connections' traffic, behind the
// engine's statistics (bytesReceived, bytesSent, sendBytesPending).
//
// One instance per process (GetTrafficCounters, constant-initialised). Each counter is sharded
// per thread (ShardedCounter): the logic thread's sends and the workers' receives and
// completions each add to a cache line of their own, instead of one line that every send and
// every receive of the process would pass between processors. Any thread, no lock; a snapshot
// sums the shards of each counter on its own, so two fields may be a few events apart, as the
// engine's other counters are.
#ifndef VLT_CONN_TRAFFICCOUNTERS_H
#define VLT_CONN_TRAFFICCOUNTERS_H

#include <stdint.h>

#include <atomic>

#include "buffer/ShardedCounter.h"

namespace vlt {

class TrafficCounters {
  public:
    constexpr TrafficCounters() = default;

    // The data path (Connection): any thread.
    void AddReceived(uint64_t bytes) { m_received.Add(bytes); }
    void AddSent(uint64_t bytes) { m_sent.Add(bytes); }
    void AddPending(int64_t bytes) { m_pending.Add(bytes); }

    // Received and sent count from the last MarkStart (the engine's start-up); pending bytes
    // follow live connections, which may outlive a shutdown, and are never reset.
    void MarkStart();
    uint64_t GetReceived() const;
    uint64_t GetSent() const;
    int64_t GetPending() const { return m_pending.Load(); }

  private:
    ShardedCounter<uint64_t> m_received;
    ShardedCounter<uint64_t> m_sent;
    ShardedCounter<int64_t> m_pending;
    std::atomic<uint64_t> m_uReceivedAtStart{0};
    std::atomic<uint64_t> m_uSentAtStart{0};

    TrafficCounters(const TrafficCounters&) = delete;
    TrafficCounters& operator=(const TrafficCounters&) = delete;
};

TrafficCounters& GetTrafficCounters();

}  // namespace vlt

#endif  // VLT_CONN_TRAFFICCOUNTERS_H
