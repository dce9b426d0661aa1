// A host program built against the installed package only (find_package(vlt) or pkg-config):
// one listener and one outbound connection to it exchange a message through the engine, read
// back with the installed framing header's line reader.
// Exits 0 when the message came back; a hang is cut off by the watchdog.
#include <vlt/engine.h>
#include <vlt/framing.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<bool> g_echoed(false);

class EchoBack final : public vlt::IConnectionHandler {
  public:
    void OnConnectFailed(int32_t) override {}
    void OnConnected(vlt::IConnection* c) override { m_conn = c; }
    void OnDisconnected(int32_t, int32_t) override {}
    void OnReceive(const char* data, uint32_t n) override { m_conn->Send(data, int32_t(n)); }
    void OnUpdate() override {}

  private:
    vlt::IConnection* m_conn = nullptr;
};

class Listener final : public vlt::IServiceHandler {
  public:
    vlt::IConnectionHandler* CreateConnectionHandler() override { return new EchoBack; }
    void ReleaseConnectionHandler(vlt::IConnectionHandler* h) override {
        delete static_cast<EchoBack*>(h);
    }
    bool OnAccept(vlt::SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}
};

// The outbound side; its callbacks run on the logic thread.
class Pinger final : public vlt::IConnectionHandler {
  public:
    void OnConnectFailed(int32_t error) override {
        std::fprintf(stderr, "consumer: connect failed, error %d\n", int(error));
    }
    void OnConnected(vlt::IConnection* c) override { c->Send("ping\n", 5); }
    void OnDisconnected(int32_t, int32_t) override {}
    void OnReceive(const char* data, uint32_t n) override {
        m_lines.Feed(data, n, [](const char* line, uint32_t length) {
            if (std::string(line, length) == "ping") {
                g_echoed = true;
            }
            return true;
        });
    }
    void OnUpdate() override {}

  private:
    vlt::LineReader m_lines{64};
};

class Host final : public vlt::IEngineHandler {
  public:
    bool OnStartup() override { return true; }
    void OnShutdown() override {}
    void OnUpdate() override {}
};

int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

}  // namespace

int main() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::fprintf(stderr, "consumer: watchdog, still running after 60 s\n");
        std::_Exit(3);
    }).detach();

    if (VLT_Create(vlt::VLT_INTERFACE_VERSION - 1) != nullptr) {
        std::fprintf(stderr, "consumer: a wrong interface version was accepted\n");
        return 1;
    }
    vlt::IEngine* engine = VLT_Create(vlt::VLT_INTERFACE_VERSION);
    Host host;
    Listener listener;
    Pinger pinger;
    if (engine == nullptr || !engine->Start(&host)) {
        std::fprintf(stderr, "consumer: the engine did not start\n");
        return 1;
    }
    int port = FreePort();
    bool ok = engine->AddListener(&listener, "127.0.0.1", port, false) &&
              engine->Connect(&pinger, "127.0.0.1", port);
    for (int i = 0; ok && i < 1000 && !g_echoed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    engine->Stop();
    engine->Release();
    if (!g_echoed) {
        std::fprintf(stderr, "consumer: the message did not come back (listening: %d)\n", ok);
        return 1;
    }
    std::printf("consumer: ok\n");
    return 0;
}
