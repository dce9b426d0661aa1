// The second interface end to end: settings a host sets (ranges, restarts, their effects on real
// sockets), the statistics against the test's own counts, a listener's port, the reason of a
// refused registration, the engine log and the connection's appended slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "EngineFixture.h"
#include "conn/Connection.h"
#include "conn/ConnectionFacade.h"
#include "conn/LingerSet.h"

namespace vlt {
namespace test {
namespace {

// Holds a service's frames in its OnUpdate until released; released at the latest when the
// test's scope ends, so that a failed assertion cannot leave the logic loop held for the
// fixture's Stop.
class FrameHold {
  public:
    ~FrameHold() { Release(); }
    // The service's OnUpdate: waits while held; notes that a frame reached it.
    void Wait() {
        // Polls once a millisecond, so Release and Engage have only flags to store. m_bHeld is set
        // inside the loop: a frame that passes while nothing is held leaves it false, and a true
        // IsHeld means that some frame has stopped here since the last Engage, even if it has been
        // released since.
        while (m_bHold.load()) {
            m_bHeld = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    bool IsHeld() const { return m_bHeld.load(); }
    void Release() { m_bHold = false; }
    // Holds again from the next Wait on.
    void Engage() {
        // Release does not reset m_bHeld, so the mark an earlier hold left is wiped here, before
        // the new hold begins. Otherwise IsHeld could report a frame that has long gone on.
        m_bHeld = false;
        m_bHold = true;
    }

  private:
    // Starts held, so a service wired to Wait stops in its first frame without a call to Engage. A
    // test that needs the early frames to run must call Release before it listens.
    std::atomic<bool> m_bHold{true};
    std::atomic<bool> m_bHeld{false};
};

// Gives the tests the engine through its IEngine2 interface, with a restart, a statistics snapshot
// and a way to the socket behind a connection. The engine, its handler and the most recent
// listener come from EngineFixture.
class Engine2Test : public EngineFixture {
  protected:
    IEngine2& Api() { return engine; }

    // Restarts the engine, so that engine-wide settings take effect.
    void Restart() {
        // A failed assertion here leaves only this helper: the Start is skipped and the failure
        // recorded, but the calling test goes on with its next statement.
        ASSERT_TRUE(engine.Stop());
        ASSERT_TRUE(engine.Start(&engineHandler));
    }

    EngineStats Stats() {
        EngineStats stats;
        memset(&stats, 0, sizeof(stats));
        // GetStats writes no more bytes than size names, so size must be set before the call. The
        // zeroing above makes a field that was not written read as 0.
        stats.size = sizeof(stats);
        EXPECT_TRUE(Api().GetStats(&stats));
        return stats;
    }

    // The engine's socket behind a connection handed to the application.
    static SocketHandle HandleOf(IConnection* connection) {
        // Nothing checks this cast at run time: the argument must be a connection that the engine
        // itself handed to a handler, because those are ConnectionFacade objects.
        return static_cast<ConnectionFacade*>(connection)->GetConnection()->GetHandle();
    }
};

// ---- settings: ranges, defaults, restarts ----

struct RangeRow {
    int32_t index;
    int32_t defaultValue;
    int32_t minimum;
    int32_t maximum;
};

// Both bounds are inclusive. For the two size classes they are the outer limits only: values
// inside them are refused as well, which the test checks after its loop.
const RangeRow kRanges[] = {
    {ES_RECV_POSTS, 1, 0, 64},
    {ES_MAX_SENDS, 8, 1, 1024},
    {ES_FLUSH_INTERVAL, 0, 0, 10000},
    {ES_SEND_BATCH, 0, 0, 65536},
    {ES_RECV_CLASS, 2, 0, 1 << 20},
    {ES_SEND_CLASS, 2, 0, 1 << 20},
    {ES_RECV_DELIVERY, 0, 0, 1},
    {ES_TICKS_PER_SECOND, 30, 1, 1000},
    {ES_ACCEPTS_PER_LISTENER, 32, 1, 1024},
    {ES_ANNOUNCE_PER_FRAME, 1, 1, 1 << 20},
    {ES_SEND_CAP, 4 << 20, 0, 0x7FFFFFFF},
    {ES_CLOSE_LINGER_MS, 5000, 0, 86400000},
    {ES_TCP_NODELAY, 0, 0, 1},
    {ES_KEEPALIVE_S, 0, 0, 32767},
    {ES_IDLE_TIMEOUT_MS, 0, 0, 86400000},
    {ES_CONNECT_TIMEOUT_MS, 0, 0, 86400000},
    {ES_MAX_CONNECTIONS, 0, 0, 1 << 20},
    {ES_RECV_QUEUE_LIMIT, 256, 1, 65536},
    {ES_LISTEN_BACKLOG, 0, 0, 65535},
    {ES_IO_WORKERS, 0, 0, 256},
    {ES_PORT_BACKEND, 0, 0, 2},
    {ES_UPDATE_AT_FRAME_END, 0, 0, 1},
};

TEST_F(Engine2Test, EverySettingHasItsDefaultAndRefusesValuesOutsideItsRange) {
    // Counts the indexes from the first setting to the last, both included, and compares that with
    // the 22 rows. A setting added between the two without a row here fails the test before any
    // range is tried.
    ASSERT_EQ(static_cast<size_t>(ES_UPDATE_AT_FRAME_END - ES_RECV_POSTS + 1),
              sizeof(kRanges) / sizeof(kRanges[0]));
    for (const RangeRow& row : kRanges) {
        SCOPED_TRACE(row.index);
        EXPECT_EQ(row.defaultValue, Api().GetSetting(row.index));
        // At INT32_MIN the subtraction would overflow a signed integer, which is undefined
        // behaviour, so such a row would skip the probe. The mirrored guard below is needed in
        // practice: the maximum of ES_SEND_CAP, 0x7FFFFFFF, is INT32_MAX.
        if (row.minimum > INT32_MIN) {
            EXPECT_FALSE(Api().SetSetting(row.index, row.minimum - 1));
            EXPECT_EQ(row.defaultValue, Api().GetSetting(row.index)) << "a refusal changed it";
        }
        if (row.maximum < INT32_MAX) {
            EXPECT_FALSE(Api().SetSetting(row.index, row.maximum + 1));
            EXPECT_EQ(row.defaultValue, Api().GetSetting(row.index));
        }
        // The minimum in each row is 0 or 1, so this lowest possible value must be refused for all
        // of them. The two bounds themselves must then be accepted and read back unchanged.
        EXPECT_FALSE(Api().SetSetting(row.index, INT32_MIN));
        EXPECT_TRUE(Api().SetSetting(row.index, row.minimum));
        EXPECT_EQ(row.minimum, Api().GetSetting(row.index));
        EXPECT_TRUE(Api().SetSetting(row.index, row.maximum));
        EXPECT_EQ(row.maximum, Api().GetSetting(row.index));
        // Puts the default back so that the checks after the loop do not run on an engine left at
        // its extreme values.
        EXPECT_TRUE(Api().SetSetting(row.index, row.defaultValue));
    }
    // Size classes: the five fixed ones, or a heap capacity of at least 256 bytes.
    for (int32_t index : {int32_t(ES_RECV_CLASS), int32_t(ES_SEND_CLASS)}) {
        // 4 is the last fixed class and 256 the smallest heap capacity, so 5 and 255 are the two
        // ends of the gap between them. The closing 2 is the default from the table.
        EXPECT_TRUE(Api().SetSetting(index, 4));
        EXPECT_FALSE(Api().SetSetting(index, 5));
        EXPECT_FALSE(Api().SetSetting(index, 255));
        EXPECT_TRUE(Api().SetSetting(index, 256));
        EXPECT_TRUE(Api().SetSetting(index, 2));
    }
    // Indexes without meaning, or outside the record, are unknown: refused and read as 0.
    for (int32_t index : {-1, 0, 1, 2, 3, int32_t(ES_UPDATE_AT_FRAME_END + 1), 1000}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(Api().SetSetting(index, 0));
        EXPECT_EQ(0, Api().GetSetting(index));
    }
    EXPECT_FALSE(Api().SetTextSetting(1, "x.log"));
    EXPECT_FALSE(Api().SetTextSetting(-1, "x.log"));
    EXPECT_TRUE(Api().SetTextSetting(ES_LOG_PATH, nullptr));
    EXPECT_STREQ("", engine.GetSettings().GetText(ES_LOG_PATH));
}

// Notes the worker count at each start-up, on the logic thread, which owns the workers.
class WorkerCounter final : public IEngineHandler {
  public:
    explicit WorkerCounter(Engine* engine) : m_pEngine(engine) {}
    bool OnStartup() override {
        workers = m_pEngine->GetWorkerCount();
        return true;
    }
    void OnShutdown() override {}
    void OnUpdate() override {}
    // Stays -1 until OnStartup has run. It is atomic because the logic thread writes it and the
    // test's thread reads it.
    std::atomic<int32_t> workers{-1};

  private:
    Engine* m_pEngine;
};

TEST_F(Engine2Test, HostSettingsSurviveARestartAndEngineWideOnesApplyAtIt) {
    Watchdog dog(60);
    WorkerCounter& counter = Make<WorkerCounter>(&engine);
    auto restart = [&]() {
        counter.workers = -1;
        EXPECT_TRUE(engine.Stop());
        EXPECT_TRUE(engine.Start(&counter));
        return counter.workers.load();
    };
    auto framesInOneSecond = [&]() {
        const EngineStats first = Stats();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        return Stats().frames - first.frames;
    };
    ASSERT_TRUE(Api().SetSetting(ES_IO_WORKERS, 3));
    ASSERT_TRUE(Api().SetSetting(ES_TICKS_PER_SECOND, 100));
    ASSERT_TRUE(Api().SetSetting(ES_IDLE_TIMEOUT_MS, 4321));
    // Engine-wide: the running loop keeps its 30 frames a second until the next start.
    EXPECT_LT(framesInOneSecond(), 45u);
    EXPECT_EQ(3, restart());
    EXPECT_EQ(3u, Stats().ioWorkers);
    EXPECT_EQ(100, Api().GetSetting(ES_TICKS_PER_SECOND));
    EXPECT_EQ(4321, Api().GetSetting(ES_IDLE_TIMEOUT_MS));
    EXPECT_GT(framesInOneSecond(), 60u);

    // A second restart keeps them too; the default comes back only when the host sets it.
    EXPECT_EQ(3, restart());
    ASSERT_TRUE(Api().SetSetting(ES_IO_WORKERS, 0));
    EXPECT_EQ(Engine::WorkerCountForProcessors(), restart());
    EXPECT_EQ(static_cast<uint32_t>(Engine::WorkerCountForProcessors()), Stats().ioWorkers);
}

TEST_F(Engine2Test, ThePortBackendSetByTheHostIsTheOneTheNextStartUses) {
    Watchdog dog(60);
    ASSERT_TRUE(Api().SetSetting(ES_PORT_BACKEND, port::kBackendEpoll));
    Restart();
#if defined(_WIN32)
    // Ignored on Windows: the system's completion port is the only one.
    EXPECT_STREQ("iocp", port::GetBackendName());
    EXPECT_EQ(static_cast<uint32_t>(port::kBackendIocp), Stats().backend);
#else
    EXPECT_STREQ("epoll", port::GetBackendName());
    EXPECT_EQ(static_cast<uint32_t>(port::kBackendEpoll), Stats().backend);
    // io_uring where this kernel gives it what it needs, else the best available stays epoll.
    const bool uring = port::SelectBackend(port::kBackendUring);
    ASSERT_TRUE(Api().SetSetting(ES_PORT_BACKEND, port::kBackendUring));
    Restart();
    EXPECT_STREQ(uring ? "io_uring" : "epoll", port::GetBackendName());
    const uint32_t chosen = uring ? port::kBackendUring : port::kBackendEpoll;
    EXPECT_EQ(chosen, Stats().backend);
    // A port made elsewhere in the process on the other backend is not the engine's.
    ASSERT_TRUE(port::SelectBackend(port::kBackendEpoll));
    port::Port* other = port::CreatePort();
    ASSERT_NE(nullptr, other);
    port::ClosePort(other);
    ASSERT_TRUE(port::SelectBackend(port::kBackendBest));
    EXPECT_EQ(chosen, Stats().backend);
#endif
    // The engine still serves on the backend it chose.
    RecordingService& service = Make<RecordingService>();
    service.m_bEcho = true;
    const int32_t port = Listen(&service, false);
    ASSERT_NE(0, port);
    Client client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.SendText("backend"));
    EXPECT_EQ("backend", client.ReceiveExactly(7));
}

TEST_F(Engine2Test, AServiceCopiesTheRecordWhenItIsAdded) {
    RecordingService& early = Make<RecordingService>();
    RecordingService& late = Make<RecordingService>();
    // 7 and 9 differ from each other and from the default of 1, so the value a listener reports
    // tells at which moment its copy was made.
    ASSERT_TRUE(Api().SetSetting(ES_ANNOUNCE_PER_FRAME, 7));
    ASSERT_NE(0, Listen(&early, false));
    // Listen leaves the newest listener in the fixture's member, so the first one has to be saved
    // before the second call. After that call the member stands for the listener of the later
    // service.
    Listener* earlyListener = listener;
    ASSERT_TRUE(Api().SetSetting(ES_ANNOUNCE_PER_FRAME, 9));
    ASSERT_NE(0, Listen(&late, false));
    EXPECT_EQ(7, earlyListener->GetSettings().GetInt(ES_ANNOUNCE_PER_FRAME));
    EXPECT_EQ(9, listener->GetSettings().GetInt(ES_ANNOUNCE_PER_FRAME));
    // Settings only exposed here reach the record that the connections' code reads.
    for (int32_t index : {int32_t(ES_SEND_CAP), int32_t(ES_CLOSE_LINGER_MS),
                          int32_t(ES_RECV_QUEUE_LIMIT), int32_t(ES_LISTEN_BACKLOG)}) {
        // 1234 lies inside the range of all four settings and equals none of their defaults, so
        // reading it back shows that this call stored it.
        ASSERT_TRUE(Api().SetSetting(index, 1234));
        EXPECT_EQ(1234, engine.GetSettings().GetInt(index));
    }
}

// ---- the settings' effects ----

// Connects `count` clients in batches that the listener drains before the next one, so that no
// batch overflows the listen backlog.
void ConnectClients(std::vector<std::unique_ptr<Client>>* clients, int32_t port, int count,
                    const std::function<uint64_t()>& accepted) {
    // Waits after each full batch only: with a count that is not a multiple of 50, the last
    // clients may still be unaccepted on return. A failed assertion leaves this helper, not the
    // test, so the caller may also be left with fewer clients than it asked for.
    const int kBatch = 50;
    for (int i = 0; i < count; ++i) {
        clients->push_back(std::unique_ptr<Client>(new Client()));
        ASSERT_TRUE(clients->back()->Connect(port)) << "client " << i;
        if ((i + 1) % kBatch == 0) {
            // The callback gives a running total, so the target is the number connected so far and
            // not the batch size: 50 after the first batch, 100 after the second. This holds if
            // the count was 0 when the helper was called.
            const uint64_t want = static_cast<uint64_t>(i + 1);
            ASSERT_TRUE(WaitFor([&] { return accepted() >= want; }, 10000)) << "client " << i;
        }
    }
}

TEST_F(Engine2Test, ManyClientsAreAnnouncedQuicklyWithMoreAnnouncementsPerFrame) {
    Watchdog dog(120);
    // 2,000 clients waiting: 66 s at one announcement per frame and 30 frames a second.
    const int kClients = 2000;
    ASSERT_TRUE(Api().SetSetting(ES_ANNOUNCE_PER_FRAME, 200));
    RecordingService& service = Make<RecordingService>();
    std::atomic<int>& announced = Make<std::atomic<int>>(0);
    std::atomic<uint64_t>& seen = Make<std::atomic<uint64_t>>(0);
    // The service's frames are held while the clients connect, so that all of them wait as
    // pending connections when the announcing starts.
    FrameHold& hold = Make<FrameHold>();
    service.onUpdate = [&hold]() { hold.Wait(); };
    service.connectedHook = [&announced](RecordingConnection*) { ++announced; };
    service.SetAcceptHook([&seen]() { ++seen; });
    const int32_t port = Listen(&service, false);
    ASSERT_NE(0, port);
    std::unique_ptr<FrameHold, void (*)(FrameHold*)> release(&hold,
                                                             [](FrameHold* h) { h->Release(); });
    ASSERT_TRUE(WaitFor([&] { return hold.IsHeld(); }));
    std::vector<std::unique_ptr<Client>> clients;
    ConnectClients(&clients, port, kClients, [&seen]() { return seen.load(); });
    ASSERT_TRUE(WaitFor([&] { return Stats().pending == kClients; }, 20000));
    const auto start = std::chrono::steady_clock::now();
    hold.Release();
    ASSERT_TRUE(WaitFor([&] { return announced.load() == kClients; }, 20000))
        << announced.load() << " of " << kClients << " announced";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 2.0) << "announcing " << kClients << " pending clients";
    EXPECT_EQ(static_cast<uint32_t>(kClients), Stats().connections);
    EXPECT_EQ(0u, Stats().pending);
}

TEST_F(Engine2Test, AnnouncementsPerFrameBoundWhatOneFrameAnnounces) {
    Watchdog dog(60);
    const int kClients = 12;
    ASSERT_TRUE(Api().SetSetting(ES_ANNOUNCE_PER_FRAME, 5));
    RecordingService& service = Make<RecordingService>();
    // Counts the announcements of each frame: OnUpdate of the service opens a frame.
    // While the service's first OnUpdate is held, every client becomes pending.
    std::mutex& mutex = Make<std::mutex>();
    std::vector<int>& perFrame = Make<std::vector<int>>();
    FrameHold& hold = Make<FrameHold>();
    service.onUpdate = [&]() {
        // The wait comes before the lock, so that no frame sleeps with the mutex taken. It also
        // comes before the new entry, so the announcements that follow the held OnUpdate are
        // counted for that same frame.
        hold.Wait();
        std::lock_guard<std::mutex> lock(mutex);
        perFrame.push_back(0);
    };
    service.connectedHook = [&](RecordingConnection*) {
        std::lock_guard<std::mutex> lock(mutex);
        // The list is empty until the first OnUpdate has passed its hold, and back() on an empty
        // vector is undefined behaviour.
        if (!perFrame.empty()) {
            ++perFrame.back();
        }
    };
    const int32_t port = Listen(&service, false);
    ASSERT_NE(0, port);
    std::unique_ptr<FrameHold, void (*)(FrameHold*)> release(&hold,
                                                             [](FrameHold* h) { h->Release(); });
    ASSERT_TRUE(WaitFor([&] { return hold.IsHeld(); }));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::unique_ptr<Client>(new Client()));
        ASSERT_TRUE(clients.back()->Connect(port));
    }
    // All 12 must be pending before the release. If some arrived later, the frames could announce
    // them in other portions, such as 5, 4 and 3.
    ASSERT_TRUE(WaitFor([&] { return listener->GetPendingCount() == kClients; }));
    EXPECT_EQ(static_cast<uint32_t>(kClients), Stats().pending);
    hold.Release();
    ASSERT_TRUE(WaitFor([&] { return Stats().pending == 0; }));
    // A pending count of 0 does not show that the last hook has finished its increment, so the
    // test also waits until the sums reach 12.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        int total = 0;
        for (int n : perFrame) {
            total += n;
        }
        return total == kClients;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    // Each frame of the listener announces at most five: 5, 5, 2.
    std::vector<int> nonEmpty;
    // Frames run on after the last announcement and add zeros to the list. Without them, what is
    // left is the portion of each frame that announced something, in frame order.
    for (int n : perFrame) {
        if (n != 0) {
            nonEmpty.push_back(n);
        }
    }
    EXPECT_EQ((std::vector<int>{5, 5, 2}), nonEmpty);
}

struct OptionRow {
    int32_t noDelay;
    // A value above 0 turns keep-alive on with this many idle seconds; 0 leaves it off.
    int32_t keepAliveS;
};

class SocketOptions : public Engine2Test, public ::testing::WithParamInterface<OptionRow> {};

TEST_P(SocketOptions, ReachAcceptedAndOutboundSockets) {
    Watchdog dog(30);
    const OptionRow row = GetParam();
    ASSERT_TRUE(Api().SetSetting(ES_TCP_NODELAY, row.noDelay));
    ASSERT_TRUE(Api().SetSetting(ES_KEEPALIVE_S, row.keepAliveS));

    // Accepted: the options are on the socket when the connection is announced.
    RecordingService& service = Make<RecordingService>();
    // -2 marks a figure that has not been read. It differs from 0 and 1 and from the -1 of a
    // system that cannot tell the idle time, so a callback that never ran cannot pass for a
    // result.
    std::atomic<int32_t>& acceptedNoDelay = Make<std::atomic<int32_t>>(-2);
    std::atomic<int32_t>& acceptedKeepAlive = Make<std::atomic<int32_t>>(-2);
    std::atomic<int32_t>& acceptedIdle = Make<std::atomic<int32_t>>(-2);
    std::atomic<bool>& acceptedRead = Make<std::atomic<bool>>(false);
    service.connectedHook = [&](RecordingConnection* c) {
        c->OnceIn("OnConnected", [&](IConnection* connection) {
            const SocketHandle handle = HandleOf(connection);
            acceptedNoDelay = port::SockGetNoDelay(handle);
            acceptedKeepAlive = port::SockGetKeepAlive(handle);
            acceptedIdle = port::SockGetKeepAliveIdle(handle);
            acceptedRead = true;  // last: the three above are in place
        });
    };
    const int32_t port = Listen(&service, false);
    ASSERT_NE(0, port);
    Client client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(WaitFor([&] { return acceptedRead.load(); }));
    EXPECT_EQ(row.noDelay, acceptedNoDelay.load());
    EXPECT_EQ(row.keepAliveS > 0 ? 1 : 0, acceptedKeepAlive.load());
    if (row.keepAliveS > 0 && acceptedIdle.load() != -1) {  // -1: the system cannot say
        EXPECT_EQ(row.keepAliveS, acceptedIdle.load());
    }

    // Outbound: the engine's own connection to a plain server.
    PlainServer server;
    ASSERT_TRUE(server.Listen());
    RecordingConnection& outbound = Make<RecordingConnection>();
    std::atomic<int32_t>& outNoDelay = Make<std::atomic<int32_t>>(-2);
    std::atomic<int32_t>& outKeepAlive = Make<std::atomic<int32_t>>(-2);
    std::atomic<bool>& outRead = Make<std::atomic<bool>>(false);
    outbound.OnceIn("OnConnected", [&](IConnection* connection) {
        outNoDelay = port::SockGetNoDelay(HandleOf(connection));
        outKeepAlive = port::SockGetKeepAlive(HandleOf(connection));
        outRead = true;
    });
    ASSERT_TRUE(engine.Connect(&outbound, "127.0.0.1", server.Port()));
    // The accepted peer has to stay open until the callback has read the options, which is why it
    // is closed only after outRead is seen.
    const SocketHandle peer = server.Accept();
    ASSERT_NE(port::kInvalidSocket, peer);
    ASSERT_TRUE(WaitFor([&] { return outRead.load(); }));
    EXPECT_EQ(row.noDelay, outNoDelay.load());
    EXPECT_EQ(row.keepAliveS > 0 ? 1 : 0, outKeepAlive.load());
    // Closing the server's end ends the engine's outbound connection. Waiting for its one
    // OnDisconnected means that the connection is over before the server and the guards of this
    // test go out of scope.
    port::SockClose(peer);
    ASSERT_TRUE(WaitFor([&] { return outbound.log.Count("OnDisconnected") == 1; }));
}

// Both off, each one on alone, and both on together, so a setting that reached the wrong socket
// option would show in one of the middle rows.
INSTANTIATE_TEST_SUITE_P(Table, SocketOptions,
                         ::testing::Values(OptionRow{0, 0}, OptionRow{1, 0}, OptionRow{0, 7},
                                           OptionRow{1, 120}));

TEST_F(Engine2Test, AnIdleClientIsClosedWithTheIdleReasonAndATalkingOneIsNot) {
    Watchdog dog(30);
    const int32_t kIdleMs = 1000;
    ASSERT_TRUE(Api().SetSetting(ES_IDLE_TIMEOUT_MS, kIdleMs));
    RecordingService& service = Make<RecordingService>();
    const int32_t port = Listen(&service, false);
    ASSERT_NE(0, port);
    Client idle;
    Client talking;
    ASSERT_TRUE(idle.Connect(port));
    // The second client connects only after the first one's handler exists. That fixes the order
    // of the created handlers: index 0 belongs to the silent client and index 1 to the talking
    // one.
    ASSERT_TRUE(WaitFor([&] { return service.Created().size() == 1; }));
    RecordingConnection* idleHandler = service.Created()[0];
    ASSERT_TRUE(WaitFor([&] { return idleHandler->log.Count("OnConnected") == 1; }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(talking.Connect(port));
    ASSERT_TRUE(WaitFor([&] { return service.Created().size() == 2; }));
    RecordingConnection* talkingHandler = service.Created()[1];

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0u, idleHandler->log.Count("OnDisconnected")) << "closed before its time-out";
    // The talking client sends every 100 ms for two and a half idle periods.
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(talking.SendText("x"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(WaitFor([&] { return idleHandler->log.Count("OnDisconnected") == 1; }));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Event closed;
    ASSERT_TRUE(idleHandler->log.Find("OnDisconnected", &closed));
    EXPECT_EQ(CLOSE_IDLE_TIMEOUT, closed.a);
    EXPECT_EQ(0, closed.b);
    EXPECT_GE(waited, kIdleMs / 1000.0 * 0.9);
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_EQ(0u, talkingHandler->log.Count("OnDisconnected")) << "input keeps it open";
    EXPECT_EQ(1u, Stats().closesIdleTimeout);
    // Once it stops talking it goes the same way.
    ASSERT_TRUE(WaitFor([&] { return talkingHandler->log.Count("OnDisconnected") == 1; }));
    EXPECT_EQ(2u, Stats().closesIdleTimeout);
}

TEST_F(Engine2Test, AConnectThatIsNeverAnsweredFailsWithTheTimeOutError) {
    Watchdog dog(60);
    // A listener that never accepts, its backlog filled: further connects get no answer.
    PlainServer silent;
    ASSERT_TRUE(silent.Listen(1));
    std::vector<std::unique_ptr<Client>> fillers;
    // Four fillers for a backlog of 1, because a system may queue somewhat more connections than
    // it was asked for; Linux, for one, admits one extra.
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::unique_ptr<Client>(new Client()));
        ASSERT_TRUE(fillers.back()->Connect(silent.Port(), false));
    }
    // Gives the fillers time to occupy the queue. A connect by the engine that got there first
    // would be completed by the system, and the time-out would not be reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const int32_t kTimeoutMs = 500;
    ASSERT_TRUE(Api().SetSetting(ES_CONNECT_TIMEOUT_MS, kTimeoutMs));
    RecordingConnection& handler = Make<RecordingConnection>();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(engine.Connect(&handler, "127.0.0.1", silent.Port()));
    // Read directly after Connect returns, which relies on the attempt being counted by then and
    // on the 500 ms not having run out yet.
    EXPECT_EQ(1u, Stats().connecting);
    ASSERT_TRUE(WaitFor([&] { return handler.log.Count("OnConnectFailed") == 1; }, 10000));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Event failed;
    ASSERT_TRUE(handler.log.Find("OnConnectFailed", &failed));
    EXPECT_EQ(port::kErrConnectTimedOut, failed.a);
    // The lower bound is 0.45 s, nine tenths of the time-out, to allow for timer grain. The upper
    // bound of 5 s tells the engine's own time-out from that of the system, which takes far longer
    // to give up on a connect.
    EXPECT_GE(waited, kTimeoutMs / 1000.0 * 0.9);
    EXPECT_LT(waited, 5.0);
    EXPECT_EQ(0u, handler.log.Count("OnConnected"));
    EXPECT_EQ(0u, Stats().connecting);
    EXPECT_EQ(1u, Stats().connectsFailed);
}

TEST_F(Engine2Test, ConnectionsOverTheCapAreRefusedAtAcceptAndCounted) {
    Watchdog dog(30);
    ASSERT_TRUE(Api().SetSetting(ES_MAX_CONNECTIONS, 3));
    RecordingService& service = Make<RecordingService>();
    const int32_t port = Listen(&service, false);
    ASSERT_NE(0, port);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::unique_ptr<Client>(new Client()));
        // A client over the cap connects successfully too: the system completes the handshake from
        // the backlog before the engine decides. A refusal is therefore seen as the socket being
        // closed afterwards and not as a failed connect.
        ASSERT_TRUE(clients.back()->Connect(port));
        // One at a time, so that which ones are refused is known.
        ASSERT_TRUE(WaitFor([&] { return Stats().accepted + Stats().refused == uint64_t(i + 1); }));
    }
    // With a cap of 3, clients 0, 1 and 2 are accepted and 3 and 4 refused. Each decision was
    // awaited before the next connect, so the checks below may name the refused ones by index.
    EXPECT_EQ(3u, Stats().accepted);
    EXPECT_EQ(2u, Stats().refused);
    EXPECT_TRUE(clients[3]->WaitClosed());
    EXPECT_TRUE(clients[4]->WaitClosed());
    EXPECT_EQ(3u, service.Created().size());
    EXPECT_EQ(3u, service.log.Count("OnAccept")) << "the cap refuses before OnAccept";
    ASSERT_TRUE(WaitFor([&] { return Stats().connections == 3; }));

