// The service frame: the state table over its connections, Stop, and the own-thread frame loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "buffer/BufferFactory.h"
#include "conn/Connection.h"
#include "engine_leak_check.h"
#include "engine_recorders.h"
#include "engine_sockets.h"
#include "engine_watchdog.h"
#include "io/IoRequest.h"
#include "io/IoWorker.h"
#include "net/Socket.h"
#include "net/SocketAddress.h"
#include "port/port.h"
#include "port/socket_ops.h"
#include "service/Service.h"

namespace vlt {
namespace {

using test::EventLog;
using test::RecordingConnection;
using test::RecordingService;

// The engine as a service sees it, with a real port and one worker, so that connections can be
// bound and their receives come back.
class FakeHost : public IServiceHost {
  public:
    FakeHost() {
        m_pPort = port::CreatePort();
        m_worker.Start(m_pPort, false);
    }
    ~FakeHost() {
        m_worker.RequestStop();
        m_worker.Wait(0);
        IoWorker::DrainPort(m_pPort);
        port::ClosePort(m_pPort);
    }
    int32_t GetInt(int32_t index) override { return m_settings.GetInt(index); }
    EngineSettings& GetSettings() override { return m_settings; }
    bool AssociateSocket(SocketHandle socket, uintptr_t key) override {
        ++associations;
        return port::BindToPort(m_pPort, socket, key);
    }
    bool AssociateObject(Socket* socket, uintptr_t key) override {
        return AssociateSocket(socket->GetHandle(), key);
    }
    std::atomic<int> associations{0};

