// Completion dispatch against the owner's destruction, and the reclaiming of orphaned
// completions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "buffer/BufferFactory.h"
#include "engine_watchdog.h"
#include "io/IoRequest.h"
#include "io/IoWorker.h"
#include "io/ObjectRegistry.h"
#include "io/RegisteredSocket.h"
#include "port/port.h"
#include "port/socket_ops.h"

namespace vlt {
namespace {

port::Completion CompletionFor(IoRequest* request, bool success, uint32_t bytes) {
    port::Completion c;
    c.overlapped = &request->m_overlapped;
    c.bytes = bytes;
    c.key = 0;
    c.success = success;
    c.error = success ? 0 : port::kErrAborted;
    return c;
}

// An owner whose completion handler works on its own members for a while; its destructor
// poisons them, so a handler still running after destruction began sees the poison.
class SlowOwner : public RegisteredSocket {
  public:
    enum : uint32_t { kAlive = 0xA11CEu, kDead = 0xDEADu };
    SlowOwner(std::atomic<int>* violations, std::atomic<int>* handled)
        : m_pViolations(violations), m_pHandled(handled) {}
    ~SlowOwner() override {
        Retire();
        m_uMagic = kDead;
        m_pViolations = nullptr;
    }
    void OnIoComplete(bool, IoRequest* request) override {
        for (int i = 0; i < 50; ++i) {
            if (m_uMagic != kAlive) {
                break;
            }
            std::this_thread::yield();
        }
        if (m_uMagic != kAlive) {
            ++*m_pViolations;
        }
        ++*m_pHandled;
        ReleaseBufferChain(request->m_pBuffer, RC_SEND_COMPLETED);
        FreeIoRequest(request);
    }

  private:
    volatile uint32_t m_uMagic = kAlive;
    std::atomic<int>* m_pViolations;
    std::atomic<int>* m_pHandled;
};

// Workers dispatch completions to an object while another thread destroys it. The destruction
// must wait out every dispatch already validated; completions after it are orphaned and
// reclaimed. Heap objects, so that the sanitizer builds see any use after free.
TEST(DispatchTest, DestructionWaitsOutDispatchesInProgress) {
    vlt_test::Watchdog watchdog(120, "DestructionWaitsOutDispatches");
    const int32_t requestsBefore = GetLiveIoRequestCount();
    const int32_t buffersBefore = GetLiveBufferCount();
    const uint32_t orphansBefore = GetBufferReleaseCount(RC_ORPHAN_SUCCESS);
    std::atomic<int> violations(0);
    std::atomic<int> handled(0);
    const int kRounds = 300;
    const int kDispatchers = 4;
    const int kPerDispatcher = 8;

    for (int round = 0; round < kRounds; ++round) {
        SlowOwner* owner = new SlowOwner(&violations, &handled);
        std::vector<IoRequest*> requests;
        for (int i = 0; i < kDispatchers * kPerDispatcher; ++i) {
            IoRequest* request = NewIoRequest();
            ASSERT_NE(nullptr, request);
            owner->StampRequest(request);
            request->m_pBuffer = GetBufferCreator(0)(0);
            requests.push_back(request);
        }
        std::atomic<int> ready(0);
        std::vector<std::thread> dispatchers;
        for (int d = 0; d < kDispatchers; ++d) {
            dispatchers.emplace_back([&, d]() {
                ++ready;
                for (int i = 0; i < kPerDispatcher; ++i) {
                    IoWorker::Dispatch(CompletionFor(requests[d * kPerDispatcher + i], true, 1));
                }
            });
        }
        while (ready.load() < kDispatchers) {
            std::this_thread::yield();
        }
        for (int spin = 0; spin < (round % 7) * 20; ++spin) {
            std::this_thread::yield();
        }
        delete owner;
        for (std::thread& t : dispatchers) {
            t.join();
        }
    }
    EXPECT_EQ(0, violations.load());
    // Every request was either handled by its owner or reclaimed; nothing twice, nothing lost.
    EXPECT_EQ(kRounds * kDispatchers * kPerDispatcher,
              handled.load() +
                  static_cast<int>(GetBufferReleaseCount(RC_ORPHAN_SUCCESS) - orphansBefore));
    EXPECT_GT(handled.load(), 0);
    EXPECT_EQ(requestsBefore, GetLiveIoRequestCount());
    EXPECT_EQ(buffersBefore, GetLiveBufferCount());
}

// An owner that counts a completion as wrong when it was issued by another object (a stale
// request of an earlier owner of the same slot, perhaps at the same address) or arrives after
// destruction began.
class StrictOwner : public RegisteredSocket {
  public:
    enum : uint32_t { kAlive = 0xA11CEu, kDead = 0xDEADu };
    StrictOwner(std::atomic<int>* violations, std::atomic<int>* handled)
        : m_pViolations(violations), m_pHandled(handled) {}
    ~StrictOwner() override {
        Retire();
        m_uMagic = kDead;
    }
    void OnIoComplete(bool, IoRequest* request) override {
        if (m_uMagic != kAlive || request->m_pOwner != this || request->m_uSerial != GetSerial() ||
            request->m_uRegistryId != GetRegistryId()) {
            ++*m_pViolations;
        }
        ++*m_pHandled;
        ReleaseBufferChain(request->m_pBuffer, RC_SEND_COMPLETED);
        FreeIoRequest(request);
    }

