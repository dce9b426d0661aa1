// Echo throughput of the completion layer against a hand-written epoll echo server.
//
// Both servers run with the same number of threads (2 x processors + 2, the engine's worker
// count) in the same process, one after the other, against the same client: 100 loopback
// connections, 64-byte and 16 KiB messages, ping-pong (one message in flight per connection) and
// streaming (a window of messages in flight). The layer's server posts one receive per
// connection, echoes each completed receive with one gathered send (4 KiB pieces, as the
// engine's send chains are) and re-posts the receive into a fresh buffer.
//
// Usage: port_echo_bench [seconds-per-run] [connections] [case-name-part] [layer|epoll] [rounds]
// The threads are named (layer, raw, client) so that a profile splits the time by side.
#if defined(__linux__)

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "port/port.h"
#include "port/socket_ops.h"

namespace {

using namespace vlt;
using namespace vlt::port;

const size_t kBufferSize = 16384;
const uint32_t kPiece = 4096;

int WorkerCount() {
    unsigned n = std::thread::hardware_concurrency();
    return int(2 * (n ? n : 1) + 2);
}

// ---- the layer's echo server ---------------------------------------------------------------

struct LayerConn;

struct EchoRequest {
    Overlapped overlapped;  // first: the completion gives back this record
    enum Kind { kAccept, kReceive, kSend } kind;
    LayerConn* conn;
    SocketHandle accepted;
    uint32_t bytes;
    uint32_t flags;
    IoBuffer pieces[kBufferSize / kPiece];
    char addresses[64];
    char data[kBufferSize];
};

// One accepted connection. Its requests come back on any worker; `lock` guards the free list
// and the count of requests in flight. Freed by the worker that takes its last completion after
// the socket was closed.
struct LayerConn {
    SocketHandle socket;
    std::mutex lock;
    std::vector<EchoRequest*> spare;
    int inFlight = 0;
    bool closed = false;

    EchoRequest* Take() {
        std::lock_guard<std::mutex> g(lock);
        ++inFlight;
        if (!spare.empty()) {
            EchoRequest* r = spare.back();
            spare.pop_back();
            return r;
        }
        EchoRequest* r = new EchoRequest;
        r->conn = this;
        return r;
    }
    // Returns true when the connection is finished and must be deleted by the caller.
    bool Give(EchoRequest* r) {
        std::lock_guard<std::mutex> g(lock);
        spare.push_back(r);
        return --inFlight == 0 && closed;
    }
    bool Close() {
        std::lock_guard<std::mutex> g(lock);
        if (!closed) {
            closed = true;
            SockClose(socket);
        }
        return inFlight == 0;
    }
    ~LayerConn() {
        for (EchoRequest* r : spare)
            delete r;
    }
};

class LayerServer {
  public:
    bool Start(int threads, uint16_t* port) {
        m_pPort = CreatePort();
        m_listener = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
        SockAddrIn a;
        memset(&a, 0, sizeof a);
        a.family = kAfInet;
        a.address = ParseDottedAddress("127.0.0.1");
        if (!m_pPort || m_listener == kInvalidSocket || SockBind(m_listener, a) != 0 ||
            SockListen(m_listener, 512) != 0 || SockGetSockName(m_listener, &a) != 0 ||
            !BindToPort(m_pPort, m_listener, 0))
            return false;
        *port = NetToHost16(a.port);
        for (int i = 0; i < threads; ++i)
            m_workers.emplace_back([this] { Work(); });
        for (int i = 0; i < 16; ++i)
            PostOneAccept(new EchoRequest);
        return true;
    }

    void Stop() {
        m_bStopping.store(true);
        SockClose(m_listener);
        {
            std::lock_guard<std::mutex> g(m_connLock);
            for (LayerConn* c : m_conns)
                c->Close();
        }
        // Let the workers collect the aborted operations, then stop them.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        m_bStop.store(true);
        for (size_t i = 0; i < m_workers.size(); ++i)
            PostCompletion(m_pPort, 0, 0, nullptr);  // one wake-up per sleeping worker
        for (std::thread& t : m_workers)
            t.join();
        Completion c;
        while (GetCompletion(m_pPort, 0, &c))
            Dispatch(c);
        ClosePort(m_pPort);
        std::lock_guard<std::mutex> g(m_connLock);
        for (LayerConn* c : m_conns)
            delete c;
    }

