// Benchmark server on libevent (Debian libevent-dev): one event_base per allowed processor, each
// with its own listeners (evconnlistener, SO_REUSEPORT), its own frame timer and its own
// connections as bufferevents. Echo moves the input buffer to the output buffer; a connection stops
// reading while more than 256 KiB wait to be written. A frame's snapshot is built once into a
// reference-counted block that every connection's output buffer takes by reference
// (evbuffer_add_reference): one shared buffer written to every socket, the way libevent programs
// broadcast.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

#include <signal.h>

#include <vector>

#include "common.h"
#include "net_util.h"

namespace {

vb::ServerStats g_stats;
std::atomic<size_t> g_gameClients{0};
constexpr size_t kOutHigh = 256 * 1024;

class Loop;

// One frame's snapshot of one layout, shared by the output buffers that reference it. Touched by
// its loop's thread only (buffers are freed there too).
struct SharedSnapshot {
    int m_iRefs = 1;  // the loop's own, dropped when the next frame replaces it
    vb::Snapshot m_snap;
    void Unref() {
        if (--m_iRefs == 0)
            delete this;
    }
    static void OnBufferDone(const void*, size_t, void* arg) {
        static_cast<SharedSnapshot*>(arg)->Unref();
    }
    void AddTo(bufferevent* bev, const char* p, size_t n) {
        ++m_iRefs;
        if (evbuffer_add_reference(bufferevent_get_output(bev), p, n, OnBufferDone, this) != 0)
            Unref();
    }
};

struct Conn {
    bufferevent* m_pBev;
    Loop* m_pLoop;
    vb::Session m_session;
    int m_iGameIndex = -1;
    bool m_bReadPaused = false;
};

class Loop {
  public:
    Loop(int index, const vb::ServerArgs& args) : m_iIndex(index), m_args(args) {}

    void Run() {
        m_pBase = event_base_new();
        for (int p = 0; p < m_args.m_iPorts; p++) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(m_args.m_iPort + p));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            evconnlistener* l =
                evconnlistener_new_bind(m_pBase, OnAccept, this,
                                        LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE |
                                            LEV_OPT_REUSEABLE_PORT | LEV_OPT_CLOSE_ON_EXEC,
                                        4096, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            if (!l) {
                perror("listen");
                _exit(2);
            }
        }
        m_pTimer = evtimer_new(m_pBase, OnTimer, this);
        m_pacer.Begin();
        Arm();
        event_base_dispatch(m_pBase);
    }