    // A place that frees up is taken again.
    clients[0]->Close();
    // Waits for the handler's release as well as for the connection count, so that the place is
    // fully given back before another client asks for it.
    ASSERT_TRUE(WaitFor([&] { return Stats().connections == 2 && service.LiveHandlers() == 2; }));
    Client again;
    ASSERT_TRUE(again.Connect(port));
    // The accepted figure is a running total and goes to 4, while the number of live connections
    // returns to the cap: three accepted, one gone, one more accepted.
    ASSERT_TRUE(WaitFor([&] { return Stats().accepted == 4; }));
    EXPECT_EQ(2u, Stats().refused);
    EXPECT_EQ(3, listener->GetLiveCount());
}

TEST_F(Engine2Test, TheReceiveQueueLimitPausesReceivingWithoutLosingBytes) {
    Watchdog dog(60);
    const int32_t kLimit = 3;
    ASSERT_TRUE(Api().SetSetting(ES_RECV_QUEUE_LIMIT, kLimit));
    ASSERT_TRUE(Api().SetSetting(ES_RECV_CLASS, 0));  // 256-byte receives
    RecordingService& service = Make<RecordingService>();
    // The frame that announces the connection holds in the service's OnUpdate: what arrives
    // meanwhile stays queued, undelivered.
    FrameHold& hold = Make<FrameHold>();
    // Opened at first, because a held frame could not announce the client and there would be no
    // connection to test. The connected hook then engages the hold, and the service's next
    // OnUpdate stops the frames.
    hold.Release();
    service.onUpdate = [&hold]() { hold.Wait(); };
    service.connectedHook = [&hold](RecordingConnection*) { hold.Engage(); };
    const int32_t port = Listen(&service, false);
    ASSERT_NE(0, port);
    std::unique_ptr<FrameHold, void (*)(FrameHold*)> release(&hold,
                                                             [](FrameHold* h) { h->Release(); });
    Client client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(WaitFor([&] { return hold.IsHeld(); }));
    RecordingConnection* handler = service.Created()[0];
    Connection* connection = static_cast<ConnectionFacade*>(handler->Connection())->GetConnection();
    // 128 receives of 256 bytes: all of them would wait in the queue under the default limit.
    const std::string data(32 * 1024, 'q');
    // Sends from a thread of its own because SendAll may block once receiving is paused and the
    // system's buffers are full. This thread has to stay free to release the hold, without which
    // such a send could not finish.
    std::thread sender([&client, &data]() { client.SendAll(data.data(), data.size()); });
    ASSERT_TRUE(WaitFor([&] { return connection->GetQueuedCount() == kLimit; }));
    // Reaching the limit does not show that receiving has stopped there. The pause gives further
    // receives time to complete, and the count must still be exactly 3 after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(static_cast<uint32_t>(kLimit), connection->GetQueuedCount()) << "the queue grew";
    hold.Release();
    sender.join();
    ASSERT_TRUE(WaitFor([&] { return handler->log.Received().size() == data.size(); }, 20000))
        << handler->log.Received().size();
    EXPECT_EQ(data, handler->log.Received());
}

