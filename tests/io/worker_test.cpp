// The I/O worker over a real completion port: dispatch on the worker thread, failed operations,
// orphans of both kinds, the port drained after the workers, and the worker's stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "buffer/BufferFactory.h"
#include "engine_leak_check.h"
#include "engine_sockets.h"
#include "engine_watchdog.h"
#include "io/IoRequest.h"
#include "io/IoWorker.h"
#include "io/RegisteredSocket.h"
#include "port/port.h"
#include "port/socket_ops.h"

namespace vlt {
namespace {

using Clock = std::chrono::steady_clock;

// A completion owner that keeps the outcome of its last completion for the test to read, and
// itself gives back the request and its buffers.
class Recorder : public RegisteredSocket {
  public:
    // Retire runs here, while the fields and this class's OnIoComplete still exist, so a dispatch
    // already under way can finish with a whole object.
    ~Recorder() override { Retire(); }
    void OnIoComplete(bool success, IoRequest* request) override {
        thread = std::this_thread::get_id();
        lastSuccess = success;
        lastBytes = request->m_dwBytes;
        // The chain goes before the request, since its pointer is read from the request. The same
        // code is given for success and failure and is neither orphan code, so a handled
        // completion leaves the orphan counts unchanged.
        ReleaseBufferChain(request->m_pBuffer, RC_RECV_FAILED);
        FreeIoRequest(request);
        // Incremented last: a test that has seen the count rise can read the plain fields written
        // above without a lock.
        ++calls;
    }
    std::atomic<int> calls{0};
    std::thread::id thread;
    bool lastSuccess = false;
    uint32_t lastBytes = 0;
};

// A connected pair of loopback sockets made with the layer's socket calls.
struct SocketPair {
    // If a step fails the constructor returns early and server stays kInvalidSocket, so checking
    // server alone tells a test whether the pair is usable.
    SocketPair() {
        const SocketHandle listener =
            port::SockCreate(port::kAfInet, port::kSockStream, port::kIpProtoTcp);
        port::SockAddrIn address = {};
        address.family = port::kAfInet;
        address.address = port::ParseDottedAddress("127.0.0.1");
        address.port = 0;
        // Port 0 lets the system pick a free port. SockGetSockName writes the chosen one back into
        // address, which the client then connects to.
        if (listener == port::kInvalidSocket || port::SockBind(listener, address) != 0 ||
            port::SockListen(listener, 4) != 0 || port::SockGetSockName(listener, &address) != 0) {
            return;
        }
        client = port::SockCreate(port::kAfInet, port::kSockStream, port::kIpProtoTcp);
        // Connecting before accepting works on one thread, because the listen backlog completes
        // the connection without waiting for SockAccept.
        if (port::SockConnect(client, address) != 0) {
            return;
        }
        server = port::SockAccept(listener, nullptr);
        port::SockClose(listener);
    }
    // A test that closes an end itself must set that member to kInvalidSocket, or the handle would
    // be closed a second time here.
    ~SocketPair() {
        if (client != port::kInvalidSocket) {
            port::SockClose(client);
        }
        if (server != port::kInvalidSocket) {
            port::SockClose(server);
        }
    }
    SocketHandle client = port::kInvalidSocket;
    SocketHandle server = port::kInvalidSocket;
    // Set at the first receive on this pair; a socket is tied to a completion port once, so later
    // receives skip the binding.
    bool bound = false;
};

class WorkerTest : public vlt_test::LeakChecked {
  protected:
    void SetUp() override {
        vlt_test::LeakChecked::SetUp();
        m_pPort = port::CreatePort();
        ASSERT_NE(nullptr, m_pPort);
        ASSERT_TRUE(m_worker.Start(m_pPort, false));
    }
    void TearDown() override {
        IoWorker* worker = &m_worker;
        // The order matters: the worker is stopped and waited for, then completions still queued
        // are reclaimed, and only then is the port closed.
        IoWorker::StopWorkers(m_pPort, &worker, 1);
        m_worker.Wait(0);  // some tests have ended the worker already
        IoWorker::DrainPort(m_pPort);
        port::ClosePort(m_pPort);
        vlt_test::LeakChecked::TearDown();
    }
    // A receive posted on the server end of `pair`, bound to the port, issued by `owner`.
    void PostReceive(SocketPair& pair, RegisteredSocket* owner) {
        if (!pair.bound) {
            ASSERT_TRUE(port::BindToPort(m_pPort, pair.server, 0));
            pair.bound = true;
        }
        IoRequest* request = NewIoRequest();
        owner->StampRequest(request);
        request->m_pBuffer = GetBufferCreator(1)(1);
        // One descriptor is shared by all receives of a test, so each receive must have completed
        // before the next is posted.
        port::SetIoBuffer(&m_buffer, request->m_pBuffer->GetData(),
                          request->m_pBuffer->GetCapacity());
        uint32_t bytes = 0;
        const int32_t result = port::PostReceive(pair.server, &m_buffer, &bytes,
                                                 &request->m_dwFlags, &request->m_overlapped);
        // Zero means the receive finished at once, kErrIoPending that it will finish later. In
        // both cases the completion arrives through the port, so the request and its buffer are
        // not released here.
        ASSERT_TRUE(result == 0 || port::LastSocketError() == port::kErrIoPending);
    }

