// A version-65 host: an echo server with the game-server settings, its port read back with
// GetListenerPort, its statistics printed from GetStats when its clients are done.
//
//   abi_host_v65 CLIENTS   prints "listening on 127.0.0.1:PORT", echoes until CLIENTS
//                          connections have ended (or 30 s), prints "stats ...", exits 0
#include <vlt/engine.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Echoes whatever each accepted connection receives and counts the connections that end. The
// service makes one handler per connection and gives it a pointer to the service's own counter,
// which main polls until enough have ended or the time is up. Handlers stay allocated until the
// service is destroyed, so the service has to outlive every connection. Settings go in first, then
// the engine starts, then the listener is added.
class EchoConnection : public vlt::IConnectionHandler {
  public:
    explicit EchoConnection(std::atomic<int>* ended) : m_pEnded(ended) {}
    void OnConnectFailed(int32_t) override {}
    void OnConnected(vlt::IConnection* connection) override { m_pConnection = connection; }
    void OnDisconnected(int32_t reason, int32_t) override {
        std::printf("connection ended: reason %d\n", static_cast<int>(reason));
        // Main polls this counter from its own thread, hence the atomic. A failed connect doesn't
        // count towards it.
        ++*m_pEnded;
    }
    void OnReceive(const char* data, uint32_t length) override {
        m_pConnection->Send(data, static_cast<int32_t>(length));
    }
    void OnUpdate() override {}

  private:
    std::atomic<int>* m_pEnded;
    vlt::IConnection* m_pConnection = nullptr;
};

class EchoService : public vlt::IServiceHandler {
  public:
    // Frees every handler ever made, which must not happen while the engine can still call one. In
    // main the service goes out of scope only after Stop and Release.
    ~EchoService() {
        for (EchoConnection* c : m_handlers) {
            delete c;
        }
    }
    vlt::IConnectionHandler* CreateConnectionHandler() override {
        // The lock keeps the list whole should handlers be made on more than one thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handlers.push_back(new EchoConnection(&ended));
        return m_handlers.back();
    }
    // Left empty because the list still owns the handler; deleting it here would make the
    // destructor delete it a second time.
    void ReleaseConnectionHandler(vlt::IConnectionHandler*) override {}
    bool OnAccept(vlt::SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}
    std::atomic<int> ended{0};

  private:
    std::mutex m_mutex;
    std::vector<EchoConnection*> m_handlers;
};

class Host : public vlt::IEngineHandler {
  public:
    bool OnStartup() override { return true; }
    void OnShutdown() override {}
    void OnUpdate() override {}
};

}  // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 1;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The downcast relies on having asked for the second interface's version. A null result stays
    // null through the cast, so the check below still works.
    vlt::IEngine2* engine = static_cast<vlt::IEngine2*>(VLT_Create(vlt::VLT_INTERFACE_VERSION_2));
    if (engine == nullptr) {
        std::fprintf(stderr, "VLT_Create(65) refused\n");
        return 1;
    }
    // The first refused setting stops the chain, and the host exits before anything is started.
    if (!engine->SetSetting(vlt::ES_TCP_NODELAY, 1) ||
        !engine->SetSetting(vlt::ES_ANNOUNCE_PER_FRAME, 64) ||
        !engine->SetSetting(vlt::ES_IDLE_TIMEOUT_MS, 20000)) {
        std::fprintf(stderr, "a setting was refused\n");
        return 1;
    }
    Host host;
    EchoService service;
    // Port 0 lets the system pick a free port, which is why the real one has to be asked for
    // before it can be printed.
    if (!engine->Start(&host) || !engine->AddListener(&service, "127.0.0.1", 0, false)) {
        int32_t reason = 0;
        int32_t error = 0;
        engine->GetLastFailure(&reason, &error);
        std::fprintf(stderr, "start or listen failed: reason %d, error %d\n",
                     static_cast<int>(reason), static_cast<int>(error));
        return 1;
    }
    std::printf("listening on 127.0.0.1:%d\n", static_cast<int>(engine->GetListenerPort(&service)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (service.ended.load() < clients && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    vlt::EngineStats stats = {};
    // The structure is zeroed first and its size filled in before the call, so the engine can tell
    // which layout this host was built with.
    stats.size = sizeof(stats);
    engine->GetStats(&stats);
    std::printf("stats accepted=%llu refused=%llu received=%llu sent=%llu connections=%u\n",
                static_cast<unsigned long long>(stats.accepted),
                static_cast<unsigned long long>(stats.refused),
                static_cast<unsigned long long>(stats.bytesReceived),
                static_cast<unsigned long long>(stats.bytesSent),
                static_cast<unsigned>(stats.connections));
    // The service is taken out and the engine stopped while both handlers are still alive, as they
    // are locals of main.
    engine->RemoveService(&service);
    engine->Stop();
    engine->Release();
    // Reads the counter again after Stop and wants an exact match: with CLIENTS 2, one ended
    // connection at the deadline gives 3, and so would a third.
    return service.ended.load() == clients ? 0 : 3;
}