// Sends one chunk every frame to its peer and keeps the largest pending figure it saw and the
// reason of its close. Ticking thread; the figures are read by the test.
class FloodConnection final : public IConnectionHandler {
  public:
    explicit FloodConnection(int32_t chunk) : m_chunk(static_cast<size_t>(chunk), 'c') {}
    void OnConnectFailed(int32_t) override {}
    void OnConnected(IConnection* connection) override { m_pConnection = connection; }
    void OnDisconnected(int32_t reason, int32_t) override { closeReason = reason; }
    void OnReceive(const char*, uint32_t) override {}
    void OnUpdate() override {
        // Reads the figure before this update's own Send, so it holds what the earlier sends have
        // left. The pointer is used unchecked: OnConnected must have come before the first update.
        const uint32_t pending = static_cast<IConnection2*>(m_pConnection)->GetPendingSendBytes();
        // A plain compare and store is enough, since the ticking thread is the sole writer; the
        // atomic is there for the test's thread, which reads the result.
        if (pending > largest.load()) {
            largest = pending;
        }
        m_pConnection->Send(m_chunk.data(), static_cast<int32_t>(m_chunk.size()));
    }
    std::atomic<uint32_t> largest{0};
    // -1 means that the connection has not closed yet, and the test polls for any other value.
    std::atomic<int32_t> closeReason{-1};

