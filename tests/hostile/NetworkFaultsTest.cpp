// Packet loss and injected resets. The group runs inside a network namespace of its own (main's
// --netns), so its filter rules touch no traffic but its own loopback. 5 % of the packets to and
// from the listener are dropped while checksummed streams run both ways through the engine: every
// byte must arrive, in order, and no stream may stall. Then the engine's packets to one chosen
// client are answered with a TCP reset: that connection, and only that one, ends with 10033.
#include <set>

#include "HostileHarness.h"

namespace hostile {
namespace {

// The accepted end of a checked stream: checks stream A of its peer's port byte by byte and
// answers every byte with one of stream B, so that both directions carry checked data.
// Received data is delivered on the ticking thread, which also sends.
class CheckedEnd final : public vlt::IConnectionHandler {
  public:
    void OnConnectFailed(int32_t) override {}
    void OnConnected(vlt::IConnection* connection) override {
        m_pConnection = connection;
        char text[16];
        int32_t port = 0;
        connection->GetPeerAddress(text, &port);
        m_in = Stream(static_cast<uint32_t>(port) * 2);
        m_out = Stream(static_cast<uint32_t>(port) * 2 + 1);
        peerPort = port;
    }
    void OnDisconnected(int32_t reason, int32_t error) override {
        disconnectError = error;
        disconnectReason = reason;
        m_pConnection = nullptr;
    }
    void OnReceive(const char* data, uint32_t length) override {
        if (m_in.Check(data, length) != length) {
            ++mismatches;
        }
        received += length;
        if (m_pConnection != nullptr) {
            m_answer.resize(length);
            m_out.Fill(&m_answer[0], length);
            m_pConnection->Send(m_answer.data(), static_cast<int32_t>(length));
        }
    }
    void OnUpdate() override {
        // A heartbeat keeps engine-to-client traffic going on an otherwise quiet connection.
        if (m_pConnection != nullptr && heartbeat.load()) {
            m_pConnection->Send("hb", 2);
        }
    }

    std::atomic<int32_t> peerPort{0};
    std::atomic<int64_t> received{0};
    std::atomic<int32_t> mismatches{0};
    std::atomic<bool> heartbeat{false};
    std::atomic<int32_t> disconnectReason{-1};
    std::atomic<int32_t> disconnectError{0};

  private:
    vlt::IConnection* m_pConnection = nullptr;
    Stream m_in;
    Stream m_out;
    std::string m_answer;
};

class CheckedService final : public vlt::IServiceHandler {
  public:
    vlt::IConnectionHandler* CreateConnectionHandler() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handlers.emplace_back(new CheckedEnd());
        m_handlers.back()->heartbeat = heartbeats.load();
        return m_handlers.back().get();
    }
    void ReleaseConnectionHandler(vlt::IConnectionHandler*) override { ++released; }
    bool OnAccept(vlt::SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}
    // The accepted end whose peer is on `port`, once it is connected.
    CheckedEnd* ForPeer(int32_t port) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& h : m_handlers) {
            if (h->peerPort.load() == port) {
                return h.get();
            }
        }
        return nullptr;
    }
    std::vector<CheckedEnd*> All() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<CheckedEnd*> all;
        for (auto& h : m_handlers) {
            all.push_back(h.get());
        }
        return all;
    }
    std::atomic<bool> heartbeats{false};
    std::atomic<int> released{0};

  private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<CheckedEnd>> m_handlers;
};

// The client end of one checked stream, driven without blocking by the test thread.
struct StreamClient {
    Client socket;
    int32_t port = 0;
    Stream out;
    Stream in;
    int64_t sent = 0;
    int64_t received = 0;
    int32_t mismatches = 0;
    bool failed = false;
    std::chrono::steady_clock::time_point lastProgress;

