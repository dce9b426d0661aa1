// End-to-end tests of outbound connections over loopback: Connect and ConnectForService on own
// threads and on the logic loop, failed connects, shutdown, and the lock order between service
// lists and connection lists.
#include <gtest/gtest.h>

#include "EngineFixture.h"

namespace vlt {
namespace test {
namespace {

// Each test builds a loopback peer, starts one or more connects through the engine, and then
// judges the callbacks that recording handlers have logged with their thread and arguments. An
// outbound connection can belong to the engine itself, to a service on its own thread, or to a
// service ticked by the logic loop, and that owner decides which thread must run its callbacks.
// Handlers come from the fixture's Make or are declared ahead of the engine, since callbacks may
// arrive until the engine has stopped. Positive results are polled for, while the absence of a
// callback is checked after a short sleep.
enum Owner { kEngineOutbound, kOwnThreadService, kLoopService };

class OutboundFlow : public EngineFixture, public ::testing::WithParamInterface<Owner> {};

TEST_P(OutboundFlow, ConnectsExchangesAndSeesThePeerClose) {
    Watchdog dog("ConnectsExchangesAndSeesThePeerClose", 30);
    const Owner owner = GetParam();
    PlainServer server;
    ASSERT_TRUE(server.Listen());
    RecordingService& service = Make<RecordingService>();
    TickThread& tick = Make<TickThread>();
    // Notes which thread ticks the service. Under kEngineOutbound the service is never added, so
    // nothing is noted and the expected thread below must not come from tick.
    service.onUpdate = [&tick]() { tick.Note(); };
    RecordingConnection& handler = Make<RecordingConnection>();
    handler.SetEcho(true);
    if (owner == kEngineOutbound) {
        ASSERT_TRUE(engine.Connect(&handler, "127.0.0.1", server.Port()));
    } else {
        ASSERT_TRUE(engine.AddService(&service, owner == kOwnThreadService));
        ASSERT_TRUE(engine.ConnectForService(&service, &handler, "127.0.0.1", server.Port()));
    }
    SocketHandle accepted = server.Accept();
    ASSERT_NE(port::kInvalidSocket, accepted);
    ASSERT_TRUE(WaitFor([&] { return handler.log.Count("OnConnected") == 1; }));
    ASSERT_EQ(6, port::SockSend(accepted, "hi all", 6));
    char echo[6];
    int32_t got = 0;
    // TCP may split the echo, so each pass asks only for the rest: if the first read gives 4
    // bytes, the next one asks for 2 at echo + 4. An end of stream or an error gives n <= 0 and
    // ends the test instead of looping forever.
    while (got < 6) {
        int32_t n = port::SockRecv(accepted, echo + got, 6 - got);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(0, memcmp(echo, "hi all", 6));
    // The whole echo has been read by now, so nothing unread is left to turn this close into a
    // reset, which would be reported with another reason than 20002.
    port::SockClose(accepted);
    ASSERT_TRUE(WaitFor([&] { return handler.log.Count("OnDisconnected") == 1; }));

    const std::vector<std::string> names = handler.log.Names();
    // Only a lower bound, because the six bytes may arrive in more than one OnReceive. It also
    // keeps front() and back() off an empty vector.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ("OnConnected", names.front());
    EXPECT_EQ("OnDisconnected", names.back());
    EXPECT_EQ("hi all", handler.log.Received());
    EXPECT_EQ(0u, handler.log.Count("OnConnectFailed"));
    const std::thread::id expected =
        owner == kOwnThreadService ? tick.Get() : engineHandler.LogicThread();
    // Without this check the loop below could pass for an own-thread service that was really
    // ticked by the logic thread.
    if (owner == kOwnThreadService) {
        EXPECT_NE(engineHandler.LogicThread(), expected);
    }
    for (const Event& e : handler.log.Snapshot()) {
        EXPECT_EQ(expected, e.thread) << e.name;
    }
    Event e;
    ASSERT_TRUE(handler.log.Find("OnConnected", &e));
    EXPECT_EQ(2, e.a);
    EXPECT_EQ(server.Port(), e.b);
    EXPECT_EQ("127.0.0.1", e.data);
    ASSERT_TRUE(handler.log.Find("OnDisconnected", &e));
    EXPECT_EQ(20002, e.a);
}

INSTANTIATE_TEST_SUITE_P(Owners, OutboundFlow,
                         ::testing::Values(kEngineOutbound, kOwnThreadService, kLoopService));

// Holds the tests that take no Owner; googletest wants a single fixture class for all tests of a
// suite.
class ConnectTest : public EngineFixture {};

TEST_F(ConnectTest, RefusedAndUnresolvableConnectsReportOnlyConnectFailed) {
    Watchdog dog("RefusedAndUnresolvableConnectsReportOnlyConnectFailed", 30);
    const int32_t closedPort = UnusedPort();
    ASSERT_NE(0, closedPort);
    struct Case {
        const char* host;
        bool refused;  // the error is known: connection refused
    };
    // The .invalid top-level domain is reserved and never resolves. The flag also says whether
    // Connect is expected to start at all.
    const Case cases[] = {{"127.0.0.1", true}, {"no-such-host.invalid", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        RecordingConnection& handler = Make<RecordingConnection>();
        const bool started = engine.Connect(&handler, c.host, closedPort);
        // A name that cannot be resolved is refused at once, without a callback.
        ASSERT_EQ(c.refused, started);
        if (started) {
            ASSERT_TRUE(WaitFor([&] { return handler.log.Count("OnConnectFailed") == 1; }));
            Event e;
            ASSERT_TRUE(handler.log.Find("OnConnectFailed", &e));
            EXPECT_EQ(engineHandler.LogicThread(), e.thread);
            if (c.refused) {
                EXPECT_EQ(port::kErrConnRefused, e.a);
            } else {
                EXPECT_NE(0, e.a);
            }
        }
        // Leaves time for a surplus callback to show up, so that the exact count below means
        // something.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(started ? 1u : 0u, handler.log.Names(true).size());
    }
}

TEST_F(ConnectTest, ConnectForAnUnknownServiceFailsWithoutCallbacks) {
    Watchdog dog("ConnectForAnUnknownServiceFailsWithoutCallbacks", 30);
    PlainServer server;
    ASSERT_TRUE(server.Listen());
    RecordingService& registered = Make<RecordingService>();
    RecordingService& unknown = Make<RecordingService>();
    // With a service registered, the refusal below has to come from comparing services and not
    // from finding none at all.
    ASSERT_TRUE(engine.AddService(&registered, true));
    RecordingConnection& handler = Make<RecordingConnection>();
    EXPECT_FALSE(engine.ConnectForService(&unknown, &handler, "127.0.0.1", server.Port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(handler.log.Names(true).empty());
}

// Uses its own engine instead of the fixture's, so that Stop can be called in the middle of the
// body and the results examined while the handlers are still alive.
TEST(ConnectShutdown, EndsConnectingAndConnectedOutboundConnections) {
    Watchdog dog("EndsConnectingAndConnectedOutboundConnections", 30);
    const int32_t buffers = GetLiveBufferCount();
    RecordingConnection connected, connecting;  // outlive the engine
    EngineRecorder engineHandler;
    Engine engine;
    ASSERT_TRUE(engine.Start(&engineHandler));
    PlainServer open;
    ASSERT_TRUE(open.Listen());
    // A listener with a full accept queue leaves further connects pending.
    PlainServer full;
    ASSERT_TRUE(full.Listen(0));
    Client fillers[2];
    // The test never accepts on this listener, so the fillers keep their places in its queue until
    // the end.
    for (Client& f : fillers) {
        ASSERT_TRUE(f.Connect(full.Port(), false));
    }
    ASSERT_TRUE(engine.Connect(&connected, "127.0.0.1", open.Port()));
    ASSERT_TRUE(engine.Connect(&connecting, "127.0.0.1", full.Port()));
    ASSERT_TRUE(WaitFor([&] { return connected.log.Count("OnConnected") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A precondition for the shutdown check: had this connect already finished or failed, Stop
    // would no longer meet a pending one.
    ASSERT_TRUE(connecting.log.Names(true).empty());
    engine.Stop();

    // Nothing waits after Stop, so the final callbacks must have run before it returned.
    EXPECT_EQ((std::vector<std::string>{"OnConnectFailed"}), connecting.log.Names(true));
    EXPECT_EQ("OnDisconnected", connected.log.Names().back());
    Event e;
    ASSERT_TRUE(connected.log.Find("OnDisconnected", &e));
    EXPECT_EQ(0, e.a);
    EXPECT_EQ(engineHandler.LogicThread(), e.thread);
    ASSERT_TRUE(connecting.log.Find("OnConnectFailed", &e));
    EXPECT_EQ(engineHandler.LogicThread(), e.thread);
    // The engine object still exists here, so the buffers must have been given back by Stop and
    // not by the destructor.
    EXPECT_EQ(buffers, GetLiveBufferCount());
}

// Marks this side as arrived and waits for the other one.
bool Meet(std::atomic<bool>& mine, std::atomic<bool>& other) {
    // The store has to come before the wait; the other way round, both threads would wait for a
    // flag that neither had set yet.
    mine = true;
    // A timeout returns false and lets the callback go on, so a missed meeting shows up as a
    // failed expectation on metOwn or metLoop.
    return WaitFor([&] { return other.load(); }, 5000);
}

// Two threads meet inside connection callbacks: a service thread holding its connection list and
// the logic thread holding the logic-loop service list. Each then calls an engine operation that
// needs the list the other holds; a lock taken in the wrong order hangs here.
TEST_F(ConnectTest, CallbacksCrossingServiceAndConnectionListsDoNotDeadlock) {
    Watchdog dog("CallbacksCrossingServiceAndConnectionListsDoNotDeadlock", 60);
    PlainServer server;
    // Nothing is accepted in this test, so every connection stays in the queue: four in the first
    // round and three in the second, well within 64.
    ASSERT_TRUE(server.Listen(64));
    enum Action { kConnectForLoopService, kRemoveLoopService };
    for (Action action : {kConnectForLoopService, kRemoveLoopService}) {
        SCOPED_TRACE(action == kConnectForLoopService ? "ConnectForService" : "RemoveService");
        RecordingService& ownThread = Make<RecordingService>();
        RecordingService& loop = Make<RecordingService>();
        // Lives on the logic loop like loop, so removing it needs the same service list, yet loop
        // and its running callback are left alone.
        RecordingService& spare = Make<RecordingService>();
        ASSERT_TRUE(engine.AddService(&ownThread, true));
        ASSERT_TRUE(engine.AddService(&loop, false));
        ASSERT_TRUE(engine.AddService(&spare, false));
        // The logic thread must not be held in a callback before the service thread runs: it
        // resumes that thread.
        ASSERT_TRUE(WaitFor([&] { return ownThread.Frames() > 0; }));
        // Fixture-owned, and captured by value otherwise: the callbacks may still run should an
        // assertion end the body early.
        struct Flags {
            // The met flags prove that both threads were inside their callbacks together; without
            // that, a run free of deadlock would show nothing. The done flags are stored last, so
            // once both are seen, the met and result flags are final.
            std::atomic<bool> inOwn{false}, inLoop{false}, metOwn{false}, metLoop{false};
            std::atomic<bool> ownResult{false}, loopResult{false}, ownDone{false}, loopDone{false};
        };
        Flags& f = Make<Flags>();
        RecordingConnection& onOwn = Make<RecordingConnection>();
        RecordingConnection& onLoop = Make<RecordingConnection>();
        RecordingConnection& laterOwn = Make<RecordingConnection>();
        RecordingConnection& laterLoop = Make<RecordingConnection>();
        const int32_t port = server.Port();
        IEngine* const e = &engine;
        onOwn.OnceIn("OnConnected", [&f, &loop, &spare, &laterLoop, e, port, action](IConnection*) {
            f.metOwn = Meet(f.inOwn, f.inLoop);
            if (action == kConnectForLoopService) {
                f.ownResult = e->ConnectForService(&loop, &laterLoop, "127.0.0.1", port);
            } else {
                e->RemoveService(&spare);
                // No result is taken from RemoveService, so reaching this line counts as success
                // for the shared check on ownResult.
                f.ownResult = true;
            }
            f.ownDone = true;
        });
        // Runs on the logic thread and asks for the service thread's connection list in both
        // rounds; only the opposite side changes its action.
        onLoop.OnceIn("OnConnected", [&f, &ownThread, &laterOwn, e, port](IConnection*) {
            f.metLoop = Meet(f.inLoop, f.inOwn);
            f.loopResult = e->ConnectForService(&ownThread, &laterOwn, "127.0.0.1", port);
            f.loopDone = true;
        });
        ASSERT_TRUE(engine.ConnectForService(&ownThread, &onOwn, "127.0.0.1", server.Port()));
        ASSERT_TRUE(engine.ConnectForService(&loop, &onLoop, "127.0.0.1", server.Port()));
        // Waits longer than the 5000 given to Meet, so a missed meeting is reported by the
        // expectations below and not as a timeout here.
        ASSERT_TRUE(WaitFor([&] { return f.ownDone.load() && f.loopDone.load(); }, 20000));
        EXPECT_TRUE(f.metOwn.load());
        EXPECT_TRUE(f.metLoop.load());
        EXPECT_TRUE(f.ownResult.load());
        EXPECT_TRUE(f.loopResult.load());
        // The connect started inside the callback must also complete, not merely be accepted by
        // the engine.
        EXPECT_TRUE(WaitFor([&] { return laterOwn.log.Count("OnConnected") == 1; }));
        if (action == kConnectForLoopService) {
            EXPECT_TRUE(WaitFor([&] { return laterLoop.log.Count("OnConnected") == 1; }));
        } else {
            // Removed from a callback: the logic thread stops it at the end of its frame.
            EXPECT_TRUE(WaitFor([&] { return spare.log.Count("OnStop") == 1; }));
        }
        // Clears the services before the next round adds three new ones to the same engine. In the
        // second round the callback has already removed spare.
        engine.RemoveService(&ownThread);
        engine.RemoveService(&loop);
        engine.RemoveService(&spare);
    }
}

}  // namespace
}  // namespace test
}  // namespace vlt
