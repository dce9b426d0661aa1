// Churn: plain clients connect and close over and over with random timing against listeners of
// one engine. A third send a little and close, a third reset (SO_LINGER {1, 0}), a third half-
// close and wait for the engine to end the connection. Some close before the engine even
// announced them. Afterwards every count is back where it started: handlers, live connections,
// buffers, request records, registry ids and descriptors, both while the engine still runs and
// after it stopped.
#include <random>

#include "HostileHarness.h"

namespace hostile {
namespace {

// Hands out counting handlers that drop what they receive; any handler is released exactly once.
class ChurnService final : public vlt::IServiceHandler {
  public:
    class Handler final : public vlt::IConnectionHandler {
      public:
        explicit Handler(ChurnService* owner) : m_pOwner(owner) {}
        void OnConnectFailed(int32_t) override { ++m_pOwner->connectFailed; }
        void OnConnected(vlt::IConnection*) override { ++m_pOwner->connected; }
        void OnDisconnected(int32_t reason, int32_t) override {
            ++m_pOwner->disconnected;
            m_pOwner->reasons.Add(reason);
        }
        void OnReceive(const char*, uint32_t length) override { m_pOwner->received += length; }
        void OnUpdate() override {}

      private:
        ChurnService* m_pOwner;
    };

    vlt::IConnectionHandler* CreateConnectionHandler() override {
        ++created;
        ++live;
        return new Handler(this);
    }
    void ReleaseConnectionHandler(vlt::IConnectionHandler* handler) override {
        ++released;
        --live;
        delete static_cast<Handler*>(handler);
    }
    bool OnAccept(vlt::SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}

    std::atomic<int64_t> created{0}, released{0}, live{0};
    std::atomic<int64_t> connected{0}, disconnected{0}, connectFailed{0};
    std::atomic<int64_t> received{0};
    ReasonCounts reasons;
};

enum ChurnKind { kSendFirst = 0, kReset = 1, kHalfClose = 2 };

struct ChurnTally {
    std::atomic<int64_t> cycles{0}, connectFailures{0}, halfCloseUnanswered{0};
    std::atomic<int64_t> kinds[3] = {{0}, {0}, {0}};
};

// One client thread's cycles, spread over the listeners' ports.
void ChurnClient(uint32_t seed, int cycles, const std::vector<int32_t>& ports, ChurnTally* tally) {
    std::mt19937 rng(seed);
    char payload[512];
    Stream(seed).Fill(payload, sizeof(payload));
    for (int i = 0; i < cycles; ++i) {
        Client client;
        if (!client.Connect(ports[rng() % ports.size()])) {
            ++tally->connectFailures;
            continue;
        }
        const ChurnKind kind = static_cast<ChurnKind>(rng() % 3);
        ++tally->kinds[kind];
        // Random timing: most cycles close at once, some after a short pause.
        if (rng() % 4 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        }
        switch (kind) {
            case kSendFirst:
                client.SendAll(payload, 1 + rng() % sizeof(payload));
                break;
            case kReset:
                if (rng() % 2 == 0) {
                    client.SendAll(payload, 1 + rng() % sizeof(payload));
                }
                SetAbortiveClose(client.Handle());
                break;
            case kHalfClose:
                ShutdownSend(client.Handle());
                // The engine sees the end of stream and closes its side.
                if (!client.WaitClosed(10000)) {
                    ++tally->halfCloseUnanswered;
                }
                break;
        }
        client.Close();
        ++tally->cycles;
    }
}

class Churn : public HostileCase {};

TEST_F(Churn, ConnectCloseCyclesReturnEveryCountToBaseline) {
    const int kListeners = 16;
    const int kThreads = 8;
    const int cycles = Scale(3000, 100000);
    // A faster frame drains the listeners' announcements sooner; connections closed before
    // their announcement must still end.
    Set(vlt::ES_TICKS_PER_SECOND, 100);
    ASSERT_TRUE(Start());
    ChurnService& service = Make<ChurnService>();
    std::vector<int32_t> ports;
    for (int i = 0; i < kListeners; ++i) {
        ports.push_back(Listen(&service));
        ASSERT_NE(0, ports.back());
    }
    // The running baseline: listeners with their accepts posted, no connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int32_t buffers = vlt::GetLiveBufferCount();
    const int32_t requests = vlt::GetLiveIoRequestCount();
    const int32_t registry = vlt::ObjectRegistry::Instance().GetCount();
    const int32_t descriptors = CountDescriptors();

    const double cpuBefore = ProcessCpuSeconds();
    const auto started = std::chrono::steady_clock::now();
    ChurnTally tally;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(ChurnClient, 1000u + t, cycles / kThreads, std::cref(ports), &tally);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_EQ(cycles / kThreads * kThreads, tally.cycles.load());
    EXPECT_EQ(0, tally.connectFailures.load());
    EXPECT_EQ(0, tally.halfCloseUnanswered.load());
    for (int k = 0; k < 3; ++k) {
        EXPECT_GT(tally.kinds[k].load(), cycles / 5) << "kind " << k;
    }
    // Every accepted connection is announced and ends: handlers all released, none live.
    EXPECT_TRUE(WaitFor(
        [&]() {
            return service.live.load() == 0 && service.created.load() > 0 &&
                   service.disconnected.load() == service.connected.load();
        },
        60000))
        << "live handlers " << service.live.load() << ", connected " << service.connected.load()
        << ", disconnected " << service.disconnected.load();
    EXPECT_EQ(service.created.load(), service.released.load());
    EXPECT_EQ(0, service.connectFailed.load());
    EXPECT_EQ(tally.cycles.load(), service.created.load())
        << "an accepted connection got no handler";
    EXPECT_TRUE(WaitFor(
        [&]() {
            return vlt::GetLiveBufferCount() == buffers &&
                   vlt::GetLiveIoRequestCount() == requests &&
                   vlt::ObjectRegistry::Instance().GetCount() == registry;
        },
        10000))
        << "buffers " << vlt::GetLiveBufferCount() << "/" << buffers << ", requests "
        << vlt::GetLiveIoRequestCount() << "/" << requests << ", registry "
        << vlt::ObjectRegistry::Instance().GetCount() << "/" << registry;
    if (descriptors >= 0) {
        EXPECT_TRUE(WaitFor([&]() { return CountDescriptors() == descriptors; }, 10000))
            << "descriptors " << CountDescriptors() << ", baseline " << descriptors;
    }
    char text[256];
    snprintf(text, sizeof(text),
             "cycles=%lld listeners=%d seconds=%.1f cpu_s=%.1f peak_rss_kb=%lld "
             "descriptors=%d bytes_received=%lld reasons=",
             static_cast<long long>(tally.cycles.load()), kListeners, seconds,
             ProcessCpuSeconds() - cpuBefore, static_cast<long long>(PeakRssKb()), descriptors,
             static_cast<long long>(service.received.load()));
    Figures(text + service.reasons.Text());
}

}  // namespace
}  // namespace hostile