    vlt_test::Watchdog m_watchdog{60, "worker test"};
    port::Port* m_pPort = nullptr;
    port::IoBuffer m_buffer;
    IoWorker m_worker;
};

TEST_F(WorkerTest, CompletionReachesItsOwnerOnTheWorker) {
    Recorder owner;
    IoRequest* request = NewIoRequest();
    owner.StampRequest(request);
    request->m_pBuffer = GetBufferCreator(0)(0);
    // Posted by hand, with no socket involved: it arrives as a success, and its 42 bytes reach the
    // handler in m_dwBytes.
    ASSERT_TRUE(port::PostCompletion(m_pPort, 42, 0, &request->m_overlapped));
    ASSERT_TRUE(vlt_test::WaitFor([&]() { return owner.calls.load() == 1; }, 5000));
    EXPECT_TRUE(owner.lastSuccess);
    EXPECT_EQ(42u, owner.lastBytes);
    EXPECT_NE(std::this_thread::get_id(), owner.thread);
}

TEST_F(WorkerTest, ReceivesCompleteWithDataAndFailWhenCancelled) {
    SocketPair pair;
    ASSERT_NE(port::kInvalidSocket, pair.server);
    Recorder owner;
    PostReceive(pair, &owner);
    ASSERT_EQ(5, port::SockSend(pair.client, "hello", 5));
    ASSERT_TRUE(vlt_test::WaitFor([&]() { return owner.calls.load() == 1; }, 5000));
    EXPECT_TRUE(owner.lastSuccess);
    EXPECT_EQ(5u, owner.lastBytes);

    // Closing the socket cancels the outstanding receive: a failure reaches the live owner.
    PostReceive(pair, &owner);
    port::SockClose(pair.server);
    pair.server = port::kInvalidSocket;
    ASSERT_TRUE(vlt_test::WaitFor([&]() { return owner.calls.load() == 2; }, 5000));
    EXPECT_FALSE(owner.lastSuccess);
}

TEST_F(WorkerTest, CompletionsOfADestroyedOwnerAreReclaimed) {
    const uint32_t succeeded = GetBufferReleaseCount(RC_ORPHAN_SUCCESS);
    const uint32_t failed = GetBufferReleaseCount(RC_ORPHAN_FAILURE);
    SocketPair pair;
    ASSERT_NE(port::kInvalidSocket, pair.server);
    {
        // The owner dies at the end of this block with its receive still outstanding, so the
        // request is left stamped with an object that no longer exists.
        Recorder gone;
        PostReceive(pair, &gone);
    }
    port::SockClose(pair.server);  // the cancelled receive comes back to nobody
    pair.server = port::kInvalidSocket;
    // The count goes up by one for each buffer released, and PostReceive attached a single one.
    ASSERT_TRUE(vlt_test::WaitFor(
        [&]() { return GetBufferReleaseCount(RC_ORPHAN_FAILURE) == failed + 1; }, 5000));

    IoRequest* request = NewIoRequest();
    {
        // The same for a success: the owner is gone before the completion is even posted.
        Recorder gone;
        gone.StampRequest(request);
    }
    request->m_pBuffer = GetBufferCreator(0)(0);
    ASSERT_TRUE(port::PostCompletion(m_pPort, 3, 0, &request->m_overlapped));
    ASSERT_TRUE(vlt_test::WaitFor(
        [&]() { return GetBufferReleaseCount(RC_ORPHAN_SUCCESS) == succeeded + 1; }, 5000));
    // The release count speaks only for the buffer, so the return of the request itself is waited
    // for separately.
    ASSERT_TRUE(vlt_test::WaitFor([&]() { return GetLiveIoRequestCount() == m_iRequests; }, 5000));
}

// The worker sleeps on the port: the stop's wake-up ends it at once, and a stop request alone
// still ends it within the bound of one wait.
TEST_F(WorkerTest, StopIsSeenWithinMilliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker is asleep now
    Clock::time_point begin = Clock::now();
    IoWorker* worker = &m_worker;
    IoWorker::StopWorkers(m_pPort, &worker, 1);
    ASSERT_TRUE(m_worker.Wait(0));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    EXPECT_LT(ms, 100.0);

    // The first worker has ended, so this one is alone on the port. RequestStop is called
    // directly, without StopWorkers, and the worker may sleep out its current wait of up to
    // kIdleWaitMs; the 2000 ms on top is slack for scheduling.
    IoWorker second;
    ASSERT_TRUE(second.Start(m_pPort, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    begin = Clock::now();
    second.RequestStop();
    ASSERT_TRUE(second.Wait(0));
    ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    EXPECT_LT(ms, IoWorker::kIdleWaitMs + 2000.0);
}

// Several workers sleeping on one port: one wake-up each ends them all, whichever takes which.
TEST(WorkerStopTest, OneWakeUpPerWorkerEndsEveryWorker) {
    port::Port* completionPort = port::CreatePort();
    ASSERT_NE(nullptr, completionPort);
    enum { kWorkers = 6 };
    IoWorker workers[kWorkers];
    IoWorker* list[kWorkers];
    for (int i = 0; i < kWorkers; ++i) {
        list[i] = &workers[i];
        ASSERT_TRUE(workers[i].Start(completionPort, false));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const Clock::time_point begin = Clock::now();
    // All six are stopped in one call, and each must have ended before the port is drained and
    // closed.
    IoWorker::StopWorkers(completionPort, list, kWorkers);
    for (int i = 0; i < kWorkers; ++i) {
        ASSERT_TRUE(workers[i].Wait(0));
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    EXPECT_LT(ms, 200.0);
    IoWorker::DrainPort(completionPort);
    port::ClosePort(completionPort);
}

TEST(DrainPortTest, QueuedCompletionsAreReclaimedWithoutWorkers) {
    const int32_t buffers = GetLiveBufferCount();
    const int32_t requests = GetLiveIoRequestCount();
    port::Port* completionPort = port::CreatePort();
    ASSERT_NE(nullptr, completionPort);
    for (int i = 0; i < 10; ++i) {
        IoRequest* request = NewIoRequest();
        // These requests are never stamped, so no owner can claim them and draining has to release
        // both the request and its buffer.
        request->m_pBuffer = GetBufferFactory().Obtain();
        ASSERT_TRUE(port::PostCompletion(completionPort, 1, 0, &request->m_overlapped));
    }
    // The result is the number of completions taken off: 10 for the ten posted, then 0, which also
    // shows that an empty port does not block the call.
    EXPECT_EQ(10, IoWorker::DrainPort(completionPort));
    EXPECT_EQ(0, IoWorker::DrainPort(completionPort));
    port::ClosePort(completionPort);
    EXPECT_EQ(buffers, GetLiveBufferCount());
    EXPECT_EQ(requests, GetLiveIoRequestCount());
}

}  // namespace
}  // namespace vlt
