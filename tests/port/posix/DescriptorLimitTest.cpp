// Accepting while the process is out of descriptors: the accept must stay posted without keeping
// a worker busy, every other socket must still be served, and the accept must complete once a
// descriptor is free again.
#include <errno.h>
#include <sys/resource.h>
#include <time.h>

#include "PortTestKit.h"

namespace porttest {
namespace {

// Uses up the process's descriptors while an accept is posted and four workers wait on the port,
// then checks behaviour during and after the shortage. The sockets the test needs are created
// before the limit drops, because none can be made afterwards. Workers match completions to
// requests by overlapped address and report through atomic counters, which the main thread reads.
// Process CPU time set against wall time shows whether the workers spin, and closing one spare
// socket must let the accept finish.
double ProcessCpuMs() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Restores the descriptor limit however the test ends.
struct LimitGuard {
    struct rlimit saved;
    // Set only once the limit has really been lowered, so the destructor never applies a saved
    // value that was not filled in.
    bool active = false;
    ~LimitGuard() {
        if (active)
            setrlimit(RLIMIT_NOFILE, &saved);
    }
};

TEST_F(PortFixture, AcceptOutOfDescriptorsBacksOffAndRecovers) {
    SockAddrIn at;
    SocketHandle listener = MakeListener(&at);
    ASSERT_NE(kInvalidSocket, listener);
    m_sockets.push_back(listener);
    ASSERT_TRUE(BindToPort(m_pPort, listener, 1));
    SocketHandle pre = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
    SocketHandle client = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
    SocketHandle spare = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
    ASSERT_NE(kInvalidSocket, pre);
    ASSERT_NE(kInvalidSocket, client);
    ASSERT_NE(kInvalidSocket, spare);
    m_sockets.push_back(pre);
    m_sockets.push_back(client);
    SocketHandle x, y;
    Pair(&x, &y);
    ASSERT_TRUE(BindToPort(m_pPort, x, 2));

    std::atomic<int> acceptDone{0}, acceptOk{0}, otherDone{0};
    Request acc, other;
    acc.id = 1;
    other.id = 2;
    std::thread workers[4];
    std::atomic<bool> stop{false};
    for (std::thread& t : workers) {
        t = std::thread([&] {
            while (!stop.load()) {
                Completion c;
                if (!GetCompletion(m_pPort, 1, &c))
                    continue;
                if (c.overlapped == &acc.overlapped) {
                    // The result is stored before the counter goes up, so a thread that sees
                    // acceptDone at 1 also sees the matching acceptOk.
                    acceptOk.store(c.success ? 1 : 0);
                    acceptDone.fetch_add(1);
                } else if (c.overlapped == &other.overlapped) {
                    otherDone.fetch_add(1);
                }
            }
        });
    }

    // Lower the limit just above the lowest free number, then use up every number below it.
    LimitGuard guard;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &guard.saved));
    // POSIX hands out the lowest free number, so the probe's value tells where the free range
    // begins.
    SocketHandle probe = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
    ASSERT_NE(kInvalidSocket, probe);
    SockClose(probe);
    struct rlimit low = guard.saved;
    // The limit is one above the highest usable number: with a probe of 20 it becomes 28, leaving
    // at most 20 to 27 for the fillers.
    low.rlim_cur = rlim_t(probe) + 8;
    ASSERT_LE(low.rlim_cur, guard.saved.rlim_max);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    guard.active = true;
    std::vector<SocketHandle> fillers;
    for (;;) {
        SocketHandle f = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
        if (f == kInvalidSocket)
            break;
        fillers.push_back(f);
        // Bounds the loop in case the lowered limit has no effect.
        ASSERT_LT(fillers.size(), 64u);
    }
    // Confirms that the shortage, and not some other error, ended the loop.
    ASSERT_EQ(EMFILE, LastSocketError());

    ASSERT_EQ(0, SockConnect(client, at));  // waits in the backlog: accepting needs a number
    char addresses[64];
    ASSERT_EQ(-1, PostAccept(listener, pre, addresses, 32, 32, &acc.bytes, &acc.overlapped));
    ASSERT_EQ(kErrIoPending, LastSocketError());

    double cpu0 = ProcessCpuMs();
    auto t0 = std::chrono::steady_clock::now();
    // This receive shares the port and the workers with the stuck accept, so its completion shows
    // that they still serve others.
    other.storage.assign(16, 0);
    SetIoBuffer(&other.buffer, other.storage.data(), 16);
    int32_t rc = PostReceive(x, &other.buffer, &other.bytes, &other.flags, &other.overlapped);
    ASSERT_TRUE(rc == 0 || LastSocketError() == kErrIoPending);
    ASSERT_EQ(2, SockSend(y, "hi", 2));
    // Over 400 ms, four spinning workers would use about 1600 ms of CPU, well above the 200 ms
    // allowed below.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    double cpu = ProcessCpuMs() - cpu0;
    double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(1, otherDone.load()) << "another socket went unserved during the shortage";
    EXPECT_EQ(0, acceptDone.load()) << "the accept ended while no descriptor was free";
    // Four workers spinning would burn about four times the wall time.
    EXPECT_LT(cpu, wall * 0.5) << "workers spin while descriptors are short";

    SockClose(spare);  // one number free again
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (acceptDone.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(1, acceptDone.load());
    EXPECT_EQ(1, acceptOk.load());

    for (SocketHandle f : fillers)
        SockClose(f);
    setrlimit(RLIMIT_NOFILE, &guard.saved);
    guard.active = false;
    stop.store(true);
    for (std::thread& t : workers)
        t.join();
    // Bytes sent on pre must arrive at client, which proves that the accept joined pre to the
    // connection waiting in the backlog.
    if (acceptOk.load()) {
        ASSERT_EQ(2, SockSend(pre, "ok", 2));
        char got[2];
        ASSERT_TRUE(ReadAll(client, got, 2));
        EXPECT_EQ(0, memcmp(got, "ok", 2));
    }
}

}  // namespace
}  // namespace porttest