  private:
    EngineSettings m_settings;
    port::Port* m_pPort;
    IoWorker m_worker;
};

Connection* NewConnection(EngineSettings& settings, IConnectionHandler* handler) {
    void* memory = zkit::zAlloc(sizeof(Connection));
    return new (memory) Connection(&settings, handler);
}

// A loopback listener the tests connect to (accepts nothing itself; the backlog holds them).
struct LoopbackListener {
    LoopbackListener() {
        SocketAddress address;
        address.Set("127.0.0.1", 0, port::kAfInet);
        listening = socket.Listen(address);
        port = socket.GetSockName().GetPort();
    }
    Socket socket;
    bool listening = false;
    int32_t port = 0;
};

// A port on which nothing listens: bound once to learn a free number, then closed.
int32_t ClosedPort() {
    Socket probe;
    SocketAddress address;
    address.Set("127.0.0.1", 0, port::kAfInet);
    if (!probe.Listen(address)) {
        return 0;
    }
    const int32_t number = probe.GetSockName().GetPort();
    probe.Close();
    return number;
}

class ServiceTest : public vlt_test::LeakChecked {
  protected:
    vlt_test::Watchdog m_watchdog{60, "service test"};
};

TEST_F(ServiceTest, FrameRunsTheStateTable) {
    EventLog log;
    FakeHost host;
    RecordingService handler;
    handler.ShareLog(&log, "service");
    Service service(&host, &handler);
    EngineSettings& settings = service.GetSettings();
    LoopbackListener listener;
    ASSERT_TRUE(listener.listening);
    const int32_t refusedPort = ClosedPort();
    ASSERT_NE(0, refusedPort);

    // Connected, and closed from outside between two frames.
    RecordingConnection closedOutside;
    closedOutside.ShareLog(&log, "closed");
    Connection* a = NewConnection(settings, &closedOutside);
    a->Attach(port::SockCreate(port::kAfInet, port::kSockStream, port::kIpProtoTcp), 2);
    // Connecting to a listener: announced in the frame whose poll sees it connected.
    RecordingConnection outbound;
    outbound.ShareLog(&log, "outbound");
    Connection* b = NewConnection(settings, &outbound);
    SocketAddress there;
    there.Set("127.0.0.1", listener.port, port::kAfInet);
    ASSERT_TRUE(b->Connect(there, true));
    // Connecting to nothing: reported as a failed connect, never as a disconnection.
    RecordingConnection refused;
    refused.ShareLog(&log, "refused");
    Connection* c = NewConnection(settings, &refused);
    SocketAddress nowhere;
    nowhere.Set("127.0.0.1", refusedPort, port::kAfInet);
    ASSERT_TRUE(c->Connect(nowhere, true));

    EXPECT_EQ(0, service.AddConnection(nullptr));
    EXPECT_EQ(1, service.AddConnection(c));
    EXPECT_EQ(1, service.AddConnection(b));
    EXPECT_EQ(1, service.AddConnection(a));
    EXPECT_EQ(3, service.GetConnectionCount());

    service.Tick();
    EXPECT_EQ(1, handler.Frames());
    EXPECT_EQ(1, closedOutside.Calls("OnUpdate"));
    EXPECT_EQ(0, closedOutside.Calls("OnDisconnected"));

    a->Close(77);
    int frame = 0;
    do {
        const int associations = host.associations.load();
        const int connected = outbound.Calls("OnConnected");
        service.Tick();
        // Bound to the port exactly in the frame that announces the connection.
        EXPECT_EQ(associations + (outbound.Calls("OnConnected") - connected),
                  host.associations.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (++frame < 200 &&
             (outbound.Calls("OnConnected") == 0 || refused.Calls("OnConnectFailed") == 0));
    EXPECT_EQ(1, closedOutside.Calls("OnDisconnected"));
    EXPECT_EQ(77, closedOutside.LastReason());
    EXPECT_EQ(1, closedOutside.Calls("OnUpdate"));  // no OnUpdate once closed
    EXPECT_EQ(1, outbound.Calls("OnConnected"));
    EXPECT_EQ(0, outbound.Calls("OnDisconnected"));
    EXPECT_EQ(1, refused.Calls("OnConnectFailed"));
    EXPECT_EQ(0, refused.Calls("OnConnected"));
    EXPECT_EQ(0, refused.Calls("OnDisconnected"));
    // The closed and the refused connection are gone; the connected one is still ticked.
    EXPECT_EQ(1, service.GetConnections().GetCount());
    const int updates = outbound.Calls("OnUpdate");
    service.Tick();
    EXPECT_EQ(updates + 1, outbound.Calls("OnUpdate"));
    EXPECT_EQ(1, service.GetConnections().GetCount());

    service.Stop();
    EXPECT_EQ(1, outbound.Calls("OnDisconnected"));
    EXPECT_EQ(13, outbound.LastReason());
    EXPECT_EQ(0, service.GetConnections().GetCount());
}

TEST_F(ServiceTest, StopClosesEveryConnectionWith13AndThenReportsTheStop) {
    EventLog log;
    FakeHost host;
    RecordingService handler;
    handler.ShareLog(&log, "service");
    Service service(&host, &handler);
    LoopbackListener listener;
    ASSERT_TRUE(listener.listening);

    RecordingConnection connected;
    connected.ShareLog(&log, "connected");
    Connection* a = NewConnection(service.GetSettings(), &connected);
    a->Attach(port::SockCreate(port::kAfInet, port::kSockStream, port::kIpProtoTcp), 2);
    RecordingConnection connecting;
    connecting.ShareLog(&log, "connecting");
    Connection* b = NewConnection(service.GetSettings(), &connecting);
    SocketAddress there;
    there.Set("127.0.0.1", listener.port, port::kAfInet);
    ASSERT_TRUE(b->Connect(there, true));
    service.AddConnection(a);
    service.AddConnection(b);

    service.Stop();
    // A connected connection is told OnDisconnected with 13; one still connecting was never
    // announced and only fails (OnConnectFailed, no OnDisconnected); OnStop comes last.
    EXPECT_EQ(13, connected.LastReason());
    EXPECT_EQ(-1, connecting.LastReason());
    EXPECT_EQ(1, connecting.Calls("OnConnectFailed"));
    const std::vector<std::string> events = log.Names();
    const std::vector<std::string> expected = {"connecting:OnConnectFailed",
                                               "connected:OnDisconnected", "service:OnStop"};
    EXPECT_EQ(expected, events);
    EXPECT_EQ(0, service.GetConnections().GetCount());

    // Without connections, Stop only reports the stop.
    service.Stop();
    EXPECT_EQ(4u, log.Names().size());
    EXPECT_EQ("service:OnStop", log.Names().back());
}

// A member that only counts what the frame gives it.
class CountingMember final : public IConnectionHandler {
  public:
    void OnConnectFailed(int32_t) override {}
    void OnConnected(IConnection*) override {}
    void OnDisconnected(int32_t reason, int32_t) override {
        ++disconnects;
        lastReason = reason;
    }
    void OnReceive(const char*, uint32_t length) override { received += length; }
    void OnUpdate() override { ++updates; }
    int updates = 0;
    int disconnects = 0;
    int32_t lastReason = -1;
    uint32_t received = 0;
};

// The frame over many idle connections costs a fixed number of clock readings however many
// there are (one per walk, against which every idle time-out is measured), and still delivers
// input, restarts the idle clock of the connection that had it and closes the silent ones with
// 20012 once their time is up.
TEST_F(ServiceTest, IdleConnectionsCostTheFrameNoClockReadingEach) {
    const int kMembers = 200;
    const int32_t kIdleMs = 400;
    FakeHost host;
    RecordingService handler;
    Service service(&host, &handler);
    service.GetSettings().SetInt(ES_IDLE_TIMEOUT_MS, kIdleMs);
    LoopbackListener listener;
    ASSERT_TRUE(listener.listening);
    SocketAddress there;
    there.Set("127.0.0.1", listener.port, port::kAfInet);

    std::vector<CountingMember> members(kMembers);
    std::vector<std::unique_ptr<Socket>> peers;
    std::vector<Connection*> connections;
    for (int i = 0; i < kMembers; ++i) {
        peers.emplace_back(new Socket());
        ASSERT_TRUE(peers.back()->Connect(there, false)) << i;
        Connection* connection = NewConnection(service.GetSettings(), &members[i]);
        ASSERT_TRUE(listener.socket.Accept(*connection)) << i;
        ASSERT_TRUE(host.AssociateObject(connection, 0));
        connections.push_back(connection);
    }
    // Announced together right before the frames, so that a slow set-up (a loaded machine, the
    // emulator) cannot spend the first members' idle time before the first frame.
    for (Connection* connection : connections) {
        connection->OnConnected();  // posts its receive; the peer sends nothing yet
        service.AddConnection(connection);
    }

    const int kFrames = 5;
    uint32_t most = 0;
    for (int frame = 0; frame < kFrames; ++frame) {
        const uint32_t before = zkit::zGetClockReadings();
        service.Tick();
        const uint32_t readings = zkit::zGetClockReadings() - before;
        most = readings > most ? readings : most;
    }
    EXPECT_LE(most, 2u) << "clock readings in one frame over " << kMembers << " idle connections";
    for (int i = 0; i < kMembers; ++i) {
        ASSERT_EQ(kFrames, members[i].updates) << i;
    }

    // Input reaches its connection in a frame and keeps it alive past the others' time-out: the
    // talker sends a byte every quarter of the time-out until every silent one is closed.
    const int kTalker = kMembers / 2;
    zkit::zTimer started;
    started.Reset();
    zkit::zTimer lastSend;
    lastSend.Clear();
    uint32_t sent = 0;
    int closed = 0;
    while (closed < kMembers - 1 && !started.HasElapsed(20 * kIdleMs)) {
        if (sent == 0 || lastSend.HasElapsed(kIdleMs / 4)) {
            ASSERT_EQ(1, peers[kTalker]->Send("x", 1));
            ++sent;
            lastSend.Reset();
        }
        service.Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        closed = 0;
        for (int i = 0; i < kMembers; ++i) {
            closed += members[i].disconnects;
        }
    }
    for (int i = 0; i < kMembers; ++i) {
        if (i != kTalker) {
            ASSERT_EQ(1, members[i].disconnects) << i;
            ASSERT_EQ(CLOSE_IDLE_TIMEOUT, members[i].lastReason) << i;
        }
    }
    EXPECT_EQ(0, members[kTalker].disconnects);
    // Every byte but one still on its way has been delivered.
    EXPECT_GE(members[kTalker].received + 1, sent);
    EXPECT_GE(sent, 4u);
    service.Stop();
    EXPECT_EQ(1, members[kTalker].disconnects);
    EXPECT_EQ(13, members[kTalker].lastReason);
}

TEST_F(ServiceTest, OwnThreadRunsFramesAtTheHostRateThenStops) {
    EventLog log;
    FakeHost host;
    RecordingService handler;
    handler.ShareLog(&log, "service");
    Service service(&host, &handler);
    ASSERT_TRUE(service.Start(nullptr, false));
    ASSERT_TRUE(vlt_test::WaitFor([&]() { return handler.Frames() > 0; }, 5000));
    const int at = handler.Frames();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int frames = handler.Frames() - at;
    EXPECT_GE(frames, 10);  // 33 ms frames: about 15 in half a second
    EXPECT_LE(frames, 17);
    service.RequestStop();
    ASSERT_TRUE(service.Wait(0));
    EXPECT_NE(std::this_thread::get_id(), handler.StartThread());
    const std::vector<std::string> events = log.Names();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("service:OnStart", events[0]);
    EXPECT_EQ("service:OnStop", events[1]);
    const int updates = handler.Frames();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(updates, handler.Frames());
}

TEST_F(ServiceTest, StopRequestedBeforeTheThreadRanStillStartsAndStops) {
    EventLog log;
    FakeHost host;
    RecordingService handler;
    handler.ShareLog(&log, "service");
    Service service(&host, &handler);
    ASSERT_TRUE(service.Start(nullptr, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(log.Names().empty());  // suspended
    service.RequestStop();
    ASSERT_TRUE(service.Wait(0));
    EXPECT_EQ(0, handler.Frames());
    const std::vector<std::string> expected = {"service:OnStart", "service:OnStop"};
    EXPECT_EQ(expected, log.Names());
}

TEST(FramePeriodTest, PeriodIsAThousandDividedByTheRate) {
    EXPECT_EQ(33u, FramePeriodMs(30));
    EXPECT_EQ(1000u, FramePeriodMs(1));
    EXPECT_EQ(16u, FramePeriodMs(60));
    EXPECT_EQ(1000u, FramePeriodMs(0));  // a rate below 1 counts as 1
    EXPECT_EQ(1000u, FramePeriodMs(-5));
}

}  // namespace
}  // namespace vlt
