// Data-integrity stress over loopback: hundreds of connections through the engine on both ends
// exchange pseudo-random streams in both directions, some closed at random mid-stream by either
// end with data in flight both ways, and plain clients reset theirs. Every byte that arrives
// must be exact and in order, complete streams must arrive whole, a stream cut by its sender's
// close must arrive up to the last byte sent before the close, and every connection must end
// exactly once.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

#include "EngineFixture.h"

namespace vlt {
namespace test {
namespace {

const int kConnections = 240;
const int kListeners = 4;
// Plain clients that send a little and then reset their connection with data unread.
const int kResetters = 40;
const uint32_t kResetterIds = 100000;

// The stream one end sends: byte i of stream `seed` is the generator's i-th output.
class Stream {
  public:
    explicit Stream(uint32_t seed = 1) : m_uState(seed * 2654435761u + 1) {}
    uint8_t Next() {
        m_uState ^= m_uState << 13;
        m_uState ^= m_uState >> 17;
        m_uState ^= m_uState << 5;
        return static_cast<uint8_t>(m_uState >> 7);
    }

  private:
    uint32_t m_uState;
};

uint32_t Mix(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return v;
}

// What connection `id` sends from one end (0 outbound, 1 accepted), and whether and where that
// end closes it at random.
struct Plan {
    uint32_t total;
    uint32_t closeAt;  // 0: never
    static Plan For(uint32_t id, uint32_t end) {
        const uint32_t h = Mix(id * 2 + end + 17);
        Plan p;
        p.total = 4096 + h % 150000;
        p.closeAt = (Mix(h) % 8 == 0) ? 1 + Mix(h + 1) % p.total : 0;
        return p;
    }
};

std::atomic<int> g_mismatches(0);

// One end of a stress connection. OnUpdate sends; OnReceive checks (on a worker with direct
// delivery); the fields they share are atomics.
class StressEnd final : public IConnectionHandler {
  public:
    StressEnd(uint32_t id, bool outbound)
        : m_bOutbound(outbound),
          m_iId(outbound ? static_cast<int64_t>(id) : -1),
          m_pConnection(nullptr),
          m_uSent(0),
          m_uReceived(0),
          m_uIdBytes(0),
          m_rng(id + (outbound ? 0 : 100000)) {
        if (outbound) {
            Setup(id);
        }
    }
    void OnConnectFailed(int32_t) override { ++connectFailed; }
    void OnConnected(IConnection* connection) override {
        ++connected;
        m_pConnection = connection;
        if (m_bOutbound) {
            uint32_t id = static_cast<uint32_t>(m_iId.load());
            connection->Send(&id, 4);
        }
    }
    void OnDisconnected(int32_t reason, int32_t error) override {
        ++disconnected;
        lastError = error;
        lastReason = reason;
        m_pConnection = nullptr;
    }
    void OnReceive(const char* data, uint32_t length) override {
        uint32_t i = 0;
        while (m_iId.load() < 0 && i < length) {
            m_idBytes[m_uIdBytes++] = static_cast<uint8_t>(data[i++]);
            ++m_uIdBytesSeen;
            if (m_uIdBytes == 4) {
                uint32_t id;
                memcpy(&id, m_idBytes, 4);
                Setup(id);
                m_iId = id;
            }
        }
        for (; i < length; ++i) {
            if (m_uReceived.load() >= m_peerPlan.total ||
                static_cast<uint8_t>(data[i]) != m_in.Next()) {
                ++g_mismatches;
                return;
            }
            ++m_uReceived;
        }
    }
    void OnUpdate() override {
        IConnection* c = m_pConnection;
        if (c == nullptr || m_iId.load() < 0) {
            return;
        }
        const bool receivedAll = m_uReceived.load() == m_peerPlan.total;
        if (m_uSent < m_plan.total) {
            uint32_t n = 1 + m_rng() % 12000;
            n = std::min(n, m_plan.total - m_uSent);
            if (m_plan.closeAt != 0 && m_uSent + n >= m_plan.closeAt) {
                n = m_plan.closeAt - m_uSent;
            }
            // The accepted end holds its last byte back until the whole peer stream is in, so
            // that the outbound end's close comes after everything it sent has been handed over.
            if (!m_bOutbound && m_uSent + n == m_plan.total && !receivedAll) {
                --n;
            }
            if (n > 0) {
                char chunk[12000];
                for (uint32_t k = 0; k < n; ++k) {
                    chunk[k] = static_cast<char>(m_out.Next());
                }
                // Split into two items now and then, to gather several pieces into one send.
                const uint32_t half = n / 2;
                if (half > 0 && (m_rng() & 1)) {
                    const SendItem items[2] = {{chunk, static_cast<int32_t>(half)},
                                               {chunk + half, static_cast<int32_t>(n - half)}};
                    c->SendV(items, 2);
                } else {
                    c->Send(chunk, static_cast<int32_t>(n));
                }
                m_uSent += n;
            }
            if (m_plan.closeAt != 0 && m_uSent >= m_plan.closeAt) {
                sentAtClose = m_uSent;
                randomlyClosed = true;
                c->Close(777);
            }
            return;
        }
        if (m_bOutbound && receivedAll) {
            finished = true;
            c->Close(1);
        }
    }
    bool Complete() const { return m_uReceived.load() == m_peerPlan.total; }
    uint32_t Received() const { return m_uReceived.load(); }
    uint32_t IdBytes() const { return m_uIdBytesSeen.load(); }
    bool Idle() const { return disconnected.load() + connectFailed.load() > 0; }
    uint32_t Id() const { return static_cast<uint32_t>(m_iId.load()); }
    bool KnowsId() const { return m_iId.load() >= 0; }

    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> connectFailed{0};
    std::atomic<int> lastReason{-1};
    std::atomic<int> lastError{-1};  // written before lastReason
    std::atomic<bool> randomlyClosed{false};
    std::atomic<uint32_t> sentAtClose{0};  // written before randomlyClosed
    std::atomic<bool> finished{false};