  private:
    static void OnAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* arg) {
        Loop* self = static_cast<Loop*>(arg);
        vb::NoDelay(fd);
        Conn* c = new Conn();
        c->m_pLoop = self;
        c->m_pBev = bufferevent_socket_new(self->m_pBase, fd, BEV_OPT_CLOSE_ON_FREE);
        // The default single read is 4 KiB; a tuned server reads and writes in larger steps.
        bufferevent_set_max_single_read(c->m_pBev, 65536);
        bufferevent_set_max_single_write(c->m_pBev, 65536);
        bufferevent_setcb(c->m_pBev, OnRead, OnWrite, OnEvent, c);
        bufferevent_enable(c->m_pBev, EV_READ | EV_WRITE);
        g_stats.Connected();
    }

    static void OnRead(bufferevent* bev, void* arg) {
        Conn* c = static_cast<Conn*>(arg);
        Loop* self = c->m_pLoop;
        evbuffer* in = bufferevent_get_input(bev);
        size_t n = evbuffer_get_length(in);
        g_stats.AddIn(n);
        if (c->m_session.m_iRole == 'E') {
            // Zero-copy move of everything received to the output.
            bufferevent_write_buffer(bev, in);
        } else {
            while (evbuffer_get_length(in) > 0) {
                char tmp[4096];
                int got = evbuffer_remove(in, tmp, sizeof(tmp));
                if (got <= 0)
                    break;
                auto ev = c->m_session.OnData(tmp, size_t(got), [&](const char* p, size_t len) {
                    bufferevent_write(bev, p, len);
                });
                if (ev == vb::Session::kBecameGame) {
                    c->m_iGameIndex = int(self->m_game.size());
                    self->m_game.push_back(c);
                    g_gameClients++;
                }
                if (c->m_session.m_iRole == 'E') {
                    bufferevent_write_buffer(bev, in);
                    break;
                }
            }
        }
        if (evbuffer_get_length(bufferevent_get_output(bev)) > kOutHigh) {
            c->m_bReadPaused = true;
            bufferevent_disable(bev, EV_READ);
        }
    }

    // Called when the output has drained to its low watermark (empty).
    static void OnWrite(bufferevent* bev, void* arg) {
        Conn* c = static_cast<Conn*>(arg);
        if (c->m_bReadPaused) {
            c->m_bReadPaused = false;
            bufferevent_enable(bev, EV_READ);
        }
    }

    static void OnEvent(bufferevent*, short what, void* arg) {
        if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
            Conn* c = static_cast<Conn*>(arg);
            c->m_pLoop->CloseConn(c);
        }
    }

    void CloseConn(Conn* c) {
        if (c->m_iGameIndex >= 0) {
            Conn* last = m_game.back();
            last->m_iGameIndex = c->m_iGameIndex;
            m_game[size_t(c->m_iGameIndex)] = last;
            m_game.pop_back();
            g_gameClients--;
        }
        bufferevent_free(c->m_pBev);
        delete c;
        g_stats.Disconnected();
    }

    void Arm() {
        uint64_t d = m_pacer.Next(vb::NowNs());
        uint64_t now = vb::NowNs();
        uint64_t wait = d > now ? d - now : 0;
        timeval tv;
        tv.tv_sec = time_t(wait / 1000000000ull);
        tv.tv_usec = suseconds_t((wait % 1000000000ull) / 1000);
        evtimer_add(m_pTimer, &tv);
    }

    static void OnTimer(evutil_socket_t, short, void* arg) { static_cast<Loop*>(arg)->Frame(); }

    void Frame() {
        uint64_t start = vb::NowNs();
        m_uFrame++;
        size_t clients = g_gameClients.load();
        m_layouts.clear();
        for (Conn* c : m_game) {
            SharedSnapshot* s = SnapshotFor(c->m_session, start, clients);
            // The fragments go into the output buffer; it is written with one writev.
            for (auto& pc : s->m_snap.m_pieces)
                s->AddTo(c->m_pBev, pc.first, pc.second);
        }
        g_stats.Frame(m_iIndex, start, vb::NowNs() - start);
        Arm();
    }

    // A new block per layout and frame: output buffers may still reference the previous one.
    SharedSnapshot* SnapshotFor(const vb::Session& s, uint64_t start, size_t clients) {
        for (auto& l : m_layouts)
            if (l.first.first == s.m_iFragments && l.first.second == s.m_iFragmentSize)
                return m_snaps[l.second];
        size_t idx = m_layouts.size();
        if (m_snaps.size() <= idx)
            m_snaps.resize(idx + 1, nullptr);
        if (m_snaps[idx] != nullptr)
            m_snaps[idx]->Unref();
        m_snaps[idx] = new SharedSnapshot();
        m_snaps[idx]->m_snap.Build(uint32_t(m_uFrame), start, clients, s.m_iFragments,
                                   s.m_iFragmentSize);
        m_layouts.push_back({{s.m_iFragments, s.m_iFragmentSize}, idx});
        return m_snaps[idx];
    }

    int m_iIndex;
    vb::ServerArgs m_args;
    event_base* m_pBase = nullptr;
    event* m_pTimer = nullptr;
    std::vector<Conn*> m_game;
    vb::FramePacer m_pacer;
    uint64_t m_uFrame = 0;
    std::vector<std::pair<std::pair<int, int>, size_t>> m_layouts;
    std::vector<SharedSnapshot*> m_snaps;
};

}  // namespace

int main(int argc, char** argv) {
    vb::ServerArgs args;
    if (!args.Parse(argc, argv)) {
        fprintf(stderr, "usage: %s --port BASE [--ports COUNT] [--threads N]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);  // the library writes without MSG_NOSIGNAL
    vb::StartControl(g_stats, [] { return g_gameClients.load(); });
    std::vector<std::thread> threads;
    for (int i = 1; i < args.m_iThreads; i++)
        threads.emplace_back([i, &args] { Loop(i, args).Run(); });
    Loop(0, args).Run();
    return 0;
}
