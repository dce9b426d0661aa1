// Benchmark server on raw epoll: the reference for what the kernel allows. One loop per allowed
// processor, each with its own epoll set, its own listening sockets (SO_REUSEPORT) and its own
// frame timer (timerfd); a connection lives on the loop that accepted it.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <string>
#include <vector>

#include "common.h"
#include "net_util.h"

namespace {

// Both globals are shared by the threads of all loops; connections and queues belong to one loop
// and need no lock.
vb::ServerStats g_stats;
std::atomic<size_t> g_gameClients{0};
// Unsent bytes above which a connection stops reading, so a peer that sends but does not receive
// cannot grow its queue without bound. Exactly 262144 bytes waiting does not pause yet.
constexpr size_t kOutHigh = 256 * 1024;

struct Conn {
    int m_fd;
    vb::Session m_session;
    std::string m_out;  // bytes the kernel did not take yet
    // Bytes at the front of m_out already sent; the unsent part is size() - m_outOff. The front is
    // not erased after each partial send, the string is cleared once everything has gone.
    size_t m_outOff = 0;
    bool m_bReadPaused = false;
    // This flag and m_bReadPaused mirror the event mask last given to epoll, so Mod runs only when
    // one of them changes.
    bool m_bWantOut = false;
    // Position in the loop's m_game, or -1 until the session becomes a game client. Drop relies on
    // it to remove the connection without a search.
    int m_iGameIndex = -1;
};

// One thread's event loop. Run dispatches readiness to AcceptAll, ReadOnce, Flush and Frame;
// output goes through Write or WriteV, which leave unsent bytes in the connection for Flush. Any
// of these may end in Drop, so callers check the returned bool before touching the connection
// again.
class Loop {
  public:
    Loop(int index, const vb::ServerArgs& args) : m_iIndex(index), m_args(args) {}

    void Run() {
        m_ep = epoll_create1(EPOLL_CLOEXEC);
        for (int p = 0; p < m_args.m_iPorts; p++) {
            int fd = vb::ListenSocket(m_args.m_iPort + p);
            if (fd < 0) {
                perror("listen");
                _exit(2);
            }
            // The epoll data pointer tells the sources apart: null for a listener, the address of
            // m_tfd for the timer, otherwise a Conn.
            Add(fd, EPOLLIN, nullptr);
            m_listeners.push_back(fd);
        }
        m_tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        Add(m_tfd, EPOLLIN, &m_tfd);
        m_pacer.Begin();
        Arm(m_pacer.Next(vb::NowNs()));
        epoll_event evs[256];
        for (;;) {
            int n = epoll_wait(m_ep, evs, 256, -1);
            for (int i = 0; i < n; i++) {
                void* p = evs[i].data.ptr;
                if (p == &m_tfd) {
                    uint64_t x;
                    // Reading consumes the expiration; without it the level-triggered timer would
                    // stay readable and wake the loop again at once.
                    if (read(m_tfd, &x, sizeof(x)) < 0) {
                    }
                    Frame();
                } else if (p == nullptr) {
                    AcceptAll();
                } else {
                    Conn* c = static_cast<Conn*>(p);
                    if (c->m_fd < 0)
                        continue;  // dropped earlier in this batch
                    // Output goes first: if Flush drops the connection, its descriptor is already
                    // closed and must not be read.
                    if (evs[i].events & EPOLLOUT)
                        if (!Flush(c))
                            continue;
                    // epoll reports EPOLLHUP and EPOLLERR even while reading is paused; the recv
                    // in ReadOnce then finds the end or the error and drops the connection.
                    if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                        ReadOnce(c);
                }
            }
            for (Conn* c : m_dead)
                delete c;
            m_dead.clear();
        }
    }

  private:
    void Add(int fd, uint32_t events, void* ptr) {
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = ptr;
        epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev);
    }
    void Mod(Conn* c) {
        epoll_event ev{};
        ev.events =
            (c->m_bReadPaused ? 0u : uint32_t(EPOLLIN)) | (c->m_bWantOut ? uint32_t(EPOLLOUT) : 0u);
        ev.data.ptr = c;
        epoll_ctl(m_ep, EPOLL_CTL_MOD, c->m_fd, &ev);
    }
    // The deadline is absolute CLOCK_MONOTONIC time in nanoseconds: 5250000000 becomes 5 s and
    // 250000000 ns. One already past fires immediately. There is no interval, so Frame must arm
    // the timer again each time.
    void Arm(uint64_t deadline) {
        itimerspec its{};
        its.it_value.tv_sec = time_t(deadline / 1000000000ull);
        its.it_value.tv_nsec = long(deadline % 1000000000ull);
        timerfd_settime(m_tfd, TFD_TIMER_ABSTIME, &its, nullptr);
    }

