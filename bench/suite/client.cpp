// The load client of the benchmark suite: one single-threaded epoll loop per process; the driver
// starts several processes when one is not enough. Every mode ends by printing one JSON line.
//
//   vb_client MODE --port BASE [--ports L] [--conns C] [--index I] [options]
//   echo   --size S [--inflight B] [--duration SEC] [--warmup SEC] [--lockstep 1]
//   game   [--duration SEC] [--k K] [--frag F]      32-byte inputs at 30 Hz, staggered
//   rr     [--rate R] [--duration SEC]              32-byte requests, Poisson, R per second each
//   storm  connect all, print, wait for "close" on stdin, close all, print
//   idle   connect all, 16-byte hello; "4k" on stdin: 4 KiB each; "close": exit
//
// Connection i of process I goes to port BASE + (I * C + i) % L.
#include <errno.h>
#include <math.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "net_util.h"

namespace {

// Every field except m_iMaxConnecting can be set from the command line in main. Times are in
// seconds and sizes in bytes; with m_iLockstep set, Pump takes m_iSize as its window and ignores
// m_iInflight.
struct Options {
    std::string m_mode;
    int m_iPort = 0, m_iPorts = 1, m_iConns = 1, m_iIndex = 0;
    int m_iSize = 64, m_iInflight = 256 * 1024;
    double m_dDuration = 2, m_dWarmup = 0.5, m_dRate = 10;
    int m_iLockstep = 0, m_iK = 1, m_iFrag = 0;
    int m_iMaxConnecting = 256;
};

// State of one connection, kept at a fixed index in Client::m_conns for the whole run. Sent and
// received totals are byte counts that echo compares to find what is in flight. Once m_bDead is
// set, the mode loops skip the connection and it is counted in their "dead" result.
struct CConn {
    int m_fd = -1;
    bool m_bConnected = false;
    bool m_bDead = false;
    uint64_t m_uSent = 0, m_uRecvd = 0;
    size_t m_partial = 0;  // bytes of the current message not yet taken by the kernel
    std::string m_in;      // reassembly of snapshots / responses
    bool m_bWantOut = false;
};

// Run connects everything first and then hands over to one mode method, which owns the loop until
// its result is printed. Connections, the epoll descriptor and the receive buffer are shared
// without locks because everything runs on one thread. Epoll events carry an index into m_conns,
// which leads back to the connection state.
class Client {
  public:
    // Process index and pid both enter the seed, so that processes started together draw different
    // input phases and request times.
    explicit Client(const Options& o) : m_o(o), m_rng(uint32_t(o.m_iIndex * 7919 + getpid())) {}

    int Run() {
        // Each connection takes a descriptor, so the soft limit is raised to the hard limit, which
        // needs no privilege.
        rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
            rl.rlim_cur = rl.rlim_max;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        m_ep = epoll_create1(EPOLL_CLOEXEC);
        // Sized once here and not resized later, so CConn references stay valid while a loop runs.
        m_conns.resize(size_t(m_o.m_iConns));
        m_msg.assign(size_t(std::max(m_o.m_iSize, 4096)), 'x');
        // A single failed connection ends the run, since figures from fewer connections than
        // requested would not be comparable. The mode name is looked at only after this.
        if (!ConnectAll(15.0))
            return Fail("connect");
        if (m_o.m_mode == "echo")
            return Echo();
        if (m_o.m_mode == "game")
            return Game();
        if (m_o.m_mode == "rr")
            return Rr();
        if (m_o.m_mode == "storm")
            return Storm();
        if (m_o.m_mode == "idle")
            return Idle();
        return Fail("mode");
    }

  private:
    int Fail(const char* what) {
        printf("{\"error\":\"%s\",\"connected\":%d,\"failed\":%d}\n", what, m_iConnected,
               m_iFailed);
        fflush(stdout);
        return 1;
    }

    void Ctl(CConn& c, int op, uint32_t events, size_t idx) {
        epoll_event ev{};
        ev.events = events;
        // epoll_wait returns this value unchanged, and every loop uses it as the index into
        // m_conns.
        ev.data.u64 = idx;
        epoll_ctl(m_ep, op, c.m_fd, &ev);
    }

