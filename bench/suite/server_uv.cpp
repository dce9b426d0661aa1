// Benchmark server on libuv (Debian libuv1-dev): one uv loop per allowed processor, each with its
// own listening sockets (SO_REUSEPORT, opened here and handed to uv_tcp_open), its own frame timer
// and its own connections. Writes try uv_try_write first and queue the rest with uv_write; an echo
// connection stops reading while more than 256 KiB wait to be written.
#include <uv.h>

#include <signal.h>

#include <vector>

#include "common.h"
#include "net_util.h"

namespace {

vb::ServerStats g_stats;
// Clients counted here are those of all loops together, while each loop keeps its own m_game list.
// It is atomic because every loop's thread changes it and the control callback given to
// StartControl reads it.
std::atomic<size_t> g_gameClients{0};
constexpr size_t kOutHigh = 256 * 1024;

class Loop;

// One accepted connection, used only on its own loop's thread. OnConnection creates it, and the
// uv_close callback is the only place that deletes it, because libuv still uses the embedded
// handle until that callback runs.
struct Conn {
    uv_tcp_t m_handle;
    Loop* m_pLoop;
    vb::Session m_session;
    // Position in the loop's m_game, or -1 while the connection is not a game client.
    int m_iGameIndex = -1;
    size_t m_queued = 0;  // bytes handed to uv_write and not yet written
    bool m_bReadPaused = false;
    bool m_bClosed = false;
};

// A queued write and its bytes in one malloc block, freed by OnWritten. m_req must stay the first
// member, since OnWritten casts the uv_write_t pointer back to WriteReq.
struct WriteReq {
    uv_write_t m_req;
    Conn* m_pConn;
    size_t m_len;
    char m_data[1];  // the unwritten bytes, copied
};

class Loop {
  public:
    Loop(int index, const vb::ServerArgs& args) : m_iIndex(index), m_args(args) {}

    void Run() {
        uv_loop_init(&m_loop);
        m_loop.data = this;
        // Sized once before any handle is initialised: libuv keeps pointers to its handles, so the
        // vector must not reallocate afterwards.
        m_listeners.resize(size_t(m_args.m_iPorts));
        for (int p = 0; p < m_args.m_iPorts; p++) {
            int fd = vb::ListenSocket(m_args.m_iPort + p);
            uv_tcp_t* l = &m_listeners[size_t(p)];
            if (fd < 0 || uv_tcp_init(&m_loop, l) != 0 || uv_tcp_open(l, fd) != 0 ||
                uv_listen(reinterpret_cast<uv_stream_t*>(l), 4096, OnConnection) != 0) {
                perror("listen");
                _exit(2);
            }
            // Setting this after uv_listen is early enough, because OnConnection can run only
            // inside uv_run.
            l->data = this;
        }
        uv_timer_init(&m_loop, &m_timer);
        m_timer.data = this;
        m_pacer.Begin();
        Arm();
        uv_run(&m_loop, UV_RUN_DEFAULT);
    }

    // Writes what the kernel takes now and queues the rest.
    void Write(Conn* c, const char* p, size_t n) {
        if (c->m_bClosed)
            return;
        if (c->m_queued == 0) {
            uv_buf_t b = uv_buf_init(const_cast<char*>(p), unsigned(n));
            int w = uv_try_write(reinterpret_cast<uv_stream_t*>(&c->m_handle), &b, 1);
            if (w > 0) {
                g_stats.AddOut(uint64_t(w));
                p += w;
                n -= size_t(w);
            } else if (w != UV_EAGAIN && w != UV_ENOSYS) {
                CloseConn(c);
                return;
            }
            if (n == 0)
                return;
        }
        // The bytes are copied because uv_write needs them until its callback, while the caller's
        // memory may be a read buffer or snapshot that is reused sooner.
        WriteReq* r = static_cast<WriteReq*>(malloc(sizeof(WriteReq) + n));
        r->m_pConn = c;
        r->m_len = n;
        memcpy(r->m_data, p, n);
        uv_buf_t b = uv_buf_init(r->m_data, unsigned(n));
        if (uv_write(&r->m_req, reinterpret_cast<uv_stream_t*>(&c->m_handle), &b, 1, OnWritten) !=
            0) {
            free(r);
            CloseConn(c);
            return;
        }
        c->m_queued += n;
        // Exactly 262144 queued bytes do not pause reading, one more does. Reading resumes in
        // OnWritten only once the queue is empty, so it does not flip on and off around the limit.
        if (c->m_queued > kOutHigh && !c->m_bReadPaused) {
            c->m_bReadPaused = true;
            uv_read_stop(reinterpret_cast<uv_stream_t*>(&c->m_handle));
        }
    }