    bool Open(int32_t serverPort) {
        if (!socket.Connect(serverPort)) {
            return false;
        }
        vlt::port::SockSetBlocking(socket.Handle(), false);
        port = socket.LocalPort();
        out = Stream(static_cast<uint32_t>(port) * 2);
        in = Stream(static_cast<uint32_t>(port) * 2 + 1);
        lastProgress = std::chrono::steady_clock::now();
        return true;
    }
    // One round of non-blocking sends (up to `total`) and receives; true when anything moved.
    bool Pump(int64_t total, std::vector<char>* scratch) {
        bool moved = false;
        char* chunk = scratch->data();
        // At most 1 MiB ahead of the answers: the engine's replies then stay far below its send
        // cap however much loss slows them (a peer that reads is no slow consumer).
        if (sent < total && sent - received < (1 << 20)) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(65536, total - sent));
            // The stream is generated as it goes out; what the socket did not take is regenerated
            // next time from a copy of the generator.
            Stream probe = out;
            probe.Fill(chunk, static_cast<size_t>(n));
            const int32_t took = vlt::port::SockSend(socket.Handle(), chunk, n);
            if (took > 0) {
                out.Fill(chunk, static_cast<size_t>(took));
                sent += took;
                moved = true;
            } else if (vlt::port::LastSocketError() != vlt::port::kErrWouldBlock) {
                failed = true;
            }
        }
        for (int reads = 0; reads < 4; ++reads) {
            const int32_t got = vlt::port::SockRecv(socket.Handle(), chunk, 65536);
            if (got > 0) {
                if (in.Check(chunk, static_cast<size_t>(got)) != static_cast<size_t>(got)) {
                    ++mismatches;
                }
                received += got;
                moved = true;
            } else {
                if (got == 0 || vlt::port::LastSocketError() != vlt::port::kErrWouldBlock) {
                    failed = true;
                }
                break;
            }
        }
        if (moved) {
            lastProgress = std::chrono::steady_clock::now();
        }
        return moved;
    }
};

class NetworkFaults : public HostileCase {
  protected:
    void SetUp() override {
        HostileCase::SetUp();
        if (!NetworkNamespaceProblem().empty()) {
            GTEST_SKIP() << "no network namespace of the test's own: " << NetworkNamespaceProblem();
        }
    }
    // Rules on the namespace's loopback: the chain every case adds to, plus `rules`.
    std::string LoadRules(const std::string& rules) {
        return LoadFilterRules(
            "table inet hostile {\n chain input {\n"
            "  type filter hook input priority 0; policy accept;\n" +
            rules + " }\n}\n");
    }
};

TEST_F(NetworkFaults, FivePercentLossBothWaysLosesAndCorruptsNothing) {
    const int kStreams = 8;
    const int64_t total = Scale<int64_t>(4 << 20, 320ll << 20);
    const int kStallMs = 30000;
    ASSERT_TRUE(Start());
    CheckedService& service = Make<CheckedService>();
    const int32_t port = Listen(&service);
    ASSERT_NE(0, port);
    const std::string p = std::to_string(port);
    const std::string problem =
        LoadRules("  tcp dport " + p + " numgen random mod 100 < 5 counter drop\n" +
                  "  tcp sport " + p + " numgen random mod 100 < 5 counter drop\n");
    if (!problem.empty()) {
        GTEST_SKIP() << "filter rules cannot be loaded: " << problem;
    }
    std::vector<std::unique_ptr<StreamClient>> clients;
    for (int i = 0; i < kStreams; ++i) {
        clients.emplace_back(new StreamClient());
        ASSERT_TRUE(clients.back()->Open(port));
    }
    const auto started = std::chrono::steady_clock::now();
    const double cpuBefore = ProcessCpuSeconds();
    std::vector<char> scratch(65536);
    bool done = false;
    while (!done) {
        done = true;
        bool moved = false;
        for (auto& c : clients) {
            moved |= c->Pump(total, &scratch);
            if (c->failed) {
                CheckedEnd* end = service.ForPeer(c->port);
                FAIL() << "stream of port " << c->port << " failed at " << c->sent << " sent, "
                       << c->received << " received; the engine's end: reason "
                       << (end != nullptr ? end->disconnectReason.load() : -2);
            }
            ASSERT_EQ(0, c->mismatches) << "stream of port " << c->port << " corrupted";
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - c->lastProgress);
            ASSERT_LT(idle.count(), kStallMs) << "stream of port " << c->port << " stalled at "
                                              << c->sent << " sent, " << c->received << " received";
            done &= c->received == total;
        }
        if (!moved) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (auto& c : clients) {
        CheckedEnd* end = service.ForPeer(c->port);
        ASSERT_NE(nullptr, end);
        EXPECT_EQ(total, end->received.load());
        EXPECT_EQ(0, end->mismatches.load());
        EXPECT_EQ(-1, end->disconnectReason.load());
    }
    // The rules did drop packets: the streams went through loss, not around it.
    const int64_t dropped = FilterCounterPackets();
    EXPECT_GT(dropped, 0);
    char text[200];
    snprintf(text, sizeof(text),
             "streams=%d bytes_each_way=%lld packets_dropped=%lld seconds=%.1f cpu_s=%.1f "
             "peak_rss_kb=%lld",
             kStreams, static_cast<long long>(total * kStreams), static_cast<long long>(dropped),
             seconds, ProcessCpuSeconds() - cpuBefore, static_cast<long long>(PeakRssKb()));
    Figures(text);
}