  private:
    std::string m_chunk;
    IConnection* m_pConnection = nullptr;
};

// Hands out one FloodConnection, kept for the test.
class FloodService final : public IServiceHandler {
  public:
    explicit FloodService(int32_t chunk) : connection(chunk) {}
    IConnectionHandler* CreateConnectionHandler() override {
        // The exchange gives the handler to the first caller alone, even if two accepts ask at the
        // same moment. Later calls get null, as one FloodConnection cannot serve two connections.
        return handedOut.exchange(true) ? nullptr : &connection;
    }
    // Nothing to free: the handler is a member of the service and has to live on, because the test
    // reads its figures after the close.
    void ReleaseConnectionHandler(IConnectionHandler*) override {}
    bool OnAccept(SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}
    FloodConnection connection;
    std::atomic<bool> handedOut{false};
};

TEST_F(Engine2Test, ASendCapSetByTheHostClosesANonReadingPeerAtThatCap) {
    Watchdog dog(60);
    // Large sends fill the system's buffers for the peer within a second.
    const int32_t kCap = 512 * 1024;
    const int32_t kChunk = 256 * 1024;
    ASSERT_TRUE(Api().SetSetting(ES_SEND_CAP, kCap));
    FloodService& service = Make<FloodService>(kChunk);
    // Port 0 lets the system pick a free port, which the engine then reports. A refused
    // registration gives 0 here, and the assertion below stops the test.
    const int32_t port =
        engine.AddListener(&service, "127.0.0.1", 0, false) ? Api().GetListenerPort(&service) : 0;
    ASSERT_NE(0, port);
    Client client;  // never reads
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(WaitFor([&] { return service.connection.closeReason.load() != -1; }, 30000));
    EXPECT_EQ(CLOSE_SLOW_CONSUMER, service.connection.closeReason.load());
    EXPECT_EQ(1u, Stats().closesSlowConsumer);
    // Never more than the cap and the one send that crossed it; the default cap is 4 MiB.
    EXPECT_GT(service.connection.largest.load(), static_cast<uint32_t>(kCap / 2));
    // The cap plus one chunk is 524,288 + 262,144 = 786,432 bytes, far below the default cap of
    // 4,194,304. A figure under this bound shows that the host's value was the one in force.
    EXPECT_LE(service.connection.largest.load(), static_cast<uint32_t>(kCap + kChunk));
}