    // A gathered write of all fragments when nothing is queued; otherwise queued one by one.
    void WriteV(Conn* c, const vb::Snapshot& s) {
        if (c->m_bClosed)
            return;
        if (c->m_queued != 0 || s.m_pieces.size() == 1) {
            for (auto& pc : s.m_pieces)
                Write(c, pc.first, pc.second);
            return;
        }
        std::vector<uv_buf_t>& bufs = m_bufs;
        bufs.clear();
        size_t total = 0;
        for (auto& pc : s.m_pieces) {
            bufs.push_back(uv_buf_init(const_cast<char*>(pc.first), unsigned(pc.second)));
            total += pc.second;
        }
        int w = uv_try_write(reinterpret_cast<uv_stream_t*>(&c->m_handle), bufs.data(),
                             unsigned(bufs.size()));
        if (w < 0 && w != UV_EAGAIN) {
            CloseConn(c);
            return;
        }
        // UV_EAGAIN counts as zero bytes taken, so every piece then goes through Write below.
        size_t skip = w > 0 ? size_t(w) : 0;
        g_stats.AddOut(skip);
        if (skip == total)
            return;
        // Finds the first byte not sent. With three pieces of 100 bytes and 150 taken, the first
        // piece is passed over, the second is written from offset 50 and the third whole. If Write
        // closes the connection midway, its m_bClosed check turns the remaining calls into no-ops.
        for (auto& pc : s.m_pieces) {
            if (skip >= pc.second) {
                skip -= pc.second;
                continue;
            }
            Write(c, pc.first + skip, pc.second - skip);
            skip = 0;
        }
    }

    // Safe to call repeatedly: the first call does the work and later ones return. The memory
    // outlives this call, so callers up the stack may still read c->m_bClosed. libuv runs the
    // callbacks of cancelled writes before the close callback, so OnWritten also still finds a
    // live Conn.
    void CloseConn(Conn* c) {
        if (c->m_bClosed)
            return;
        c->m_bClosed = true;
        if (c->m_iGameIndex >= 0) {
            // Removal in constant time by moving the last entry into the gap. Closing A in [A, B,
            // C] gives [C, B], with C's index set to 0. The -1 must be stored last, because c may
            // itself be the last entry.
            Conn* last = m_game.back();
            last->m_iGameIndex = c->m_iGameIndex;
            m_game[size_t(c->m_iGameIndex)] = last;
            m_game.pop_back();
            c->m_iGameIndex = -1;
            g_gameClients--;
        }
        g_stats.Disconnected();
        uv_close(reinterpret_cast<uv_handle_t*>(&c->m_handle),
                 [](uv_handle_t* h) { delete static_cast<Conn*>(h->data); });
    }

