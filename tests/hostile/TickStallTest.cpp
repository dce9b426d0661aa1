// A fast sender while the application's tick stalls 200 ms per frame: received data waits in the
// connection's bounded queue, receiving pauses at the bound (the sender meets TCP flow control),
// the engine's memory stays bounded, and once the tick catches up every byte arrives in order.
#include "HostileHarness.h"

namespace hostile {
namespace {

// Checks stream A of its peer's port; delivery is on the ticking (logic) thread.
class CheckingReceiver final : public vlt::IConnectionHandler {
  public:
    void OnConnectFailed(int32_t) override {}
    void OnConnected(vlt::IConnection* connection) override {
        char text[16];
        int32_t port = 0;
        connection->GetPeerAddress(text, &port);
        m_in = Stream(static_cast<uint32_t>(port));
        connected = true;
    }
    void OnDisconnected(int32_t reason, int32_t) override { disconnectReason = reason; }
    void OnReceive(const char* data, uint32_t length) override {
        if (m_in.Check(data, length) != length) {
            ++mismatches;
        }
        received += length;
    }
    void OnUpdate() override {}

    std::atomic<bool> connected{false};
    std::atomic<int64_t> received{0};
    std::atomic<int32_t> mismatches{0};
    std::atomic<int32_t> disconnectReason{-1};

  private:
    Stream m_in;
};

class ReceiverService final : public vlt::IServiceHandler {
  public:
    vlt::IConnectionHandler* CreateConnectionHandler() override { return &receiver; }
    void ReleaseConnectionHandler(vlt::IConnectionHandler*) override { ++released; }
    bool OnAccept(vlt::SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}
    CheckingReceiver receiver;
    std::atomic<int> released{0};
};

class TickStall : public HostileCase {};

TEST_F(TickStall, FastSenderMeetsTheQueueBoundAndLosesNothing) {
    const int64_t total = Scale<int64_t>(32 << 20, 512ll << 20);
    const int stallMs = Scale(3000, 20000);
    const int32_t kQueueBound = 256;  // received buffers queued per connection
    std::atomic<bool> stalling{true};
    std::atomic<int32_t> stalledFrames{0};
    engineHandler.onUpdate = [&]() {
        if (stalling.load()) {
            ++stalledFrames;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
    ASSERT_TRUE(Start());
    ReceiverService& service = Make<ReceiverService>();
    const int32_t port = Listen(&service);
    ASSERT_NE(0, port);
    const int32_t buffersBefore = vlt::GetLiveBufferCount();
    const int64_t rssBefore = CurrentRssKb();

    Client client;
    ASSERT_TRUE(client.Connect(port));
    std::atomic<int64_t> sent{0};
    std::atomic<bool> sendFailed{false};
    std::thread sender([&]() {
        Stream out(static_cast<uint32_t>(client.LocalPort()));
        std::vector<char> chunk(65536);
        while (sent.load() < total) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(65536, total - sent.load()));
            out.Fill(chunk.data(), n);
            if (!client.SendAll(chunk.data(), n)) {
                sendFailed = true;
                return;
            }
            sent += static_cast<int64_t>(n);
        }
    });
    // The stalled phase: the queue fills to its bound and stays there.
    int32_t maxBuffers = 0;
    int64_t maxRss = 0;
    const auto stallEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(stallMs);
    while (std::chrono::steady_clock::now() < stallEnd) {
        maxBuffers = std::max(maxBuffers, vlt::GetLiveBufferCount() - buffersBefore);
        maxRss = std::max(maxRss, CurrentRssKb() - rssBefore);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int64_t sentWhileStalled = sent.load();
    const int64_t deliveredWhileStalled = service.receiver.received.load();
    stalling = false;
    // Caught up: everything arrives.
    const bool complete =
        WaitFor([&]() { return service.receiver.received.load() == total; }, Scale(60000, 600000));
    sender.join();
    EXPECT_TRUE(complete) << service.receiver.received.load() << " of " << total << " arrived";
    EXPECT_FALSE(sendFailed.load());
    EXPECT_EQ(0, service.receiver.mismatches.load());
    EXPECT_EQ(-1, service.receiver.disconnectReason.load());
    // At least a few frames stalled; a loaded or instrumented machine stretches each past 200 ms.
    EXPECT_GE(stalledFrames.load(), 3);
    // The sender was held back: it could not push the whole stream while the tick stalled.
    EXPECT_LT(sentWhileStalled, total);
    // Buffers held by the connection: the queue's bound plus the posted receives and slack.
    EXPECT_LE(maxBuffers, kQueueBound + 16);
    EXPECT_LT(maxRss, 64 * 1024) << "KiB of resident growth while stalled";
    char text[240];
    snprintf(text, sizeof(text),
             "bytes_checked=%lld stalled_frames=%d sent_while_stalled=%lld "
             "delivered_while_stalled=%lld max_live_buffers=%d rss_growth_kb=%lld",
             static_cast<long long>(total), stalledFrames.load(),
             static_cast<long long>(sentWhileStalled),
             static_cast<long long>(deliveredWhileStalled), maxBuffers,
             static_cast<long long>(maxRss));
    Figures(text);
}

}  // namespace
}  // namespace hostile
