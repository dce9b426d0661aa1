#include "LoadRun.h"

#include <arpa/inet.h>
#include <fcntl.h>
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

#include "BotLine.h"

namespace {

// The text points into a receive buffer and has no terminating NUL, so the length is compared
// before any byte is read.
bool StartsWith(const char* text, size_t length, const std::string& prefix) {
    return length >= prefix.size() && std::memcmp(text, prefix.data(), prefix.size()) == 0;
}

}  // namespace

LoadRun::LoadRun(const LoadOptions& options)
    : BotLoop(options.clients),
      m_options(options),
      m_bots(options.clients),
      m_iConnectedNow(0),
      m_iFirstReadyUs(0),
      m_iLastSendUs(0),
      m_iIntervalStartUs(0),
      m_uIntervalLines(0),
      m_uIntervalBytes(0),
      m_bTerminal(false) {
    if (m_options.ramp < 0) {
        // The engine announces one new connection per listener frame (30 a second by default);
        // connecting faster only makes clients wait longer for their welcome.
        m_options.ramp = m_options.clients / 25.0;
    }
    if (m_options.connectTimeout < 0) {
        // Room for a whole burst of welcomes at one announcement per frame.
        m_options.connectTimeout = 10.0 + m_options.clients / 20.0;
    }
    m_bTerminal = m_options.progress < 0 ? isatty(STDOUT_FILENO) != 0 : m_options.progress > 0;
}

LoadRun::~LoadRun() {
    for (Bot& bot : m_bots) {
        if (bot.fd >= 0) {
            close(bot.fd);
        }
    }
}

bool LoadRun::Run() {
    m_iIntervalStartUs = NowUs();
    if (!Loop(m_options.clients, m_options.ramp)) {
        return false;
    }
    int64_t end = NowUs();
    PrintProgress(end, true);
    m_totals.seconds = (end - m_iStartUs) / 1e6;
    if (m_iFirstReadyUs != 0 && m_iLastSendUs > m_iFirstReadyUs) {
        m_totals.sendSeconds = (m_iLastSendUs - m_iFirstReadyUs) / 1e6;
    }
    return true;
}

void LoadRun::OnDue(int index, int64_t now) {
    if (m_bots[index].state == kIdle) {
        StartConnect(index, now);
    } else if (m_bots[index].state == kSending) {
        SendNext(index, now);
    }
}

void LoadRun::OnSecond(int64_t now) {
    CheckDeadlines(now);
    PrintProgress(now, false);
}

void LoadRun::StartConnect(int index, int64_t now) {
    Bot& bot = m_bots[index];
    bot.deadlineUs = now + static_cast<int64_t>(m_options.connectTimeout * kSecondUs);
    const char* failed = nullptr;
    bot.fd = ConnectTo(m_options.host, m_options.port, index, &failed);
    if (bot.fd < 0) {
        Fail(index, &LoadTotals::connectErrors, failed);
        return;
    }
    bot.state = kConnecting;
    bot.wantWrite = true;
}

void LoadRun::OnSocketEvent(int index, uint32_t events, int64_t now) {
    Bot& bot = m_bots[index];
    if (bot.fd < 0) {
        return;
    }
    // Data that arrives together with the connect result is not lost by returning: epoll is
    // level-triggered here and reports it again on the next wait.
    if (bot.state == kConnecting) {
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
            OnConnectDone(index, now);
        }
        return;
    }
    // Errors and hang-ups also go through recv, which delivers data still buffered and then yields
    // the cause.
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        ReadAll(index, now);
    }
    // ReadAll may have closed the socket, so fd is tested again.
    if (bot.fd >= 0 && (events & EPOLLOUT)) {
        Flush(index);
    }
}