    bool StartConnect(size_t i) {
        CConn& c = m_conns[i];
        c.m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.m_fd < 0)
            return false;
        vb::NoDelay(c.m_fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Connections are numbered through across processes, so that the ports fill evenly. With
        // 100 connections per process and 4 ports, connection 5 of process 1 is number 105 and
        // goes to BASE + 1. Several ports also allow more connections over loopback than one range
        // of ephemeral ports could give to a single destination.
        int port =
            m_o.m_iPort + int((size_t(m_o.m_iIndex) * m_conns.size() + i) % size_t(m_o.m_iPorts));
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int r = connect(c.m_fd, (sockaddr*)&a, sizeof(a));
        // A non-blocking connect normally reports EINPROGRESS; the result arrives later as an
        // epoll event, which ConnectAll collects.
        if (r != 0 && errno != EINPROGRESS) {
            close(c.m_fd);
            c.m_fd = -1;
            return false;
        }
        Ctl(c, EPOLL_CTL_ADD, EPOLLOUT, i);
        return true;
    }

    // Connects every connection, at most m_iMaxConnecting at a time.
    bool ConnectAll(double timeoutSec) {
        m_uFirstConnect = vb::NowNs();
        uint64_t deadline = m_uFirstConnect + uint64_t(timeoutSec * 1e9);
        size_t next = 0;
        int inProgress = 0;
        epoll_event evs[512];
        while (m_iConnected + m_iFailed < m_o.m_iConns && vb::NowNs() < deadline) {
            // Refilled on each pass as earlier attempts finish, which bounds the number of
            // handshakes the listeners face at once.
            while (next < m_conns.size() && inProgress < m_o.m_iMaxConnecting) {
                if (StartConnect(next))
                    inProgress++;
                else
                    m_iFailed++;
                // Advances after a failure too, so each connection is tried once and there is no
                // retry.
                next++;
            }
            int n = epoll_wait(m_ep, evs, 512, 100);
            for (int k = 0; k < n; k++) {
                CConn& c = m_conns[evs[k].data.u64];
                int err = 0;
                socklen_t len = sizeof(err);
                // The event reports that the attempt has ended, not that it succeeded; SO_ERROR
                // holds the outcome, with 0 for a connected socket.
                getsockopt(c.m_fd, SOL_SOCKET, SO_ERROR, &err, &len);
                inProgress--;
                if (err != 0) {
                    m_iFailed++;
                    close(c.m_fd);
                    c.m_fd = -1;
                    c.m_bDead = true;
                    continue;
                }
                c.m_bConnected = true;
                m_iConnected++;
                // An idle connected socket is writable nearly all the time. Left on EPOLLOUT, it
                // would be reported again on the next wait and counted twice, also driving
                // inProgress too low.
                Ctl(c, EPOLL_CTL_MOD, EPOLLIN, evs[k].data.u64);
            }
        }
        m_uAllConnected = vb::NowNs();
        return m_iFailed == 0 && m_iConnected == m_o.m_iConns;
    }

    void SendAll(CConn& c, const char* p, size_t n) {
        while (n) {
            // With MSG_NOSIGNAL a connection closed by the server gives an error here, where a
            // plain send could end the process with SIGPIPE.
            ssize_t w = send(c.m_fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) {
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    // Bounded modes send little; a full socket here means the server stalls.
                    timespec ts{0, 200000};
                    nanosleep(&ts, nullptr);
                    // Past the deadline a full socket ends the call with the rest unsent, and the
                    // connection is not marked dead. The deadline is looked at only when the
                    // socket is full.
                    if (vb::NowNs() > m_uHardDeadline)
                        return;
                    continue;
                }
                c.m_bDead = true;
                return;
            }
            c.m_uSent += uint64_t(w);
            p += w;
            n -= size_t(w);
        }
    }

