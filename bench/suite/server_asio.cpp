// Benchmark server on the standalone Asio library (Debian libasio-dev), as a game-server developer
// would write it: one io_context per allowed processor, each with its own acceptors (SO_REUSEPORT),
// its own frame timer and its own connections; reads chained to writes for echo, a write queue
// per connection for snapshots. A frame's snapshot is built once into a shared_ptr that every
// connection's queue holds until its write is done: one shared buffer written to every socket,
// the way Asio programs broadcast.
#include <asio.hpp>
#include <deque>
#include <memory>
#include <vector>

#include "common.h"

namespace {

vb::ServerStats g_stats;
std::atomic<size_t> g_gameClients{0};
typedef asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT> ReusePort;

class Loop;

class Conn : public std::enable_shared_from_this<Conn> {
  public:
    Conn(asio::ip::tcp::socket s, Loop* loop) : m_socket(std::move(s)), m_pLoop(loop) {}
    void Start() { Read(); }
    void SendSnapshot(const std::shared_ptr<const vb::Snapshot>& s);
    void Close();
    vb::Session m_session;
    int m_iGameIndex = -1;

  private:
    void Read();
    void WriteNext();
    asio::ip::tcp::socket m_socket;
    Loop* m_pLoop;
    char m_buf[16384];  // per connection: the read is pending while the connection idles
    std::deque<std::shared_ptr<const vb::Snapshot>> m_queue;  // snapshots not yet written
    std::vector<asio::const_buffer> m_bufs;
    bool m_bWriting = false;
    bool m_bClosed = false;
};

class Loop {
  public:
    Loop(int index, const vb::ServerArgs& args) : m_iIndex(index), m_args(args), m_timer(m_io) {}

    void Run() {
        for (int p = 0; p < m_args.m_iPorts; p++) {
            auto acc = std::make_unique<asio::ip::tcp::acceptor>(m_io);
            asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(),
                                       uint16_t(m_args.m_iPort + p));
            acc->open(ep.protocol());
            acc->set_option(asio::socket_base::reuse_address(true));
            acc->set_option(ReusePort(true));
            acc->bind(ep);
            acc->listen(4096);
            Accept(acc.get());
            m_acceptors.push_back(std::move(acc));
        }
        m_pacer.Begin();
        Arm();
        m_io.run();
    }

    void AddGame(const std::shared_ptr<Conn>& c) {
        c->m_iGameIndex = int(m_game.size());
        m_game.push_back(c);
        g_gameClients++;
    }
    void RemoveGame(Conn* c) {
        if (c->m_iGameIndex < 0)
            return;
        auto last = m_game.back();
        last->m_iGameIndex = c->m_iGameIndex;
        m_game[size_t(c->m_iGameIndex)] = last;
        m_game.pop_back();
        c->m_iGameIndex = -1;
        g_gameClients--;
    }

  private:
    void Accept(asio::ip::tcp::acceptor* acc) {
        acc->async_accept([this, acc](std::error_code ec, asio::ip::tcp::socket s) {
            if (!ec) {
                s.set_option(asio::ip::tcp::no_delay(true));
                g_stats.Connected();
                std::make_shared<Conn>(std::move(s), this)->Start();
            }
            Accept(acc);
        });
    }

