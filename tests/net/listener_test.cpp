// End-to-end tests of listeners over loopback with real client sockets: the callback sequence
// and threads of an accepted connection, the pending list, pre-posted accepts, refusals, stop.
#include <gtest/gtest.h>

#include "EngineFixture.h"

namespace vlt {
namespace test {
namespace {

class ListenerFlow : public EngineFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(ListenerFlow, AcceptEchoAndPeerCloseOnTheRightThreads) {
    Watchdog dog("AcceptEchoAndPeerCloseOnTheRightThreads", 30);
    const bool ownThread = GetParam();
    RecordingService& service = Make<RecordingService>();
    service.m_bEcho = true;
    TickThread& tick = Make<TickThread>();
    service.onUpdate = [&tick]() { tick.Note(); };
    const int32_t port = Listen(&service, ownThread);
    ASSERT_NE(0, port);
    EXPECT_EQ(32, listener->GetOutstandingAccepts());
    // An own thread starts within a second; accepts are taken meanwhile all the same.
    ASSERT_TRUE(WaitFor([&] { return service.log.Count("OnStart") == 1; }));
    std::atomic<int32_t>& localPort = Make<std::atomic<int32_t>>(0);
    service.SetupConnections([&localPort](RecordingConnection* c) {
        c->OnceIn("OnConnected", [&localPort](IConnection* connection) {
            char text[16];
            int32_t p = 0;
            connection->GetLocalAddress(text, &p);
            localPort = strcmp(text, "127.0.0.1") == 0 ? p : -1;
        });
    });

    Client client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.SendText("hello"));
    EXPECT_EQ("hello", client.ReceiveExactly(5));
    ASSERT_TRUE(WaitFor([&] { return service.Created().size() == 1; }));
    RecordingConnection* handler = service.Created()[0];
    const int32_t clientPort = client.LocalPort();
    client.Close();
    ASSERT_TRUE(WaitFor([&] { return service.log.Count("ReleaseConnectionHandler") == 1; }));
    EXPECT_TRUE(WaitFor([&] { return listener->GetOutstandingAccepts() == 32; }));
    engine.RemoveService(&service);

    const std::thread::id test = std::this_thread::get_id();
    const std::thread::id logic = engineHandler.LogicThread();
    const std::thread::id ticking = tick.Get();
    if (ownThread) {
        EXPECT_NE(logic, ticking);
        EXPECT_NE(test, ticking);
    } else {
        EXPECT_EQ(logic, ticking);
    }

    EXPECT_EQ((std::vector<std::string>{"OnStart", "OnAccept", "CreateConnectionHandler",
                                        "ReleaseConnectionHandler", "OnStop"}),
              service.log.Names());
    for (const Event& e : service.log.Snapshot()) {
        if (e.name == "OnAccept" || e.name == "CreateConnectionHandler") {
            // I/O workers
            EXPECT_NE(test, e.thread) << e.name;
            EXPECT_NE(logic, e.thread) << e.name;
            EXPECT_NE(ticking, e.thread) << e.name;
            if (e.name == "OnAccept") {
                EXPECT_EQ(clientPort, e.a);
            }
        } else if (e.name == "OnStart") {
            EXPECT_EQ(ownThread ? ticking : test, e.thread) << e.name;
        } else if (e.name == "OnStop") {
            // A removal from an application thread: the ticking thread stops the listener and
            // the removal returns once it has.
            EXPECT_EQ(ticking, e.thread) << e.name;
        } else {
            EXPECT_EQ(ticking, e.thread) << e.name;
        }
    }

