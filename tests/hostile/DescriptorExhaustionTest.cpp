// Descriptor exhaustion in the server: the engine runs in a child process whose descriptor limit
// is lowered, and the test connects more clients than it can hold. While it is out of
// descriptors the server must not spin (under 5 % of a core), its posted accepts must survive,
// and service must resume once descriptors are free again.
#include <fstream>

#include "HostileHarness.h"

namespace hostile {
namespace {

class EchoService final : public vlt::IServiceHandler {
  public:
    class Handler final : public vlt::IConnectionHandler {
      public:
        void OnConnectFailed(int32_t) override {}
        void OnConnected(vlt::IConnection* connection) override { m_pConnection = connection; }
        void OnDisconnected(int32_t, int32_t) override { m_pConnection = nullptr; }
        void OnReceive(const char* data, uint32_t length) override {
            if (m_pConnection != nullptr) {
                m_pConnection->Send(data, static_cast<int32_t>(length));
            }
        }
        void OnUpdate() override {}

      private:
        vlt::IConnection* m_pConnection = nullptr;
    };
    vlt::IConnectionHandler* CreateConnectionHandler() override { return new Handler(); }
    void ReleaseConnectionHandler(vlt::IConnectionHandler* h) override {
        delete static_cast<Handler*>(h);
    }
    bool OnAccept(vlt::SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}
};

// Child role: an echo server under a descriptor limit of `limit`. Writes its port to
// `portFile`, serves until `stopFile` exists (at most 120 s), then checks that its listener
// still has every accept posted. Exit code 0 when it did.
int ExhaustedServer(const std::vector<std::string>& args) {
    if (args.size() != 3) {
        return 2;
    }
    vlt::Engine engine;
    vlt::test::EngineRecorder handler;
    EchoService service;
    if (!engine.Start(&handler) || !engine.AddListener(&service, "127.0.0.1", 0, false)) {
        return 3;
    }
    vlt::Listener* listener = vlt::Listener::GetLastAdded();
    const int32_t posted = engine.GetSettings().GetInt(vlt::ES_ACCEPTS_PER_LISTENER);
    // The limit is lowered only now: the engine's start-up had what it needed.
    if (!LowerDescriptorLimit(atoi(args[0].c_str()))) {
        return 4;
    }
    {
        std::ofstream out(args[1] + ".tmp");
        out << listener->GetBoundPort() << "\n";
    }
    rename((args[1] + ".tmp").c_str(), args[1].c_str());
    // In coarse steps: the parent measures this process's processor time while it waits here, and
    // a file probe every millisecond (under the thread checker about 3 % of a core) is not the
    // engine's.
    WaitFor([&]() { return std::ifstream(args[2]).good(); }, 120000, 50);
    const bool accepts = WaitFor([&]() { return listener->GetOutstandingAccepts() == posted; });
    if (!accepts) {
        fprintf(stderr, "accepts posted: %d of %d\n", listener->GetOutstandingAccepts(), posted);
    }
    engine.Stop();
    return accepts ? 0 : 1;
}
const ChildRoleRegistration g_exhaustedServer("exhausted-server", ExhaustedServer);

class DescriptorExhaustion : public HostileCase {};

TEST_F(DescriptorExhaustion, NoSpinAcceptsSurviveServiceResumes) {
    if (HOSTILE_UNDEFINED_BEHAVIOUR_CHECKS) {
        // Its type check probes memory through a pipe before it trusts an object's type; in a
        // process out of descriptors on purpose the probe fails and every checked virtual call
        // reads as a call on a wrong type, which ends the server.
        GTEST_SKIP() << "the undefined-behaviour checker cannot run in a server that is out of "
                        "descriptors; the default and thread-checked builds run this case";
    }
    const int32_t kLimit = 128;
    const int kClients = 200;
    const std::string base = "/tmp/vlt-hostile-exhaust-" + std::to_string(CountDescriptors()) +
                             "-" + std::to_string(static_cast<long long>(time(nullptr)));
    const std::string portFile = base + ".port";
    const std::string stopFile = base + ".stop";
    ChildProcess server;
    ASSERT_TRUE(
        StartChild({"exhausted-server", std::to_string(kLimit), portFile, stopFile}, &server));
    int32_t port = 0;
    ASSERT_TRUE(WaitFor(
        [&]() {
            std::ifstream in(portFile);
            return static_cast<bool>(in >> port) && port > 0;
        },
        20000));
    // More connections than the server has descriptors: the kernel completes them, the server
    // cannot take them all.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(new Client());
        ASSERT_TRUE(clients.back()->Connect(port, false));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const double cpu0 = ChildCpuSeconds(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const double cpuShare = (ChildCpuSeconds(server) - cpu0) / 2.0;
    EXPECT_GE(cpu0, 0.0);
    EXPECT_LT(cpuShare, 0.05) << "share of a core while out of descriptors";
    // Free most descriptors; a new client is served.
    clients.resize(20);
    Client late;
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        late.Close();
        if (late.Connect(port) && late.SendText("again")) {
            served = late.ReceiveExactly(5, 200) == "again";
        }
    }
    EXPECT_TRUE(served) << "no service after descriptors were freed";
    clients.clear();
    late.Close();
    { std::ofstream(stopFile) << "stop\n"; }
    EXPECT_EQ(0, WaitChild(&server, 30000)) << "the server's accepts did not all survive";
    remove(portFile.c_str());
    remove(stopFile.c_str());
    Figures("limit=" + std::to_string(kLimit) + " clients=" + std::to_string(kClients) +
            " server_cpu_share=" + std::to_string(cpuShare));
}

}  // namespace
}  // namespace hostile
