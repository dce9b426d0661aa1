// A slow consumer: a peer with a small receive buffer that never reads, while the engine streams
// to it. Its send queue must not grow without bound: the connection closes with 20011 once the
// send cap is exceeded, the process's memory stays bounded, and a neighbour's round trip on the
// same listener keeps its time meanwhile.
#include <algorithm>

#include "HostileHarness.h"

namespace hostile {
namespace {

// Streams 64 KiB per frame to a peer flagged as a sink; echoes everything else it receives.
class SinkOrEcho final : public vlt::IConnectionHandler {
  public:
    void OnConnectFailed(int32_t) override {}
    void OnConnected(vlt::IConnection* connection) override { m_pConnection = connection; }
    void OnDisconnected(int32_t reason, int32_t) override {
        disconnectReason = reason;
        m_pConnection = nullptr;
    }
    void OnReceive(const char* data, uint32_t length) override {
        if (length == 4 && memcmp(data, "sink", 4) == 0) {
            sink = true;
        } else if (m_pConnection != nullptr) {
            m_pConnection->Send(data, static_cast<int32_t>(length));
        }
    }
    void OnUpdate() override {
        if (m_pConnection != nullptr && sink.load()) {
            static char chunk[65536];
            m_pConnection->Send(chunk, sizeof(chunk));
            streamed += sizeof(chunk);
        }
    }
    std::atomic<bool> sink{false};
    std::atomic<int64_t> streamed{0};
    std::atomic<int32_t> disconnectReason{-1};

  private:
    vlt::IConnection* m_pConnection = nullptr;
};

class SinkOrEchoService final : public vlt::IServiceHandler {
  public:
    vlt::IConnectionHandler* CreateConnectionHandler() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handlers.emplace_back(new SinkOrEcho());
        return m_handlers.back().get();
    }
    void ReleaseConnectionHandler(vlt::IConnectionHandler*) override {}
    bool OnAccept(vlt::SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}
    SinkOrEcho* Sink() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& h : m_handlers) {
            if (h->sink.load()) {
                return h.get();
            }
        }
        return nullptr;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<SinkOrEcho>> m_handlers;
};

// The median of `rounds` echo round trips of 32 bytes, in microseconds; -1 when one failed.
int64_t MedianRoundTripUs(Client* client, int rounds) {
    std::vector<int64_t> times;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!client->SendText("0123456789abcdef0123456789abcdef") ||
            client->ReceiveExactly(32, 2000).size() != 32) {
            return -1;
        }
        times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

class SlowConsumer : public HostileCase {};

TEST_F(SlowConsumer, ClosedWith20011WhileMemoryAndTheNeighbourHold) {
    HOSTILE_AWAIT(kSendCap);
    const int32_t kCap = 1 << 20;
    ASSERT_TRUE(Start());
    ASSERT_TRUE(SetSetting(vlt::ES_SEND_CAP, kCap));
    SinkOrEchoService& service = Make<SinkOrEchoService>();
    const int32_t port = Listen(&service);
    ASSERT_NE(0, port);
    Client neighbour;
    ASSERT_TRUE(neighbour.Connect(port));
    const int64_t before = MedianRoundTripUs(&neighbour, 50);
    ASSERT_GT(before, 0);
    const int64_t rssBefore = CurrentRssKb();

    // The slow consumer: a small window, and it never reads.
    vlt::SocketHandle slow =
        vlt::port::SockCreate(vlt::port::kAfInet, vlt::port::kSockStream, vlt::port::kIpProtoTcp);
    ASSERT_NE(vlt::port::kInvalidSocket, slow);
    SetReceiveBuffer(slow, 4096);
    vlt::port::SockSetBlocking(slow, true);
    ASSERT_EQ(0, vlt::port::SockConnect(slow, vlt::test::LoopbackAddress(port)));
    ASSERT_EQ(4, vlt::port::SockSend(slow, "sink", 4));
    ASSERT_TRUE(WaitFor([&]() { return service.Sink() != nullptr; }));
    SinkOrEcho* sink = service.Sink();
    const int64_t during = MedianRoundTripUs(&neighbour, 50);
    int64_t maxRss = 0;
    const bool closed = WaitFor(
        [&]() {
            maxRss = std::max(maxRss, CurrentRssKb() - rssBefore);
            return sink->disconnectReason.load() != -1;
        },
        20000);
    EXPECT_TRUE(closed) << "streamed " << sink->streamed.load() << " bytes without a close";
    EXPECT_EQ(vlt::CLOSE_SLOW_CONSUMER, sink->disconnectReason.load());
    EXPECT_LT(maxRss, 64 * 1024) << "KiB of resident growth";
    EXPECT_GT(during, 0);
    EXPECT_LE(during, 2 * before + 5000) << "the neighbour's median round trip, us";
    vlt::port::SockClose(slow);
    Figures("streamed=" + std::to_string(sink->streamed.load()) + " rss_growth_kb=" +
            std::to_string(maxRss) + " neighbour_rtt_us_before=" + std::to_string(before) +
            " during=" + std::to_string(during));
}

}  // namespace
}  // namespace hostile