  private:
    void PostOneAccept(EchoRequest* r) {
        r->kind = EchoRequest::kAccept;
        r->conn = nullptr;
        r->accepted = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
        if (PostAccept(m_listener, r->accepted, r->addresses, 32, 32, &r->bytes, &r->overlapped) !=
                0 &&
            LastSocketError() != kErrIoPending) {
            SockClose(r->accepted);
            delete r;
        }
    }

    void PostOneReceive(LayerConn* c) {
        EchoRequest* r = c->Take();
        r->kind = EchoRequest::kReceive;
        SetIoBuffer(&r->pieces[0], r->data, kBufferSize);
        if (PostReceive(c->socket, &r->pieces[0], &r->bytes, &r->flags, &r->overlapped) != 0 &&
            LastSocketError() != kErrIoPending) {
            Finish(c, r, true);
        }
    }

    void Finish(LayerConn* c, EchoRequest* r, bool close) {
        bool last = c->Give(r);
        if (close)
            last = c->Close() || last;
        (void)last;  // connections are deleted at Stop, when no worker runs
    }

    void Dispatch(const Completion& done) {
        EchoRequest* r = reinterpret_cast<EchoRequest*>(done.overlapped);
        if (r->kind == EchoRequest::kAccept) {
            if (!done.success) {
                SockClose(r->accepted);
                delete r;
                return;
            }
            LayerConn* c = new LayerConn;
            c->socket = r->accepted;
            int one = 1;
            setsockopt(c->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            FinishAccept(c->socket, m_listener);
            BindToPort(m_pPort, c->socket, 0);
            {
                std::lock_guard<std::mutex> g(m_connLock);
                m_conns.push_back(c);
            }
            PostOneReceive(c);
            if (m_bStopping.load())
                delete r;
            else
                PostOneAccept(r);
            return;
        }
        LayerConn* c = r->conn;
        if (r->kind == EchoRequest::kSend) {
            Finish(c, r, !done.success);
            return;
        }
        if (!done.success || done.bytes == 0) {
            Finish(c, r, true);
            return;
        }
        // Echo the filled buffer with one gathered send, then receive into a fresh buffer.
        uint32_t n = done.bytes, count = 0;
        for (uint32_t at = 0; at < n; at += kPiece)
            SetIoBuffer(&r->pieces[count++], r->data + at, std::min(kPiece, n - at));
        r->kind = EchoRequest::kSend;
        if (PostSend(c->socket, r->pieces, count, &r->bytes, &r->overlapped) != 0 &&
            LastSocketError() != kErrIoPending) {
            Finish(c, r, true);
            return;
        }
        PostOneReceive(c);
    }

    // As the engine's workers: sleep on the port, end on a wake-up, and let the posts made while
    // handling a completion go to the kernel with the next wait.
    void Work() {
        pthread_setname_np(pthread_self(), "layer");
        BeginPostBatch();
        while (!m_bStop.load(std::memory_order_relaxed)) {
            Completion c;
            if (!GetCompletion(m_pPort, 1000, &c))
                continue;
            if (c.overlapped == nullptr)
                break;
            BeginPostBatch();
            Dispatch(c);
        }
        EndPostBatch();
    }

    Port* m_pPort = nullptr;
    SocketHandle m_listener = kInvalidSocket;
    std::vector<std::thread> m_workers;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bStopping{false};
    std::mutex m_connLock;
    std::vector<LayerConn*> m_conns;
};

// ---- the hand-written epoll echo server ----------------------------------------------------

// Each thread owns an epoll set and the connections the acceptor hands it (round robin); a
// connection is touched only by its thread, so nothing is locked. Edge-triggered; a partial
// write stops reading until the socket is writable again.
class RawServer {
  public:
    bool Start(int threads, uint16_t* port) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listener < 0 || bind(m_listener, (struct sockaddr*)&a, sizeof a) != 0 ||
            listen(m_listener, 512) != 0 || getsockname(m_listener, (struct sockaddr*)&a, &len))
            return false;
        *port = ntohs(a.sin_port);
        for (int i = 0; i < threads; ++i)
            m_epolls.push_back(epoll_create1(EPOLL_CLOEXEC));
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        epoll_ctl(m_epolls[0], EPOLL_CTL_ADD, m_listener, &ev);
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this, i] { Run(i); });
        return true;
    }

    void Stop() {
        m_bStop.store(true);
        for (std::thread& t : m_threads)
            t.join();
        for (Conn* c : m_conns) {
            close(c->fd);
            delete c;
        }
        for (int e : m_epolls)
            close(e);
        close(m_listener);
    }

  private:
    struct Conn {
        int fd;
        size_t pendingAt = 0, pendingLen = 0;
        char data[kBufferSize];
    };

    void Accept() {
        for (;;) {
            int fd = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Conn* c = new Conn;
            c->fd = fd;
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_conns.push_back(c);
            }
            struct epoll_event ev;
            memset(&ev, 0, sizeof ev);
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            ev.data.ptr = c;
            epoll_ctl(m_epolls[m_next++ % m_epolls.size()], EPOLL_CTL_ADD, fd, &ev);
        }
    }

    // False when the connection is finished.
    static bool Serve(Conn* c) {
        for (;;) {
            while (c->pendingLen > 0) {
                ssize_t w = send(c->fd, c->data + c->pendingAt, c->pendingLen, MSG_NOSIGNAL);
                if (w < 0)
                    return errno == EAGAIN || errno == EINTR;
                c->pendingAt += size_t(w);
                c->pendingLen -= size_t(w);
            }
            ssize_t n = recv(c->fd, c->data, kBufferSize, 0);
            if (n == 0)
                return false;
            if (n < 0)
                return errno == EAGAIN || errno == EINTR;
            c->pendingAt = 0;
            c->pendingLen = size_t(n);
        }
    }

    void Run(int index) {
        pthread_setname_np(pthread_self(), "raw");
        struct epoll_event events[64];
        while (!m_bStop.load(std::memory_order_relaxed)) {
            int n = epoll_wait(m_epolls[size_t(index)], events, 64, 1);
            for (int i = 0; i < n; ++i) {
                Conn* c = static_cast<Conn*>(events[i].data.ptr);
                if (!c) {
                    Accept();
                    continue;
                }
                if (c->fd >= 0 && !Serve(c)) {
                    epoll_ctl(m_epolls[size_t(index)], EPOLL_CTL_DEL, c->fd, nullptr);
                    shutdown(c->fd, SHUT_RDWR);
                }
            }
        }
    }

    int m_listener = -1;
    std::vector<int> m_epolls;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_bStop{false};
    std::mutex m_lock;
    std::vector<Conn*> m_conns;
    size_t m_next = 0;
};