    void Arm() {
        uint64_t d = m_pacer.Next(vb::NowNs());
        // steady_clock is CLOCK_MONOTONIC on Linux, the clock of vb::NowNs.
        m_timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(d)));
        m_timer.async_wait([this](std::error_code ec) {
            if (!ec)
                Frame();
        });
    }

    void Frame() {
        uint64_t start = vb::NowNs();
        m_uFrame++;
        size_t clients = g_gameClients.load();
        m_layouts.clear();
        // Copy: a failed write may remove the connection from m_game while we walk.
        m_walk = m_game;
        for (auto& c : m_walk) {
            c->SendSnapshot(SnapshotFor(c->m_session, start, clients));
        }
        m_walk.clear();
        g_stats.Frame(m_iIndex, start, vb::NowNs() - start);
        Arm();
    }

    // A new snapshot per layout and frame: the queues may still hold the previous frame's.
    const std::shared_ptr<const vb::Snapshot>& SnapshotFor(const vb::Session& s, uint64_t start,
                                                           size_t clients) {
        for (auto& l : m_layouts)
            if (l.first.first == s.m_iFragments && l.first.second == s.m_iFragmentSize)
                return m_snaps[l.second];
        size_t idx = m_layouts.size();
        if (m_snaps.size() <= idx)
            m_snaps.resize(idx + 1);
        auto snap = std::make_shared<vb::Snapshot>();
        snap->Build(uint32_t(m_uFrame), start, clients, s.m_iFragments, s.m_iFragmentSize);
        m_snaps[idx] = std::move(snap);
        m_layouts.push_back({{s.m_iFragments, s.m_iFragmentSize}, idx});
        return m_snaps[idx];
    }

    int m_iIndex;
    vb::ServerArgs m_args;
    asio::io_context m_io{1};
    asio::steady_timer m_timer;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> m_acceptors;
    std::vector<std::shared_ptr<Conn>> m_game, m_walk;
    vb::FramePacer m_pacer;
    uint64_t m_uFrame = 0;
    std::vector<std::pair<std::pair<int, int>, size_t>> m_layouts;
    std::vector<std::shared_ptr<const vb::Snapshot>> m_snaps;
};

void Conn::Read() {
    auto self = shared_from_this();
    m_socket.async_read_some(asio::buffer(m_buf), [this, self](std::error_code ec, size_t n) {
        if (ec) {
            Close();
            return;
        }
        g_stats.AddIn(n);
        bool echoing = false;
        auto ev = m_session.OnData(m_buf, n, [&](const char* p, size_t len) {
            echoing = true;
            asio::async_write(m_socket, asio::buffer(p, len),
                              [this, self](std::error_code wec, size_t w) {
                                  if (wec) {
                                      Close();
                                      return;
                                  }
                                  g_stats.AddOut(w);
                                  Read();
                              });
        });
        if (ev == vb::Session::kBecameGame)
            m_pLoop->AddGame(self);
        if (!echoing)
            Read();
    });
}

void Conn::SendSnapshot(const std::shared_ptr<const vb::Snapshot>& s) {
    if (m_bClosed)
        return;
    m_queue.push_back(s);
    if (!m_bWriting)
        WriteNext();
}

void Conn::WriteNext() {
    if (m_queue.empty()) {
        m_bWriting = false;
        return;
    }
    m_bWriting = true;
    auto self = shared_from_this();
    // One gathered write of the snapshot's fragments.
    m_bufs.clear();
    for (auto& pc : m_queue.front()->m_pieces)
        m_bufs.push_back(asio::buffer(pc.first, pc.second));
    asio::async_write(m_socket, m_bufs, [this, self](std::error_code ec, size_t w) {
        if (ec) {
            Close();
            return;
        }
        g_stats.AddOut(w);
        m_queue.pop_front();
        WriteNext();
    });
}

void Conn::Close() {
    if (m_bClosed)
        return;
    m_bClosed = true;
    m_pLoop->RemoveGame(this);
    std::error_code ec;
    m_socket.close(ec);
    g_stats.Disconnected();
}

}  // namespace

int main(int argc, char** argv) {
    vb::ServerArgs args;
    if (!args.Parse(argc, argv)) {
        fprintf(stderr, "usage: %s --port BASE [--ports COUNT] [--threads N]\n", argv[0]);
        return 2;
    }
    vb::StartControl(g_stats, [] { return g_gameClients.load(); });
    std::vector<std::thread> threads;
    for (int i = 1; i < args.m_iThreads; i++)
        threads.emplace_back([i, &args] { Loop(i, args).Run(); });
    Loop(0, args).Run();
    return 0;
}
