// The engine's second interface (IEngine2): settings a host sets, statistics, a listener's port,
// the reason of a refused registration; and the logic loop's frame measurement and log lines
// that feed them.
#include <string.h>

#include <chrono>

#include "buffer/BufferFactory.h"
#include "conn/Payload.h"
#include "conn/TrafficCounters.h"
#include "core/Engine.h"
#include "core/LastFailure.h"
#include "port/port.h"
#include "settings/EngineCounters.h"
#include "settings/EngineLog.h"

namespace vlt {

namespace {

// Saturates instead of wrapping: -1 becomes 0, where a plain cast would give 4294967295, and
// anything above 4294967295 becomes 4294967295.
uint32_t ClampToU32(int64_t value) {
    if (value < 0) {
        return 0;
    }
    return value > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// The backend of the engine's own port (the last start's), not of whichever port the process
// created last.
const char* EngineBackendName() {
    return port::BackendName(static_cast<int32_t>(GetEngineCounters().backend.load()));
}

}  // namespace

// ---- settings (any thread) ----

bool Engine::SetSetting(int32_t index, int32_t value) {
    // The index and value are checked together before the store, so a refused call leaves the old
    // setting in force.
    if (!EngineSettings::IsAccepted(index, value)) {
        return false;
    }
    m_settings.SetInt(index, value);
    return true;
}

int32_t Engine::GetSetting(int32_t index) {
    // An index outside the settable range reads as 0, which a valid setting may also hold, so 0
    // alone does not tell the caller that the index was wrong.
    if (index < ES_FIRST_SETTABLE || index >= ES_INT_COUNT) {
        return 0;
    }
    return m_settings.GetInt(index);
}

bool Engine::SetTextSetting(int32_t index, const char* text) {
    if (index != ES_LOG_PATH) {
        return false;
    }
    m_settings.SetText(index, text);
    return true;
}

// ---- statistics (any thread) ----

bool Engine::GetStats(EngineStats* stats) {
    if (stats == nullptr || stats->size < sizeof(stats->size)) {
        return false;
    }
    EngineCounters& c = GetEngineCounters();
    const std::memory_order relaxed = std::memory_order_relaxed;
    EngineStats full;
    memset(&full, 0, sizeof(full));
    full.frames = c.frames.load(relaxed);
    full.overruns = c.overruns.load(relaxed);
    full.frameWorkLastUs = c.frameWorkLastUs.load(relaxed);
    full.frameWorkMaxUs = c.frameWorkMaxUs.exchange(0, relaxed);
    full.connections = ClampToU32(c.connections.load(relaxed));
    full.pending = ClampToU32(c.pending.load(relaxed));
    full.connecting = ClampToU32(c.connecting.load(relaxed));
    full.accepted = c.accepted.load(relaxed);
    full.refused = c.refused.load(relaxed);
    const TrafficCounters& traffic = GetTrafficCounters();
    full.bytesReceived = traffic.GetReceived();
    full.bytesSent = traffic.GetSent();
    const int64_t pendingBytes = traffic.GetPending();
    full.sendBytesPending = pendingBytes > 0 ? static_cast<uint64_t>(pendingBytes) : 0;
    const int32_t buffers = GetLiveBufferCount();
    full.liveBuffers = buffers > 0 ? static_cast<uint32_t>(buffers) : 0;
    full.closesPeer = c.closesPeer.load(relaxed);
    full.closesIoFailed = c.closesIoFailed.load(relaxed);
    full.closesSlowConsumer = c.closesSlowConsumer.load(relaxed);
    full.closesIdleTimeout = c.closesIdle.load(relaxed);
    full.connectsFailed = c.connectsFailed.load(relaxed);
    full.backend = c.backend.load(relaxed);
    full.ioWorkers = c.ioWorkers.load(relaxed);

    // The caller's structure may be older and shorter, or newer and longer: fill what both know.
    const uint32_t size = stats->size;
    const size_t fill = size < sizeof(full) ? size : sizeof(full);
    full.size = size;
    memcpy(stats, &full, fill);
    return true;
}

// Runs one frame and times it with the steady clock, which adjustments of the system time do not
// move.
void Engine::TickMeasured(uint32_t periodMs) {
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    TickOnce();
    const uint32_t work = ClampToU32(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
    EngineCounters& c = GetEngineCounters();
    Bump(c.frames, 1);
    // The period is in milliseconds and the work in microseconds: with a period of 20, work of
    // 20000 counts as an overrun and 19999 does not. A period of 0 turns the count off.
    if (periodMs > 0 && work >= periodMs * 1000u) {
        Bump(c.overruns, 1);
    }
    c.frameWorkLastUs.store(work, std::memory_order_relaxed);
    uint32_t max = c.frameWorkMaxUs.load(std::memory_order_relaxed);
    // GetStats may reset the maximum between the load and the store. A failed exchange reloads
    // max, so the loop compares again and ends once this frame's time is stored or a value at
    // least as large is there.
    while (work > max &&
           !c.frameWorkMaxUs.compare_exchange_weak(max, work, std::memory_order_relaxed)) {
    }
}

// ---- listeners and failures (any thread) ----

int32_t Engine::FindListenerPort(ServiceList& list, IServiceHandler* handler) {
    // Port 0 means not found yet, so a matching service that reports 0 does not end the search; a
    // later one with the same handler can still supply the port.
    int32_t port = 0;
    list.Lock();
    for (zkit::zListNode<ServiceBase>* node = list.GetHead(); node != nullptr && port == 0;
         node = node->GetNext()) {
        ServiceBase* service = node->GetData();
        if (service->GetHandler() == handler) {
            port = service->GetListenPort();
        }
    }
    list.Unlock();
    return port;
}

int32_t Engine::GetListenerPort(IServiceHandler* listener) {
    if (listener == nullptr) {
        return 0;
    }
    // The first list's lock is released before the second is taken, so the two are never held
    // together here.
    const int32_t port = FindListenerPort(m_ownThreadServices, listener);
    return port != 0 ? port : FindListenerPort(m_loopServices, listener);
}

// Must run on the thread whose registration failed, since another thread would read its own
// record.
void Engine::GetLastFailure(int32_t* reason, int32_t* error) {
    GetLastFailureRecord(reason, error);
}

IPayload* Engine::CreatePayload(const void* data, int32_t length) {
    return Payload::Create(data, length);
}

// ---- the engine log (logic thread) ----

void Engine::OpenLogAtStartUp() {
    zkit::zString path;
    m_settings.CopyText(ES_LOG_PATH, &path);
    if (path.GetLength() == 0 || !OpenEngineLog(path.GetText())) {
        return;
    }
    WriteEngineLog("engine started: backend %s (setting %d), %d I/O workers, %d frames per second",
                   EngineBackendName(), static_cast<int>(GetInt(ES_PORT_BACKEND)),
                   static_cast<int>(m_workers.GetCount()),
                   static_cast<int>(GetInt(ES_TICKS_PER_SECOND)));
}

void Engine::CloseLogAtShutDown() {
    EngineCounters& c = GetEngineCounters();
    const std::memory_order relaxed = std::memory_order_relaxed;
    WriteEngineLog(
        "engine stopped: backend %s, %u frames, %u overruns, %llu accepted, "
        "%llu refused, %llu bytes received, %llu bytes sent",
        EngineBackendName(), c.frames.load(relaxed), c.overruns.load(relaxed),
        static_cast<unsigned long long>(c.accepted.load(relaxed)),
        static_cast<unsigned long long>(c.refused.load(relaxed)),
        static_cast<unsigned long long>(GetTrafficCounters().GetReceived()),
        static_cast<unsigned long long>(GetTrafficCounters().GetSent()));
    CloseEngineLog();
}

}  // namespace vlt
