// Slowloris: client processes (the descriptor limit is per process) open thousands of
// connections that never send, against a listener with a connection cap and an idle time-out.
// The engine must never hold more than the cap, must close the idle ones with 20012, must refuse
// the rest at accept, and an established client keeps its round-trip time throughout.
#include <algorithm>

#include "HostileHarness.h"

namespace hostile {
namespace {

// Child role: opens `count` connections to `port` that never send, holds them for `holdMs`,
// then closes them. Exit code 0 when at least one connection was made.
int IdleConnections(const std::vector<std::string>& args) {
    // The role name is already stripped by main, so exactly port, count and hold time remain. 2 is
    // also what main returns for an unknown role, which keeps it apart from 1, no connection made.
    if (args.size() != 3) {
        return 2;
    }
    const int32_t port = atoi(args[0].c_str());
    const int count = atoi(args[1].c_str());
    const int holdMs = atoi(args[2].c_str());
    // The 64 spare descriptors leave room for those the process holds besides its connections. The
    // result is ignored because a limit that stays too low only shows up as failed connects, which
    // the loop drops.
    RaiseDescriptorLimit(count + 64);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back(new Client());
        // A failed connect is expected during the flood, so its client is dropped and the loop
        // goes on. A successful one does not prove that the engine kept the connection, since the
        // kernel can complete the handshake before the application accepts.
        if (!clients.back()->Connect(port, false)) {
            clients.pop_back();
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    return clients.empty() ? 1 : 0;
}
// Constructed during static initialisation, so the role is known before main looks it up. The name
// must match the first argument the test gives StartChild.
const ChildRoleRegistration g_idleConnections("idle-connections", IdleConnections);

// Counts connections and their reasons; echoes.
class CountingService final : public vlt::IServiceHandler {
  public:
    // One per connection: made in CreateConnectionHandler, deleted in ReleaseConnectionHandler. It
    // writes to the owner's counters, so the service must outlive its handlers.
    class Handler final : public vlt::IConnectionHandler {
      public:
        explicit Handler(CountingService* owner) : m_pOwner(owner) {}
        void OnConnectFailed(int32_t) override {}
        void OnConnected(vlt::IConnection* connection) override {
            m_pConnection = connection;
            const int live = ++m_pOwner->live;
            int seen = m_pOwner->maxLive.load();
            // Raises the maximum without a lock. A failed exchange reloads seen: with live 7 and
            // seen 5, if another thread stores 8 first, the exchange fails, seen becomes 8 and the
            // loop ends without lowering the maximum.
            while (live > seen && !m_pOwner->maxLive.compare_exchange_weak(seen, live)) {
            }
        }
        void OnDisconnected(int32_t reason, int32_t) override {
            --m_pOwner->live;
            m_pConnection = nullptr;
            if (reason == vlt::CLOSE_IDLE_TIMEOUT) {
                ++m_pOwner->idleClosed;
            }
        }
        void OnReceive(const char* data, uint32_t length) override {
            if (m_pConnection != nullptr) {
                m_pConnection->Send(data, static_cast<int32_t>(length));
            }
        }
        void OnUpdate() override {}

      private:
        CountingService* m_pOwner;
        vlt::IConnection* m_pConnection = nullptr;
    };
    vlt::IConnectionHandler* CreateConnectionHandler() override { return new Handler(this); }
    void ReleaseConnectionHandler(vlt::IConnectionHandler* h) override {
        delete static_cast<Handler*>(h);
    }
    bool OnAccept(vlt::SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}
    // Atomic because the test thread reads them while callbacks may still be changing them.
    std::atomic<int> live{0}, maxLive{0}, idleClosed{0};
};

class Slowloris : public HostileCase {};

TEST_F(Slowloris, CapAndIdleTimeOutHoldWhileAnEstablishedClientKeepsItsTime) {
    HOSTILE_AWAIT(kIdleAndCap);
    const int kChildren = 4;
    // Even 500 for each of the four children makes 2000 attempts, five times the cap of 400, so
    // both refusals and idle closes have to occur.
    const int perChild = Scale(500, 2000);
    const int32_t kCap = 400;
    const int32_t kIdleMs = 1500;
    // The hold must be well beyond the idle time-out, 6000 ms against 1500, so that the engine
    // closes the idle connections and not the children.
    const int holdMs = Scale(6000, 30000);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(SetSetting(vlt::ES_MAX_CONNECTIONS, kCap));
    ASSERT_TRUE(SetSetting(vlt::ES_IDLE_TIMEOUT_MS, kIdleMs));
    CountingService& service = Make<CountingService>();
    const int32_t port = Listen(&service);
    ASSERT_NE(0, port);
    Client established;
    // Connected before the flood so that it gets a place under the cap. It counts in live too.
    ASSERT_TRUE(established.Connect(port));
    // The established client's round trips, before and during the flood; it sends every 50 ms,
    // so it is never idle.
    const auto roundTripUs = [&]() -> int64_t {
        const auto t0 = std::chrono::steady_clock::now();
        if (!established.SendText("ping") || established.ReceiveExactly(4, 2000) != "ping") {
            return -1;
        }
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - t0)
            .count();
    };
    // Takes a copy, so sorting leaves the caller's samples in order. The vector must not be empty;
    // with 20 samples it picks index 10, the upper of the two middle values.
    const auto median = [](std::vector<int64_t> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<int64_t> before;
    for (int i = 0; i < 20; ++i) {
        before.push_back(roundTripUs());
        ASSERT_GT(before.back(), 0) << "not established";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<ChildProcess> children(kChildren);
    for (ChildProcess& child : children) {
        ASSERT_TRUE(StartChild({"idle-connections", std::to_string(port), std::to_string(perChild),
                                std::to_string(holdMs)},
                               &child));
    }
    // The hold time is positive, so the loop runs at least once and the maximum and median below
    // have a sample to work on.
    std::vector<int64_t> during;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
    while (std::chrono::steady_clock::now() < end) {
        during.push_back(roundTripUs());
        ASSERT_GT(during.back(), 0) << "the established client lost its connection";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int64_t worstUs = *std::max_element(during.begin(), during.end());
    for (ChildProcess& child : children) {
        // A child starts its hold only after all its connection attempts, so it ends later than
        // the loop above. The extra 30 seconds cover that lag.
        EXPECT_EQ(0, WaitChild(&child, holdMs + 30000));
    }
    vlt::EngineStats stats;
    memset(&stats, 0, sizeof(stats));
    // Set after the memset, which would otherwise wipe it.
    stats.size = sizeof(stats);
    // Asks at run time whether the engine also offers IEngine2. The result is null if not, hence
    // the check before GetStats.
    vlt::IEngine2* second = dynamic_cast<vlt::IEngine2*>(static_cast<vlt::IEngine*>(&engine));
    ASSERT_TRUE(second != nullptr && second->GetStats(&stats));
    EXPECT_LE(service.maxLive.load(), kCap);
    // This and the refusal check prove that the flood really reached both limits; without them the
    // cap check would also pass if no child had connected.
    EXPECT_GT(service.idleClosed.load(), 0);
    EXPECT_GT(stats.refused, 0u);
    // The fixed 10 ms keeps scheduling noise from failing a fast machine: a median of 200 us
    // before allows 10400 us during. The worst case is checked separately because a median hides a
    // single long stall.
    EXPECT_LE(median(during), 2 * median(before) + 10000) << "median round trip, us";
    EXPECT_LT(worstUs, 1000000) << "the established client's slowest round trip, us";
    Figures("idle_connections_tried=" + std::to_string(kChildren * perChild) +
            " max_live=" + std::to_string(service.maxLive.load()) +
            " idle_closed=" + std::to_string(service.idleClosed.load()) +
            " refused=" + std::to_string(stats.refused) +
            " rtt_median_us_before=" + std::to_string(median(before)) +
            " during=" + std::to_string(median(during)) + " worst_us=" + std::to_string(worstUs));
}

}  // namespace
}  // namespace hostile