// ---- the client ------------------------------------------------------------------------------

struct Result {
    double mbPerSecond;
    double messagesPerSecond;
};

// `connections` loopback connections spread over a few client threads, each with its own epoll
// set. Ping-pong: every connection sends one message and waits for all of it to come back.
// Streaming: every connection keeps up to `window` bytes unechoed in flight. Counts echoed bytes
// over `seconds` after a short warm-up.
Result RunClient(uint16_t port, int connections, size_t message, bool streaming, double seconds) {
    const int kClientThreads = 4;
    const size_t window = streaming ? std::max<size_t>(message * 8, 65536) : message;
    std::atomic<uint64_t> echoed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClientThreads; ++t) {
        threads.emplace_back([&, t] {
            pthread_setname_np(pthread_self(), "client");
            struct CConn {
                int fd;
                size_t inFlight = 0;  // sent, not yet echoed
                size_t sendAt = 0;    // ping-pong: bytes of the current message sent
                bool writable = true;
            };
            std::vector<CConn> conns;
            std::vector<char> out(std::max(message, window), 'm'), in(65536);
            int ep = epoll_create1(EPOLL_CLOEXEC);
            for (int i = t; i < connections; i += kClientThreads) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                struct sockaddr_in a;
                memset(&a, 0, sizeof a);
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
                    perror("connect");
                    exit(1);
                }
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                fcntl(fd, F_SETFL, O_NONBLOCK);
                CConn c;
                c.fd = fd;
                conns.push_back(c);
            }
            for (size_t i = 0; i < conns.size(); ++i) {
                struct epoll_event ev;
                memset(&ev, 0, sizeof ev);
                ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
                ev.data.u64 = i;
                epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
            }
            // True when the connection can make more progress at once (call again).
            auto pump = [&](CConn& c) -> bool {
                if (streaming) {
                    while (c.writable && c.inFlight < window) {
                        ssize_t w = send(c.fd, out.data(), window - c.inFlight, MSG_NOSIGNAL);
                        if (w < 0) {
                            c.writable = false;
                            break;
                        }
                        c.inFlight += size_t(w);
                    }
                } else {
                    while (c.writable && c.sendAt < message) {
                        ssize_t w =
                            send(c.fd, out.data() + c.sendAt, message - c.sendAt, MSG_NOSIGNAL);
                        if (w < 0) {
                            c.writable = false;
                            break;
                        }
                        c.sendAt += size_t(w);
                        c.inFlight += size_t(w);
                    }
                }
                bool got = false;
                for (;;) {
                    ssize_t r = recv(c.fd, in.data(), in.size(), 0);
                    if (r <= 0)
                        break;
                    got = true;
                    c.inFlight -= std::min(c.inFlight, size_t(r));
                    echoed.fetch_add(uint64_t(r), std::memory_order_relaxed);
                    if (!streaming && c.inFlight == 0 && c.sendAt == message) {
                        c.sendAt = 0;  // the whole message is back: send the next one
                        return true;
                    }
                }
                return streaming && got && c.writable;
            };
            for (CConn& c : conns)
                pump(c);
            struct epoll_event events[64];
            while (!stop.load(std::memory_order_relaxed)) {
                int n = epoll_wait(ep, events, 64, 5);
                for (int i = 0; i < n; ++i) {
                    CConn& c = conns[events[i].data.u64];
                    if (events[i].events & EPOLLOUT)
                        c.writable = true;
                    while (pump(c)) {
                    }
                }
            }
            for (CConn& c : conns)
                close(c.fd);
            close(ep);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint64_t start = echoed.load();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    uint64_t end = echoed.load();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop.store(true);
    for (std::thread& t : threads)
        t.join();
    double bytes = double(end - start);
    return Result{bytes / elapsed / 1e6, bytes / double(message) / elapsed};
}