TEST_F(Engine2Test, ALingerSetByTheHostBoundsTheHandOverOfAClose) {
    Watchdog dog(60);
    const int32_t kLingerMs = 300;
    ASSERT_TRUE(Api().SetSetting(ES_CLOSE_LINGER_MS, kLingerMs));
    RecordingService& service = Make<RecordingService>();
    // 8 MiB to a client that does not read, then a close: the hand-over cannot finish.
    const std::string& data = Make<std::string>(8 << 20, 'l');
    service.SetupConnections([&](RecordingConnection* c) {
        c->OnceIn("OnConnected", [&](IConnection* connection) {
            // Send and Close follow each other in one callback, so the connection begins its close
            // while bytes are left that the system has not taken. Without such a remainder there
            // would be nothing to linger for.
            connection->Send(data.data(), static_cast<int32_t>(data.size()));
            connection->Close(5);
        });
    });
    const int32_t port = Listen(&service, false);
    ASSERT_NE(0, port);
    // The set is one instance for the whole process and may still hold entries of other
    // connections, so the test compares with the count it finds and does not expect 0.
    const int32_t before = LingerSet::Instance().GetCount();
    Client client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(WaitFor([&] { return LingerSet::Instance().GetCount() == before + 1; }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return LingerSet::Instance().GetCount() == before; }, 10000));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The clock starts when the polling first sees the entry, which may be some way into the
    // linger. The lower bound is therefore half of it, 0.15 s, and the upper one lies between the
    // 0.3 s set here and the default.
    EXPECT_GE(waited, kLingerMs / 1000.0 * 0.5);
    EXPECT_LT(waited, 3.0) << "the default linger is 5 s";
    // What the client reads then ends short of the 8 MiB.
    const std::string got = client.ReceiveExactly(data.size(), 3000);
    EXPECT_LT(got.size(), data.size());
}

#if defined(__linux__)
// The backlog of this process's IPv4 TCP listener on loopback `port`, as the kernel's socket
// diagnostics report it (a listener's write-queue figure is its backlog); -1 when not found.
int32_t ListenBacklogOf(int32_t port) {
    // Netlink needs no bind or connect for this: a datagram sent without an address goes to the
    // kernel, which answers on the same socket.
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return -1;
    }
    // The kernel expects the request directly behind the netlink header in the same datagram, so
    // the two share one structure, and nlmsg_len covers both. Zeroing it leaves the socket filter
    // in the request empty.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    memset(&message, 0, sizeof(message));
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // A dump returns every socket that fits the family, protocol and state, not a single one, so
    // the port has to be looked for in the answers.
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask of states: bit 10 is set because TCP_LISTEN has the number 10.
    message.request.idiag_states = 1u << 10;  // TCP_LISTEN
    int32_t backlog = -1;
    if (send(fd, &message, sizeof(message), 0) == static_cast<ssize_t>(sizeof(message))) {
        char buffer[16384];
        bool done = false;
        // A dump may arrive in several datagrams with several messages in each. The outer loop
        // reads on until the kernel's end or error message, or until recv fails; the inner one
        // walks the messages of one datagram.
        while (!done) {
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            int remaining = static_cast<int>(n);
            // NLMSG_OK checks that a whole message fits in what is left before it is read, and
            // NLMSG_NEXT lowers remaining by the aligned length of the message it steps over.
            for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining);
                 h = NLMSG_NEXT(h, remaining)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                const inet_diag_msg* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                // The kernel gives the port in network byte order, so it is converted before the
                // comparison. If no entry matches, backlog keeps its -1.
                if (ntohs(entry->id.idiag_sport) == port) {
                    backlog = static_cast<int32_t>(entry->idiag_wqueue);
                }
            }
        }
    }
    close(fd);
    return backlog;
}

