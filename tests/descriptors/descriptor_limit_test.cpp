// A listener whose accept cannot be posted again because the process is out of descriptors for a
// while (the application's own sockets took the last ones, here from its OnAccept): while none is
// free the listener's frames keep trying with a back-off, and once descriptors are free again it
// is back to every accept posted and accepting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <mutex>
#include <vector>

#include "NetTestSupport.h"

namespace vlt {
namespace test {
namespace {

// Restores the descriptor limit however the test ends.
struct LimitGuard {
    struct rlimit saved;
    bool active = false;
    ~LimitGuard() {
        if (active) {
            setrlimit(RLIMIT_NOFILE, &saved);
        }
    }
};

// Sockets the application holds; Fill takes every free descriptor.
struct Hoard {
    std::mutex mutex;
    std::vector<SocketHandle> sockets;
    size_t Fill() {
        std::lock_guard<std::mutex> lock(mutex);
        for (;;) {
            SocketHandle s = port::SockCreate(port::kAfInet, port::kSockStream, port::kIpProtoTcp);
            if (s == port::kInvalidSocket) {
                return sockets.size();
            }
            sockets.push_back(s);
        }
    }
    void ReleaseOne() {
        std::lock_guard<std::mutex> lock(mutex);
        port::SockClose(sockets.back());
        sockets.pop_back();
    }
    void ReleaseAll() {
        std::lock_guard<std::mutex> lock(mutex);
        for (SocketHandle s : sockets) {
            port::SockClose(s);
        }
        sockets.clear();
    }
};

TEST(DescriptorShortage, ListenerIsBackToEveryAcceptPostedAfterwards) {
    Watchdog dog("ListenerIsBackToEveryAcceptPostedAfterwards", 120);
#if defined(__SANITIZE_ADDRESS__)
    // The build with the address and undefined-behaviour checkers: the latter tests an object's
    // type, the first time it meets it, with a descriptor of its own, and so fails on sound
    // objects in a process that is out of descriptors on purpose.
    GTEST_SKIP() << "the type check of this build needs free descriptors";
#endif
    RecordingService service;  // outlives the engine
    Hoard hoard;
    EngineRecorder engineHandler;
    Engine engine;
    ASSERT_TRUE(engine.Start(&engineHandler));
    ASSERT_TRUE(engine.AddListener(&service, "127.0.0.1", 0, false));
    Listener* const listener = Listener::GetLastAdded();
    const int32_t port = listener->GetBoundPort();
    ASSERT_NE(0, port);
    const int32_t accepts = engine.GetInt(ES_ACCEPTS_PER_LISTENER);
    ASSERT_TRUE(WaitFor([&] { return listener->GetOutstandingAccepts() == accepts; }));
    // One client served first, with descriptors to spare.
    {
        Client first;
        ASSERT_TRUE(first.Connect(port));
        ASSERT_TRUE(WaitFor([&] {
            return service.Created().size() == 1 &&
                   service.Created()[0]->log.Count("OnConnected") == 1;
        }));
    }
    ASSERT_TRUE(WaitFor([&] { return service.LiveHandlers() == 0; }));
    ASSERT_TRUE(WaitFor([&] { return listener->GetOutstandingAccepts() == accepts; }));
    Client client;  // made while descriptors are plenty
    ASSERT_TRUE(client.Create());

    LimitGuard guard;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &guard.saved));
    int highest = 0;
    for (int fd = 0; fd < 65536; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            highest = fd;
        }
    }
    struct rlimit tight = guard.saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 16);
    guard.active = true;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    // One descriptor is left: the accept takes it for a moment, then the application's OnAccept
    // takes it for good, before the worker posts the accept again.
    ASSERT_GT(hoard.Fill(), 0u);
    hoard.ReleaseOne();
    service.SetAcceptHook([&hoard]() { hoard.Fill(); });

    ASSERT_TRUE(client.ConnectCreated(port));
    ASSERT_TRUE(WaitFor([&] { return service.log.Count("OnAccept") == 2; }));
    EXPECT_TRUE(WaitFor([&] { return listener->GetOutstandingAccepts() == accepts - 1; }));
    // The frames try again and fail while nothing is free.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(accepts - 1, listener->GetOutstandingAccepts());

    service.SetAcceptHook(nullptr);
    hoard.ReleaseAll();
    EXPECT_TRUE(WaitFor([&] { return listener->GetOutstandingAccepts() == accepts; }, 10000))
        << listener->GetOutstandingAccepts() << " of " << accepts << " accepts posted";

    // And it accepts as before.
    Client another;
    ASSERT_TRUE(another.Connect(port));
    EXPECT_TRUE(WaitFor([&] { return service.log.Count("OnAccept") == 3; }));
    EXPECT_TRUE(WaitFor([&] { return listener->GetOutstandingAccepts() == accepts; }));
    client.Close();
    another.Close();
    ASSERT_TRUE(engine.Stop());
}

}  // namespace
}  // namespace test
}  // namespace vlt