    // Reads what is there; returns bytes read (0 on close or error, with m_bDead set).
    ssize_t ReadSome(CConn& c) {
        // m_buf is shared by all connections, so the caller must use the bytes before the next
        // ReadSome.
        ssize_t n = recv(c.m_fd, m_buf, sizeof(m_buf), 0);
        if (n > 0) {
            c.m_uRecvd += uint64_t(n);
            return n;
        }
        // Nothing to read right now is -1, distinct from the 0 of a finished connection; callers
        // that only want data test for a result above 0.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return -1;
        c.m_bDead = true;
        // Epoll is level-triggered here, so a closed connection left in the set would wake every
        // later wait. The descriptor itself stays open.
        epoll_ctl(m_ep, EPOLL_CTL_DEL, c.m_fd, nullptr);
        return 0;
    }

    // ---- echo: streaming with a window, or lockstep ping-pong ----
    // Sends messages until the window is full, the kernel refuses, or 64 went out; in the last
    // case the connection is queued in m_more to go on in the next pass of the loop.
    void Pump(CConn& c, size_t idx) {
        // In lockstep the window is exactly one message, so the next one starts only when the
        // previous one is back in full. Without lockstep, m_iInflight must be at least m_iSize, or
        // no message ever fits.
        uint64_t window = m_o.m_iLockstep ? uint64_t(m_o.m_iSize) : uint64_t(m_o.m_iInflight);
        bool blocked = false;
        int k = 0;
        for (; k < 64; k++) {
            size_t want = c.m_partial ? c.m_partial : size_t(m_o.m_iSize);
            // The window is tested only when a new message starts; a started one already has its
            // room. With size 64 and window 64, 64 bytes unanswered give 64 + 64 = 128 and stop
            // the loop, while 0 unanswered give 64 and let it go on.
            if (!c.m_partial && c.m_uSent - c.m_uRecvd + uint64_t(m_o.m_iSize) > window)
                break;
            // Sending the rest of a message from the start of m_msg again is correct because all
            // of its bytes are the same.
            ssize_t w = send(c.m_fd, m_msg.data(), want, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    blocked = true;
                    // Nothing was taken, so the whole remainder stays owed. It has passed the
                    // window test, and the next call sends it without testing again.
                    c.m_partial = want;
                } else {
                    c.m_bDead = true;
                }
                break;
            }
            c.m_uSent += uint64_t(w);
            // If the kernel takes 600 of 1000 bytes, 400 stay owed and the loop stops to wait for
            // EPOLLOUT. A full send leaves 0, and the next turn starts a new message.
            c.m_partial = want - size_t(w);
            if (c.m_partial) {
                blocked = true;
                break;
            }
        }
        // k reaches 64 only if no break ended the loop, so there may be room for more. At the
        // default 64-byte size and 256 KiB window, one call sends 4 KiB and filling the window
        // from empty takes 64 calls.
        if (k == 64 && !c.m_bDead)
            m_more.push_back(idx);
        // EPOLLOUT is requested only while the kernel refuses data, since a writable socket would
        // otherwise wake the loop constantly. Comparing with the stored state saves a system call
        // when nothing changed.
        if (blocked != c.m_bWantOut) {
            c.m_bWantOut = blocked;
            Ctl(c, EPOLL_CTL_MOD, EPOLLIN | (blocked ? uint32_t(EPOLLOUT) : 0u), idx);
        }
    }

    int Echo() {
        char role = 'E';
        for (auto& c : m_conns)
            SendAll(c, &role, 1);
        // Every connection first has one byte echoed, so that the stream starts on connections
        // the server has taken up (a server may announce connections at a limited rate).
        if (!RoundOfEcho(1, 8)) {
            printf("{\"error\":\"probe\"}\n");
            return 1;
        }
        m_uHardDeadline = vb::NowNs() + 30000000000ull;
        // The probe has been answered in full, so nothing is in flight and both counters can
        // restart from zero together.
        for (auto& c : m_conns)
            c.m_uSent = c.m_uRecvd = 0;
        for (size_t i = 0; i < m_conns.size(); i++)
            Pump(m_conns[i], i);
        // Warm-up lasts until every connection has had an answer, then the warm-up time.
        uint64_t t0 = vb::NowNs();
        // Zero in the three times means that the point has not been reached yet; a final
        // measureEnd of 0 is what reports a timeout below.
        uint64_t firstAll = 0, measureStart = 0, measureEnd = 0;
        uint64_t bytesAtStart = 0, rtAtStart = 0, total = 0;
        size_t answered = 0;
        std::vector<char> seen(m_conns.size(), 0);
        epoll_event evs[512];
        // A server that leaves connections unanswered for 5 s is reported as stalled.
        uint64_t limit = t0 + uint64_t((5 + m_o.m_dWarmup + m_o.m_dDuration) * 1e9);
        for (;;) {
            uint64_t now = vb::NowNs();
            if (now > limit)
                break;
            if (!firstAll && answered == m_conns.size())
                firstAll = now;
            if (firstAll && !measureStart && now >= firstAll + uint64_t(m_o.m_dWarmup * 1e9)) {
                // Totals run from the first message on, so the values at this moment are kept and
                // subtracted at the end to leave out the warm-up.
                measureStart = now;
                bytesAtStart = total;
                rtAtStart = m_uRoundTrips;
            }
            if (measureStart && now >= measureStart + uint64_t(m_o.m_dDuration * 1e9)) {
                measureEnd = now;
                break;
            }
            // A pass of the loop stays short (about 5 ms) so that the window edges are exact.
            m_pumping.swap(m_more);
            // Pump appends to m_more while m_pumping is being walked, so the two must be separate
            // lists and this one must start empty.
            m_more.clear();
            for (size_t j = 0; j < m_pumping.size(); j++) {
                // The clock is read once per 32 connections to keep its cost low. Entry j has not
                // been pumped yet, so it goes back into the queue with those after it.
                if ((j & 31) == 31 && vb::NowNs() - now > 5000000) {
                    m_more.insert(m_more.end(), m_pumping.begin() + long(j), m_pumping.end());
                    break;
                }
                if (!m_conns[m_pumping[j]].m_bDead)
                    Pump(m_conns[m_pumping[j]], m_pumping[j]);
            }
            // With connections still queued the wait only polls; otherwise it sleeps up to 10 ms,
            // so that the time checks above still run when no events come.
            int n = epoll_wait(m_ep, evs, 64, m_more.empty() ? 10 : 0);
            for (int k = 0; k < n; k++) {
                size_t idx = evs[k].data.u64;
                CConn& c = m_conns[idx];
                if (c.m_bDead)
                    continue;
                if (evs[k].events & EPOLLIN) {
                    // At most four reads keep one busy connection from holding up the others.
                    // Level-triggered epoll reports the remaining data again on the next wait.
                    for (int r = 0; r < 4; r++) {
                        ssize_t got = ReadSome(c);
                        if (got <= 0)
                            break;
                        total += uint64_t(got);
                        if (!seen[idx]) {
                            seen[idx] = 1;
                            answered++;
                        }
                        // In lockstep the totals are equal only once the whole message is back, so
                        // an answer arriving in several reads counts as one round trip.
                        if (m_o.m_iLockstep && c.m_uRecvd == c.m_uSent)
                            m_uRoundTrips++;
                    }
                }
                // Runs for both kinds of event: received bytes have opened the window, or the
                // socket can take the owed rest of a message.
                if (!c.m_bDead)
                    Pump(c, idx);
            }
        }
        int dead = 0;
        for (auto& c : m_conns)
            dead += c.m_bDead;
        if (!measureEnd) {
            printf("{\"error\":\"timeout\",\"answered\":%zu,\"dead\":%d}\n", answered, dead);
            return 1;
        }
        double sec = double(measureEnd - measureStart) / 1e9;
        // The mbps value is millions of bytes per second, not bits. ramp_s is the time from the
        // end of the first pumping until every connection had been answered.
        printf(
            "{\"bytes\":%llu,\"seconds\":%.4f,\"mbps\":%.3f,\"round_trips_per_s\":%.2f,"
            "\"dead\":%d,\"ramp_s\":%.3f}\n",
            (unsigned long long)(total - bytesAtStart), sec,
            double(total - bytesAtStart) / sec / 1e6, double(m_uRoundTrips - rtAtStart) / sec, dead,
            double(firstAll - t0) / 1e9);
        return 0;
    }

    // ---- game: inputs at 30 Hz with staggered phase, snapshots parsed and aged ----
    // Parses snapshot headers out of the stream; ages go to the first or second half.
    void ParseSnapshots(CConn& c, const char* p, size_t n, uint64_t now, uint64_t half,
                        uint64_t measureStart) {
        c.m_in.append(p, n);
        size_t off = 0;
        // TCP keeps no message boundaries, so a read may end inside a snapshot. With 576-byte
        // snapshots and 600 bytes buffered, one is taken and the other 24 wait in m_in for the
        // next read.
        while (c.m_in.size() - off >= vb::kSnapshotHeader) {
            uint32_t len;
            uint64_t ts;
            memcpy(&len, &c.m_in[off], 4);
            memcpy(&ts, &c.m_in[off + 8], 8);
            // A length below the header size cannot be a snapshot, and a length of 0 would keep
            // this loop on the same offset forever.
            if (len < vb::kSnapshotHeader || c.m_in.size() - off < len)
                break;
            off += len;
            if (now >= measureStart) {
                m_uSnapshots++;
                (now < half ? m_ageFirst : m_ageSecond).Add(now > ts ? now - ts : 0);
            }
        }
        c.m_in.erase(0, off);
    }

    int Game() {
        m_uHardDeadline = vb::NowNs() + uint64_t((m_o.m_dDuration + 30) * 1e9);
        // The fragment size travels low byte first: 1000 becomes 232 and 3, as 232 + 3 x 256 =
        // 1000. K has one byte, so values above 255 do not survive.
        uint8_t hello[4] = {'G', uint8_t(m_o.m_iK), uint8_t(m_o.m_iFrag & 0xff),
                            uint8_t(m_o.m_iFrag >> 8)};
        for (auto& c : m_conns)
            SendAll(c, reinterpret_cast<char*>(hello), 4);
        size_t n = m_conns.size();
        uint64_t start = vb::NowNs();
        uint64_t measureStart = start + uint64_t(m_o.m_dWarmup * 1e9);
        uint64_t end = measureStart + uint64_t(m_o.m_dDuration * 1e9);
        uint64_t half = measureStart + (end - measureStart) / 2;
        // One random shift per process, a fraction of the gap between neighbouring connections, so
        // that several processes do not send at the same instants.
        double offset = std::uniform_real_distribution<double>(0, 1)(m_rng);
        // With n = 10 and offset 0.5, input 23 belongs to round 2 and connection 3. Its phase is
        // 3.5 / 10, so it is due 2.35 periods, about 78.3 ms, after start.
        auto due = [&](uint64_t k) {  // input k of the round-robin: connection k % n
            uint64_t round = k / n, i = k % n;
            double phase = (double(i) + offset) / double(n);
            return start + uint64_t((double(round) + phase) * double(vb::kFramePeriodNs));
        };
        uint64_t nextInput = 0, inputsSent = 0, late = 0;
        char input[32];
        memset(input, 'i', sizeof(input));
        epoll_event evs[512];
        for (;;) {
            uint64_t now = vb::NowNs();
            if (now >= end)
                break;
            while (due(nextInput) <= now) {
                CConn& c = m_conns[nextInput % n];
                if (!c.m_bDead) {
                    memcpy(input, &now, 8);
                    // SendAll would sleep on a full socket and delay the inputs of every other
                    // connection, so a refused input is counted and dropped.
                    ssize_t w = send(c.m_fd, input, 32, MSG_NOSIGNAL);
                    if (w == 32)
                        inputsSent++;
                    else
                        late++;
                }
                nextInput++;
                // The input just handled was due at or before now, so the unsigned difference
                // cannot wrap. More than 100 ms behind, inputs overdue by over 1 ms are passed
                // over without being sent or counted, which avoids a burst.
                if (now - due(nextInput - 1) > 100000000ull)  // far behind: skip ahead
                    while (due(nextInput) + 1000000 < now)
                        nextInput++;
            }
            uint64_t wait = due(nextInput) > now ? due(nextInput) - now : 0;
            // Rounds down, so the loop polls without sleeping during the last millisecond and does
            // not oversleep the due time.
            int timeoutMs = int(wait / 1000000);
            int cnt = epoll_wait(m_ep, evs, 512, timeoutMs);
            // Read again after the wait; the older value would make snapshots look younger than
            // they are.
            now = vb::NowNs();
            for (int k = 0; k < cnt; k++) {
                CConn& c = m_conns[evs[k].data.u64];
                if (c.m_bDead)
                    continue;
                ssize_t got = ReadSome(c);
                if (got > 0)
                    ParseSnapshots(c, m_buf, size_t(got), now, half, measureStart);
            }
        }
        int dead = 0;
        for (auto& c : m_conns)
            dead += c.m_bDead;
        double sec = double(end - measureStart) / 1e9;
        printf(
            "{\"snapshots\":%llu,\"seconds\":%.3f,\"per_client_hz\":%.2f,"
            "\"age_p50_first_ms\":%.3f,\"age_p99_first_ms\":%.3f,"
            "\"age_p50_second_ms\":%.3f,\"age_p99_second_ms\":%.3f,\"age_max_ms\":%.3f,"
            "\"inputs\":%llu,\"inputs_blocked\":%llu,\"dead\":%d}\n",
            (unsigned long long)m_uSnapshots, sec, double(m_uSnapshots) / sec / double(n),
            m_ageFirst.Percentile(50) / 1e6, m_ageFirst.Percentile(99) / 1e6,
            m_ageSecond.Percentile(50) / 1e6, m_ageSecond.Percentile(99) / 1e6,
            double(std::max(m_ageFirst.Max(), m_ageSecond.Max())) / 1e6,
            (unsigned long long)inputsSent, (unsigned long long)late, dead);
        return 0;
    }

    // ---- rr: open-loop Poisson requests, latency of the echoed answer ----
    int Rr() {
        m_uHardDeadline = vb::NowNs() + uint64_t((m_o.m_dDuration + 30) * 1e9);
        char role = 'E';
        for (auto& c : m_conns)
            SendAll(c, &role, 1);
        for (auto& c : m_conns)
            c.m_uSent = 0;
        // Exponential gaps make each connection a Poisson source: a rate of 10 gives 0.1 s between
        // requests on average, whether or not earlier ones were answered.
        std::exponential_distribution<double> gap(m_o.m_dRate);
        typedef std::pair<uint64_t, size_t> Ev;
        // std::greater puts the earliest send time on top. Each connection has one entry, which is
        // replaced when it is taken out.
        std::priority_queue<Ev, std::vector<Ev>, std::greater<Ev>> q;
        uint64_t start = vb::NowNs();
        uint64_t measureStart = start + uint64_t(m_o.m_dWarmup * 1e9);
        uint64_t end = measureStart + uint64_t(m_o.m_dDuration * 1e9);
        for (size_t i = 0; i < m_conns.size(); i++)
            q.push({start + uint64_t(gap(m_rng) * 1e9), i});
        vb::Histogram lat;
        uint64_t sent = 0, answered = 0;
        char req[32];
        memset(req, 'r', sizeof(req));
        epoll_event evs[512];
        // Answers still outstanding at the end get up to a second more.
        uint64_t drainEnd = end + 1000000000ull;
        for (;;) {
            uint64_t now = vb::NowNs();
            if (now >= drainEnd || (now >= end && answered >= sent))
                break;
            while (now < end && !q.empty() && q.top().first <= now) {
                Ev e = q.top();
                q.pop();
                CConn& c = m_conns[e.second];
                uint64_t stamp = e.first;  // the intended send time: open-loop latency
                memcpy(req, &stamp, 8);
                // The server echoes this flag with the stamp, so an answer tells by itself whether
                // its request belongs to the measured period. Warm-up requests carry 0 and enter
                // neither the counts nor the histogram.
                req[8] = e.first >= measureStart ? 1 : 0;
                if (!c.m_bDead) {
                    SendAll(c, req, 32);
                    if (req[8])
                        sent++;
                }
                // The next time follows from the intended one, not from now, so a late loop
                // catches up and the offered rate holds. The added nanosecond moves time forward
                // even when the gap rounds to 0.
                q.push({e.first + uint64_t(gap(m_rng) * 1e9) + 1, e.second});
            }
            int timeoutMs = 1;
            // A request 3.7 ms away gives a wait of 3 ms, one 0.4 ms away gives 0, and a distant
            // one is capped at 10 ms. The default of 1 ms serves the drain phase, when due
            // requests are no longer sent.
            if (!q.empty() && q.top().first > now)
                timeoutMs = int(std::min<uint64_t>((q.top().first - now) / 1000000, 10));
            int cnt = epoll_wait(m_ep, evs, 512, timeoutMs);
            now = vb::NowNs();
            for (int k = 0; k < cnt; k++) {
                CConn& c = m_conns[evs[k].data.u64];
                if (c.m_bDead)
                    continue;
                ssize_t got = ReadSome(c);
                if (got <= 0)
                    continue;
                c.m_in.append(m_buf, size_t(got));
                size_t off = 0;
                // The echo returns the stream unchanged and in order, so requests can be cut out
                // at every 32 bytes. An incomplete tail stays in m_in for the next read.
                for (; c.m_in.size() - off >= 32; off += 32) {
                    uint64_t stamp;
                    memcpy(&stamp, &c.m_in[off], 8);
                    if (c.m_in[off + 8]) {
                        lat.Add(now > stamp ? now - stamp : 0);
                        answered++;
                    }
                }
                c.m_in.erase(0, off);
            }
        }
        printf(
            "{\"requests\":%llu,\"answers\":%llu,\"p50_us\":%.1f,\"p99_us\":%.1f,"
            "\"p999_us\":%.1f,\"max_us\":%.1f,\"mean_us\":%.1f}\n",
            (unsigned long long)sent, (unsigned long long)answered, lat.Percentile(50) / 1e3,
            lat.Percentile(99) / 1e3, lat.Percentile(99.9) / 1e3, double(lat.Max()) / 1e3,
            lat.Mean() / 1e3);
        return 0;
    }

    // ---- storm: connect all, hold, close all on request ----
    int Storm() {
        printf("{\"first_connect_ns\":%llu,\"all_connected_ns\":%llu,\"connected\":%d}\n",
               (unsigned long long)m_uFirstConnect, (unsigned long long)m_uAllConnected,
               m_iConnected);
        // Stdout to a pipe is buffered in full, so without the flush the driver would wait for
        // this line while the client waits for stdin.
        fflush(stdout);
        char line[64];
        // Whatever line arrives starts the closing; end of input returns 1 without the second JSON
        // line.
        if (!fgets(line, sizeof(line), stdin))
            return 1;
        uint64_t t = vb::NowNs();
        for (auto& c : m_conns)
            if (c.m_fd >= 0)
                close(c.m_fd);
        printf("{\"close_start_ns\":%llu,\"close_end_ns\":%llu}\n", (unsigned long long)t,
               (unsigned long long)vb::NowNs());
        return 0;
    }

    // Sends `len` bytes on every connection and waits until each has its echo back.
    bool RoundOfEcho(size_t len, double timeoutSec) {
        // SendAll gives up by the same deadline, so the sending and the waiting share one time
        // limit.
        m_uHardDeadline = vb::NowNs() + uint64_t(timeoutSec * 1e9);
        std::string payload(len, 'h');
        for (auto& c : m_conns) {
            c.m_uRecvd = 0;
            c.m_uSent = 0;
            SendAll(c, payload.data(), payload.size());
        }
        size_t done = 0;
        epoll_event evs[512];
        while (done < m_conns.size() && vb::NowNs() < m_uHardDeadline) {
            int cnt = epoll_wait(m_ep, evs, 512, 50);
            for (int k = 0; k < cnt; k++) {
                CConn& c = m_conns[evs[k].data.u64];
                if (c.m_bDead)
                    continue;
                // A connection is counted at the read that takes it to len or beyond. Comparing
                // before and after keeps an echo that comes in pieces from counting twice.
                bool before = c.m_uRecvd >= len;
                ReadSome(c);
                if (!before && c.m_uRecvd >= len)
                    done++;
            }
        }
        return done == m_conns.size();
    }

    int Idle() {
        char role = 'E';
        for (auto& c : m_conns)
            SendAll(c, &role, 1);
        // The role byte and these 15 bytes make up the 16-byte hello. The role byte is not echoed,
        // so 15 bytes are expected back.
        bool ok = RoundOfEcho(15, 60);
        printf("{\"phase\":\"hello\",\"ok\":%d}\n", ok ? 1 : 0);
        fflush(stdout);
        char line[64];
        while (fgets(line, sizeof(line), stdin)) {
            // The role was set by the hello, so all 4096 bytes are plain echo data. The command
            // may be repeated, and a line that does not begin with 4k ends the mode.
            if (strncmp(line, "4k", 2) == 0) {
                ok = RoundOfEcho(4096, 60);
                printf("{\"phase\":\"4k\",\"ok\":%d}\n", ok ? 1 : 0);
                fflush(stdout);
            } else {
                break;
            }
        }
        return 0;
    }

    Options m_o;
    std::mt19937_64 m_rng;
    int m_ep = -1;
    std::vector<CConn> m_conns;
    std::string m_msg;
    int m_iConnected = 0, m_iFailed = 0;
    // Connect times are CLOCK_MONOTONIC nanoseconds, the clock that ServerStats uses too, so they
    // can be compared with a server's times on the same machine.
    uint64_t m_uFirstConnect = 0, m_uAllConnected = 0, m_uHardDeadline = 0;
    uint64_t m_uRoundTrips = 0, m_uSnapshots = 0;
    // Snapshot ages by half of the measured period, so that a delay that grows during the run
    // shows as a difference between the two.
    vb::Histogram m_ageFirst, m_ageSecond;
    std::vector<size_t> m_more, m_pumping;  // echo: connections whose window is not yet full
    char m_buf[256 * 1024];
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s MODE --port BASE [options]\n", argv[0]);
        return 2;
    }
    Options o;
    o.m_mode = argv[1];
    // Options are read as name and value pairs, so a last name without a value is not looked at.
    for (int i = 2; i + 1 < argc; i += 2) {
        const char* k = argv[i];
        const char* v = argv[i + 1];
        if (!strcmp(k, "--port"))
            o.m_iPort = atoi(v);
        else if (!strcmp(k, "--ports"))
            o.m_iPorts = atoi(v);
        else if (!strcmp(k, "--conns"))
            o.m_iConns = atoi(v);
        else if (!strcmp(k, "--index"))
            o.m_iIndex = atoi(v);
        else if (!strcmp(k, "--size"))
            o.m_iSize = atoi(v);
        else if (!strcmp(k, "--inflight"))
            o.m_iInflight = atoi(v);
        else if (!strcmp(k, "--duration"))
            o.m_dDuration = atof(v);
        else if (!strcmp(k, "--warmup"))
            o.m_dWarmup = atof(v);
        else if (!strcmp(k, "--rate"))
            o.m_dRate = atof(v);
        else if (!strcmp(k, "--lockstep"))
            o.m_iLockstep = atoi(v);
        else if (!strcmp(k, "--k"))
            o.m_iK = atoi(v);
        else if (!strcmp(k, "--frag"))
            o.m_iFrag = atoi(v);
        else {
            fprintf(stderr, "unknown option %s\n", k);
            return 2;
        }
    }
    // atoi gives 0 for text that is not a number, so this catches that too for these four.
    // m_iPorts is a divisor in StartConnect and must not be 0.
    if (o.m_iPort <= 0 || o.m_iConns <= 0 || o.m_iSize <= 0 || o.m_iPorts <= 0) {
        fprintf(stderr, "bad options\n");
        return 2;
    }
    static Client client(o);  // large: not on the stack
    // The exit code is 2 for a bad command line, 1 for a run that failed and 0 for one that
    // finished.
    int rc = client.Run();
    fflush(stdout);
    return rc;
}