    void AcceptAll() {
        // A null pointer does not say which listener is ready, so all are tried. The limit of 64
        // per listener keeps a burst of connects from holding up frames; the remainder is reported
        // by the next epoll_wait.
        for (int lfd : m_listeners) {
            for (int k = 0; k < 64; k++) {
                int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                vb::NoDelay(fd);
                Conn* c = new Conn();
                c->m_fd = fd;
                Add(fd, EPOLLIN, c);
                g_stats.Connected();
            }
        }
    }

    void Drop(Conn* c) {
        // Removal fills the gap with the last entry: dropping A from [A, B, C] leaves [C, B] with
        // C's index set to 0. Order is not kept, and Frame depends on this replacement while it
        // walks.
        if (c->m_iGameIndex >= 0) {
            Conn* last = m_game.back();
            m_game[size_t(c->m_iGameIndex)] = last;
            last->m_iGameIndex = c->m_iGameIndex;
            m_game.pop_back();
            g_gameClients--;
        }
        close(c->m_fd);
        // The -1 marks the connection as dead for events later in the same batch. Closing the
        // descriptor has already taken it out of the epoll set.
        c->m_fd = -1;
        m_dead.push_back(c);  // freed after the event batch, which may still name it
        g_stats.Disconnected();
    }

    // Writes what the kernel takes now, queues the rest. Returns false if the connection died.
    bool Write(Conn* c, const char* p, size_t n) {
        // Sending directly is allowed only with nothing queued; otherwise the new bytes would
        // overtake older ones in the stream.
        if (c->m_out.size() == c->m_outOff) {
            ssize_t w = send(c->m_fd, p, n, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    Drop(c);
                    return false;
                }
                w = 0;
            }
            g_stats.AddOut(uint64_t(w));
            p += w;
            n -= size_t(w);
            if (n == 0)
                return true;
            c->m_out.clear();
            c->m_outOff = 0;
        }
        c->m_out.append(p, n);
        bool pause = c->m_out.size() - c->m_outOff > kOutHigh;
        // Queued bytes need EPOLLOUT. If it is already requested and the pause state is unchanged,
        // the system call is skipped.
        if (!c->m_bWantOut || pause != c->m_bReadPaused) {
            c->m_bWantOut = true;
            c->m_bReadPaused = pause;
            Mod(c);
        }
        return true;
    }

    bool Flush(Conn* c) {
        while (c->m_outOff < c->m_out.size()) {
            ssize_t w = send(c->m_fd, c->m_out.data() + c->m_outOff, c->m_out.size() - c->m_outOff,
                             MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                Drop(c);
                return false;
            }
            g_stats.AddOut(uint64_t(w));
            c->m_outOff += size_t(w);
        }
        bool empty = c->m_outOff == c->m_out.size();
        if (empty) {
            c->m_out.clear();
            c->m_outOff = 0;
        }
        // Reading resumes as soon as the backlog is back at kOutHigh or below, not only when it is
        // empty.
        bool pause = c->m_out.size() - c->m_outOff > kOutHigh;
        if (c->m_bWantOut != !empty || c->m_bReadPaused != pause) {
            c->m_bWantOut = !empty;
            c->m_bReadPaused = pause;
            Mod(c);
        }
        return true;
    }

    void ReadOnce(Conn* c) {
        // One recv per event, so a busy peer cannot starve the others; data beyond the buffer is
        // reported again by the level-triggered epoll.
        ssize_t n = recv(c->m_fd, m_buf, sizeof(m_buf), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            Drop(c);
            return;
        }
        if (n < 0)
            return;
        g_stats.AddIn(uint64_t(n));
        bool alive = true;
        auto ev = c->m_session.OnData(m_buf, size_t(n),
                                      [&](const char* p, size_t len) { alive = Write(c, p, len); });
        // If the echo write dropped the connection, it must not enter m_game, where its pointer
        // would outlive the delete at the end of the batch.
        if (alive && ev == vb::Session::kBecameGame) {
            c->m_iGameIndex = int(m_game.size());
            m_game.push_back(c);
            g_gameClients++;
        }
    }

    void Frame() {
        uint64_t start = vb::NowNs();
        m_uFrame++;
        // Read once, so all snapshots this loop builds for the frame carry the same count, which
        // covers the game clients of all loops.
        size_t clients = g_gameClients.load();
        m_layouts.clear();
        for (size_t i = 0; i < m_game.size();) {
            Conn* c = m_game[i];
            vb::Snapshot& s = SnapshotFor(c->m_session, start, clients);
            bool alive;
            if (s.m_pieces.size() == 1) {
                alive = Write(c, s.m_pieces[0].first, s.m_pieces[0].second);
            } else {
                alive = WriteV(c, s);
            }
            if (alive)
                i++;  // a dropped connection was replaced by the last one at index i
        }
        g_stats.Frame(m_iIndex, start, vb::NowNs() - start);
        Arm(m_pacer.Next(vb::NowNs()));
    }

    // One gathered write of all fragments; what the kernel does not take is queued.
    bool WriteV(Conn* c, const vb::Snapshot& s) {
        // With older output waiting, each fragment goes through Write, which appends it behind the
        // queue.
        if (c->m_out.size() != c->m_outOff) {
            for (auto& pc : s.m_pieces)
                if (!Write(c, pc.first, pc.second))
                    return false;
            return true;
        }
        iovec iov[256];
        size_t cnt = s.m_pieces.size() < 256 ? s.m_pieces.size() : 256, total = 0;
        for (size_t i = 0; i < cnt; i++) {
            iov[i].iov_base = const_cast<char*>(s.m_pieces[i].first);
            iov[i].iov_len = s.m_pieces[i].second;
            total += s.m_pieces[i].second;
        }
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = cnt;
        ssize_t w = sendmsg(c->m_fd, &mh, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                Drop(c);
                return false;
            }
            w = 0;
        }
        g_stats.AddOut(uint64_t(w));
        if (size_t(w) == total)
            return true;
        // Skips what the kernel took. With three fragments of 1000 bytes and w = 1500, the first
        // is passed over, the second continues at offset 500 and the third goes out whole.
        size_t skip = size_t(w);
        for (size_t i = 0; i < cnt; i++) {
            size_t len = iov[i].iov_len;
            if (skip >= len) {
                skip -= len;
                continue;
            }
            if (!Write(c, static_cast<const char*>(iov[i].iov_base) + skip, len - skip))
                return false;
            skip = 0;
        }
        return true;
    }

    // Connections with the same fragment count and size share one snapshot per frame, built on
    // first use. The reference is valid until the next call, which may resize m_snaps.
    vb::Snapshot& SnapshotFor(const vb::Session& s, uint64_t start, size_t clients) {
        for (auto& l : m_layouts)
            if (l.first.first == s.m_iFragments && l.first.second == s.m_iFragmentSize)
                return m_snaps[l.second];
        size_t idx = m_layouts.size();
        if (m_snaps.size() <= idx)
            m_snaps.resize(idx + 1);
        // Overwriting last frame's snapshot in place works because Write copies unsent bytes into
        // m_out, so no queue points into it. The frame number is passed as its low 32 bits.
        m_snaps[idx].Build(uint32_t(m_uFrame), start, clients, s.m_iFragments, s.m_iFragmentSize);
        m_layouts.push_back({{s.m_iFragments, s.m_iFragmentSize}, idx});
        return m_snaps[idx];
    }

    int m_iIndex;
    vb::ServerArgs m_args;
    int m_ep = -1, m_tfd = -1;
    std::vector<int> m_listeners;
    // Entry i has m_iGameIndex == i; AddGame-style appends in ReadOnce and the removal in Drop
    // both keep this.
    std::vector<Conn*> m_game;
    std::vector<Conn*> m_dead;
    vb::FramePacer m_pacer;
    uint64_t m_uFrame = 0;
    std::vector<std::pair<std::pair<int, int>, size_t>> m_layouts;
    std::vector<vb::Snapshot> m_snaps;
    // Shared by all connections of the loop; its contents last only until the next ReadOnce.
    char m_buf[65536];
};

}  // namespace

int main(int argc, char** argv) {
    vb::ServerArgs args;
    if (!args.Parse(argc, argv)) {
        fprintf(stderr, "usage: %s --port BASE [--ports COUNT] [--threads N]\n", argv[0]);
        return 2;
    }
    vb::StartControl(g_stats, [] { return g_gameClients.load(); });
    std::vector<std::thread> threads;
    // Starts at 1 because the main thread runs loop 0: four threads means three started here. The
    // index is captured by value, since i changes while the threads start.
    for (int i = 1; i < args.m_iThreads; i++)
        threads.emplace_back([i, &args] { Loop(i, args).Run(); });
    Loop(0, args).Run();
    return 0;
}
