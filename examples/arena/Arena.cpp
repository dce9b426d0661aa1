#include "Arena.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "ArenaProtocol.h"
#include "HostSupport.h"

namespace {

const int64_t kStatsWindowUs = 5 * 1000 * 1000;

// A server message: the 4-byte prefix, the type byte and the body.
std::string ServerMessage(arena::MessageType type, const std::string& body) {
    std::string message(arena::kServerPrefix + 1, '\0');
    arena::PutU32(&message[0], static_cast<uint32_t>(1 + body.size()));
    message[arena::kServerPrefix] = static_cast<char>(type);
    return message + body;
}

}  // namespace

// ---- ArenaPlayer (logic thread) ----

ArenaPlayer::ArenaPlayer(Arena& arena, uint32_t id)
    : m_arena(arena),
      m_uId(id),
      m_pConnection(nullptr),
      m_reader(arena::kUpdatePrefix, arena::kUpdateSize),
      m_uSeq(0),
      m_fX(0),
      m_fY(0) {}

void ArenaPlayer::OnConnectFailed(int32_t) {
    // Accepted connections never get this; only outbound ones do.
}

void ArenaPlayer::OnConnected(vlt::IConnection* connection) {
    // The engine was created with version 65: its connections are IConnection2.
    m_pConnection = static_cast<vlt::IConnection2*>(connection);
    std::string welcome(7, '\0');
    arena::PutU32(&welcome[3], m_uId);
    const std::string message = ServerMessage(arena::kWelcome, welcome);
    m_pConnection->Send(message.data(), static_cast<int32_t>(message.size()));
    m_arena.Join(this);
}

void ArenaPlayer::OnDisconnected(int32_t reason, int32_t error) {
    if (m_pConnection != nullptr) {
        m_arena.Leave(this);  // a kicked player has left already
    }
    m_pConnection = nullptr;
    const char* why =
        reason == Arena::kReasonKicked ? "kicked" : hostsupport::CloseReasonText(reason);
    if (reason == vlt::CLOSE_IDLE_TIMEOUT) {
        why = "idle";
    }
    // Only the unusual goes to the log: a run of 1,000 bots would drown it otherwise. A player
    // that closes with snapshots still unread resets the connection (10033): an ordinary leave.
    if (reason != 13 && reason != 20002 && reason != 10033) {
        std::printf("player %u gone: reason %d (%s), error %d (%zu players)\n", m_uId,
                    static_cast<int>(reason), why ? why : "application", static_cast<int>(error),
                    m_arena.PlayerCount());
    }
}

void ArenaPlayer::OnReceive(const char* data, uint32_t length) {
    if (m_pConnection == nullptr) {
        return;  // kicked: what it still sends is dropped
    }
    bool bad = false;
    const vlt::FrameResult result = m_reader.Feed(data, length, [&](const char* body, uint32_t n) {
        if (n != arena::kUpdateSize) {
            bad = true;
            return false;
        }
        const arena::Update update = arena::DecodeUpdate(body);
        if (!(std::fabs(update.x) <= arena::kBound && std::fabs(update.y) <= arena::kBound)) {
            bad = true;  // also a NaN
            return false;
        }
        m_uSeq = update.seq;
        m_fX = update.x;
        m_fY = update.y;
        m_arena.CountUpdate();
        return true;
    });
    if (result == vlt::kFrameTooLarge || bad) {
        Kick(result == vlt::kFrameTooLarge ? "message too large" : "bad position update");
    }
}

void ArenaPlayer::OnUpdate() {}

void ArenaPlayer::Kick(const std::string& reason) {
    if (m_pConnection == nullptr) {
        return;
    }
    const std::string message = ServerMessage(arena::kKick, reason);
    m_pConnection->Send(message.data(), static_cast<int32_t>(message.size()));
    // Close hands what Send accepted over to the system before the socket goes (the linger of
    // ES_CLOSE_LINGER_MS), so the reason arrives ahead of the end of the stream.
    m_pConnection->Close(Arena::kReasonKicked);
    m_arena.Leave(this);
    m_pConnection = nullptr;
}

// ---- Arena ----