TEST_F(Engine2Test, AListenBacklogSetByTheHostReachesTheListeningSocket) {
    RecordingService& defaultBacklog = Make<RecordingService>();
    RecordingService& smallBacklog = Make<RecordingService>();
    const int32_t first = Listen(&defaultBacklog, false);
    ASSERT_NE(0, first);
    // Set between the two registrations, so the first listener has copied the default of 0 and the
    // second one the 7.
    ASSERT_TRUE(Api().SetSetting(ES_LISTEN_BACKLOG, 7));
    const int32_t second = Listen(&smallBacklog, false);
    ASSERT_NE(0, second);
    const int32_t systemMaximum = ListenBacklogOf(first);
    // Asked only after both listeners are up. A negative answer for the first means that the
    // kernel did not report it, as in a sandbox without netlink, so the test is skipped and not
    // failed.
    if (systemMaximum < 0) {
        GTEST_SKIP() << "the kernel's socket diagnostics are not available here";
    }
    EXPECT_GT(systemMaximum, 7) << "0 listens with the system's maximum";
    EXPECT_EQ(7, ListenBacklogOf(second));
}
#endif

// ---- statistics ----

TEST_F(Engine2Test, StatisticsMatchTheClientsOwnCounts) {
    Watchdog dog(60);
    const int kClients = 8;
    const int kMessages = 20;
    const size_t kLength = 1000;
    RecordingService& service = Make<RecordingService>();
    service.m_bEcho = true;
    const int32_t port = Listen(&service, false);
    ASSERT_NE(0, port);
    // Taken with the listener up and no client yet. As the counters are 0 here, the later figures
    // can be compared with the clients' own totals directly, without subtracting a start value.
    const EngineStats before = Stats();
    EXPECT_EQ(0u, before.accepted);
    EXPECT_EQ(0u, before.bytesReceived);

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::unique_ptr<Client>(new Client()));
        ASSERT_TRUE(clients.back()->Connect(port));
    }
    ASSERT_TRUE(WaitFor([&] { return Stats().connections == kClients; }));
    uint64_t sent = 0;
    uint64_t echoed = 0;
    const std::string message(kLength, 'm');
    // Every round sends one message per client and reads all the echoes before the next, so no
    // more than 1,000 bytes per client are under way. The totals come to 8 x 20 x 1,000 = 160,000
    // bytes in each direction.
    for (int m = 0; m < kMessages; ++m) {
        for (auto& client : clients) {
            ASSERT_TRUE(client->SendText(message));
            sent += kLength;
        }
        for (auto& client : clients) {
            echoed += client->ReceiveExactly(kLength).size();
        }
    }
    ASSERT_EQ(sent, echoed);
    // A client can read its last echo before the engine has counted that send as completed, so the
    // test waits for the counters to settle. The checks that follow use one snapshot, so that
    // their figures belong to the same moment.
    ASSERT_TRUE(
        WaitFor([&] { return Stats().sendBytesPending == 0 && Stats().bytesSent == sent; }));
    const EngineStats open = Stats();
    EXPECT_EQ(static_cast<uint64_t>(kClients), open.accepted);
    EXPECT_EQ(0u, open.refused);
    EXPECT_EQ(sent, open.bytesReceived);
    EXPECT_EQ(sent, open.bytesSent);
    EXPECT_EQ(static_cast<uint32_t>(kClients), open.connections);
    EXPECT_EQ(0u, open.pending);
    EXPECT_EQ(0u, open.connecting);
    EXPECT_GT(open.frames, 0u);
    EXPECT_GT(open.liveBuffers, 0u) << "every connection keeps a receive posted";

    // Per connection: each echoed exactly what its client sent.
    std::atomic<int>& checked = Make<std::atomic<int>>(0);
    for (RecordingConnection* handler : service.Created()) {
        uint64_t received = 0;
        uint64_t written = 0;
        IConnection2* connection = static_cast<IConnection2*>(handler->Connection());
        // The handler must still have its connection: the clients are closed only after this loop,
        // so a null here means that the engine ended one early.
        ASSERT_NE(nullptr, connection);
        connection->GetTraffic(&received, &written);
        EXPECT_EQ(kMessages * kLength, received);
        EXPECT_EQ(kMessages * kLength, written);
        EXPECT_EQ(0u, connection->GetPendingSendBytes());
        // Counts the connections looked at. Without it, an empty or short list of handlers would
        // pass the loop with little or nothing compared.
        ++checked;
    }
    EXPECT_EQ(kClients, checked.load());

    for (auto& client : clients) {
        client->Close();
    }
    ASSERT_TRUE(WaitFor([&] { return Stats().connections == 0; }));
    // The clients closed first, so all eight closes must be booked under the peer's reason.
    EXPECT_EQ(static_cast<uint64_t>(kClients), Stats().closesPeer);
}

TEST_F(Engine2Test, PendingSendBytesCountWhatTheSystemHasNotTaken) {
    Watchdog dog(60);
    // Batched sends wait in the connection's chain until the tick flushes them; a flush interval
    // of ten seconds keeps them there while the test reads the counts.
    ASSERT_TRUE(Api().SetSetting(ES_SEND_BATCH, 1000));
    ASSERT_TRUE(Api().SetSetting(ES_FLUSH_INTERVAL, 10000));
    RecordingService& service = Make<RecordingService>();
    std::atomic<uint32_t>& pending = Make<std::atomic<uint32_t>>(0);
    service.connectedHook = [&](RecordingConnection* c) {
        c->OnceIn("OnConnected", [&](IConnection* connection) {
            const std::string data(3000, 'p');
            connection->Send(data.data(), static_cast<int32_t>(data.size()));
            connection->Send(data.data(), 500);
            // Read in the callback that made the sends, before a flush can take anything: 3,000 +
            // 500 = 3,500. The change from 0 also tells the waiting test that the callback has
            // run.
            pending = static_cast<IConnection2*>(connection)->GetPendingSendBytes();
        });
    };
    const int32_t port = Listen(&service, false);
    ASSERT_NE(0, port);
    Client client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(WaitFor([&] { return pending.load() != 0; }));
    EXPECT_EQ(3500u, pending.load());
    EXPECT_EQ(3500u, Stats().sendBytesPending);
    client.Close();
    ASSERT_TRUE(WaitFor([&] { return Stats().connections == 0; }));
    // The close hands the pending bytes over to the system (or ends within the linger time).
    EXPECT_TRUE(WaitFor([&] { return Stats().sendBytesPending == 0; }, 10000))
        << "still pending after the close: " << Stats().sendBytesPending;
}

TEST_F(Engine2Test, GetStatsFillsOnlyWhatTheCallersStructureHolds) {
    // A host built against a structure of five fields: the engine writes those and no byte more.
    struct Older {
        uint32_t size, frames, overruns, frameWorkLastUs, frameWorkMaxUs;
        uint32_t guard[8];
    } older;
    // A recognisable byte pattern shows which words the engine wrote. With zeros, a stray 0
    // written into the guard would go unnoticed.
    memset(&older, 0xA5, sizeof(older));
    // Five 4-byte fields make 20 bytes, and the guard starts exactly there, so the first byte
    // written too far changes a guard word.
    older.size = 5 * sizeof(uint32_t);
    ASSERT_TRUE(WaitFor([&] { return Stats().frames > 2; }));
    ASSERT_TRUE(Api().GetStats(reinterpret_cast<EngineStats*>(&older)));
    EXPECT_EQ(5 * sizeof(uint32_t), older.size);
    EXPECT_GT(older.frames, 2u);
    // The overrun count may well be 0, so the test only asks that the pattern is gone, which shows
    // that the field was filled.
    EXPECT_NE(0xA5A5A5A5u, older.overruns);
    for (uint32_t word : older.guard) {
        EXPECT_EQ(0xA5A5A5A5u, word);
    }
    // A newer, longer structure keeps its tail; its size stays what the caller set.
    struct Newer {
        EngineStats known;
        uint64_t later[4];
    } newer;
    memset(&newer, 0x5A, sizeof(newer));
    // Claims 32 bytes more than the engine's own structure has. GetStats must fill the part it
    // knows, and the later words have to keep their pattern.
    newer.known.size = sizeof(newer);
    ASSERT_TRUE(Api().GetStats(&newer.known));
    EXPECT_EQ(sizeof(newer), newer.known.size);
    // No connection was refused in this test, so a 0 in place of the pattern shows that the known
    // part was written.
    EXPECT_EQ(0u, newer.known.refused);
    for (uint64_t word : newer.later) {
        EXPECT_EQ(0x5A5A5A5A5A5A5A5Aull, word);
    }
    EngineStats tiny;
    // Smaller than the 4-byte size field itself, so there is no room for even one figure and the
    // call must refuse.
    tiny.size = 2;
    EXPECT_FALSE(Api().GetStats(&tiny));
    EXPECT_FALSE(Api().GetStats(nullptr));
    // The longest frame is reported since the previous call.
    EngineStats first = Stats();
    EngineStats second = Stats();
    EXPECT_LE(second.frameWorkMaxUs, first.frameWorkMaxUs + 1000000u);
}