  private:
    void Setup(uint32_t id) {
        const uint32_t mine = m_bOutbound ? 0 : 1;
        m_plan = Plan::For(id, mine);
        m_peerPlan = Plan::For(id, 1 - mine);
        m_out = Stream(id * 2 + mine);
        m_in = Stream(id * 2 + 1 - mine);
    }

    const bool m_bOutbound;
    std::atomic<int64_t> m_iId;
    IConnection* m_pConnection;  // ticking thread
    Plan m_plan{0, 0};
    Plan m_peerPlan{0, 0};
    Stream m_out;
    Stream m_in;
    uint32_t m_uSent;                   // ticking thread
    std::atomic<uint32_t> m_uReceived;  // receiving thread; read by the ticking thread
    uint8_t m_idBytes[4];
    uint32_t m_uIdBytes;
    std::atomic<uint32_t> m_uIdBytesSeen{0};
    std::mt19937 m_rng;
};

// Hands out accepted stream ends and takes them back.
class StressService final : public IServiceHandler {
  public:
    ~StressService() {
        for (StressEnd* e : m_all) {
            delete e;
        }
    }
    IConnectionHandler* CreateConnectionHandler() override {
        StressEnd* e = new StressEnd(0, false);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_all.push_back(e);
        return e;
    }
    void ReleaseConnectionHandler(IConnectionHandler* handler) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_releases[handler];
    }
    bool OnAccept(SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}

    std::vector<StressEnd*> All() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_all;
    }
    int Releases(IConnectionHandler* handler) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_releases[handler];
    }

  private:
    std::mutex m_mutex;
    std::vector<StressEnd*> m_all;
    std::map<IConnectionHandler*, int> m_releases;
};

class StressTest : public EngineFixture, public ::testing::WithParamInterface<int> {};

