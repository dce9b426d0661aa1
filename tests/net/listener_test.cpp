// End-to-end tests of listeners over loopback with real client sockets: the callback sequence
// and threads of an accepted connection, the pending list, pre-posted accepts, refusals, stop.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "EngineFixture.h"
#include "core/LastFailure.h"
#include "engine_threads.h"
#include "io/ObjectRegistry.h"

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

// Clients that arrive faster than the announcements are announced in the order they were
// accepted, one per frame: a later client never overtakes an earlier one, which would otherwise
// wait for good under a steady stream of new clients.
TEST_F(ListenerTest, ClientsOfOneFrameAreAnnouncedOldestFirstOnePerFrame) {
    Watchdog dog("ClientsOfOneFrameAreAnnouncedOldestFirstOnePerFrame", 30);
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
    EXPECT_EQ(clients[0].LocalPort(), announced[0].first);
    EXPECT_EQ(clients[1].LocalPort(), announced[1].first);
    EXPECT_EQ(clients[2].LocalPort(), announced[2].first);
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
            service.SetAcceptHook(remove);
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

using vlt_test::CountOpenDescriptors;

// An engine whose frames run at 1000 a second (the host's setting, read when Start begins), so
// that announcements (one per frame) keep up with many clients.
class FastEngine : public vlt_test::LeakChecked {
  protected:
    void SetUp() override {
        vlt_test::LeakChecked::SetUp();
        ASSERT_TRUE(engine.SetSetting(ES_TICKS_PER_SECOND, 1000));
        ASSERT_TRUE(engine.Start(&engineHandler));
    }
    void TearDown() override {
        engine.Stop();
        vlt_test::LeakChecked::TearDown();
    }
    EngineRecorder engineHandler;
    Engine engine;
    RecordingService service;  // outlives the engine's last callback
};

// A burst of clients against one listener, far beyond the old fixed backlog of 64: every client
// is accepted and announced, none is left believing it is connected while the server never sees
// it.
TEST_F(FastEngine, BurstOfClientsIsEveryOneAnnounced) {
    Watchdog dog("BurstOfClientsIsEveryOneAnnounced", 240);
    const size_t clients = 2000;
    ASSERT_TRUE(engine.AddListener(&service, "127.0.0.1", 0, false));
    const int32_t port = Listener::GetLastAdded()->GetBoundPort();
    ASSERT_NE(0, port);
    std::vector<std::unique_ptr<Client>> burst;
    for (size_t i = 0; i < clients; ++i) {
        burst.emplace_back(new Client());
        ASSERT_TRUE(burst.back()->Connect(port, false)) << i;
    }
    EXPECT_TRUE(WaitFor([&] { return service.Created().size() == clients; }, 120000))
        << service.Created().size() << " of " << clients << " accepted";
    size_t announced = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            announced = 0;
            for (RecordingConnection* c : service.Created()) {
                announced += c->log.Count("OnConnected");
            }
            return announced == clients;
        },
        120000))
        << announced << " of " << clients << " announced";
}

