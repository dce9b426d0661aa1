// Shutdown under load: Stop while a thousand accepted connections stream to peers that read
// slowly or not at all, so that every connection has a send backlog. Stop must finish within
// the close linger bound, every engine thread must be joined, and nothing may leak.
#include "HostileHarness.h"

namespace hostile {
namespace {

// Sends 16 KiB of stream on every frame up to its total; received data is dropped.
class Streamer final : public vlt::IConnectionHandler {
  public:
    void OnConnectFailed(int32_t) override {}
    void OnConnected(vlt::IConnection* connection) override {
        m_pConnection = connection;
        ++*connectedCount;
    }
    void OnDisconnected(int32_t, int32_t) override { m_pConnection = nullptr; }
    void OnReceive(const char*, uint32_t) override {}
    void OnUpdate() override {
        if (m_pConnection != nullptr && m_iSent < total) {
            m_iSent += 16384;
            char chunk[16384];
            m_out.Fill(chunk, sizeof(chunk));
            m_pConnection->Send(chunk, sizeof(chunk));
        }
    }
    std::atomic<int>* connectedCount = nullptr;
    int64_t total = Scale<int64_t>(64 << 10, 1 << 20);

  private:
    vlt::IConnection* m_pConnection = nullptr;
    int64_t m_iSent = 0;
    Stream m_out;
};

class StreamerService final : public vlt::IServiceHandler {
  public:
    vlt::IConnectionHandler* CreateConnectionHandler() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handlers.emplace_back(new Streamer());
        m_handlers.back()->connectedCount = &connected;
        return m_handlers.back().get();
    }
    void ReleaseConnectionHandler(vlt::IConnectionHandler*) override { ++released; }
    bool OnAccept(vlt::SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}
    std::atomic<int> connected{0};
    std::atomic<int> released{0};

  private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Streamer>> m_handlers;
};

class ShutdownUnderLoad : public HostileCase {};

TEST_F(ShutdownUnderLoad, StopWithAThousandStreamingConnectionsEndsWithinTheLinger) {
    const int kConnections = 1000;
    const int32_t kLingerMs = 5000;  // ES_CLOSE_LINGER_MS's default
    ASSERT_GE(RaiseDescriptorLimit(4 * kConnections), 3 * kConnections);
    const int32_t threadsBefore = CountThreads();
    // Two listeners with their own threads, two on the logic loop.
    ASSERT_TRUE(Start());
    // A game server's announcement rate, so that the thousand are served within a few frames.
    ASSERT_TRUE(SetSetting(vlt::ES_ANNOUNCE_PER_FRAME, 64));
    StreamerService& service = Make<StreamerService>();
    std::vector<int32_t> ports;
    for (int i = 0; i < 4; ++i) {
        ports.push_back(Listen(&service, i % 2 == 0));
        ASSERT_NE(0, ports.back());
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back(new Client());
        ASSERT_TRUE(clients.back()->Connect(ports[static_cast<size_t>(i) % ports.size()]));
    }
    ASSERT_TRUE(WaitFor([&]() { return service.connected.load() == kConnections; }, 60000))
        << service.connected.load() << " announced";
    // Streaming: the peers never read, the send queues fill.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(engine.Stop());
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    // The linger, plus the closing of a thousand connections on a loaded or instrumented machine.
    EXPECT_LE(stopMs, kLingerMs + 2000) << "Stop took " << stopMs << " ms";
    EXPECT_EQ(kConnections, service.released.load());
    if (threadsBefore >= 0) {
        EXPECT_EQ(threadsBefore, CountThreads()) << "engine threads left after Stop";
    }
    clients.clear();
    Figures("connections=" + std::to_string(kConnections) + " stop_ms=" + std::to_string(stopMs) +
            " peak_rss_kb=" + std::to_string(PeakRssKb()));
}

}  // namespace
}  // namespace hostile