// ---- listener port, failures, log, appended connection slots ----

TEST_F(Engine2Test, ListenerPortIsTheBoundOneAndZeroForAnythingElse) {
    RecordingService& service = Make<RecordingService>();
    RecordingService& ownThread = Make<RecordingService>();
    RecordingService& plain = Make<RecordingService>();
    const int32_t port = Listen(&service, false);
    ASSERT_NE(0, port);
    const int32_t ownPort = Listen(&ownThread, true);
    ASSERT_NE(0, ownPort);
    // Known to the engine but added without a listener: having no port has to give the same 0 as
    // an unknown service or null.
    ASSERT_TRUE(engine.AddService(&plain, false));
    EXPECT_EQ(port, Api().GetListenerPort(&service));
    EXPECT_EQ(ownPort, Api().GetListenerPort(&ownThread));
    EXPECT_EQ(0, Api().GetListenerPort(&plain));
    EXPECT_EQ(0, Api().GetListenerPort(nullptr));
    // The service object still exists after this, so the 0 that follows comes from its removal and
    // not from a changed pointer.
    engine.RemoveService(&service);
    EXPECT_EQ(0, Api().GetListenerPort(&service));
}

TEST_F(Engine2Test, ARefusedRegistrationSaysWhyOnItsOwnThread) {
    RecordingService& service = Make<RecordingService>();
    // A port in use: the system's own error for a second bind on it.
    PlainServer taken;
    ASSERT_TRUE(taken.Listen());
    // A socket of the test's own makes the same failing bind first, so that the expected error
    // comes from the running system. The code for a port in use differs between platforms.
    SocketHandle probe = port::SockCreate(port::kAfInet, port::kSockStream, port::kIpProtoTcp);
    ASSERT_NE(0, port::SockBind(probe, LoopbackAddress(taken.Port())));
    // Has to be read before the probe is closed, because closing is another socket call and may
    // replace the last error.
    const int32_t inUse = port::LastSocketError();
    ASSERT_NE(0, inUse);
    port::SockClose(probe);
    EXPECT_FALSE(engine.AddListener(&service, "127.0.0.1", taken.Port(), false));
    // Starting from -1, a value that none of the checks expects, shows that GetLastFailure writes
    // both results.
    int32_t reason = -1;
    int32_t error = -1;
    Api().GetLastFailure(&reason, &error);
    EXPECT_EQ(CLOSE_ENGINE, reason);
    EXPECT_EQ(inUse, error);

    // Another thread's record is its own.
    std::thread other([this]() {
        int32_t r = -1;
        int32_t e = -1;
        Api().GetLastFailure(&r, &e);
        // The main thread has a failure on record at this point, yet a thread that has had none of
        // its own must read 0 for both.
        EXPECT_EQ(0, r);
        EXPECT_EQ(0, e);
        RecordingConnection handler;
        RecordingService nobody;
        // This service was never added, so the connect is refused by the engine itself: a reason
        // is recorded, but there is no system error to go with it.
        EXPECT_FALSE(Api().ConnectForService(&nobody, &handler, "127.0.0.1", 1));
        Api().GetLastFailure(&r, &e);
        EXPECT_EQ(CLOSE_ENGINE, r);
        EXPECT_EQ(0, e);
    });
    other.join();
    // The other thread has recorded a different failure by now, with error 0. This thread must
    // still read the error of its own refused listener.
    Api().GetLastFailure(&reason, &error);
    EXPECT_EQ(inUse, error);

    // A stopped engine has no completion port.
    ASSERT_TRUE(engine.Stop());
    EXPECT_FALSE(engine.AddListener(&service, "127.0.0.1", 0, false));
    Api().GetLastFailure(&reason, &error);
    EXPECT_EQ(CLOSE_PORT_BIND_FAILED, reason);
    EXPECT_EQ(0, error);
    // The engine was running when the test got it, so it is started again before the test returns.
    ASSERT_TRUE(engine.Start(&engineHandler));
}

std::string ReadFile(const std::filesystem::path& path) {
    // A file that cannot be opened yields an empty text, which the caller notices by its missing
    // lines. The iterators below copy the raw characters and skip no white space.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Engine2Test, TheLogFileHasOneLinePerNotableEvent) {
    Watchdog dog(30);
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("vlt_engine2_log_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".log");
    ASSERT_TRUE(Api().SetTextSetting(ES_LOG_PATH, path.string().c_str()));
    ASSERT_TRUE(Api().SetSetting(ES_IDLE_TIMEOUT_MS, 200));
    Restart();
    RecordingService& service = Make<RecordingService>();
    const int32_t port = Listen(&service, false);
    ASSERT_NE(0, port);
    EXPECT_FALSE(engine.AddListener(&service, "127.0.0.1", port, false));  // in use
    Client client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_TRUE(client.WaitClosed());
    ASSERT_TRUE(WaitFor([&] { return Stats().closesIdleTimeout == 1; }));
    ASSERT_TRUE(engine.Stop());
    // The backend the lines name is the one the statistics report.
    const std::string backend = port::BackendName(static_cast<int32_t>(Stats().backend));
    ASSERT_TRUE(Api().SetTextSetting(ES_LOG_PATH, ""));
    ASSERT_TRUE(engine.Start(&engineHandler));
    const std::string text = ReadFile(path);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);

    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    // Traffic writes no line: the accepted client's bytes and frames left nothing.
    ASSERT_EQ(4u, lines.size()) << text;
    EXPECT_NE(std::string::npos, lines[0].find("engine started: backend " + backend + " "));
    EXPECT_NE(std::string::npos, lines[1].find("listener on 127.0.0.1:" + std::to_string(port) +
                                               " failed: reason 0, error "));
    EXPECT_NE(std::string::npos, lines[2].find("idle time-out (20012)"));
    EXPECT_NE(std::string::npos, lines[3].find("engine stopped: backend " + backend + ","));
    EXPECT_NE(std::string::npos, lines[3].find(" 1 accepted"));
    for (const std::string& line : lines) {
        // "YYYY-MM-DD hh:mm:ss.mmm " first.
        ASSERT_GT(line.size(), 24u);
        EXPECT_EQ('-', line[4]);
        EXPECT_EQ(':', line[13]);
        EXPECT_EQ('.', line[19]);
    }
}

// A null payload sends nothing (payloads themselves: payload_test.cpp); the address text is
// given.
TEST_F(Engine2Test, NullPayloadSendsNothingAndTheAddressTextIsGiven) {
    Watchdog dog(30);
    RecordingService& service = Make<RecordingService>();
    std::atomic<int>& done = Make<std::atomic<int>>(0);
    std::string& peerText = Make<std::string>("unset");
    std::atomic<int32_t>& peerPort = Make<std::atomic<int32_t>>(-1);
    service.connectedHook = [&](RecordingConnection* c) {
        c->OnceIn("OnConnected", [&](IConnection* connection) {
            IConnection2* second = static_cast<IConnection2*>(connection);
            // Comes before the real send, so anything it did put on the wire would reach the
            // client ahead of "ok" and spoil the first read.
            second->SendPayload(nullptr);
            char text[64];
            memset(text, 'x', sizeof(text));
            int32_t p = 77;
            second->GetPeerAddressText(text, sizeof(text), &p);
            peerText = text;
            peerPort = p;
            // Counted before the send: the client may read "ok" before this thread goes on.
            ++done;
            second->Send("ok", 2);
        });
    };
    const int32_t port = Listen(&service, false);
    ASSERT_NE(0, port);
    Client client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_EQ("ok", client.ReceiveExactly(2));
    // The callback counts itself after its send, which the client may see first.
    ASSERT_TRUE(WaitFor([&] { return done.load() == 1; }));
    EXPECT_EQ("127.0.0.1", peerText);
    EXPECT_EQ(client.LocalPort(), peerPort.load());
    char extra[4];
    EXPECT_EQ(-2, client.Receive(extra, sizeof(extra), 200)) << "SendPayload(nullptr) sent nothing";
}