// Clients that connect and leave at once, far faster than one announcement per frame: the pending
// list stays within its bound (the rest waits in the system's backlog), so the descriptors the
// process holds stay bounded throughout and are back at their count when the churn is over.
// VLT_TEST_FULL=1 runs 20,000 cycles; the default run 10,000 (far beyond the bound when nothing
// holds the list back).
TEST_F(FastEngine, ChurnKeepsTheDescriptorsBounded) {
    Watchdog dog("ChurnKeepsTheDescriptorsBounded", 280);
    if (CountOpenDescriptors() < 0) {
        GTEST_SKIP() << "no descriptor list to count here";
    }
    const char* full = getenv("VLT_TEST_FULL");
    const int cycles = full != nullptr && full[0] == '1' ? 20000 : 10000;
    ASSERT_TRUE(engine.AddListener(&service, "127.0.0.1", 0, false));
    Listener* const listener = Listener::GetLastAdded();
    const int32_t port = listener->GetBoundPort();
    ASSERT_NE(0, port);
    ASSERT_TRUE(WaitFor([&] { return listener->GetOutstandingAccepts() == 32; }));
    const int baseline = CountOpenDescriptors();
    // Pending connections at the bound, the accepts in flight beyond it, the accept sockets made
    // in advance, announced connections in their last frames (up to a thousand when a loaded
    // machine holds the ticking thread back for a few frames), the client's own socket. Growth
    // with the churn would pass the bound by thousands.
    const int bound = baseline + Listener::kPendingBound + 2 * 32 + 1024;
    int most = baseline;
    for (int i = 0; i < cycles; ++i) {
        Client client;
        ASSERT_TRUE(client.Connect(port)) << i;
        client.Close();
        if (i % 50 == 0) {
            most = std::max(most, CountOpenDescriptors());
        }
    }
    EXPECT_LE(most, bound) << "descriptors grew with the churn";
    EXPECT_TRUE(WaitFor(
        [&] {
            return service.log.Count("ReleaseConnectionHandler") == static_cast<size_t>(cycles);
        },
        120000))
        << service.log.Count("ReleaseConnectionHandler") << " of " << cycles << " ended";
    EXPECT_TRUE(WaitFor([&] { return listener->GetOutstandingAccepts() == 32; }));
    EXPECT_TRUE(WaitFor([&] { return CountOpenDescriptors() == baseline; }, 10000))
        << CountOpenDescriptors() << " open, " << baseline << " before";
    EXPECT_EQ(0, service.BadReleases());
}

// A listener added by an OnStartup that refuses: its accepts come back while the workers still
// run, it stays registered, and after the next Start it accepts; the stop then takes no long
// waits.
TEST(ListenerRegistration, AddedInARefusedStartupAcceptsAfterTheNextStart) {
    Watchdog dog("AddedInARefusedStartupAcceptsAfterTheNextStart", 60);
    for (bool ownThread : {false, true}) {
        SCOPED_TRACE(ownThread ? "own thread" : "logic loop");
        const int32_t buffers = GetLiveBufferCount();
        const int32_t requests = GetLiveIoRequestCount();
        RecordingService service;  // outlives the engine
        EngineRecorder engineHandler;
        Engine engine;
        std::atomic<bool> refuse{true};
        std::atomic<int32_t> port{0};
        engineHandler.onStartup = [&]() {
            if (refuse.load()) {
                EXPECT_TRUE(engine.AddListener(&service, "127.0.0.1", 0, ownThread));
                port = Listener::GetLastAdded()->GetBoundPort();
            }
            return !refuse.load();
        };
        ASSERT_FALSE(engine.Start(&engineHandler));
        ASSERT_NE(0, port.load());
        EXPECT_EQ(buffers, GetLiveBufferCount());
        EXPECT_EQ(requests, GetLiveIoRequestCount());

        refuse = false;
        ASSERT_TRUE(engine.Start(&engineHandler));
        Client client;
        ASSERT_TRUE(WaitFor([&] { return client.Connect(port.load()); }));
        ASSERT_TRUE(WaitFor([&] {
            return service.Created().size() == 1 &&
                   service.Created()[0]->log.Count("OnConnected") == 1;
        }));
        // The client leaves first: a close then has nothing to hand over, and the stop shows only
        // the listener's own waits.
        client.Close();
        ASSERT_TRUE(WaitFor([&] { return service.LiveHandlers() == 0; }));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(engine.Stop());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        EXPECT_LT(ms, 1000);
        EXPECT_EQ(1u, service.log.Count("OnStop"));
        EXPECT_EQ(buffers, GetLiveBufferCount());
        EXPECT_EQ(requests, GetLiveIoRequestCount());
    }
}

