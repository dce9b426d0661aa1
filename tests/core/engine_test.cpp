// The engine object and its logic loop: start-up and its refusal, the fixed-rate tick, services
// on the logic loop and on their own threads, shutdown and restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "buffer/BufferFactory.h"
#include "core/Engine.h"
#include "core/LastFailure.h"
#include "engine_leak_check.h"
#include "engine_recorders.h"
#include "engine_threads.h"
#include "engine_watchdog.h"
#include "io/IoRequest.h"
#include "io/IoWorker.h"
#include "port/socket_ops.h"

namespace vlt {
namespace {

using test::EngineRecorder;
using test::RecordingConnection;
using test::RecordingService;

using Clock = std::chrono::steady_clock;

double MsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

class EngineTest : public vlt_test::LeakChecked {
  protected:
    void TearDown() override {
        EXPECT_EQ(0, IoWorker::GetLiveCount());
        vlt_test::LeakChecked::TearDown();
    }
};

TEST_F(EngineTest, NeverStartedEngine) {
    vlt_test::Watchdog watchdog(30, "NeverStartedEngine");
    Engine engine;
    EXPECT_FALSE(engine.IsRunning());
    EXPECT_FALSE(engine.Stop());
    EXPECT_FALSE(engine.Wait());
    EXPECT_EQ(nullptr, engine.GetPort());
    EXPECT_FALSE(engine.AssociateSocket(0, 0));  // no port
    EXPECT_EQ(30, engine.GetInt(ES_TICKS_PER_SECOND));
    EXPECT_EQ(0, engine.GetInt(ES_INT_COUNT));
    EXPECT_EQ(0, engine.GetInt(-1));
    // Null handlers are refused rather than called.
    EXPECT_FALSE(engine.Start(nullptr));
    EXPECT_FALSE(engine.IsRunning());
    EXPECT_FALSE(engine.AddService(nullptr, false));
    EXPECT_FALSE(engine.AddService(nullptr, true));
    engine.RemoveService(nullptr);
}

TEST_F(EngineTest, StartupRefusedByTheHandler) {
    vlt_test::Watchdog watchdog(30, "StartupRefusedByTheHandler");
    Engine engine;
    RecordingService waiting;
    ASSERT_TRUE(engine.AddService(&waiting, true));

    EngineRecorder handler;
    int32_t liveWorkers = -1;
    int32_t listedWorkers = -1;
    bool hadPort = false;
    bool boundInvalid = true;
    handler.onStartup = [&]() {
        liveWorkers = IoWorker::GetLiveCount();
        listedWorkers = engine.GetWorkerCount();
        hadPort = engine.GetPort() != nullptr;
        boundInvalid = engine.AssociateSocket(port::kInvalidSocket, 0);
        return false;
    };
    EXPECT_FALSE(engine.Start(&handler));
    EXPECT_FALSE(engine.IsRunning());

    EXPECT_EQ(1, handler.Startups());
    EXPECT_EQ(Engine::WorkerCountForProcessors(), liveWorkers);
    EXPECT_EQ(Engine::WorkerCountForProcessors(), listedWorkers);
    EXPECT_EQ(2 * static_cast<int32_t>(zkit::zGetProcessorCount()) + 2, listedWorkers);
    EXPECT_TRUE(hadPort);
    EXPECT_FALSE(boundInvalid);
    // Workers stopped and destroyed, port closed, no tick and no shutdown.
    EXPECT_EQ(0, IoWorker::GetLiveCount());
    EXPECT_EQ(0, engine.GetWorkerCount());
    EXPECT_EQ(nullptr, engine.GetPort());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, handler.Updates());
    EXPECT_EQ(0, handler.Shutdowns());
    // The service added before stays suspended.
    EXPECT_EQ(0, waiting.Starts());
    EXPECT_FALSE(engine.Stop());