// Writability only says that the attempt is over; SO_ERROR tells whether it succeeded. The value
// is copied to errno because Fail builds its message from there.
void LoadRun::OnConnectDone(int index, int64_t now) {
    Bot& bot = m_bots[index];
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(bot.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        errno = err;
        Fail(index, &LoadTotals::connectErrors, "connect");
        return;
    }
    ++m_iConnectedNow;
    bot.wantWrite = false;
    UpdateInterest(index);
    if (m_options.chat) {
        bot.state = kWelcome;  // the server greets us with our name
    } else {
        bot.key = "bot" + std::to_string(index);
        BecomeReady(index, now);
    }
}

// Reads what is available, hands each complete line to OnLine and keeps an unfinished tail in rx
// for the next call.
void LoadRun::ReadAll(int index, int64_t now) {
    Bot& bot = m_bots[index];
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(bot.fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            m_totals.bytesIn += static_cast<uint64_t>(n);
            m_uIntervalBytes += static_cast<uint64_t>(n);
            bot.rx.append(buffer, static_cast<size_t>(n));
            // A short read means the socket is most likely empty, which saves a further recv.
            // Should more have arrived, the level-triggered epoll reports it again.
            if (static_cast<size_t>(n) < sizeof(buffer)) {
                break;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of stream or reset: first hand over the complete lines that did arrive.
        int savedErrno = n == 0 ? 0 : errno;
        size_t start = 0;
        for (size_t nl; (nl = bot.rx.find('\n', start)) != std::string::npos; start = nl + 1) {
            OnLine(index, bot.rx.data() + start, nl - start, now);
        }
        bot.rx.clear();
        // A close by the server is an error only for a bot that was still working. For a finished
        // one the socket is just closed, as the end of stream would otherwise wake the loop again
        // and again.
        if (bot.state != kDone && bot.state != kFailed) {
            errno = savedErrno;
            Fail(index, &LoadTotals::dropped,
                 savedErrno == 0 ? "server closed the connection" : "connection reset");
        } else if (bot.fd >= 0) {
            epoll_ctl(m_iEpoll, EPOLL_CTL_DEL, bot.fd, nullptr);
            close(bot.fd);
            bot.fd = -1;
        }
        return;
    }
    size_t start = 0;
    // OnLine receives pointers into rx, so nothing it calls may modify rx. The consumed part is
    // erased once after the loop rather than line by line.
    for (size_t nl; (nl = bot.rx.find('\n', start)) != std::string::npos; start = nl + 1) {
        OnLine(index, bot.rx.data() + start, nl - start, now);
        // OnLine can send, and a failed send closes the socket; the remaining lines are then
        // dropped.
        if (bot.fd < 0) {
            return;
        }
    }
    bot.rx.erase(0, start);
}

// Routes one line, without its newline, by mode and state. In chat mode the order of the tests
// matters: welcome, then notices starting with "* ", then the bot's own prefix, and whatever
// remains counts as another sender's line.
void LoadRun::OnLine(int index, const char* text, size_t length, int64_t now) {
    Bot& bot = m_bots[index];
    if (!m_options.chat) {
        OnOwnLine(bot, text, length, now);
        return;
    }
    static const std::string kWelcomePrefix = "* welcome ";
    if (bot.state == kWelcome) {
        if (StartsWith(text, length, kWelcomePrefix)) {
            size_t i = kWelcomePrefix.size();
            // The name ends at the first semicolon or space: "* welcome ann; hello" gives the key
            // "ann" and the echo prefix "ann: ".
            while (i < length && text[i] != ';' && text[i] != ' ') {
                ++i;
            }
            bot.key.assign(text + kWelcomePrefix.size(), i - kWelcomePrefix.size());
            bot.echoPrefix = bot.key + ": ";
            // The state changes before Queue, because a failing send sets kFailed and that must
            // not be overwritten.
            bot.state = kEchoAck;
            Queue(index, "/echo on\n");
        }
        return;  // nothing else counts before we have our name
    }
    if (StartsWith(text, length, "* ")) {
        if (bot.state == kEchoAck && length == 9 && std::memcmp(text, "* echo on", 9) == 0) {
            BecomeReady(index, now);
        }
        return;  // joins, leaves and other notices
    }
    if (StartsWith(text, length, bot.echoPrefix)) {
        OnOwnLine(bot, text + bot.echoPrefix.size(), length - bot.echoPrefix.size(), now);
    } else {
        OnRelayedLine(bot, text, length);
    }
}

// Checks a returned line against the oldest outstanding one. Pending stores only number and send
// time; the expected text is rebuilt, so long lines cost no memory while in flight.
void LoadRun::OnOwnLine(Bot& bot, const char* text, size_t length, int64_t now) {
    if (bot.pending.empty()) {
        ++m_totals.corrupted;  // nothing of ours is outstanding: this line was not sent
        return;
    }
    // A copy, because the entry is popped before sentUs is used.
    Pending front = bot.pending.front();
    std::string expected =
        botline::MakeText(bot.key.data(), bot.key.size(), front.seq, m_options.size);
    if (length == expected.size() && std::memcmp(text, expected.data(), length) == 0) {
        bot.pending.pop_front();
        ++m_totals.intact;
        ++m_uIntervalLines;
        m_totals.rtt.push_back(now - front.sentUs);
        m_intervalRtt.push_back(now - front.sentUs);
    } else {
        uint64_t seq = 0;
        bool numbered = botline::ParseSeq(text, length, &seq);
        if (numbered && seq < front.seq) {
            // An old line again, or one already given up as lost: out of order. The line
            // expected next is still outstanding.
            ++m_totals.corrupted;
            return;
        }
        // Example: 4, 5 and 6 are outstanding and 6 arrives, so 4 and 5 count as lost and 6 is
        // checked. Outstanding numbers are consecutive, so the front then equals seq and the
        // recursion goes one level deep. A number never sent fails the nextSeq test and is treated
        // as damage.
        if (numbered && seq > front.seq && seq < bot.nextSeq) {
            // The lines before this one never came back; this one is then checked in turn.
            while (!bot.pending.empty() && bot.pending.front().seq < seq) {
                bot.pending.pop_front();
                ++m_totals.lost;
            }
            OnOwnLine(bot, text, length, now);
            return;
        }
        // The line has no readable number, a number not yet sent, or the right number with wrong
        // bytes; it is charged to the oldest outstanding line.
        bot.pending.pop_front();
        ++m_totals.corrupted;
    }
    if (bot.state == kDraining && bot.pending.empty()) {
        FinishDrain(bot);
    }
}

// Checks another sender's line using only what it carries: the name before the first colon is the
// key, and the received length sets the size to rebuild. Senders with a different line size can
// therefore be checked too.
void LoadRun::OnRelayedLine(Bot& bot, const char* text, size_t length) {
    const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
    if (colon == nullptr || colon + 1 >= text + length || colon[1] != ' ') {
        ++m_totals.relayCorrupt;
        return;
    }
    const char* body = colon + 2;
    size_t bodyLength = static_cast<size_t>(text + length - body);
    uint64_t seq = 0;
    if (!botline::ParseSeq(body, bodyLength, &seq)) {
        return;  // not a bot's line (someone typing in the room)
    }
    ++m_totals.relayed;
    std::string sender(text, static_cast<size_t>(colon - text));
    std::string expected = botline::MakeText(sender.data(), sender.size(), seq, bodyLength);
    if (expected.size() != bodyLength || std::memcmp(expected.data(), body, bodyLength) != 0) {
        ++m_totals.relayCorrupt;
        return;
    }
    auto it = bot.relayNext.find(sender);
    if (it == bot.relayNext.end()) {
        bot.relayNext.emplace(sender, seq + 1);  // the first line of this sender since we joined
        return;
    }
    // Example: if 5 is expected and 8 arrives, three lines are missing and 9 is expected next. If
    // 6 then arrives, it counts as corrupt and the expectation moves back to 7.
    if (seq > it->second) {
        m_totals.relayGaps += seq - it->second;
    } else if (seq < it->second) {
        ++m_totals.relayCorrupt;  // repeated or out of order
    }
    it->second = seq + 1;
}

void LoadRun::BecomeReady(int index, int64_t now) {
    Bot& bot = m_bots[index];
    bot.state = kSending;
    ++m_totals.connected;
    if (m_iFirstReadyUs == 0) {
        m_iFirstReadyUs = now;
    }
    bot.sendUntilUs = now + static_cast<int64_t>(m_options.duration * kSecondUs);
    // Spread the first line of each client over one period so that clients do not send in step.
    int64_t period = static_cast<int64_t>(kSecondUs / m_options.rate);
    bot.nextSendUs = now + static_cast<int64_t>(botline::Mix(index) % (period > 0 ? period : 1));
    Schedule(bot.nextSendUs, index);
}

void LoadRun::SendNext(int index, int64_t now) {
    Bot& bot = m_bots[index];
    if (now >= bot.sendUntilUs) {
        bot.state = kDraining;
        bot.deadlineUs = now + static_cast<int64_t>(m_options.drain * kSecondUs);
        if (bot.pending.empty()) {
            FinishDrain(bot);
        }
        return;
    }
    uint64_t seq = bot.nextSeq++;
    std::string line = botline::MakeText(bot.key.data(), bot.key.size(), seq, m_options.size);
    line += '\n';
    bot.pending.push_back({seq, now});
    ++m_totals.sent;
    m_iLastSendUs = now;
    Queue(index, line);
    if (bot.fd < 0) {
        return;
    }
    int64_t period = static_cast<int64_t>(kSecondUs / m_options.rate);
    bot.nextSendUs += period;
    if (bot.nextSendUs < now - kSecondUs) {
        bot.nextSendUs = now;  // fell far behind (a stalled loop): do not burst to catch up
    }
    Schedule(bot.nextSendUs, index);
}

// New bytes always go behind unsent ones, which keeps lines whole and in order.
void LoadRun::Queue(int index, const std::string& bytes) {
    Bot& bot = m_bots[index];
    bot.tx += bytes;
    Flush(index);
}

void LoadRun::Flush(int index) {
    Bot& bot = m_bots[index];
    size_t off = 0;
    while (off < bot.tx.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole process.
        ssize_t n = send(bot.fd, bot.tx.data() + off, bot.tx.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            m_totals.bytesOut += static_cast<uint64_t>(n);
            m_uIntervalBytes += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        Fail(index, &LoadTotals::dropped, "send");
        return;
    }
    bot.tx.erase(0, off);
    bool want = !bot.tx.empty();
    // EPOLLOUT is wanted only while bytes remain, since an idle socket is nearly always writable
    // and would keep waking the loop. Comparing first avoids a system call for each line.
    if (want != bot.wantWrite) {
        bot.wantWrite = want;
        UpdateInterest(index);
    }
}

void LoadRun::UpdateInterest(int index) {
    Bot& bot = m_bots[index];
    epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    // EPOLL_CTL_MOD replaces the whole registration, so the index must be supplied again along
    // with the mask.
    ev.events = EPOLLIN | (bot.wantWrite ? EPOLLOUT : 0u);
    ev.data.u32 = static_cast<uint32_t>(index);
    epoll_ctl(m_iEpoll, EPOLL_CTL_MOD, bot.fd, &ev);
}

// Ends a bot with an error, adding to the counter the caller selects. The state test makes
// repeated calls harmless, so m_iLive drops once per bot. Callers must leave errno at the cause,
// or at 0 if there is none.
void LoadRun::Fail(int index, uint64_t LoadTotals::*counter, const char* what) {
    Bot& bot = m_bots[index];
    if (bot.state == kDone || bot.state == kFailed) {
        return;
    }
    ++(m_totals.*counter);
    m_totals.lost += bot.pending.size();
    bot.pending.clear();
    if (m_firstError.empty()) {
        m_firstError = "client " + std::to_string(index) + ": " + what;
        if (errno != 0) {
            m_firstError += std::string(" (") + std::strerror(errno) + ")";
        }
    }
    // Relies on the order of the enum: from kWelcome onwards the connection was counted by
    // OnConnectDone.
    if (bot.state >= kWelcome) {
        --m_iConnectedNow;
    }
    bot.state = kFailed;
    --m_iLive;
    if (bot.fd >= 0) {
        epoll_ctl(m_iEpoll, EPOLL_CTL_DEL, bot.fd, nullptr);
        close(bot.fd);
        bot.fd = -1;
    }
}

void LoadRun::FinishDrain(Bot& bot) {
    // The connection stays open until the whole run ends: a client leaving early would be
    // announced to the others mid-run.
    bot.state = kDone;
    --m_iLive;
}

// Runs about once a second, so a timeout can take effect up to roughly a second late. A sending
// bot still carries its old connect deadline, but no branch matches that state.
void LoadRun::CheckDeadlines(int64_t now) {
    for (size_t i = 0; i < m_bots.size(); ++i) {
        Bot& bot = m_bots[i];
        if (now < bot.deadlineUs) {
            continue;
        }
        int index = static_cast<int>(i);
        // Timeouts have no system error; a stale errno would otherwise end up in the message.
        errno = 0;
        if (bot.state == kConnecting) {
            Fail(index, &LoadTotals::connectErrors, "connect timed out");
        } else if (bot.state == kWelcome || bot.state == kEchoAck) {
            Fail(index, &LoadTotals::protocolErrors,
                 bot.state == kWelcome ? "no welcome line" : "no echo acknowledgement");
        } else if (bot.state == kDraining) {
            // Running out of drain time is no connection failure: the missing lines count as lost
            // and the bot finishes normally.
            m_totals.lost += bot.pending.size();
            bot.pending.clear();
            FinishDrain(bot);
        }
    }
}

void LoadRun::PrintProgress(int64_t now, bool final) {
    double interval = (now - m_iIntervalStartUs) / 1e6;
    if (interval <= 0) {
        interval = 1e-3;
    }
    int64_t p50 = Percentile(m_intervalRtt, 0.50);
    int64_t p99 = Percentile(m_intervalRtt, 0.99);
    // Short intervals are left out because a burst would inflate the rate: 20 lines within 0.1 s
    // would read as 200 a second.
    if (!final && interval > 0.5) {
        m_totals.peakRate = std::max(m_totals.peakRate, m_uIntervalLines / interval);
    }
    char line[256];
    std::snprintf(line, sizeof(line),
                  "[%5.1fs] connected %d/%d  msg/s %.0f  MB/s %.2f  rtt p50 %.2f ms p99 %.2f ms  "
                  "errors %llu",
                  (now - m_iStartUs) / 1e6, m_iConnectedNow, m_options.clients,
                  m_uIntervalLines / interval, m_uIntervalBytes / interval / 1e6, p50 / 1000.0,
                  p99 / 1000.0, static_cast<unsigned long long>(m_totals.Errors()));
    // The carriage return rewrites the line in place and the escape sequence clears what a longer
    // earlier line left behind. In line mode the final call prints no status line, only the first
    // error if there was one.
    if (m_bTerminal) {
        std::printf("\r%s\033[K%s", line, final ? "\n" : "");
    } else if (!final) {
        std::printf("%s\n", line);
    }
    if (final && !m_firstError.empty()) {
        std::printf("first error: %s\n", m_firstError.c_str());
    }
    std::fflush(stdout);
    // Only the interval's figures restart; the totals keep their own copy of the round trips.
    m_iIntervalStartUs = now;
    m_uIntervalLines = 0;
    m_uIntervalBytes = 0;
    m_intervalRtt.clear();
}
