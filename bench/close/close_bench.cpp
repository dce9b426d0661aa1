// What a close hands over, and what a peer that stops reading costs, on the public interface.
//
//   close_bench flush [MiB]          Send(MiB) then Close(5), and Send(MiB) then CloseAfter(0, 9),
//                                    to a peer that starts reading 500 ms later: the bytes it
//                                    receives before the end of stream
//   close_bench slow [seconds] [piece-bytes] [KiB-per-tick]
//                                    a peer with a small receive buffer that never reads while
//                                    the server sends it `piece-bytes` pieces (64 KiB a tick by
//                                    default): the process's RSS every second and the close reason
//   close_bench chat PORT [clients]  against a running chat server: one reader in the room, then
//                                    `clients` clients that each send one line and close at once;
//                                    the lines that reached the reader and the lines lost
//
// Linux only; figures are printed, nothing is asserted.
#if defined(__linux__)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vlt/engine.h"

namespace {

using namespace vlt;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double RssMiB() {
    FILE* f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024.0) / 1024.0;
}

int ConnectLoopback(int port, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    }
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until end of stream or `limitMs` without data; bytes read, -1 after a reset.
long ReadAll(int fd, int limitMs) {
    long total = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, limitMs) <= 0) {
            return total;
        }
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0) {
            return total;
        }
        if (n < 0) {
            return total > 0 ? -total : -1;
        }
        total += n;
    }
}

class Host : public IEngineHandler {
  public:
    bool OnStartup() override { return true; }
    void OnShutdown() override {}
    void OnUpdate() override {}
};

// One connection handler whose behaviour the mode sets.
class Conn : public IConnectionHandler {
  public:
    IConnection* connection = nullptr;
    std::atomic<int32_t> reason{-1};
    std::atomic<int32_t> error{-1};
    std::function<void(Conn*)> onConnected;
    std::function<void(Conn*)> onUpdate;
    void OnConnectFailed(int32_t) override {}
    void OnConnected(IConnection* c) override {
        connection = c;
        if (onConnected) {
            onConnected(this);
        }
    }
    void OnDisconnected(int32_t r, int32_t e) override {
        error = e;
        reason = r;
    }
    void OnReceive(const char*, uint32_t) override {}
    void OnUpdate() override {
        if (onUpdate) {
            onUpdate(this);
        }
    }
};

class OneService : public IServiceHandler {
  public:
    Conn handler;
    IConnectionHandler* CreateConnectionHandler() override { return &handler; }
    void ReleaseConnectionHandler(IConnectionHandler*) override {}
    bool OnAccept(SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}
};

// Binds a free port: a listener on port 0 cannot tell its port through the seed interface.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int Flush(long mib) {
    IEngine* engine = VLT_Create(VLT_INTERFACE_VERSION);
    Host host;
    if (engine == nullptr || !engine->Start(&host)) {
        return 1;
    }
    const std::string block(static_cast<size_t>(mib) << 20, 'f');
    for (int mode = 0; mode < 2; ++mode) {
        OneService service;
        service.handler.onConnected = [&block, mode](Conn* c) {
            c->connection->Send(block.data(), static_cast<int32_t>(block.size()));
            if (mode == 0) {
                c->connection->Close(5);
            } else {
                c->connection->CloseAfter(0, 9);
            }
        };
        const int port = FreePort();
        if (!engine->AddListener(&service, "127.0.0.1", port, false)) {
            return 1;
        }
        int fd = ConnectLoopback(port, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long got = ReadAll(fd, 10000);
        close(fd);
        for (int i = 0; i < 200 && service.handler.reason.load() < 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        printf("%s: sent %ld bytes, peer received %ld bytes%s; OnDisconnected(%d, %d)\n",
               mode == 0 ? "Send + Close(5)" : "Send + CloseAfter(0, 9)",
               static_cast<long>(block.size()), got < 0 ? -got : got,
               got < 0 ? " then a reset" : " then end of stream", service.handler.reason.load(),
               service.handler.error.load());
        engine->RemoveService(&service);
    }
    engine->Stop();
    engine->Release();
    return 0;
}

int Slow(int seconds, int piece, int kibPerTick) {
    IEngine* engine = VLT_Create(VLT_INTERFACE_VERSION);
    Host host;
    if (engine == nullptr || !engine->Start(&host)) {
        return 1;
    }
    const std::string bytes(static_cast<size_t>(piece), 's');
    const int perTick = (kibPerTick * 1024) / piece > 0 ? (kibPerTick * 1024) / piece : 1;
    OneService service;
    std::atomic<long> offered{0};
    service.handler.onUpdate = [&](Conn* c) {
        for (int i = 0; i < perTick; ++i) {
            c->connection->Send(bytes.data(), piece);
            offered += piece;
        }
    };
    const int port = FreePort();
    if (!engine->AddListener(&service, "127.0.0.1", port, false)) {
        return 1;
    }
    printf("piece %d bytes, %d pieces a tick; RSS at start %.1f MiB\n", piece, perTick, RssMiB());
    int fd = ConnectLoopback(port, 4096);
    int64_t start = NowMs();
    for (int s = 1; s <= seconds; ++s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(start + s * 1000 - NowMs()));
        printf("t=%2d s  RSS %7.1f MiB  offered %7.1f MiB  %s\n", s, RssMiB(),
               offered.load() / 1048576.0,
               service.handler.reason.load() >= 0
                   ? ("closed with " + std::to_string(service.handler.reason.load())).c_str()
                   : "open");
    }
    close(fd);
    engine->RemoveService(&service);
    engine->Stop();
    engine->Release();
    return 0;
}

int Chat(int port, int clients) {
    int reader = ConnectLoopback(port, 0);
    if (reader < 0) {
        fprintf(stderr, "no chat server on port %d\n", port);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < clients; ++i) {
        int fd = ConnectLoopback(port, 0);
        if (fd < 0) {
            continue;
        }
        const std::string line = "last-line-" + std::to_string(i) + "\n";
        send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The room announces one connection a frame; give it time to hear everyone.
    std::string seen;
    std::vector<char> buffer(1 << 16);
    int64_t quietUntil = NowMs() + 3000;
    while (NowMs() < quietUntil) {
        pollfd p = {reader, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            ssize_t n = recv(reader, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                break;
            }
            seen.append(buffer.data(), static_cast<size_t>(n));
            quietUntil = NowMs() + 3000;
        }
    }
    close(reader);
    int got = 0;
    for (size_t at = seen.find(": last-line-"); at != std::string::npos;
         at = seen.find(": last-line-", at + 1)) {
        ++got;
    }
    printf("%d send-then-close clients: %d lines reached the room, %d lost\n", clients, got,
           clients - got);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "flush") {
        return Flush(argc > 2 ? atol(argv[2]) : 16);
    }
    if (mode == "slow") {
        return Slow(argc > 2 ? atoi(argv[2]) : 10, argc > 3 ? atoi(argv[3]) : 65536,
                    argc > 4 ? atoi(argv[4]) : 64);
    }
    if (mode == "chat" && argc > 2) {
        return Chat(atoi(argv[2]), argc > 3 ? atoi(argv[3]) : 10);
    }
    fprintf(stderr,
            "usage: close_bench flush [MiB] | slow [seconds] [piece-bytes] [KiB-per-tick] | chat "
            "PORT "
            "[clients]\n");
    return 2;
}

#else
int main() {
    return 0;
}
#endif