// An own-thread listener that removes itself from its own frame, with Stop right after: when Stop
// returns its OnStop has run, it is destroyed (its registry entry is gone) and its port is closed.
TEST(ListenerRegistration, SelfRemovedOwnThreadListenerEndsBeforeStopReturns) {
    Watchdog dog("SelfRemovedOwnThreadListenerEndsBeforeStopReturns", 60);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        RecordingService service;  // outlives the engine
        EngineRecorder engineHandler;
        Engine engine;
        const int32_t registered = ObjectRegistry::Instance().GetCount();
        ASSERT_TRUE(engine.Start(&engineHandler));
        std::atomic<bool> removed{false};
        IEngine* const e = &engine;
        service.onUpdate = [e, &service, &removed]() {
            if (!removed.exchange(true)) {
                e->RemoveService(&service);
            }
        };
        ASSERT_TRUE(engine.AddListener(&service, "127.0.0.1", 0, true));
        const int32_t port = Listener::GetLastAdded()->GetBoundPort();
        ASSERT_NE(0, port);
        ASSERT_TRUE(WaitFor([&] { return removed.load(); }));
        ASSERT_TRUE(engine.Stop());
        EXPECT_EQ(1u, service.log.Count("OnStop"));
        EXPECT_EQ("OnStop", service.log.Names().back());
        EXPECT_EQ(registered, ObjectRegistry::Instance().GetCount()) << "the listener still exists";
        Client client;
        EXPECT_FALSE(client.Connect(port)) << "its port still accepts";
    }
}

// A server that closed a connection (its side lingers in TIME_WAIT) can listen on the same port
// again at once: after a removal, and after a restart of the engine.
TEST(ListenerRegistration, SamePortAgainRightAfterAClose) {
    Watchdog dog("SamePortAgainRightAfterAClose", 60);
    RecordingService first;  // outlive the engine
    RecordingService second;
    RecordingService third;
    EngineRecorder engineHandler;
    Engine engine;
    ASSERT_TRUE(engine.Start(&engineHandler));
    first.SetupConnections([](RecordingConnection* h) {
        h->OnceIn("OnConnected", [](IConnection* c) { c->Close(1); });
    });
    ASSERT_TRUE(engine.AddListener(&first, "127.0.0.1", 0, false));
    const int32_t port = Listener::GetLastAdded()->GetBoundPort();
    ASSERT_NE(0, port);
    Client client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_TRUE(client.WaitClosed());
    ASSERT_TRUE(WaitFor([&] { return first.LiveHandlers() == 0 && first.Created().size() == 1; }));
    engine.RemoveService(&first);
    EXPECT_TRUE(engine.AddListener(&second, "127.0.0.1", port, false));
    ASSERT_TRUE(engine.Stop());
    ASSERT_TRUE(engine.Start(&engineHandler));
    EXPECT_TRUE(engine.AddListener(&third, "127.0.0.1", port, true));
    Client again;
    EXPECT_TRUE(again.Connect(port));
    ASSERT_TRUE(engine.Stop());
}

// Host names that cannot be resolved are refused (reason 194): nothing listens on every interface
// and nothing connects to whatever owns the port locally.
TEST_F(ListenerTest, UnresolvableNamesAreRefused) {
    Watchdog dog("UnresolvableNamesAreRefused", 60);
    PlainServer local;
    ASSERT_TRUE(local.Listen());
    RecordingService& service = Make<RecordingService>();
    ASSERT_TRUE(engine.AddService(&service, false));
    RecordingService& listening = Make<RecordingService>();
    RecordingConnection& outbound = Make<RecordingConnection>();
    RecordingConnection& forService = Make<RecordingConnection>();
    const char* const host = "no-such-host.invalid";
    struct Case {
        const char* name;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"AddListener, logic loop", [&] { return engine.AddListener(&listening, host, 0, false); }},
        {"AddListener, own thread", [&] { return engine.AddListener(&listening, host, 0, true); }},
        {"Connect", [&] { return engine.Connect(&outbound, host, local.Port()); }},
        {"ConnectForService",
         [&] { return engine.ConnectForService(&service, &forService, host, local.Port()); }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastFailure(0, 0);
        EXPECT_FALSE(c.call());
        int32_t reason = 0;
        GetLastFailureRecord(&reason, nullptr);
        EXPECT_EQ(CLOSE_UNRESOLVED_HOST, reason);
    }
    EXPECT_EQ(port::kInvalidSocket, local.Accept(300)) << "a refused connect reached the port";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(listening.log.Names(true).empty());
    EXPECT_TRUE(outbound.log.Names(true).empty());
    EXPECT_TRUE(forService.log.Names(true).empty());
}

}  // namespace
}  // namespace test
}  // namespace vlt