    // The engine can be started again, and the waiting service then runs.
    EngineRecorder accepting;
    ASSERT_TRUE(engine.Start(&accepting));
    EXPECT_TRUE(vlt_test::WaitFor([&]() { return waiting.Frames() > 0; }, 5000));
    EXPECT_TRUE(engine.Stop());
    EXPECT_EQ(1, waiting.Stops());
    EXPECT_EQ(1, accepting.Shutdowns());
}

TEST_F(EngineTest, TicksThirtyTimesASecondWithA33msPeriod) {
    vlt_test::Watchdog watchdog(30, "TicksThirtyTimesASecond");
    Engine engine;
    EngineRecorder handler;
    ASSERT_TRUE(engine.Start(&handler));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(engine.Stop());

    std::vector<Clock::time_point> begins;
    for (const EngineRecorder::Tick& tick : handler.Ticks()) {
        begins.push_back(tick.begin);
    }
    ASSERT_GE(begins.size(), 20u);
    // Ticks in the first full second: at the 33 ms period that is 30 or 31; a loaded machine
    // may lose some, never gain.
    int inFirstSecond = 0;
    for (const Clock::time_point& t : begins) {
        if (MsBetween(begins[0], t) < 1000.0) {
            ++inFirstSecond;
        }
    }
    EXPECT_LE(inFirstSecond, 31);
    EXPECT_GE(inFirstSecond, 24);
    // No tick starts before the period since the previous one has passed (the clock counts whole
    // milliseconds, hence 32).
    for (size_t i = 1; i < begins.size(); ++i) {
        EXPECT_GE(MsBetween(begins[i - 1], begins[i]), 32.0) << "tick " << i;
    }
    const double mean = MsBetween(begins.front(), begins.back()) / (begins.size() - 1);
    EXPECT_GE(mean, 32.5);
    EXPECT_LE(mean, 38.0);
    EXPECT_EQ(1, handler.Shutdowns());
}

TEST_F(EngineTest, SlowTickIsFollowedAtOnceByTheNext) {
    vlt_test::Watchdog watchdog(30, "SlowTickIsFollowedAtOnce");
    Engine engine;
    EngineRecorder handler;
    std::atomic<int> calls(0);
    handler.onUpdate = [&]() {
        if (calls.fetch_add(1) == 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    };
    ASSERT_TRUE(engine.Start(&handler));
    ASSERT_TRUE(vlt_test::WaitFor([&]() { return handler.Updates() >= 10; }, 5000));
    ASSERT_TRUE(engine.Stop());

    const std::vector<EngineRecorder::Tick> ticks = handler.Ticks();
    // The slow tick (index 5) ends after the period: the next begins without a sleep.
    EXPECT_GE(MsBetween(ticks[5].begin, ticks[5].end), 40.0);
    EXPECT_LT(MsBetween(ticks[5].end, ticks[6].begin), 8.0);
    // Missed time is not made up: the tick after that sleeps a whole period again.
    EXPECT_GE(MsBetween(ticks[6].begin, ticks[7].begin), 32.0);
    // A normal tick leaves most of the period to the sleep.
    EXPECT_GE(MsBetween(ticks[3].end, ticks[4].begin), 25.0);
}

TEST_F(EngineTest, SecondStartWhileRunningIsRefusedAndKeepsTheHandler) {
    vlt_test::Watchdog watchdog(30, "SecondStartWhileRunning");
    Engine engine;
    EngineRecorder first;
    EngineRecorder second;
    ASSERT_TRUE(engine.Start(&first));
    EXPECT_TRUE(engine.IsRunning());
    EXPECT_FALSE(engine.Start(&second));
    EXPECT_TRUE(engine.IsRunning());
    const int before = first.Updates();
    EXPECT_TRUE(vlt_test::WaitFor([&]() { return first.Updates() > before + 2; }, 5000));
    ASSERT_TRUE(engine.Stop());
    EXPECT_FALSE(engine.IsRunning());
    EXPECT_EQ(0, second.Startups());
    EXPECT_EQ(0, second.Updates());
    EXPECT_EQ(0, second.Shutdowns());
    EXPECT_EQ(1, first.Shutdowns());
    EXPECT_FALSE(engine.Stop());
}

TEST_F(EngineTest, OwnThreadServicesWaitForStartupAndStartWithinASecondWhenAddedLater) {
    vlt_test::Watchdog watchdog(30, "OwnThreadServices");
    Engine engine;
    RecordingService early;
    RecordingService duringStartup;
    RecordingService late;
    ASSERT_TRUE(engine.AddService(&early, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, early.Starts());  // suspended until start-up

    EngineRecorder handler;
    handler.onStartup = [&]() {
        EXPECT_TRUE(engine.AddService(&duringStartup, true));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(0, early.Starts());
        EXPECT_EQ(0, duringStartup.Starts());
        return true;
    };
    ASSERT_TRUE(engine.Start(&handler));
    ASSERT_TRUE(vlt_test::WaitFor([&]() { return early.Frames() > 0; }, 5000));
    ASSERT_TRUE(vlt_test::WaitFor([&]() { return duringStartup.Frames() > 0; }, 5000));
    EXPECT_GE(MsBetween(handler.StartupReturned(), early.Started()), 0.0);
    EXPECT_GE(MsBetween(handler.StartupReturned(), duringStartup.Started()), 0.0);
    // Resumed right after OnStartup, not by the once-per-second check.
    EXPECT_LT(MsBetween(handler.StartupReturned(), early.Started()), 500.0);
    EXPECT_LT(MsBetween(handler.StartupReturned(), duringStartup.Started()), 500.0);
    EXPECT_NE(std::this_thread::get_id(), early.StartThread());

    const Clock::time_point added = Clock::now();
    ASSERT_TRUE(engine.AddService(&late, true));
    ASSERT_TRUE(vlt_test::WaitFor([&]() { return late.Frames() > 0; }, 3000));
    EXPECT_LE(MsBetween(added, late.Started()), 1300.0);

    // Its own frames run at the engine's rate.
    const int at = late.Frames();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int frames = late.Frames() - at;
    EXPECT_GE(frames, 10);
    EXPECT_LE(frames, 17);

    ASSERT_TRUE(engine.Stop());
    EXPECT_EQ(1, early.Stops());
    EXPECT_EQ(1, duringStartup.Stops());
    EXPECT_EQ(1, late.Stops());
}

TEST_F(EngineTest, LoopServiceStartsOnTheCallerAndTicksOnTheLogicThread) {
    vlt_test::Watchdog watchdog(30, "LoopService");
    Engine engine;
    EngineRecorder handler;
    ASSERT_TRUE(engine.Start(&handler));
    RecordingService service;
    ASSERT_TRUE(engine.AddService(&service, false));
    EXPECT_EQ(1, service.Starts());  // before AddService returned
    EXPECT_EQ(std::this_thread::get_id(), service.StartThread());
    ASSERT_TRUE(vlt_test::WaitFor([&]() { return service.Frames() >= 3; }, 5000));
    ASSERT_TRUE(engine.Stop());
    EXPECT_EQ(1, service.Stops());
    // Ticks stop with the engine.
    const int updates = service.Frames();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(updates, service.Frames());
}

TEST_F(EngineTest, RemoveServiceFromBothLists) {
    vlt_test::Watchdog watchdog(30, "RemoveServiceFromBothLists");
    Engine engine;
    EngineRecorder handler;
    ASSERT_TRUE(engine.Start(&handler));

    // Two services with the same handler: the own-thread one goes first, then the loop one.
    RecordingService shared;
    RecordingService other;
    ASSERT_TRUE(engine.AddService(&shared, false));
    ASSERT_TRUE(engine.AddService(&shared, true));
    ASSERT_TRUE(engine.AddService(&other, true));
    ASSERT_TRUE(vlt_test::WaitFor([&]() { return shared.Starts() == 2; }, 3000));

    engine.RemoveService(&shared);  // the own-thread one: its thread runs Stop and ends
    EXPECT_EQ(1, shared.Stops());
    engine.RemoveService(&shared);  // then the loop one, stopped on this thread
    EXPECT_EQ(2, shared.Stops());
    const int updates = shared.Frames();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(updates, shared.Frames());  // neither is ticked any more

    RecordingService unknown;
    engine.RemoveService(&unknown);  // ignored
    EXPECT_EQ(0, unknown.Stops());
    EXPECT_TRUE(vlt_test::WaitFor([&]() { return other.Frames() > 0; }, 3000));
    EXPECT_EQ(0, other.Stops());

    engine.RemoveService(&other);
    EXPECT_EQ(1, other.Stops());
    ASSERT_TRUE(engine.Stop());
    EXPECT_EQ(2, shared.Stops());
    EXPECT_EQ(1, other.Stops());

    // An own-thread service removed before its thread ever ran is stopped all the same.
    Engine idle;
    RecordingService suspended;
    ASSERT_TRUE(idle.AddService(&suspended, true));
    idle.RemoveService(&suspended);
    EXPECT_EQ(1, suspended.Starts());
    EXPECT_EQ(0, suspended.Frames());
    EXPECT_EQ(1, suspended.Stops());
}

// Callbacks on the logic thread may remove services of the logic loop while the tick walks that
// list: the next service in the walk, and the one being ticked itself (from its OnUpdate).
TEST_F(EngineTest, LoopServicesRemovedFromCallbacksDuringTheTick) {
    vlt_test::Watchdog watchdog(30, "LoopServicesRemovedFromCallbacks");
    Engine engine;
    EngineRecorder handler;
    ASSERT_TRUE(engine.Start(&handler));
    RecordingService later;  // ticked after `first`: first in, so further from the head
    RecordingService first;
    RecordingService bystander;
    ASSERT_TRUE(engine.AddService(&bystander, false));
    ASSERT_TRUE(engine.AddService(&later, false));
    first.onUpdate = [&]() {
        const int n = first.Frames();
        if (n == 2) {
            engine.RemoveService(&later);
        } else if (n == 5) {
            engine.RemoveService(&first);
        }
    };
    ASSERT_TRUE(engine.AddService(&first, false));
    ASSERT_TRUE(vlt_test::WaitFor([&]() { return first.Stops() == 1; }, 5000));
    const int laterUpdates = later.Frames();
    const int bystanderUpdates = bystander.Frames();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(1, later.Stops());
    EXPECT_EQ(5, first.Frames());
    EXPECT_EQ(laterUpdates, later.Frames());
    EXPECT_GT(bystander.Frames(), bystanderUpdates);  // the walk went on past them
    ASSERT_TRUE(engine.Stop());
    EXPECT_EQ(1, first.Stops());
    EXPECT_EQ(1, later.Stops());
    EXPECT_EQ(1, bystander.Stops());
}

// A service on its own thread may remove itself from its own callback: the thread cannot wait
// for itself, so it ends after the frame and is destroyed later.
TEST_F(EngineTest, OwnThreadServiceRemovesItselfFromItsCallback) {
    vlt_test::Watchdog watchdog(30, "OwnThreadServiceRemovesItself");
    Engine engine;
    EngineRecorder handler;
    RecordingService self;
    RecordingService other;
    self.onUpdate = [&]() {
        if (self.Frames() == 3) {
            engine.RemoveService(&self);
        }
    };
    ASSERT_TRUE(engine.AddService(&self, true));
    ASSERT_TRUE(engine.AddService(&other, true));
    ASSERT_TRUE(engine.Start(&handler));
    ASSERT_TRUE(vlt_test::WaitFor([&]() { return self.Stops() == 1; }, 5000));
    EXPECT_EQ(3, self.Frames());
    engine.RemoveService(&self);  // gone already: nothing happens
    // The logic loop reaps it within its once-per-second check; the engine runs on.
    const int frames = handler.Updates();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_GT(handler.Updates(), frames + 20);
    EXPECT_GT(other.Frames(), 3);
    ASSERT_TRUE(engine.Stop());
    EXPECT_EQ(1, self.Stops());
    EXPECT_EQ(3, self.Frames());
    EXPECT_EQ(1, other.Stops());
}

// Completions whose owner is gone, posted while the engine runs and while it shuts down, are all
// reclaimed across several start/stop cycles: the buffers and requests come back.
TEST_F(EngineTest, RestartCyclesLeakNothing) {
    vlt_test::Watchdog watchdog(60, "RestartCyclesLeakNothing");
    Engine engine;
    const uint32_t orphansBefore = GetBufferReleaseCount(RC_ORPHAN_SUCCESS);
    uint32_t posted = 0;
    for (int cycle = 0; cycle < 4; ++cycle) {
        SCOPED_TRACE(cycle);
        EngineRecorder handler;
        auto postOrphans = [&](int count) {
            for (int i = 0; i < count; ++i) {
                IoRequest* request = NewIoRequest();
                ASSERT_NE(nullptr, request);
                request->m_pBuffer = GetBufferCreator(0)(0);
                request->m_pBuffer->SetNext(GetBufferFactory().Obtain());
                request->m_uRegistryId = 0;  // no object has id 0
                ASSERT_TRUE(port::PostCompletion(engine.GetPort(), 1, 0, &request->m_overlapped));
                ++posted;
            }
        };
        handler.onUpdate = [&]() { postOrphans(20); };
        handler.onShutdown = [&]() { postOrphans(500); };
        RecordingService loop;
        RecordingService own;
        ASSERT_TRUE(engine.AddService(&loop, false));
        ASSERT_TRUE(engine.AddService(&own, true));
        ASSERT_TRUE(engine.Start(&handler));
        ASSERT_TRUE(vlt_test::WaitFor([&]() { return handler.Updates() >= 5; }, 5000));
        ASSERT_TRUE(engine.Stop());
        EXPECT_EQ(nullptr, engine.GetPort());
        EXPECT_EQ(0, IoWorker::GetLiveCount());
        EXPECT_EQ(1, loop.Stops());
        EXPECT_EQ(1, own.Stops());
        ExpectNothingLeaked();
    }
    EXPECT_EQ(2 * posted, GetBufferReleaseCount(RC_ORPHAN_SUCCESS) - orphansBefore);
}

// A listening loopback socket made with the layer's calls; the test is the peer.
struct PeerListener {
    PeerListener() {
        handle = port::SockCreate(port::kAfInet, port::kSockStream, port::kIpProtoTcp);
        port::SockAddrIn address = {};
        address.family = port::kAfInet;
        address.address = port::ParseDottedAddress("127.0.0.1");
        ok = handle != port::kInvalidSocket && port::SockBind(handle, address) == 0 &&
             port::SockListen(handle, 8) == 0 && port::SockGetSockName(handle, &address) == 0;
        number = port::NetToHost16(address.port);
    }
    ~PeerListener() {
        for (SocketHandle peer : peers) {
            port::SockClose(peer);
        }
        port::SockClose(handle);
    }
    SocketHandle handle = port::kInvalidSocket;
    bool ok = false;
    int32_t number = 0;
    std::vector<SocketHandle> peers;
};

// Outbound connections with receives outstanding and data delivered, torn down by the shutdown,
// cycle after cycle: every buffer and request comes back.
TEST_F(EngineTest, RestartCyclesWithConnectionsLeakNothing) {
    vlt_test::Watchdog watchdog(60, "RestartCyclesWithConnectionsLeakNothing");
    Engine engine;
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        PeerListener peer;
        ASSERT_TRUE(peer.ok);
        EngineRecorder handler;
        ASSERT_TRUE(engine.Start(&handler));
        RecordingConnection first;
        RecordingConnection second;
        ASSERT_TRUE(engine.Connect(&first, "127.0.0.1", peer.number));
        ASSERT_TRUE(engine.Connect(&second, "127.0.0.1", peer.number));
        for (int i = 0; i < 2; ++i) {
            SocketHandle accepted = port::SockAccept(peer.handle, nullptr);
            ASSERT_NE(port::kInvalidSocket, accepted);
            peer.peers.push_back(accepted);
        }
        ASSERT_TRUE(vlt_test::WaitFor(
            [&]() { return first.Calls("OnConnected") == 1 && second.Calls("OnConnected") == 1; },
            5000));
        for (SocketHandle s : peer.peers) {
            ASSERT_EQ(4, port::SockSend(s, "ping", 4));
        }
        ASSERT_TRUE(vlt_test::WaitFor(
            [&]() {
                return first.log.Received().size() == 4u && second.log.Received().size() == 4u;
            },
            5000));
        ASSERT_TRUE(engine.Stop());
        // Shutdown closes them with reason 0 and announces them.
        EXPECT_EQ(1, first.Calls("OnDisconnected"));
        EXPECT_EQ(0, first.LastReason());
        EXPECT_EQ(1, second.Calls("OnDisconnected"));
        EXPECT_EQ(0, second.LastReason());
        EXPECT_EQ(0, IoWorker::GetLiveCount());
        ExpectNothingLeaked();
    }
}

// A service that removes itself from its own thread, with Stop called right after the removal:
// when Stop returns the service's OnStop has returned and its thread is gone; no engine thread is
// left, and a restart finds nothing of it.
TEST_F(EngineTest, SelfRemovedOwnThreadServiceEndsBeforeStopReturns) {
    vlt_test::Watchdog watchdog(60, "SelfRemovedOwnThreadServiceEndsBeforeStopReturns");
    const int threadsBefore = vlt_test::CountProcessThreads();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Engine engine;
        EngineRecorder handler;
        RecordingService self;
        std::atomic<bool> removed{false};
        std::atomic<bool> stopReturned{false};
        self.onUpdate = [&]() {
            if (!removed.exchange(true)) {
                engine.RemoveService(&self);
            }
        };
        // Its OnStop takes a while, and notes when it is about to return.
        RecordingService slow;
        slow.onStop = [&]() {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stopReturned = true;
        };
        slow.onUpdate = [&]() {
            if (!removed.exchange(true)) {
                engine.RemoveService(&slow);
            }
        };
        // Rounds 0 and 2: the slow service removes itself; round 1: the plain one.
        ASSERT_TRUE(
            engine.AddService(round == 1 ? static_cast<IServiceHandler*>(&self) : &slow, true));
        ASSERT_TRUE(engine.Start(&handler));
        ASSERT_TRUE(vlt_test::WaitFor([&]() { return removed.load(); }, 5000));
        ASSERT_TRUE(engine.Stop());
        if (round == 1) {
            EXPECT_EQ(1, self.Stops());
        } else {
            EXPECT_TRUE(stopReturned.load()) << "OnStop still running after Stop returned";
            EXPECT_EQ(1, slow.Stops());
        }
        if (threadsBefore > 0) {
            EXPECT_EQ(threadsBefore, vlt_test::CountProcessThreads());
        }
        // A second start and stop meets nothing of the removed service.
        ASSERT_TRUE(engine.Start(&handler));
        ASSERT_TRUE(engine.Stop());
        EXPECT_EQ(1, round == 1 ? self.Stops() : slow.Stops());
        EXPECT_EQ(1, round == 1 ? self.Starts() : slow.Starts());
    }
}

// Every thread the engine started (logic thread, I/O workers, service threads) is gone when Stop
// returns, across restarts.
TEST_F(EngineTest, NoEngineThreadOutlivesStop) {
    vlt_test::Watchdog watchdog(60, "NoEngineThreadOutlivesStop");
    const int before = vlt_test::CountProcessThreads();
    if (before < 0) {
        GTEST_SKIP() << "no thread list to count here";
    }
    Engine engine;
    EngineRecorder handler;
    RecordingService own;
    RecordingService loop;
    ASSERT_TRUE(engine.AddService(&own, true));
    ASSERT_TRUE(engine.AddService(&loop, false));
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(engine.Start(&handler));
        EXPECT_GT(vlt_test::CountProcessThreads(), before + Engine::WorkerCountForProcessors());
        ASSERT_TRUE(engine.Stop());
        EXPECT_EQ(before, vlt_test::CountProcessThreads()) << "round " << round;
        ASSERT_TRUE(engine.AddService(&own, true));
    }
    engine.RemoveService(&own);
    EXPECT_EQ(before, vlt_test::CountProcessThreads());
}