  private:
    volatile uint32_t m_uMagic = kAlive;
    std::atomic<int>* m_pViolations;
    std::atomic<int>* m_pHandled;
};

// Completions are validated without a lock. Owners come and go on several threads, so their
// registry slots (and often their addresses) are reused at once, while workers dispatch a shared
// stream of requests, many of them issued by owners already destroyed: every request reaches its
// own live owner or is reclaimed, exactly once, never another object of the same slot, never one
// being destroyed. Heap objects, so that the sanitizer builds see any use after free.
TEST(DispatchTest, ReusedSlotsNeverTakeAStaleCompletion) {
    vlt_test::Watchdog watchdog(120, "ReusedSlotsNeverTakeAStaleCompletion");
    const int32_t requestsBefore = GetLiveIoRequestCount();
    const int32_t buffersBefore = GetLiveBufferCount();
    const uint32_t orphansBefore = GetBufferReleaseCount(RC_ORPHAN_SUCCESS);
    std::atomic<int> violations(0), handled(0), issued(0);
    std::mutex lock;
    std::vector<IoRequest*> pending;  // lock
    std::atomic<int> makersLeft(3);
    const int kOwnersPerMaker = 400;
    const int kRequestsPerOwner = 6;

    std::vector<std::thread> threads;
    for (int m = 0; m < 3; ++m) {
        threads.emplace_back([&]() {
            for (int o = 0; o < kOwnersPerMaker; ++o) {
                StrictOwner* owner = new StrictOwner(&violations, &handled);
                for (int i = 0; i < kRequestsPerOwner; ++i) {
                    IoRequest* request = NewIoRequest();
                    ASSERT_NE(nullptr, request);
                    owner->StampRequest(request);
                    request->m_pBuffer = GetBufferCreator(0)(0);
                    ++issued;
                    std::lock_guard<std::mutex> guard(lock);
                    pending.push_back(request);
                }
                for (int spin = 0; spin < o % 5; ++spin) {
                    std::this_thread::yield();
                }
                delete owner;
            }
            --makersLeft;
        });
    }
    for (int d = 0; d < 4; ++d) {
        threads.emplace_back([&]() {
            for (;;) {
                IoRequest* request = nullptr;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    if (!pending.empty()) {
                        // Newest first: most come while their owner lives, the rest after.
                        request = pending.back();
                        pending.pop_back();
                    }
                }
                if (request != nullptr) {
                    IoWorker::Dispatch(CompletionFor(request, true, 1));
                } else if (makersLeft.load() == 0) {
                    return;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, violations.load());
    EXPECT_EQ(issued.load(),
              handled.load() +
                  static_cast<int>(GetBufferReleaseCount(RC_ORPHAN_SUCCESS) - orphansBefore));
    EXPECT_GT(handled.load(), 0);
    EXPECT_LT(handled.load(), issued.load()) << "no request outlived its owner";
    EXPECT_EQ(requestsBefore, GetLiveIoRequestCount());
    EXPECT_EQ(buffersBefore, GetLiveBufferCount());
}

TEST(DispatchTest, OrphanedCompletionsAreReclaimed) {
    const int32_t buffersBefore = GetLiveBufferCount();
    const int32_t requestsBefore = GetLiveIoRequestCount();
    const uint32_t succeeded = GetBufferReleaseCount(RC_ORPHAN_SUCCESS);
    const uint32_t failed = GetBufferReleaseCount(RC_ORPHAN_FAILURE);

    // A receive with a chain of two buffers, its owner gone.
    IoRequest* receive = NewIoRequest();
    receive->m_pBuffer = GetBufferCreator(2)(2);
    receive->m_pBuffer->SetNext(GetBufferCreator(0)(0));
    receive->m_uRegistryId = 0xFFFFFFF0u;
    IoWorker::Dispatch(CompletionFor(receive, true, 12));
    EXPECT_EQ(succeeded + 2, GetBufferReleaseCount(RC_ORPHAN_SUCCESS));

    // A failed one without a buffer.
    IoRequest* send = NewIoRequest();
    send->m_iKind = IO_KIND_SEND;
    IoWorker::Dispatch(CompletionFor(send, false, 0));
    EXPECT_EQ(failed, GetBufferReleaseCount(RC_ORPHAN_FAILURE));

    // An accept whose listener is gone: its socket made in advance is closed, not leaked.
    const SocketHandle socket =
        port::SockCreate(port::kAfInet, port::kSockStream, port::kIpProtoTcp);
    ASSERT_NE(port::kInvalidSocket, socket);
    ASSERT_EQ(0, port::SockGetPendingError(socket));  // open
    IoRequest* accept = NewIoRequest();
    accept->m_iKind = IO_KIND_ACCEPT;
    accept->m_socket = socket;
    accept->m_pBuffer = GetBufferFactory().Obtain();
    IoWorker::Dispatch(CompletionFor(accept, false, 0));
    EXPECT_EQ(failed + 1, GetBufferReleaseCount(RC_ORPHAN_FAILURE));
    EXPECT_EQ(-1, port::SockGetPendingError(socket));  // the handle is gone

    EXPECT_EQ(buffersBefore, GetLiveBufferCount());
    EXPECT_EQ(requestsBefore, GetLiveIoRequestCount());
}

}  // namespace
}  // namespace vlt
