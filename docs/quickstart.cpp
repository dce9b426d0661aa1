// A complete vlt host program: a TCP echo server on 127.0.0.1:7002 that runs until Enter.
#include <vlt/engine.h>

#include <cstdio>

// One per accepted client. Callbacks run on the engine's logic thread.
class Echo final : public vlt::IConnectionHandler {
  public:
    void OnConnected(vlt::IConnection* c) override { m_conn = c; }
    void OnReceive(const char* data, uint32_t n) override { m_conn->Send(data, int32_t(n)); }
    void OnDisconnected(int32_t reason, int32_t) override {
        std::printf("client left, reason %d\n", int(reason));
    }
    void OnConnectFailed(int32_t) override {}
    void OnUpdate() override {}

  private:
    vlt::IConnection* m_conn = nullptr;  // valid until OnDisconnected returns
};

// The listener's handler. Handlers are created on I/O worker threads.
class EchoService final : public vlt::IServiceHandler {
  public:
    vlt::IConnectionHandler* CreateConnectionHandler() override { return new Echo; }
    void ReleaseConnectionHandler(vlt::IConnectionHandler* h) override {
        delete static_cast<Echo*>(h);
    }
    bool OnAccept(vlt::SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}
};

class Host final : public vlt::IEngineHandler {
  public:
    bool OnStartup() override { return true; }
    void OnShutdown() override {}
    void OnUpdate() override {}
};

int main() {
    vlt::IEngine* engine = VLT_Create(vlt::VLT_INTERFACE_VERSION);
    Host host;
    EchoService service;
    if (engine == nullptr || !engine->Start(&host) ||
        !engine->AddListener(&service, "127.0.0.1", 7002, false)) {
        std::fprintf(stderr, "cannot start the echo server\n");
        return 1;
    }
    std::printf("echo server on 127.0.0.1:7002; press Enter to stop\n");
    std::getchar();
    engine->Stop();     // closes every connection (reason 13), then OnStop
    engine->Release();  // the last reference destroys the engine
    return 0;
}
