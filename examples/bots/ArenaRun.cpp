#include "ArenaRun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "ArenaProtocol.h"

ArenaRun::ArenaRun(const LoadOptions& options)
    : BotLoop(options.clients),
      m_options(options),
      m_players(options.clients),
      m_iIntervalStartUs(0),
      m_uIntervalSnapshots(0) {
    if (m_options.ramp < 0) {
        // The arena announces 64 connections per frame: 1,000 players join within a second.
        m_options.ramp = m_options.clients / 500.0;
    }
    if (m_options.connectTimeout < 0) {
        m_options.connectTimeout = 10.0 + m_options.clients / 200.0;
    }
}

ArenaRun::~ArenaRun() {
    for (Player& player : m_players) {
        if (player.fd >= 0) {
            close(player.fd);
        }
    }
}

bool ArenaRun::Run() {
    m_iIntervalStartUs = NowUs();
    if (!Loop(m_options.clients, m_options.ramp)) {
        return false;
    }
    if (!m_firstError.empty()) {
        std::printf("first error: %s\n", m_firstError.c_str());
    }
    return true;
}

void ArenaRun::OnDue(int index, int64_t now) {
    if (m_players[index].state == kIdle) {
        StartConnect(index, now);
    } else if (m_players[index].state == kPlaying) {
        SendUpdate(index, now);
    }
}

void ArenaRun::OnSecond(int64_t now) {
    CheckDeadlines(now);
    PrintProgress(now);
}

void ArenaRun::StartConnect(int index, int64_t now) {
    Player& player = m_players[index];
    player.deadlineUs = now + static_cast<int64_t>(m_options.connectTimeout * kSecondUs);
    const char* failed = nullptr;
    player.fd = ConnectTo(m_options.host, m_options.port, index, &failed);
    if (player.fd < 0) {
        Fail(index, &ArenaTotals::connectErrors, failed);
        return;
    }
    player.state = kConnecting;
    player.wantWrite = true;
}

void ArenaRun::OnSocketEvent(int index, uint32_t events, int64_t now) {
    Player& player = m_players[index];
    if (player.fd < 0) {
        return;
    }
    if (player.state == kConnecting) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
            return;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        // Writability only says that the connect has ended; SO_ERROR tells how. The value is put
        // into errno because Fail takes its error text from there.
        if (getsockopt(player.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            errno = err;
            Fail(index, &ArenaTotals::connectErrors, "connect");
            return;
        }
        player.state = kWelcome;
        player.wantWrite = false;
        UpdateInterest(index);
        return;
    }
    // Errors and hang-ups also go to ReadAll, where recv yields the data still queued and then the
    // cause.
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        ReadAll(index, now);
    }
    // ReadAll may have failed or finished the player, which leaves fd at -1.
    if (player.fd >= 0 && (events & EPOLLOUT)) {
        Flush(index);
    }
}

