// EngineCounters: the process's engine counters behind IEngine2::GetStats.
//
// One instance per process (the engine is one per process). Every field is a relaxed atomic that
// the data path bumps without a lock; a snapshot reads each on its own, so two fields of one
// snapshot may be a few events apart. Reset by the engine's start-up ("since start-up").
#ifndef VLT_SETTINGS_ENGINECOUNTERS_H
#define VLT_SETTINGS_ENGINECOUNTERS_H

#include <stdint.h>

#include <atomic>

namespace vlt {

struct EngineCounters {
    // The logic loop's frames (logic thread writes, any thread reads).
    std::atomic<uint32_t> frames;
    std::atomic<uint32_t> overruns;
    std::atomic<uint32_t> frameWorkLastUs;
    std::atomic<uint32_t> frameWorkMaxUs;  // since the last snapshot (exchanged with 0)

    // Connections by stage (Connection::SetStatsStage).
    std::atomic<int32_t> connections;  // announced, not yet told OnDisconnected
    std::atomic<int32_t> pending;      // accepted, not yet announced
    std::atomic<int32_t> connecting;   // outbound, connect under way

    std::atomic<uint64_t> accepted;
    std::atomic<uint64_t> refused;
    // Bytes received, sent and waiting to be sent: TrafficCounters (per thread).

    // Closes reported by OnDisconnected, by reason, and failed outbound connects.
    std::atomic<uint64_t> closesPeer;          // 20002
    std::atomic<uint64_t> closesIoFailed;      // 10033
    std::atomic<uint64_t> closesSlowConsumer;  // 20011
    std::atomic<uint64_t> closesIdle;          // 20012
    std::atomic<uint64_t> connectsFailed;      // OnConnectFailed, any error

    // What the last start-up chose (logic thread writes at start-up, any thread reads).
    std::atomic<uint32_t> backend;    // the port's backend (port.h's kBackend values)
    std::atomic<uint32_t> ioWorkers;  // worker threads started

    // Every counter back to 0.
    void Reset();
};

EngineCounters& GetEngineCounters();

// Relaxed add, the one form the data path uses.
template <class T, class V>
inline void Bump(std::atomic<T>& counter, V amount) {
    counter.fetch_add(static_cast<T>(amount), std::memory_order_relaxed);
}

}  // namespace vlt

#endif  // VLT_SETTINGS_ENGINECOUNTERS_H
