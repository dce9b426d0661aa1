// Allocation failure: the allocator refuses its Nth allocation (counting every thread's), swept
// over N across one accepted connection's whole life: the accept and the announcement, receives,
// the echo's sends, the engine's close with its hand-over, the peer's end. Each run must end with
// the whole echo and the end of stream, or with the connection closed (or refused) early; never
// a client left hanging. After each run the engine still serves a fresh client, no handler is
// left, and the case's teardown finds no buffer, request record, registry id or descriptor left.
#include "HostileHarness.h"
#include "zkit.h"

namespace hostile {
namespace {

const int32_t kEcho = 1000;
const int32_t kCloseReason = 7;

// Echoes; once kEcho bytes came back it closes with kCloseReason, handing the echo over first.
class EchoThenClose final : public vlt::IServiceHandler {
  public:
    class Handler final : public vlt::IConnectionHandler {
      public:
        explicit Handler(EchoThenClose* owner) : m_pOwner(owner) {}
        void OnConnectFailed(int32_t) override {}
        void OnConnected(vlt::IConnection* c) override { m_pConnection = c; }
        void OnDisconnected(int32_t reason, int32_t) override { m_pOwner->reasons.Add(reason); }
        void OnReceive(const char* data, uint32_t length) override {
            m_pConnection->Send(data, static_cast<int32_t>(length));
            m_iEchoed += static_cast<int32_t>(length);
            if (m_iEchoed >= kEcho) {
                m_pConnection->Close(kCloseReason);
            }
        }
        void OnUpdate() override {}

      private:
        EchoThenClose* m_pOwner;
        vlt::IConnection* m_pConnection = nullptr;
        int32_t m_iEchoed = 0;
    };

    vlt::IConnectionHandler* CreateConnectionHandler() override {
        ++live;
        return new Handler(this);
    }
    void ReleaseConnectionHandler(vlt::IConnectionHandler* handler) override {
        --live;
        delete static_cast<Handler*>(handler);
    }
    bool OnAccept(vlt::SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}

    std::atomic<int64_t> live{0};
    ReasonCounts reasons;
};

enum Outcome { kWhole, kClosedEarly, kHanging };

// One client's life: connect, send kEcho bytes, read the echo and the end of stream.
Outcome OneLife(int32_t port, const char* payload) {
    Client client;
    if (!client.Connect(port)) {
        return kClosedEarly;  // refused outright
    }
    if (!client.SendAll(payload, kEcho)) {
        return kClosedEarly;
    }
    std::string echo;
    char buffer[4096];
    for (;;) {
        const int32_t n = client.Receive(buffer, sizeof(buffer), 10000);
        if (n == -2) {
            return kHanging;  // neither data nor a close for 10 s
        }
        if (n <= 0) {
            break;  // the end of stream or a reset
        }
        echo.append(buffer, static_cast<size_t>(n));
    }
    return echo == std::string(payload, kEcho) ? kWhole : kClosedEarly;
}

class AllocationFailure : public HostileCase {};

TEST_F(AllocationFailure, EveryRefusalEndsInACloseAndLeavesNothing) {
    ASSERT_TRUE(Start());
    EchoThenClose& service = Make<EchoThenClose>();
    const int32_t port = Listen(&service);
    ASSERT_NE(0, port);
    char payload[kEcho];
    Stream(5).Fill(payload, sizeof(payload));
    const int32_t runs = Scale(64, 400);
    int whole = 0;
    int early = 0;
    for (int32_t n = 0; n < runs; ++n) {
        SCOPED_TRACE("refused allocation " + std::to_string(n));
        zkit::zRefuseAllocationAfter(n);
        const Outcome outcome = OneLife(port, payload);
        zkit::zRefuseAllocationAfter(-1);
        ASSERT_NE(kHanging, outcome) << "a client got neither its echo nor a close";
        (outcome == kWhole ? whole : early) += 1;
        // The engine goes on serving, and the run left no handler behind.
        ASSERT_EQ(kWhole, OneLife(port, payload)) << "the engine stopped serving";
        ASSERT_TRUE(WaitFor([&]() { return service.live.load() == 0; }, 5000))
            << service.live.load() << " handlers left";
    }
    EXPECT_GT(early, 0) << "no refusal reached a connection";
    EXPECT_GT(whole, 0);
    Figures("runs=" + std::to_string(runs) + " whole=" + std::to_string(whole) +
            " closed_early=" + std::to_string(early) + " reasons" + service.reasons.Text());
}

}  // namespace
}  // namespace hostile