// Starts racing the first one: another thread's and OnStartup's own (through the re-entrant start
// lock) are refused, and every Start returns.
TEST_F(EngineTest, RacingStartsAllReturn) {
    vlt_test::Watchdog watchdog(60, "RacingStartsAllReturn");
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Engine engine;
        EngineRecorder handler;
        EngineRecorder other;
        std::atomic<int> refused{0};
        std::thread racer;
        handler.onStartup = [&]() {
            racer = std::thread([&]() { refused += engine.Start(&other) ? 0 : 1; });
            refused += engine.Start(&other) ? 0 : 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 * 20));
            return true;
        };
        ASSERT_TRUE(engine.Start(&handler));
        racer.join();
        EXPECT_EQ(2, refused.load());
        EXPECT_TRUE(engine.IsRunning());
        ASSERT_TRUE(engine.Stop());
        EXPECT_EQ(0, other.Startups());
    }
}

// A null handler is refused by every registration, with reason 195 in the thread's failure record,
// and the engine runs on (nothing of it is ever called).
TEST_F(EngineTest, NullHandlersAreRefused) {
    vlt_test::Watchdog watchdog(30, "NullHandlersAreRefused");
    Engine engine;
    EngineRecorder handler;
    RecordingService service;
    ASSERT_TRUE(engine.AddService(&service, false));
    ASSERT_TRUE(engine.Start(&handler));
    struct Case {
        const char* name;
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"AddService, logic loop", [&]() { return engine.AddService(nullptr, false); }},
        {"AddService, own thread", [&]() { return engine.AddService(nullptr, true); }},
        {"AddListener, logic loop",
         [&]() { return engine.AddListener(nullptr, "127.0.0.1", 0, false); }},
        {"AddListener, own thread",
         [&]() { return engine.AddListener(nullptr, "127.0.0.1", 0, true); }},
        {"Connect", [&]() { return engine.Connect(nullptr, "127.0.0.1", 1); }},
        {"ConnectForService, connection",
         [&]() { return engine.ConnectForService(&service, nullptr, "127.0.0.1", 1); }},
        {"ConnectForService, service", [&]() {
             RecordingConnection connection;
             return engine.ConnectForService(nullptr, &connection, "127.0.0.1", 1);
         }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastFailure(0, 0);
        EXPECT_FALSE(c.call());
        int32_t reason = 0;
        GetLastFailureRecord(&reason, nullptr);
        EXPECT_EQ(CLOSE_NULL_HANDLER, reason);
    }
    const int frames = service.Frames();
    ASSERT_TRUE(vlt_test::WaitFor([&]() { return service.Frames() > frames + 5; }, 5000));
    ASSERT_TRUE(engine.Stop());
    EXPECT_EQ(1, service.Stops());
}

}  // namespace
}  // namespace vlt
