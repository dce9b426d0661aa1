#include "ChatRoom.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "ChatClient.h"
#include "EngineProfile.h"
#include "HostSupport.h"

namespace {

const int64_t kStatsWindowUs = 5 * 1000 * 1000;

}  // namespace

ChatRoom::ChatRoom()
    : m_uNextId(1),
      m_bStopping(false),
      m_uLines(0),
      m_uBytesIn(0),
      m_uBytesOut(0),
      m_iWindowStart(hostsupport::NowUs()),
      m_iFrameStart(0),
      m_iLastWork(0),
      m_iWorkSum(0),
      m_iWorkMax(0),
      m_iPeriodMax(0),
      m_uFrames(0) {}

vlt::IConnectionHandler* ChatRoom::CreateConnectionHandler() {
    // I/O worker thread: only the atomic counter is shared.
    return new (std::nothrow) ChatClient(*this, m_uNextId.fetch_add(1));
}

void ChatRoom::ReleaseConnectionHandler(vlt::IConnectionHandler* handler) {
    // Every handler comes back exactly once, also those of connections never announced.
    delete static_cast<ChatClient*>(handler);
}

bool ChatRoom::OnAccept(vlt::SocketHandle) {
    // I/O worker thread. Every relayed line is a small send of its own: the engine turns the
    // coalescing of small writes off (ES_TCP_NODELAY of the profile in main.cpp).
    return true;
}

void ChatRoom::OnStart() {
    std::printf("chat room open\n");
}

void ChatRoom::OnStop() {
    // Every client has been closed (reason 13) and announced before this call.
    std::printf("chat room closed\n");
}

void ChatRoom::OnUpdate() {
    FlushAll();  // what the end of the last frame left
    int64_t now = hostsupport::NowUs();
    if (m_iFrameStart != 0) {
        // A last mark older than the frame start means no callback ran in that frame, which counts
        // as zero work. A start at 1,000,000 and a mark at 1,003,000 give 3,000 us.
        int64_t work = m_iLastWork > m_iFrameStart ? m_iLastWork - m_iFrameStart : 0;
        m_iWorkSum += work;
        m_iWorkMax = std::max(m_iWorkMax, work);
        m_iPeriodMax = std::max(m_iPeriodMax, now - m_iFrameStart);
        ++m_uFrames;
    }
    m_iFrameStart = now;
    if (now - m_iWindowStart >= kStatsWindowUs) {
        PrintStats(now);
    }
}

void ChatRoom::MarkWork() {
    m_iLastWork = hostsupport::NowUs();
}

void ChatRoom::EndOfStep(ChatClient* client) {
    // With A, B and C joined in that order, the frame visits C, B, A, so the flush waits for A and
    // carries what all three caused. MarkWork follows it so that the sending time is counted too.
    if (!m_members.empty() && m_members.front() == client) {
        FlushAll();
    }
    MarkWork();
}

void ChatRoom::EndOfUpdate(ChatClient* client) {
    // Every other member's OnUpdate comes before this one in the frame, and their input
    // (OnReceive) records its own time, so the frame's work ends here or later.
    if (!m_members.empty() && m_members.front() == client) {
        FlushAll();
        MarkWork();
    }
}

void ChatRoom::FlushAll() {
    for (ChatClient* client : m_dirty) {
        client->Flush();
    }
    m_dirty.clear();
}

void ChatRoom::Forget(ChatClient* client) {
    m_dirty.erase(std::remove(m_dirty.begin(), m_dirty.end(), client), m_dirty.end());
}

void ChatRoom::PrintStats(int64_t now) {
    double seconds = (now - m_iWindowStart) / 1e6;
    // At least 1, to keep the averages from dividing by zero. With 100 frames in 5,000,000 us, the
    // average frame comes out as 50.0 ms.
    double frames = m_uFrames > 0 ? m_uFrames : 1;
    std::printf(
        "stats: %zu clients, %.1f lines/s, in %.1f KB/s, out %.1f KB/s, tick %.2f ms avg %.2f ms "
        "max, frame %.1f ms avg %.1f ms max\n",
        m_members.size(), m_uLines / seconds, m_uBytesIn / seconds / 1024.0,
        m_uBytesOut / seconds / 1024.0, m_iWorkSum / frames / 1000.0, m_iWorkMax / 1000.0,
        (now - m_iWindowStart) / frames / 1000.0, m_iPeriodMax / 1000.0);
    m_iWindowStart = now;
    m_uLines = m_uBytesIn = m_uBytesOut = 0;
    m_iWorkSum = m_iWorkMax = m_iPeriodMax = 0;
    m_uFrames = 0;
}

void ChatRoom::Join(ChatClient* client) {
    std::string others = std::to_string(m_members.size());
    client->SendNotice("welcome " + client->Name() + "; " + others +
                       " others here; commands: /who /stats /quit /echo on|off");
    std::string joined = client->Name() + " joined";
    for (ChatClient* member : m_members) {
        member->SendNotice(joined);
    }
    // Added last, so the newcomer is not counted among the others and does not get its own joined
    // notice.
    m_members.push_back(client);
}

void ChatRoom::Leave(ChatClient* client, const char* why) {
    auto it = std::find(m_members.begin(), m_members.end(), client);
    if (it == m_members.end()) {
        return;
    }
    // Erasing in place keeps joining order, which EndOfStep relies on to find the oldest member at
    // the front; it also spares the leaver its own notice.
    m_members.erase(it);
    if (m_bStopping) {
        return;  // everyone is being closed; nobody is left to tell
    }
    std::string left = client->Name() + " left";
    if (why != nullptr) {
        left += std::string(" (") + why + ")";
    }
    for (ChatClient* member : m_members) {
        member->SendNotice(left);
    }
}

void ChatRoom::Relay(ChatClient* from, const char* text, size_t length) {
    ++m_uLines;
    const std::string& name = from->Name();
    // The items only point at the name and the caller's text; each SendPieces copies them into an
    // outbox before Relay returns.
    vlt::SendItem items[4] = {{name.data(), static_cast<int32_t>(name.size())},
                              {": ", 2},
                              {text, static_cast<int32_t>(length)},
                              {"\n", 1}};
    for (ChatClient* member : m_members) {
        if (member != from || member->WantsEcho()) {
            member->SendPieces(items, 4);
        }
    }
}

void ChatRoom::SendWho(ChatClient* to) {
    std::string list = std::to_string(m_members.size()) + " in the room:";
    for (ChatClient* member : m_members) {
        list += " " + member->Name();
    }
    to->SendNotice(list);
}

void ChatRoom::SendStats(ChatClient* to) {
    if (m_pEngine == nullptr) {
        to->SendNotice("no engine statistics");
        return;
    }
    to->SendNotice(hostsupport::EngineStatsLine(m_pEngine));
}
