#include "settings/EngineCounters.h"

namespace vlt {

namespace {

// Zero-initialised before any constructor runs: static storage of plain atomics.
EngineCounters g_counters;

template <class T>
void Clear(std::atomic<T>& counter) {
    counter.store(0, std::memory_order_relaxed);
}

}  // namespace

void EngineCounters::Reset() {
    Clear(frames);
    Clear(overruns);
    Clear(frameWorkLastUs);
    Clear(frameWorkMaxUs);
    Clear(accepted);
    Clear(refused);
    Clear(closesPeer);
    Clear(closesIoFailed);
    Clear(closesSlowConsumer);
    Clear(closesIdle);
    Clear(connectsFailed);
    Clear(backend);
    Clear(ioWorkers);
    // connections, pending and connecting follow live objects, which may
    // outlive a shutdown (registered after it, or never started): they are never reset.
}

EngineCounters& GetEngineCounters() {
    return g_counters;
}

}  // namespace vlt
