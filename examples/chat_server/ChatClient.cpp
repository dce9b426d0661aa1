#include "ChatClient.h"

#include <cstdio>
#include <cstring>

#include "ChatRoom.h"
#include "HostSupport.h"

namespace {

// Long enough for the notice to leave the send queue before the socket goes.
const uint32_t kLeaveDelayMs = 200;

// Comparing lengths first keeps memcmp inside the text and demands an exact match: "/who" with a
// trailing space is five bytes against four and fails.
bool Is(const char* text, size_t length, const char* word) {
    size_t n = std::strlen(word);
    return length == n && std::memcmp(text, word, n) == 0;
}

}  // namespace

ChatClient::ChatClient(ChatRoom& room, uint32_t id)
    : m_room(room),
      m_pConnection(nullptr),
      m_name("guest" + std::to_string(id)),
      m_lines(ChatRoom::kMaxLine),
      m_bEcho(false),
      m_bLeaving(false) {}

void ChatClient::OnConnectFailed(int32_t) {
    // Accepted connections never get this; only outbound ones do.
}

void ChatClient::OnConnected(vlt::IConnection* connection) {
    // Must be set before Join, whose welcome goes through SendPieces and would be dropped while
    // the pointer is null.
    m_pConnection = connection;
    m_peer = hostsupport::PeerText(static_cast<vlt::IConnection2*>(connection));
    m_room.Join(this);
    std::printf("connect    %s from %s (%zu clients)\n", m_name.c_str(), m_peer.c_str(),
                m_room.MemberCount());
    // No MarkWork: a listener announces before its frame's OnUpdate, outside the measured tick.
}

void ChatClient::OnDisconnected(int32_t reason, int32_t error) {
    const char* why = nullptr;
    if (reason == kReasonQuit) {
        why = "quit";
    } else if (reason == kReasonLineTooLong) {
        why = "line too long";
    } else {
        why = hostsupport::CloseReasonText(reason);
    }
    if (reason == 13) {
        m_room.m_bStopping = true;  // the service stops: every client goes at once
    }
    // Does nothing if the client's own Leave already took it off the member list, so a departure
    // is announced once.
    m_room.Leave(this, nullptr);
    // The dirty list holds raw pointers; an entry left there would be flushed after the handler is
    // deleted.
    m_room.Forget(this);
    m_outbox.clear();
    std::printf("disconnect %s from %s: reason %d (%s), error %d (%zu clients)\n", m_name.c_str(),
                m_peer.c_str(), static_cast<int>(reason), why ? why : "application",
                static_cast<int>(error), m_room.MemberCount());
    m_pConnection = nullptr;
    m_room.MarkWork();
}

void ChatClient::OnReceive(const char* data, uint32_t length) {
    m_room.CountIn(length);
    if (m_bLeaving) {
        return;  // a close is armed; what the client still sends is dropped
    }
    vlt::FrameResult result = m_lines.Feed(
        data, length, [this](const char* text, uint32_t n) { return HandleLine(text, n); });
    if (result == vlt::kFrameTooLarge) {
        Leave("line too long (over " + std::to_string(ChatRoom::kMaxLine) + " bytes); closing",
              kReasonLineTooLong);
    }
    m_room.EndOfStep(this);
}

void ChatClient::OnUpdate() {
    m_room.EndOfUpdate(this);
}

// Returns false only after /quit has armed the close; blank lines and unknown commands count as
// handled.
bool ChatClient::HandleLine(const char* text, size_t length) {
    if (length == 0) {
        return true;
    }
    if (text[0] != '/') {
        m_room.Relay(this, text, length);
        return true;
    }
    if (Is(text, length, "/who")) {
        m_room.SendWho(this);
    } else if (Is(text, length, "/stats")) {
        m_room.SendStats(this);
    } else if (Is(text, length, "/quit")) {
        Leave("bye " + m_name, kReasonQuit);
        return false;
    } else if (Is(text, length, "/echo on")) {
        m_bEcho = true;
        SendNotice("echo on");
    } else if (Is(text, length, "/echo off")) {
        m_bEcho = false;
        SendNotice("echo off");
    } else {
        size_t shown = length < 32 ? length : 32;
        SendNotice("unknown command " + std::string(text, shown) +
                   " (try /who, /stats, /quit, /echo on, /echo off)");
    }
    return true;
}

void ChatClient::Leave(const std::string& notice, int32_t reason) {
    if (m_bLeaving) {
        return;
    }
    m_bLeaving = true;
    SendNotice(notice);
    m_room.Leave(this, reason == kReasonQuit ? "quit" : "line too long");
    // The notice is only in the outbox so far; a flush, at the latest at the start of the next
    // frame, has to send it before this delay ends.
    m_pConnection->CloseAfter(kLeaveDelayMs, reason);
}

void ChatClient::SendPieces(const vlt::SendItem* items, uint32_t count) {
    if (m_pConnection == nullptr) {
        return;
    }
    // Marking only on the change from empty to filled keeps a client on the dirty list once,
    // however many lines it gets.
    if (m_outbox.empty()) {
        m_room.MarkDirty(this);
    }
    for (uint32_t i = 0; i < count; ++i) {
        m_outbox.append(static_cast<const char*>(items[i].data),
                        static_cast<size_t>(items[i].length));
    }
}

void ChatClient::Flush() {
    if (m_pConnection == nullptr || m_outbox.empty()) {
        return;
    }
    m_pConnection->Send(m_outbox.data(), static_cast<int32_t>(m_outbox.size()));
    m_room.CountOut(m_outbox.size());
    m_outbox.clear();
    if (m_outbox.capacity() > 64 * 1024) {
        m_outbox.shrink_to_fit();  // one burst should not keep its memory
    }
}

void ChatClient::SendNotice(const std::string& text) {
    vlt::SendItem items[3] = {
        {"* ", 2}, {text.data(), static_cast<int32_t>(text.size())}, {"\n", 1}};
    SendPieces(items, 3);
}