// ---- the frame's order ----

// Notes, on the logic thread, which callback ran in which frame (the frames finished before it).
class FrameOrder {
  public:
    explicit FrameOrder(IEngine2* engine) : m_pEngine(engine) {}
    void Note(const std::string& name) {
        EngineStats stats;
        memset(&stats, 0, sizeof(stats));
        stats.size = sizeof(stats);
        // The frames figure counts finished frames, so all callbacks of one frame read the same
        // number: with 7 frames done, each notes 7. Their order inside that frame is then given by
        // their positions in the log.
        m_pEngine->GetStats(&stats);
        log.Add(name, static_cast<int32_t>(stats.frames));
    }
    EventLog log;

  private:
    IEngine2* m_pEngine;
};

class OrderEngineHandler final : public IEngineHandler {
  public:
    explicit OrderEngineHandler(FrameOrder* order) : m_pOrder(order) {}
    bool OnStartup() override { return true; }
    void OnShutdown() override {}
    void OnUpdate() override { m_pOrder->Note("engine"); }

  private:
    FrameOrder* m_pOrder;
};

// Both ends of one exchange: the outbound end sends "ping" once connected; the accepted end
// answers it. Each notes its updates and what it received.
class OrderConnection final : public IConnectionHandler {
  public:
    OrderConnection(FrameOrder* order, const std::string& name, bool pings)
        : m_pOrder(order), m_name(name), m_bPings(pings) {}
    void OnConnectFailed(int32_t) override { m_pOrder->Note(m_name + " failed"); }
    void OnConnected(IConnection* connection) override {
        m_pConnection = connection;
        if (m_bPings) {
            connection->Send("ping", 4);
        }
    }
    // Forgets the connection, so that OnReceive, which tests the pointer, does not send on one
    // that has ended.
    void OnDisconnected(int32_t, int32_t) override { m_pConnection = nullptr; }
    void OnReceive(const char* data, uint32_t length) override {
        m_pOrder->Note(m_name + " receive");
        // Only the accepted end answers. If the outbound end did so too, the four bytes would
        // travel back and forth until the engine stopped, and the receive count checked by the
        // test would no longer be 1.
        if (!m_bPings && m_pConnection != nullptr) {
            m_pConnection->Send(data, static_cast<int32_t>(length));
        }
    }
    void OnUpdate() override { m_pOrder->Note(m_name + " update"); }

  private:
    FrameOrder* m_pOrder;
    std::string m_name;
    bool m_bPings;
    IConnection* m_pConnection = nullptr;
};

class OrderService final : public IServiceHandler {
  public:
    OrderService(FrameOrder* order, const std::string& name) : m_pOrder(order), m_name(name) {}
    IConnectionHandler* CreateConnectionHandler() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The service owns its handlers until it is destroyed, and so ReleaseConnectionHandler has
        // nothing to do. They are held by pointer because the vector may move its elements when it
        // grows, while the engine keeps the address returned here.
        m_handlers.push_back(std::make_unique<OrderConnection>(m_pOrder, m_name + " conn", false));
        return m_handlers.back().get();
    }
    void ReleaseConnectionHandler(IConnectionHandler*) override {}
    bool OnAccept(SocketHandle) override { return true; }
    void OnUpdate() override { m_pOrder->Note(m_name); }
    void OnStart() override {}
    void OnStop() override {}

  private:
    FrameOrder* m_pOrder;
    std::string m_name;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<OrderConnection>> m_handlers;
};

struct FrameOrderRow {
    int32_t updateAtEnd;
    const char* where;
};

class FrameOrderTest : public Engine2Test, public ::testing::WithParamInterface<FrameOrderRow> {};

// Every callback of one logic-thread frame, services, their connections' input and the outbound
// connections, comes after the engine handler's OnUpdate (0) or before it (1).
TEST_P(FrameOrderTest, TheEngineUpdateBeginsOrEndsEachFrame) {
    Watchdog dog(60);
    const FrameOrderRow row = GetParam();
    SCOPED_TRACE(row.where);
    FrameOrder& order = Make<FrameOrder>(&Api());
    OrderEngineHandler& handler = Make<OrderEngineHandler>(&order);
    // Has to come before the restart below, which applies it and also puts in the handler that
    // notes the engine's updates.
    ASSERT_TRUE(Api().SetSetting(ES_UPDATE_AT_FRAME_END, row.updateAtEnd));
    ASSERT_TRUE(engine.Stop());
    ASSERT_TRUE(engine.Start(&handler));
    OrderService& server = Make<OrderService>(&order, "listener");
    OrderService& ticker = Make<OrderService>(&order, "ticker");
    ASSERT_TRUE(engine.AddListener(&server, "127.0.0.1", 0, false));
    const int32_t port = Api().GetListenerPort(&server);
    ASSERT_NE(0, port);
    ASSERT_TRUE(engine.AddService(&ticker, false));
    OrderConnection& outbound = Make<OrderConnection>(&order, "outbound", true);
    ASSERT_TRUE(engine.Connect(&outbound, "127.0.0.1", port));
    // The answer can arrive only after the listener has accepted, received the ping and sent it
    // back, so this one event stands for the whole exchange.
    ASSERT_TRUE(WaitFor([&] { return order.log.Count("outbound receive") >= 1; }));
    // Stopped before the log is read, so that no callback adds to it while the positions are
    // compared.
    ASSERT_TRUE(engine.Stop());

    const std::vector<Event> events = order.log.Snapshot();
    ASSERT_EQ(0u, order.log.Count("outbound failed"));
    EXPECT_EQ(1u, order.log.Count("listener conn receive"));
    // The first pass notes where each frame's engine update stands in the log; the second compares
    // all other events with it. Two passes are needed because with the update at the end its
    // position is not known yet when the frame's other events are met.
    std::map<int32_t, size_t> engineAt;  // frame -> position of its engine update
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].name == "engine") {
            EXPECT_TRUE(engineAt.emplace(events[i].a, i).second)
                << "two updates in frame " << events[i].a;
        }
    }
    size_t checked = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        // Looks up the engine update of the event's own frame. With the update first, a frame
        // logged as engine at 20, listener at 21 and ticker at 22 passes, since 21 and 22 are
        // greater than 20; with the update last, the engine's position must be the greatest.
        const auto found = engineAt.find(events[i].a);
        if (events[i].name == "engine" || found == engineAt.end()) {
            continue;  // the frame cut short by the stop
        }
        ++checked;
        if (row.updateAtEnd != 0) {
            EXPECT_LT(i, found->second) << events[i].name << " in frame " << events[i].a;
        } else {
            EXPECT_GT(i, found->second) << events[i].name << " in frame " << events[i].a;
        }
    }
    // Guards against passing on an empty comparison: if nearly all events had been skipped, the
    // loop would have failed nothing.
    EXPECT_GT(checked, 4u);
    // Each kind of callback must have occurred at least once, because the order check says nothing
    // about one that is missing from the log.
    for (const char* name : {"listener", "ticker", "listener conn update", "listener conn receive",
                             "outbound update", "outbound receive"}) {
        EXPECT_GE(order.log.Count(name), 1u) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FrameOrderTest,
                         ::testing::Values(FrameOrderRow{0, "update first"},
                                           FrameOrderRow{1, "update last"}));

}  // namespace
}  // namespace test
}  // namespace vlt