void ArenaRun::ReadAll(int index, int64_t now) {
    Player& player = m_players[index];
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(player.fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            player.rx.append(buffer, static_cast<size_t>(n));
            // A short read means the socket is drained for now. Epoll is level-triggered here, so
            // later data or a close is reported again, and a kick that arrived just before the
            // close is parsed first.
            if (static_cast<size_t>(n) < sizeof(buffer)) {
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        // An orderly close is no system error; zero keeps a stale errno out of the message.
        errno = n == 0 ? 0 : errno;
        Fail(index, &ArenaTotals::dropped, n == 0 ? "closed by the server" : "recv");
        return;
    }
    size_t off = 0;
    while (player.rx.size() - off >= arena::kServerPrefix) {
        const uint32_t length = arena::GetU32(player.rx.data() + off);
        // The length excludes the prefix. Zero must be refused because OnMessage reads the type
        // from the first body byte.
        if (length == 0 || length > arena::kMaxServerMessage) {
            errno = 0;
            Fail(index, &ArenaTotals::protocolErrors, "malformed message length");
            return;
        }
        // The rest of this message has not arrived; its prefix stays in rx and is read again after
        // the next receive.
        if (player.rx.size() - off - arena::kServerPrefix < length) {
            break;
        }
        if (!OnMessage(index, player.rx.data() + off + arena::kServerPrefix, length, now)) {
            return;
        }
        off += arena::kServerPrefix + length;
    }
    // Removes all parsed messages in one go, so a burst does not shift the buffer once per
    // message.
    player.rx.erase(0, off);
}

// Handles one complete message body. False means that the player has failed or finished and its
// socket is closed, so the caller must stop parsing.
bool ArenaRun::OnMessage(int index, const char* body, uint32_t length, int64_t now) {
    Player& player = m_players[index];
    // The failures below are the protocol's, so no leftover system error may be appended to their
    // text.
    errno = 0;
    const int type = static_cast<unsigned char>(body[0]);
    if (type == arena::kKick) {
        Fail(index, &ArenaTotals::kicked, "kicked");
        return false;
    }
    if (type == arena::kWelcome) {
        if (player.state != kWelcome || length != 8) {
            Fail(index, &ArenaTotals::protocolErrors, "unexpected welcome");
            return false;
        }
        player.id = arena::GetU32(body + 4);
        player.state = kPlaying;
        player.playStartUs = now;
        player.lastSnapshotUs = now;
        player.sendUntilUs = now + static_cast<int64_t>(m_options.duration * kSecondUs);
        ++m_totals.connected;
        // Spread over the arena, so that the positions differ.
        player.x = static_cast<float>(index % 100) * 10.0f - 500.0f;
        // Index 234 starts at x = -160, y = -480.
        player.y = static_cast<float>(index / 100 % 100) * 10.0f - 500.0f;
        SendUpdate(index, now);
        // The first send can already end the player.
        return player.fd >= 0;
    }
    if (type != arena::kSnapshot || length < arena::kSnapshotHeader ||
        (player.state != kPlaying && player.state != kDraining)) {
        Fail(index, &ArenaTotals::protocolErrors, "unexpected message");
        return false;
    }
    const uint32_t frame = arena::GetU32(body + 4);
    const uint32_t count = arena::GetU32(body + 8);
    // The product is taken in 64 bits, so a huge count cannot wrap around and match the length.
    // Frames must strictly increase; a lastFrame of 0 stands for no snapshot yet.
    if (length != arena::kSnapshotHeader + static_cast<uint64_t>(count) * arena::kEntrySize ||
        (player.lastFrame != 0 && frame <= player.lastFrame)) {
        Fail(index, &ArenaTotals::protocolErrors, "malformed snapshot or frames out of order");
        return false;
    }
    player.lastFrame = frame;
    const char* entry = body + arena::kSnapshotHeader;
    const char* end = entry + static_cast<size_t>(count) * arena::kEntrySize;
    for (; entry < end; entry += arena::kEntrySize) {
        if (arena::GetU32(entry) == player.id) {
            break;
        }
    }
    if (entry == end) {
        Fail(index, &ArenaTotals::protocolErrors, "a snapshot without the player");
        return false;
    }
    const uint32_t seq = arena::GetU32(entry + 4);
    // The shown number may repeat, as frames and updates run at different rates, but it must not
    // go back or reach nextSeq, which has not been sent.
    if (seq < player.seenSeq || seq >= player.nextSeq) {
        Fail(index, &ArenaTotals::protocolErrors, "a sequence number never sent or going back");
        return false;
    }
    ++m_totals.snapshots;
    ++m_uIntervalSnapshots;
    m_totals.snapshotBytes += arena::kServerPrefix + length;
    player.lastSnapshotUs = now;
    // The first snapshot that shows an update gives that update's age.
    while (!player.sent.empty() && player.sent.front().seq <= seq) {
        // Updates overtaken by a newer one within a frame leave the queue without an age. With 5,
        // 6 and 7 pending, a snapshot showing 7 removes all three and records the age of 7 alone.
        if (player.sent.front().seq == seq) {
            m_totals.ages.push_back(now - player.sent.front().atUs);
            m_intervalAges.push_back(now - player.sent.front().atUs);
        }
        player.sent.pop_front();
    }
    player.seenSeq = seq;
    if (player.state == kDraining && player.sent.empty()) {
        Finish(index, now);
        return false;
    }
    return true;
}

void ArenaRun::SendUpdate(int index, int64_t now) {
    Player& player = m_players[index];
    if (now >= player.sendUntilUs) {
        player.state = kDraining;
        player.deadlineUs = now + static_cast<int64_t>(m_options.drain * kSecondUs);
        if (player.sent.empty()) {
            Finish(index, now);
        }
        return;
    }
    // A small step, staying inside the arena.
    player.x += (index % 2 == 0) ? 0.5f : -0.5f;
    if (player.x > 900.0f || player.x < -900.0f) {
        player.x = 0;
    }
    const arena::Update update{player.nextSeq++, player.x, player.y};
    char wire[arena::kUpdatePrefix + arena::kUpdateSize];
    arena::EncodeUpdate(update, wire);
    player.tx.append(wire, sizeof(wire));
    player.sent.push_back({update.seq, now});
    ++m_totals.updates;
    Flush(index);
    if (player.fd < 0) {
        return;
    }
    player.nextSendUs =
        std::max(player.nextSendUs + static_cast<int64_t>(kSecondUs / m_options.rate), now);
    Schedule(player.nextSendUs, index);
}

// Sends as much of tx as the socket takes and keeps the rest in order for the next EPOLLOUT or
// update.
void ArenaRun::Flush(int index) {
    Player& player = m_players[index];
    size_t off = 0;
    while (off < player.tx.size()) {
        // MSG_NOSIGNAL makes a broken connection return an error instead of raising SIGPIPE, which
        // would end the whole run.
        const ssize_t n =
            send(player.fd, player.tx.data() + off, player.tx.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        Fail(index, &ArenaTotals::dropped, "send");
        return;
    }
    player.tx.erase(0, off);
    const bool want = !player.tx.empty();
    // EPOLLOUT is watched only while bytes are pending; an idle socket is nearly always writable
    // and would wake the loop without end.
    if (want != player.wantWrite) {
        player.wantWrite = want;
        UpdateInterest(index);
    }
}

void ArenaRun::UpdateInterest(int index) {
    Player& player = m_players[index];
    epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN | (player.wantWrite ? EPOLLOUT : 0u);
    // A modification replaces the stored data as well, so the index has to be set again.
    ev.data.u32 = static_cast<uint32_t>(index);
    epoll_ctl(m_iEpoll, EPOLL_CTL_MOD, player.fd, &ev);
}

// Ends a player with an error and adds one to the chosen counter. The caller must leave errno at
// the cause, or at 0 when there is none. A second call for the same player does nothing, so
// m_iLive drops once.
void ArenaRun::Fail(int index, uint64_t ArenaTotals::*counter, const char* what) {
    Player& player = m_players[index];
    if (player.state == kDone || player.state == kFailed) {
        return;
    }
    ++(m_totals.*counter);
    if (m_firstError.empty()) {
        m_firstError = "player " + std::to_string(index) + ": " + what;
        if (errno != 0) {
            m_firstError += std::string(" (") + std::strerror(errno) + ")";
        }
    }
    if (player.state == kPlaying || player.state == kDraining) {
        // Play time runs to the last snapshot, not to the failure, so a silent stretch before it
        // is not counted.
        m_totals.playSeconds += (player.lastSnapshotUs - player.playStartUs) / 1e6;
    }
    player.state = kFailed;
    --m_iLive;
    if (player.fd >= 0) {
        epoll_ctl(m_iEpoll, EPOLL_CTL_DEL, player.fd, nullptr);
        close(player.fd);
        player.fd = -1;
    }
}

// Ends a draining player. It has no guard against a second call, so callers must check the state
// first.
void ArenaRun::Finish(int index, int64_t) {
    Player& player = m_players[index];
    if (!player.sent.empty()) {
        // Counts players, not updates: three updates never shown still add one.
        ++m_totals.unseen;
    }
    m_totals.playSeconds += (player.lastSnapshotUs - player.playStartUs) / 1e6;
    player.state = kDone;
    --m_iLive;
    epoll_ctl(m_iEpoll, EPOLL_CTL_DEL, player.fd, nullptr);
    close(player.fd);
    player.fd = -1;
}

// Runs about once a second from Run, so a timeout takes effect up to roughly a second late.
// Playing players are left alone even though their old connect deadline has passed.
void ArenaRun::CheckDeadlines(int64_t now) {
    for (size_t i = 0; i < m_players.size(); ++i) {
        Player& player = m_players[i];
        if (now < player.deadlineUs) {
            continue;
        }
        errno = 0;
        if (player.state == kConnecting || player.state == kWelcome) {
            Fail(static_cast<int>(i), &ArenaTotals::protocolErrors, "no welcome in time");
        } else if (player.state == kDraining) {
            Finish(static_cast<int>(i), now);
        }
    }
}

// Rates and percentiles cover only the time since the previous line, and the counters are reset at
// the end; m_totals keeps the figures of the whole run.
void ArenaRun::PrintProgress(int64_t now) {
    const double seconds = (now - m_iIntervalStartUs) / 1e6;
    int playing = 0;
    for (const Player& player : m_players) {
        playing += player.state == kPlaying || player.state == kDraining ? 1 : 0;
    }
    std::printf("  %5.1f s: %d playing, %.0f snapshots/s, age p50 %.2f ms p99 %.2f ms\n",
                (now - m_iStartUs) / 1e6, playing, m_uIntervalSnapshots / seconds,
                Percentile(m_intervalAges, 0.50) / 1000.0,
                Percentile(m_intervalAges, 0.99) / 1000.0);
    std::fflush(stdout);
    m_iIntervalStartUs = now;
    m_uIntervalSnapshots = 0;
    m_intervalAges.clear();
}