Arena::Arena(vlt::IEngine2* engine)
    : m_pEngine(engine),
      m_uNextId(1),
      m_uFrame(0),
      m_iWindowStart(hostsupport::NowUs()),
      m_uUpdates(0),
      m_uSnapshots(0),
      m_uPayloadFrames(0),
      m_uSendFrames(0),
      m_iSendSum(0),
      m_iSendMax(0),
      m_uFrames(0) {}

vlt::IConnectionHandler* Arena::CreateConnectionHandler() {
    // I/O worker thread: only the atomic counter is shared.
    return new (std::nothrow) ArenaPlayer(*this, m_uNextId.fetch_add(1));
}

void Arena::ReleaseConnectionHandler(vlt::IConnectionHandler* handler) {
    delete static_cast<ArenaPlayer*>(handler);
}

bool Arena::OnAccept(vlt::SocketHandle) {
    return true;
}

void Arena::OnUpdate() {}

void Arena::OnStart() {
    std::printf("arena open\n");
}

void Arena::OnStop() {
    std::printf("arena closed\n");
}

void Arena::Join(ArenaPlayer* player) {
    m_players.push_back(player);
}

void Arena::Leave(ArenaPlayer* player) {
    m_players.erase(std::remove(m_players.begin(), m_players.end(), player), m_players.end());
}

void Arena::EndOfFrame() {
    const int64_t start = hostsupport::NowUs();
    ++m_uFrame;
    if (!m_players.empty()) {
        const size_t count = m_players.size();
        const size_t body = arena::kSnapshotHeader + count * arena::kEntrySize;
        m_snapshot.assign(arena::kServerPrefix + body, '\0');
        char* p = m_snapshot.data();
        arena::PutU32(p, static_cast<uint32_t>(body));
        p += arena::kServerPrefix;
        p[0] = static_cast<char>(arena::kSnapshot);
        arena::PutU32(p + 4, m_uFrame);
        arena::PutU32(p + 8, static_cast<uint32_t>(count));
        p += arena::kSnapshotHeader;
        for (ArenaPlayer* player : m_players) {
            arena::PutU32(p, player->Id());
            arena::PutU32(p + 4, player->Seq());
            arena::PutF32(p + 8, player->X());
            arena::PutF32(p + 12, player->Y());
            p += arena::kEntrySize;
        }
        const int32_t length = static_cast<int32_t>(m_snapshot.size());
        // One copy into a shared payload that every connection sends by reference; an engine
        // without payloads (null) gets a copy per connection through Send.
        vlt::IPayload* payload = m_pEngine->CreatePayload(m_snapshot.data(), length);
        for (ArenaPlayer* player : m_players) {
            if (payload != nullptr) {
                player->Connection()->SendPayload(payload);
            } else {
                player->Connection()->Send(m_snapshot.data(), length);
            }
        }
        if (payload != nullptr) {
            payload->Release();
            ++m_uPayloadFrames;
        } else {
            ++m_uSendFrames;
        }
        m_uSnapshots += count;
    }
    const int64_t now = hostsupport::NowUs();
    m_iSendSum += now - start;
    m_iSendMax = std::max(m_iSendMax, now - start);
    ++m_uFrames;
    if (now - m_iWindowStart >= kStatsWindowUs) {
        PrintStats(now);
    }
}

void Arena::PrintStats(int64_t now) {
    const double seconds = (now - m_iWindowStart) / 1e6;
    const double frames = m_uFrames > 0 ? m_uFrames : 1;
    std::printf(
        "stats: %zu players, %.0f updates/s, %.0f snapshots/s (%s), snapshot work %.2f ms avg "
        "%.2f ms max\n",
        m_players.size(), m_uUpdates / seconds, m_uSnapshots / seconds,
        m_uPayloadFrames > 0 ? (m_uSendFrames > 0 ? "payloads and sends" : "shared payloads")
                             : "a send each",
        m_iSendSum / frames / 1000.0, m_iSendMax / 1000.0);
    m_iWindowStart = now;
    m_uUpdates = m_uSnapshots = m_uPayloadFrames = m_uSendFrames = 0;
    m_iSendSum = m_iSendMax = 0;
    m_uFrames = 0;
}