TEST_P(StressTest, StreamsArriveExactAndEveryConnectionEndsOnce) {
    Watchdog dog("StreamsArriveExactAndEveryConnectionEndsOnce", 260);
    g_mismatches = 0;
    const bool varied = GetParam() == 1;
    // The hand-overs of cut streams are checked to the byte below, so none may run into the
    // linger bound, after which a close is abortive by design (data_test covers that): with
    // three suites sharing one Windows emulator, handing over 110 KB has taken 9 s.
    engine.GetSettings().SetInt(ES_CLOSE_LINGER_MS, 120000);
    // Varied: direct delivery, two receives posted, batched sends and small buffers on the
    // accepted ends.
    if (varied) {
        engine.GetSettings().SetInt(ES_RECV_DELIVERY, 1);
        engine.GetSettings().SetInt(ES_RECV_POSTS, 2);
        engine.GetSettings().SetInt(ES_SEND_BATCH, 256);
        engine.GetSettings().SetInt(ES_SEND_CLASS, 1);
        engine.GetSettings().SetInt(ES_RECV_CLASS, 0);
    }
    std::vector<StressService*> services;
    int32_t ports[kListeners];
    for (int i = 0; i < kListeners; ++i) {
        services.push_back(&Make<StressService>());
        ASSERT_TRUE(engine.AddListener(services[i], "127.0.0.1", 0, true));
        ports[i] = Listener::GetLastAdded()->GetBoundPort();
        ASSERT_NE(0, ports[i]);
    }
    // Back to the defaults, one value at a time: service threads read the record as they start.
    for (int32_t index :
         {ES_RECV_DELIVERY, ES_RECV_POSTS, ES_SEND_BATCH, ES_SEND_CLASS, ES_RECV_CLASS}) {
        engine.GetSettings().SetInt(index, EngineSettings().GetInt(index));
    }
    // A plain service that drives half of the outbound ends.
    StressService& outboundService = Make<StressService>();
    ASSERT_TRUE(engine.AddService(&outboundService, true));

    std::vector<StressEnd*> outbound;
    for (int id = 0; id < kConnections; ++id) {
        outbound.push_back(&Make<StressEnd>(static_cast<uint32_t>(id), true));
        const int32_t port = ports[id % kListeners];
        if (id % 2 == 0) {
            ASSERT_TRUE(engine.Connect(outbound.back(), "127.0.0.1", port));
        } else {
            ASSERT_TRUE(
                engine.ConnectForService(&outboundService, outbound.back(), "127.0.0.1", port));
        }
    }
    std::thread resetters([&ports]() {
        for (int r = 0; r < kResetters; ++r) {
            Client client;
            if (!client.Connect(ports[r % kListeners])) {
                ADD_FAILURE() << "resetter " << r << " could not connect";
                continue;
            }
            const uint32_t id = kResetterIds + static_cast<uint32_t>(r);
            std::string bytes(reinterpret_cast<const char*>(&id), 4);
            Stream stream(id * 2);  // what the accepted end expects from its peer
            for (int i = 0; i < 3000; ++i) {
                bytes.push_back(static_cast<char>(stream.Next()));
            }
            client.SendAll(bytes.data(), bytes.size());
            char first[64];
            client.Receive(first, sizeof(first));
            client.Close();  // the rest of what the engine sent is unread: a reset
        }
    });
    resetters.join();
    ASSERT_TRUE(WaitFor(
        [&] {
            for (StressEnd* e : outbound) {
                if (!e->Idle()) {
                    return false;
                }
            }
            for (StressService* s : services) {
                for (StressEnd* e : s->All()) {
                    if (!e->Idle()) {
                        return false;
                    }
                }
            }
            return true;
        },
        200000));

    EXPECT_EQ(0, g_mismatches.load());
    int clean = 0;
    for (StressEnd* e : outbound) {
        SCOPED_TRACE(e->Id());
        EXPECT_EQ(0, e->connectFailed.load());
        EXPECT_EQ(1, e->connected.load());
        EXPECT_EQ(1, e->disconnected.load());
        if (e->finished.load()) {
            EXPECT_TRUE(e->Complete());
            EXPECT_EQ(1, e->lastReason.load());
            ++clean;
        }
    }
    size_t accepted = 0;
    for (StressService* s : services) {
        for (StressEnd* e : s->All()) {
            ++accepted;
            EXPECT_EQ(1, e->connected.load());
            EXPECT_EQ(1, e->disconnected.load());
            EXPECT_EQ(1, s->Releases(e));
        }
    }
    EXPECT_EQ(static_cast<size_t>(kConnections + kResetters), accepted);
    // Streams that nobody cut short arrived whole at both ends.
    int unnamed = 0;
    int resets = 0;
    int outboundCut = 0;
    int cutChecked = 0;
    std::map<uint32_t, StressEnd*> acceptedById;
    std::string unnamedDetail;
    for (StressEnd* e : outbound) {
        outboundCut += e->randomlyClosed.load() ? 1 : 0;
    }
    for (StressService* s : services) {
        for (StressEnd* e : s->All()) {
            if (e->KnowsId() && e->Id() >= kResetterIds) {
                // The reset surfaces through whichever call meets it first: a receive or send
                // that completes with it, or a send that cannot be posted any more.
                const int reason = e->lastReason.load();
                resets +=
                    reason == CLOSE_IO_FAILED ||
                            ((reason == CLOSE_FLUSH_FAILED || reason == CLOSE_SEND_POST_FAILED) &&
                             e->lastError.load() == port::kErrConnReset)
                        ? 1
                        : 0;
                continue;
            }
            if (!e->KnowsId()) {
                // A close delivers what came before it: every accepted end hears its name.
                ++unnamed;
                unnamedDetail += " (" + std::to_string(e->IdBytes()) + " id bytes, reason " +
                                 std::to_string(e->lastReason.load()) + ")";
                continue;
            }
            acceptedById[e->Id()] = e;
            const StressEnd* peer = outbound[e->Id()];
            if (peer->finished.load()) {
                EXPECT_TRUE(e->Complete()) << "accepted end of " << e->Id();
            }
        }
    }
    std::map<int, int> reasons;  // how the connections ended, both ends
    for (StressEnd* e : outbound) {
        ++reasons[e->lastReason.load()];
    }
    for (StressService* s : services) {
        for (StressEnd* e : s->All()) {
            ++reasons[e->lastReason.load()];
        }
    }
    printf(
        "stress: %d connections and %d resetters, %d finished whole, %d cut by the outbound "
        "end, %d resets seen, reasons:",
        kConnections, kResetters, clean, outboundCut, resets);
    for (const auto& r : reasons) {
        printf(" %d x%d", r.first, r.second);
    }
    printf("\n");
    // A close hands over what its end had sent: an end that did not close itself receives the
    // closing end's stream up to the close, to the byte.
    for (StressEnd* o : outbound) {
        auto found = acceptedById.find(o->Id());
        if (found == acceptedById.end()) {
            continue;
        }
        StressEnd* a = found->second;
        SCOPED_TRACE(o->Id());
        if (o->randomlyClosed.load() && !a->randomlyClosed.load()) {
            EXPECT_EQ(o->sentAtClose.load(), a->Received()) << "outbound end closed";
            ++cutChecked;
        } else if (a->randomlyClosed.load() && !o->randomlyClosed.load()) {
            EXPECT_EQ(a->sentAtClose.load(), o->Received()) << "accepted end closed";
            ++cutChecked;
        }
    }
    printf("stress: %d streams cut by one end's close arrived up to the close\n", cutChecked);
    EXPECT_GT(cutChecked, 0);
    EXPECT_EQ(0, unnamed) << unnamedDetail;
    EXPECT_GT(resets, 0);
    EXPECT_GT(clean, kConnections / 2);
    for (StressService* s : services) {
        engine.RemoveService(s);
    }
    engine.RemoveService(&outboundService);
}

INSTANTIATE_TEST_SUITE_P(DefaultAndVariedSettings, StressTest, ::testing::Values(0, 1));

}  // namespace
}  // namespace test
}  // namespace vlt