    EXPECT_EQ((std::vector<std::string>{"OnConnected", "OnReceive", "OnDisconnected"}),
              handler->log.Names());
    for (const Event& e : handler->log.Snapshot()) {
        EXPECT_EQ(ticking, e.thread) << e.name;
    }
    Event connected, disconnected;
    ASSERT_TRUE(handler->log.Find("OnConnected", &connected));
    EXPECT_EQ(2, connected.a);  // GetState from OnConnected
    EXPECT_EQ(clientPort, connected.b);
    EXPECT_EQ(port, localPort.load());
    EXPECT_EQ("127.0.0.1", connected.data);
    ASSERT_TRUE(handler->log.Find("OnDisconnected", &disconnected));
    EXPECT_EQ(20002, disconnected.a);
    EXPECT_EQ(0u, service.LiveHandlers());
    EXPECT_EQ(0, service.BadReleases());
}

INSTANTIATE_TEST_SUITE_P(OwnThreadAndLogicLoop, ListenerFlow, ::testing::Values(true, false));

class ListenerTest : public EngineFixture {};

// Connects one client and waits until the listener holds it as pending.
void ConnectPending(Client* client, Listener* listener, int32_t port, uint32_t pending) {
    ASSERT_TRUE(client->Connect(port));
    ASSERT_TRUE(WaitFor([&] { return listener->GetPendingCount() == pending; }));
}

TEST_F(ListenerTest, ClientsOfOneFrameAreAnnouncedNewestFirstOnePerFrame) {
    Watchdog dog("ClientsOfOneFrameAreAnnouncedNewestFirstOnePerFrame", 30);
    RecordingService& service = Make<RecordingService>();
    std::atomic<bool>& hold = Make<std::atomic<bool>>(true);
    std::atomic<bool>& holding = Make<std::atomic<bool>>(false);
    service.onUpdate = [&]() {
        while (hold.load()) {
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::mutex& mutex = Make<std::mutex>();
    auto& announced = Make<std::vector<std::pair<int32_t, int32_t>>>();  // peer port, frame
    service.connectedHook = [&](RecordingConnection* c) {
        Event e;
        c->log.Find("OnConnected", &e);
        std::lock_guard<std::mutex> lock(mutex);
        announced.push_back(std::make_pair(e.b, service.Frames()));
    };
    const int32_t port = Listen(&service, true);
    ASSERT_NE(0, port);
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));

    Client clients[3];
    for (uint32_t i = 0; i < 3; ++i) {
        ConnectPending(&clients[i], listener, port, i + 1);
    }
    hold = false;
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return announced.size() == 3;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(clients[2].LocalPort(), announced[0].first);
    EXPECT_EQ(clients[1].LocalPort(), announced[1].first);
    EXPECT_EQ(clients[0].LocalPort(), announced[2].first);
    EXPECT_EQ(announced[0].second + 1, announced[1].second);
    EXPECT_EQ(announced[1].second + 1, announced[2].second);
}

TEST_F(ListenerTest, RefusedAndHandlerlessAcceptsKeepAllAcceptsPosted) {
    Watchdog dog("RefusedAndHandlerlessAcceptsKeepAllAcceptsPosted", 30);
    RecordingService& service = Make<RecordingService>();
    service.m_bEcho = true;
    const int32_t port = Listen(&service, true);
    ASSERT_NE(0, port);
    EXPECT_EQ(32, listener->GetOutstandingAccepts());

    struct Case {
        const char* name;
        bool refuse;
        bool nullHandler;
        bool served;
    };
    const Case cases[] = {
        {"OnAccept refuses", true, false, false}, {"no connection handler", false, true, false},
        {"accepted", false, false, true},         {"refused after traffic", true, false, false},
        {"accepted again", false, false, true},
    };
    size_t accepts = 0;
    size_t created = 0;
    size_t asks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.m_bRefuseAccept = c.refuse;
        service.m_bNullHandler = c.nullHandler;
        Client client;
        ASSERT_TRUE(client.Connect(port));
        ++accepts;
        ASSERT_TRUE(WaitFor([&] { return service.log.Count("OnAccept") == accepts; }));
        if (c.served) {
            ASSERT_TRUE(client.SendText("ping"));
            EXPECT_EQ("ping", client.ReceiveExactly(4));
            ++created;
        } else {
            EXPECT_TRUE(client.WaitClosed());
        }
        EXPECT_EQ(created, service.Created().size());
        // A refused socket never asks for a handler.
        asks += c.refuse ? 0 : 1;
        EXPECT_EQ(asks, service.log.Count("CreateConnectionHandler"));
        EXPECT_TRUE(WaitFor([&] { return listener->GetOutstandingAccepts() == 32; }));
    }
    engine.RemoveService(&service);
    EXPECT_EQ(0u, service.LiveHandlers());
    EXPECT_EQ(0, service.BadReleases());
    EXPECT_EQ(created, service.log.Count("ReleaseConnectionHandler"));
}

TEST_F(ListenerTest, StopDiscardsPendingConnectionsAndClosesAnnouncedOnes) {
    Watchdog dog("StopDiscardsPendingConnectionsAndClosesAnnouncedOnes", 30);
    RecordingService& service = Make<RecordingService>();
    std::atomic<bool>& hold = Make<std::atomic<bool>>(false);
    std::atomic<bool>& holding = Make<std::atomic<bool>>(false);
    service.onUpdate = [&]() {
        while (hold.load()) {
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    const int32_t port = Listen(&service, true);
    ASSERT_NE(0, port);
    Client announced;
    ASSERT_TRUE(announced.Connect(port));
    ASSERT_TRUE(WaitFor([&] {
        return service.Created().size() == 1 && service.Created()[0]->log.Count("OnConnected") == 1;
    }));
    hold = true;
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    Client pending[2];
    ConnectPending(&pending[0], listener, port, 1);
    ConnectPending(&pending[1], listener, port, 2);

    Listener* const stopping = listener;
    std::thread remover([&]() { engine.RemoveService(&service); });
    ASSERT_TRUE(WaitFor([&] { return stopping->IsStopRequested(); }));
    hold = false;
    remover.join();

    const std::vector<RecordingConnection*> handlers = service.Created();
    ASSERT_EQ(3u, handlers.size());
    EXPECT_EQ((std::vector<std::string>{"OnConnected", "OnDisconnected"}),
              handlers[0]->log.Names());
    Event e;
    ASSERT_TRUE(handlers[0]->log.Find("OnDisconnected", &e));
    EXPECT_EQ(13, e.a);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(handlers[i]->log.Names(true).empty()) << "pending handler " << i;
    }
    EXPECT_EQ(3u, service.log.Count("ReleaseConnectionHandler"));
    EXPECT_EQ(0u, service.LiveHandlers());
    EXPECT_EQ(0, service.BadReleases());
    EXPECT_EQ("OnStop", service.log.Names().back());
    EXPECT_TRUE(announced.WaitClosed());
    EXPECT_TRUE(pending[0].WaitClosed());
    EXPECT_TRUE(pending[1].WaitClosed());
}

// A listener removed by a callback that runs on an I/O worker inside the listener's or the
// connection's own completion: the removal returns at once (it must not wait for that very
// completion, nor for a service thread that waits for this worker); the ticking thread stops and
// destroys the listener once the callback has returned, and a removed listener admits nothing.
TEST_F(ListenerTest, RemovedFromItsOwnWorkerCallback) {
    Watchdog dog("RemovedFromItsOwnWorkerCallback", 90);
    struct Removal {
        std::atomic<bool> done{false};
        std::atomic<int64_t> ms{-1};
    };
    struct Case {
        const char* name;
        bool inAccept;  // else in a direct OnReceive
        bool ownThread;
    };
    const Case cases[] = {{"OnAccept, logic loop", true, false},
                          {"OnAccept, own thread", true, true},
                          {"direct OnReceive, logic loop", false, false},
                          {"direct OnReceive, own thread", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingService& service = Make<RecordingService>();
        Removal& removal = Make<Removal>();
        IEngine* const e = &engine;
        auto remove = [e, &service, &removal]() {
            const auto start = std::chrono::steady_clock::now();
            e->RemoveService(&service);
            removal.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
            removal.done = true;
        };
        if (c.inAccept) {
            service.onAccept = remove;
        } else {
            service.SetupConnections([remove](RecordingConnection* h) {
                h->OnceIn("OnReceive", [remove](IConnection*) { remove(); });
            });
        }
        const int32_t port = ListenWith(&service, c.ownThread, ES_RECV_DELIVERY, 1);
        ASSERT_NE(0, port);
        if (c.ownThread) {
            ASSERT_TRUE(WaitFor([&] { return service.log.Count("OnStart") == 1; }));
        }
        Client client;
        ASSERT_TRUE(client.Connect(port));
        if (!c.inAccept) {
            ASSERT_TRUE(WaitFor([&] {
                return service.Created().size() == 1 &&
                       service.Created()[0]->log.Count("OnConnected") == 1;
            }));
            ASSERT_TRUE(client.SendText("bye"));
        }
        ASSERT_TRUE(WaitFor([&] { return removal.done.load(); }, 60000));
        EXPECT_LT(removal.ms.load(), 3000);
        ASSERT_TRUE(WaitFor([&] { return service.log.Count("OnStop") == 1; }));
        EXPECT_EQ("OnStop", service.log.Names().back());
        if (c.inAccept) {
            EXPECT_EQ(0u, service.log.Count("CreateConnectionHandler"));
        }
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_EQ(0u, service.LiveHandlers());
        EXPECT_EQ(0, service.BadReleases());
        if (!c.inAccept) {
            Event disconnected;
            ASSERT_TRUE(service.Created()[0]->log.Find("OnDisconnected", &disconnected));
            EXPECT_EQ(13, disconnected.a);
        }
    }
}

TEST_F(ListenerTest, RemovedFromAConnectionCallbackOfItsOwnFrame) {
    Watchdog dog("RemovedFromAConnectionCallbackOfItsOwnFrame", 60);
    // A logic-loop listener removed by a callback that its own Tick makes: the removal must not
    // destroy the connections that Tick is still walking.
    const char* const callbacks[] = {"OnConnected", "OnUpdate", "OnReceive"};
    for (const char* callback : callbacks) {
        SCOPED_TRACE(callback);
        RecordingService& service = Make<RecordingService>();
        std::atomic<bool>& removed = Make<std::atomic<bool>>(false);
        IEngine* const e = &engine;
        service.SetupConnections([e, &service, &removed, callback](RecordingConnection* h) {
            h->OnceIn(callback, [e, &service, &removed](IConnection*) {
                e->RemoveService(&service);
                removed = true;
            });
        });
        const int32_t port = Listen(&service, false);
        ASSERT_NE(0, port);
        Client client;
        ASSERT_TRUE(client.Connect(port));
        ASSERT_TRUE(client.SendText("hello"));
        ASSERT_TRUE(WaitFor([&] { return removed.load(); }));
        ASSERT_TRUE(WaitFor([&] { return service.log.Count("OnStop") == 1; }));
        EXPECT_EQ("OnStop", service.log.Names().back());
        EXPECT_TRUE(client.WaitClosed());
        ASSERT_TRUE(WaitFor([&] { return service.LiveHandlers() == 0; }));
        EXPECT_EQ(0, service.BadReleases());
        Event disconnected;
        ASSERT_TRUE(service.Created()[0]->log.Find("OnDisconnected", &disconnected));
        EXPECT_EQ(13, disconnected.a);
        EXPECT_EQ(1u, service.Created()[0]->log.Count("OnDisconnected"));
    }
}

TEST(ListenerRegistration, FailsBeforeStartAndOnAPortInUse) {
    Watchdog dog("FailsBeforeStartAndOnAPortInUse", 30);
    RecordingService service;  // outlives the engine
    EngineRecorder engineHandler;
    Engine engine;
    EXPECT_FALSE(engine.AddListener(&service, "127.0.0.1", 0, false));
    EXPECT_FALSE(engine.AddListener(&service, "127.0.0.1", 0, true));

    ASSERT_TRUE(engine.Start(&engineHandler));
    PlainServer taken;
    ASSERT_TRUE(taken.Listen());
    EXPECT_FALSE(engine.AddListener(&service, "127.0.0.1", taken.Port(), false));
    EXPECT_FALSE(engine.AddListener(&service, "127.0.0.1", taken.Port(), true));
    engine.Stop();
    EXPECT_TRUE(service.log.Names(true).empty());
}

}  // namespace
}  // namespace test
}  // namespace vlt
