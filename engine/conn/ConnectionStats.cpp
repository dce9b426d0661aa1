// Connection: its part of the engine's statistics, its traffic counters, the TCP options and the
// two time-outs of the settings record (idle, connect).
#include "conn/Connection.h"
#include "conn/TrafficCounters.h"
#include "settings/EngineCounters.h"
#include "settings/EngineLog.h"

namespace vlt {

namespace {

// Relaxed order is enough because each counter is a total of its own and publishes no other data.
// Two counters read one after the other may therefore belong to slightly different moments.
const std::memory_order kRelaxed = std::memory_order_relaxed;

// Null stands for a stage without a gauge (kStageNone or an unknown value); SetStatsStage then
// skips that half of the move.
std::atomic<int32_t>* StageCounter(int32_t stage) {
    EngineCounters& c = GetEngineCounters();
    switch (stage) {
        case Connection::kStagePending:
            return &c.pending;
        case Connection::kStageConnecting:
            return &c.connecting;
        case Connection::kStageAnnounced:
            return &c.connections;
        default:
            return nullptr;
    }
}

// Walks the live links and lengths, so it has to run before the chain is released or cut. A null
// chain gives 0.
uint64_t ChainBytes(IDataBuffer* chain) {
    uint64_t bytes = 0;
    for (IDataBuffer* b = chain; b != nullptr; b = b->GetNext()) {
        bytes += b->GetLength();
    }
    return bytes;
}

}  // namespace

// Moves this connection's single unit from the old stage's gauge to the new one's. Going from
// pending to announced takes 1 from `pending` and adds 1 to `connections`; going on to kStageNone
// takes that 1 back. Changing m_iStatsStage anywhere else would leave the gauges out of balance.
void Connection::SetStatsStage(int32_t stage) {
    if (stage == m_iStatsStage) {
        return;
    }
    if (std::atomic<int32_t>* from = StageCounter(m_iStatsStage)) {
        from->fetch_sub(1, kRelaxed);
    }
    if (std::atomic<int32_t>* to = StageCounter(stage)) {
        to->fetch_add(1, kRelaxed);
    }
    m_iStatsStage = stage;
}

void Connection::ApplySocketOptions() {
    SocketHandle handle = GetHandle();
    if (handle == port::kInvalidSocket) {
        return;
    }
    // Failures are not fatal: the connection works with the system's defaults.
    if (m_pSettings->GetInt(ES_TCP_NODELAY) != 0) {
        port::SockSetNoDelay(handle, true);
    }
    const int32_t keepAlive = m_pSettings->GetInt(ES_KEEPALIVE_S);
    // Zero or less leaves the system's keep-alive setting untouched rather than turning it off.
    if (keepAlive > 0) {
        port::SockSetKeepAlive(handle, keepAlive);
    }
}

void Connection::OnConnectStarted() {
    ApplySocketOptions();
    SetStatsStage(kStageConnecting);
    m_uConnectTimeoutMs = static_cast<uint32_t>(m_pSettings->GetInt(ES_CONNECT_TIMEOUT_MS));
    m_connectTimer.Reset();
}

// A limit of 0 means no time-out, which is also the state before OnConnectStarted has read the
// setting.
bool Connection::IsConnectExpired() {
    return m_uConnectTimeoutMs > 0 && m_connectTimer.HasElapsed(m_uConnectTimeoutMs);
}

// The counter is signed, so a subtraction seen ahead of its matching addition shows as a negative
// value, reported as 0, instead of wrapping. Large values saturate: 5,000,000,000 pending bytes
// are reported as 4,294,967,295.
uint32_t Connection::GetPendingSendBytes() const {
    const int64_t pending = m_lSendPending.load(kRelaxed);
    if (pending <= 0) {
        return 0;
    }
    return pending > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(pending);
}

// Either pointer may be null when the caller wants just one figure.
void Connection::GetTraffic(uint64_t* received, uint64_t* sent) const {
    if (received != nullptr) {
        *received = m_uBytesReceived.load(kRelaxed);
    }
    if (sent != nullptr) {
        *sent = m_uBytesSent.load(kRelaxed);
    }
}

void Connection::CountReceived(uint32_t bytes) {
    m_uBytesReceived.fetch_add(bytes, kRelaxed);
    GetTrafficCounters().AddReceived(bytes);
}

void Connection::CountSendAccepted(uint32_t bytes) {
    m_lSendPending.fetch_add(bytes, kRelaxed);
    GetTrafficCounters().AddPending(bytes);
}

void Connection::CountSentAtOnce(uint32_t bytes) {
    if (bytes == 0) {
        return;
    }
    m_uBytesSent.fetch_add(bytes, kRelaxed);
    GetTrafficCounters().AddSent(bytes);
}

void Connection::CountSendCompleted(IDataBuffer* chain, bool success, uint32_t bytes) {
    CountSendDropped(chain);
    if (success) {
        m_uBytesSent.fetch_add(bytes, kRelaxed);
        GetTrafficCounters().AddSent(bytes);
    }
}

void Connection::CountSendDropped(IDataBuffer* chain) {
    const int64_t bytes = static_cast<int64_t>(ChainBytes(chain));
    if (bytes == 0) {
        return;
    }
    m_lSendPending.fetch_sub(bytes, kRelaxed);
    GetTrafficCounters().AddPending(-bytes);
}

void Connection::NoteConnected() {
    SetStatsStage(kStageAnnounced);
    m_uIdleTimeoutMs = static_cast<uint32_t>(m_pSettings->GetInt(ES_IDLE_TIMEOUT_MS));
    m_uIdleSeen = m_uBytesReceived.load(kRelaxed);
    m_uIdleStamp = zkit::zGetTime();
}

bool Connection::IsIdleExpired(uint32_t now) {
    if (m_uIdleTimeoutMs == 0) {
        return false;
    }
    // Input is seen through the receive counter, so the receive path pays no clock reading,
    // and the frame's one reading stands for the clock, so an idle frame pays none either.
    const uint64_t received = m_uBytesReceived.load(kRelaxed);
    if (received != m_uIdleSeen) {
        m_uIdleSeen = received;
        m_uIdleStamp = now;
        return false;
    }
    // A stamp taken after the frame's reading (announced during this frame) is not yet due;
    // time-outs are below 2^31 ms, so the signed difference tells the two apart.
    const int32_t elapsed = static_cast<int32_t>(now - m_uIdleStamp);
    return elapsed >= 0 && static_cast<uint32_t>(elapsed) >= m_uIdleTimeoutMs;
}

// Reads the recorded close reason, so the close must have been recorded first. Reasons without a
// case give up their gauge unit but add to no close counter.
void Connection::NoteDisconnected() {
    SetStatsStage(kStageNone);
    EngineCounters& c = GetEngineCounters();
    const int32_t reason = GetCloseReason();
    switch (reason) {
        case CLOSE_PEER_CLOSED:
            Bump(c.closesPeer, 1);
            break;
        case CLOSE_IO_FAILED:
            Bump(c.closesIoFailed, 1);
            break;
        case CLOSE_SLOW_CONSUMER:
            Bump(c.closesSlowConsumer, 1);
            WriteEngineLog(
                "connection closed: slow consumer (20011), %lld bytes pending, "
                "%llu received, %llu sent",
                static_cast<long long>(m_lSendPending.load(kRelaxed)),
                static_cast<unsigned long long>(m_uBytesReceived.load(kRelaxed)),
                static_cast<unsigned long long>(m_uBytesSent.load(kRelaxed)));
            break;
        case CLOSE_IDLE_TIMEOUT:
            Bump(c.closesIdle, 1);
            WriteEngineLog(
                "connection closed: idle time-out (20012) after %u ms, "
                "%llu received, %llu sent",
                m_uIdleTimeoutMs, static_cast<unsigned long long>(m_uBytesReceived.load(kRelaxed)),
                static_cast<unsigned long long>(m_uBytesSent.load(kRelaxed)));
            break;
        default:
            break;
    }
}

void Connection::NoteConnectFailed() {
    SetStatsStage(kStageNone);
    Bump(GetEngineCounters().connectsFailed, 1);
}

}  // namespace vlt