Result Median(std::vector<Result> v) {
    if (v.empty())
        return Result{0, 0};
    std::sort(v.begin(), v.end(),
              [](const Result& a, const Result& b) { return a.mbPerSecond < b.mbPerSecond; });
    return v[v.size() / 2];
}

template <class Server>
Result Measure(int threads, int connections, size_t message, bool streaming, double seconds) {
    Server server;
    uint16_t port = 0;
    if (!server.Start(threads, &port)) {
        fprintf(stderr, "server start failed: %s\n", strerror(errno));
        exit(1);
    }
    Result r = RunClient(port, connections, message, streaming, seconds);
    server.Stop();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    int connections = argc > 2 ? atoi(argv[2]) : 100;
    const char* only = argc > 3 ? argv[3] : nullptr;  // run only cases whose name contains this
    const char* server = argc > 4 ? argv[4] : "";     // "layer" or "epoll": run only that one
    int rounds = argc > 5 ? atoi(argv[5]) : 3;
    int threads = WorkerCount();
    StartupSockets();
    printf("echo over loopback: %d connections, %d server threads, %.1f s per run, median of %d\n",
           connections, threads, seconds, rounds);
    printf("%-22s %12s %14s %12s %14s %7s\n", "case", "layer MB/s", "layer msg/s", "epoll MB/s",
           "epoll msg/s", "ratio");
    struct Case {
        const char* name;
        size_t message;
        bool streaming;
    } cases[] = {{"64 B ping-pong", 64, false},
                 {"64 B streaming", 64, true},
                 {"16 KiB ping-pong", 16384, false},
                 {"16 KiB streaming", 16384, true}};
    // The machine is shared: each case runs `rounds` times, the two servers alternating, and the
    // median of each is printed.
    for (const Case& c : cases) {
        if (only && !strstr(c.name, only))
            continue;
        std::vector<Result> layer, raw;
        for (int round = 0; round < rounds; ++round) {
            if (strcmp(server, "epoll") != 0)
                layer.push_back(
                    Measure<LayerServer>(threads, connections, c.message, c.streaming, seconds));
            if (strcmp(server, "layer") != 0)
                raw.push_back(
                    Measure<RawServer>(threads, connections, c.message, c.streaming, seconds));
        }
        Result l = Median(layer), r = Median(raw);
        printf("%-22s %12.1f %14.0f %12.1f %14.0f %7.2f\n", c.name, l.mbPerSecond,
               l.messagesPerSecond, r.mbPerSecond, r.messagesPerSecond,
               r.mbPerSecond > 0 ? l.mbPerSecond / r.mbPerSecond : 0.0);
        fflush(stdout);
    }
    CleanupSockets();
    return 0;
}

#else

#include <stdio.h>

int main() {
    printf("port_echo_bench compares against epoll and runs on Linux only\n");
    return 0;
}

#endif