TEST_F(NetworkFaults, InjectedResetEndsTheRightConnectionOnlyWith10033) {
    const int kClients = 6;
    const int rounds = Scale(10, 50);
    ASSERT_TRUE(Start());
    CheckedService& service = Make<CheckedService>();
    service.heartbeats = true;
    const int32_t port = Listen(&service);
    ASSERT_NE(0, port);
    const std::string p = std::to_string(port);
    std::string problem = LoadRules("");
    if (!problem.empty()) {
        GTEST_SKIP() << "filter rules cannot be loaded: " << problem;
    }
    std::vector<std::unique_ptr<StreamClient>> clients;
    std::vector<char> scratch(65536);
    const auto openClient = [&]() {
        clients.emplace_back(new StreamClient());
        ASSERT_TRUE(clients.back()->Open(port));
        const int32_t cport = clients.back()->port;
        ASSERT_TRUE(WaitFor([&]() { return service.ForPeer(cport) != nullptr; }));
    };
    for (int i = 0; i < kClients; ++i) {
        openClient();
    }
    std::set<int32_t> victims;
    int resetsSeen = 0;
    for (int round = 0; round < rounds; ++round) {
        const size_t v = static_cast<size_t>(round) % clients.size();
        const int32_t victimPort = clients[v]->port;
        victims.insert(victimPort);
        // The engine's next heartbeat to the victim is answered with a reset to the engine.
        problem = LoadFilterRules("add rule inet hostile input tcp sport " + p + " tcp dport " +
                                  std::to_string(victimPort) + " reject with tcp reset\n");
        ASSERT_EQ("", problem);
        CheckedEnd* victim = service.ForPeer(victimPort);
        ASSERT_NE(nullptr, victim);
        // Everyone else keeps receiving heartbeats meanwhile.
        std::vector<int64_t> before;
        for (auto& c : clients) {
            before.push_back(c->received);
        }
        ASSERT_TRUE(WaitFor(
            [&]() {
                for (size_t i = 0; i < clients.size(); ++i) {
                    if (i != v) {
                        clients[i]->Pump(0, &scratch);
                    }
                }
                return victim->disconnectReason.load() != -1;
            },
            10000))
            << "round " << round << ": the reset connection did not end";
        EXPECT_EQ(vlt::CLOSE_IO_FAILED, victim->disconnectReason.load()) << "round " << round;
        EXPECT_EQ(vlt::port::kErrConnReset, victim->disconnectError.load()) << "round " << round;
        resetsSeen += victim->disconnectReason.load() == vlt::CLOSE_IO_FAILED;
        ASSERT_TRUE(WaitFor(
            [&]() {
                bool all = true;
                for (size_t i = 0; i < clients.size(); ++i) {
                    if (i != v) {
                        clients[i]->Pump(0, &scratch);
                        all &= clients[i]->received > before[i] + 16;
                    }
                }
                return all;
            },
            5000))
            << "round " << round << ": a neighbour stopped receiving";
        for (size_t i = 0; i < clients.size(); ++i) {
            if (i == v) {
                continue;
            }
            EXPECT_FALSE(clients[i]->failed) << "round " << round << ", client " << i;
            CheckedEnd* other = service.ForPeer(clients[i]->port);
            ASSERT_NE(nullptr, other);
            EXPECT_EQ(-1, other->disconnectReason.load())
                << "round " << round << ": the reset reached port " << clients[i]->port;
        }
        clients.erase(clients.begin() + static_cast<long>(v));
        openClient();
    }
    for (CheckedEnd* end : service.All()) {
        const bool isVictim = victims.count(end->peerPort.load()) != 0;
        EXPECT_EQ(isVictim ? vlt::CLOSE_IO_FAILED : -1, end->disconnectReason.load())
            << "port " << end->peerPort.load();
    }
    Figures("resets=" + std::to_string(rounds) + " reported_10033=" + std::to_string(resetsSeen) +
            " connections=" + std::to_string(service.All().size()));
}

}  // namespace
}  // namespace hostile