  private:
    static void OnConnection(uv_stream_t* server, int status) {
        if (status < 0)
            return;
        Loop* self = static_cast<Loop*>(server->data);
        Conn* c = new Conn();
        c->m_pLoop = self;
        uv_tcp_init(&self->m_loop, &c->m_handle);
        c->m_handle.data = c;
        if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->m_handle)) != 0) {
            // The handle already belongs to the loop after uv_tcp_init, so it has to go through
            // uv_close before it is deleted. CloseConn is not used, as it would count a disconnect
            // for a connection never counted as connected.
            uv_close(reinterpret_cast<uv_handle_t*>(&c->m_handle),
                     [](uv_handle_t* h) { delete static_cast<Conn*>(h->data); });
            return;
        }
        uv_tcp_nodelay(&c->m_handle, 1);
        g_stats.Connected();
        uv_read_start(reinterpret_cast<uv_stream_t*>(&c->m_handle), OnAlloc, OnRead);
    }

    static void OnAlloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
        // One buffer per loop: the read callback consumes the bytes before the next allocation.
        Conn* c = static_cast<Conn*>(h->data);
        *buf = uv_buf_init(c->m_pLoop->m_readBuf, sizeof(c->m_pLoop->m_readBuf));
    }

    static void OnRead(uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
        Conn* c = static_cast<Conn*>(s->data);
        Loop* self = c->m_pLoop;
        // Negative values cover both end of stream (UV_EOF) and errors. Zero only means that
        // nothing was available to read, so the connection stays open.
        if (n < 0) {
            self->CloseConn(c);
            return;
        }
        if (n == 0)
            return;
        g_stats.AddIn(uint64_t(n));
        auto ev = c->m_session.OnData(buf->base, size_t(n),
                                      [&](const char* p, size_t len) { self->Write(c, p, len); });
        // A reply sent from within OnData may have failed and closed the connection. Adding it to
        // m_game then would leave a pointer that nothing removes before the Conn is deleted.
        if (ev == vb::Session::kBecameGame && !c->m_bClosed) {
            c->m_iGameIndex = int(self->m_game.size());
            self->m_game.push_back(c);
            g_gameClients++;
        }
    }

    static void OnWritten(uv_write_t* req, int status) {
        WriteReq* r = reinterpret_cast<WriteReq*>(req);
        Conn* c = r->m_pConn;
        // Subtracted on failure too, so m_queued matches the writes still outstanding. Only
        // successful writes count as output.
        c->m_queued -= r->m_len;
        if (status == 0)
            g_stats.AddOut(r->m_len);
        free(r);
        if (status != 0) {
            c->m_pLoop->CloseConn(c);
            return;
        }
        if (c->m_bReadPaused && c->m_queued == 0 && !c->m_bClosed) {
            c->m_bReadPaused = false;
            uv_read_start(reinterpret_cast<uv_stream_t*>(&c->m_handle), OnAlloc, OnRead);
        }
    }

    // Starts a one-shot timer, so each Frame has to call this again. A wait of 2.3 ms becomes
    // (2300000 + 999999) / 1000000 = 3 ms, and a deadline already passed gives 0, which fires on
    // the next timer pass.
    void Arm() {
        uint64_t d = m_pacer.Next(vb::NowNs());
        uint64_t now = vb::NowNs();
        // The loop's timers count whole milliseconds: round the wait up.
        uint64_t ms = d > now ? (d - now + 999999) / 1000000 : 0;
        uv_timer_start(&m_timer, OnTimer, ms, 0);
    }

    static void OnTimer(uv_timer_t* t) {
        Loop* self = static_cast<Loop*>(t->data);
        self->Frame();
    }

    // Clearing m_layouts makes each snapshot be built afresh for this frame, while m_snaps keeps
    // its objects for reuse. Connections closed during the walk stay allocated until their close
    // callbacks run, after this function returns, so the pointers in m_walk remain valid.
    void Frame() {
        uint64_t start = vb::NowNs();
        m_uFrame++;
        size_t clients = g_gameClients.load();
        m_layouts.clear();
        m_walk = m_game;  // a failed write removes its connection from m_game
        for (Conn* c : m_walk)
            WriteV(c, SnapshotFor(c->m_session, start, clients));
        g_stats.Frame(m_iIndex, start, vb::NowNs() - start);
        Arm();
    }

    // Builds one snapshot per distinct fragment count and size in a frame and shares it: 100
    // clients using two layouts cost two builds. The returned reference lasts only until a later
    // call grows m_snaps, so it must be used at once.
    const vb::Snapshot& SnapshotFor(const vb::Session& s, uint64_t start, size_t clients) {
        for (auto& l : m_layouts)
            if (l.first.first == s.m_iFragments && l.first.second == s.m_iFragmentSize)
                return m_snaps[l.second];
        size_t idx = m_layouts.size();
        if (m_snaps.size() <= idx)
            m_snaps.resize(idx + 1);
        m_snaps[idx].Build(uint32_t(m_uFrame), start, clients, s.m_iFragments, s.m_iFragmentSize);
        m_layouts.push_back({{s.m_iFragments, s.m_iFragmentSize}, idx});
        return m_snaps[idx];
    }

  public:
    char m_readBuf[65536];

  private:
    int m_iIndex;
    vb::ServerArgs m_args;
    uv_loop_t m_loop;
    uv_timer_t m_timer;
    std::vector<uv_tcp_t> m_listeners;
    std::vector<Conn*> m_game, m_walk;
    std::vector<uv_buf_t> m_bufs;
    vb::FramePacer m_pacer;
    uint64_t m_uFrame = 0;
    // Fragment count and size, mapped to an index in m_snaps, for the current frame only.
    std::vector<std::pair<std::pair<int, int>, size_t>> m_layouts;
    std::vector<vb::Snapshot> m_snaps;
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
    // Loop 0 runs on the main thread, so only N - 1 threads are started. i is captured by value
    // because the loop variable changes before the thread may read it.
    for (int i = 1; i < args.m_iThreads; i++)
        threads.emplace_back([i, &args] { Loop(i, args).Run(); });
    Loop(0, args).Run();
    return 0;
}
