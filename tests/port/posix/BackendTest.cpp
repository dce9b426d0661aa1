// Linux has two backends behind one interface: the choice made before a port is created, the
// backend a port reports, and batched posts, which must all reach the kernel (at the batch's end,
// with the poster's next wait, or when the posting thread ends) and never change a post's result.
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PortTestKit.h"

namespace porttest {
namespace {

// Restores "best" however a test ends: later tests create ports with the default choice.
struct SelectionGuard {
    ~SelectionGuard() { SelectBackend(kBackendBest); }
};

TEST(BackendChoice, ChosenBackendIsTheOneAPortGets) {
    SelectionGuard guard;
    EXPECT_FALSE(SelectBackend(7));
    EXPECT_FALSE(SelectBackend(kBackendIocp));
    EXPECT_STREQ("epoll", BackendName(kBackendEpoll));
    EXPECT_STREQ("io_uring", BackendName(kBackendUring));
    EXPECT_STREQ("unknown", BackendName(42));

    ASSERT_TRUE(SelectBackend(kBackendEpoll));
    EXPECT_EQ(kBackendEpoll, GetBackend(nullptr));
    Port* epollPort = CreatePort();
    ASSERT_NE(nullptr, epollPort);
    EXPECT_EQ(kBackendEpoll, GetBackend(epollPort));

    // io_uring where this kernel allows it (a test machine may forbid it; then the choice is
    // refused and ports stay on epoll).
    const bool uring = SelectBackend(kBackendUring);
    Port* second = CreatePort();
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(uring ? kBackendUring : kBackendEpoll, GetBackend(second));
    EXPECT_EQ(kBackendEpoll, GetBackend(epollPort)) << "a port keeps the backend it was made with";
    ClosePort(second);
    ClosePort(epollPort);

    ASSERT_TRUE(SelectBackend(kBackendBest));
    const int32_t best = GetBackend(nullptr);
    EXPECT_TRUE(best == kBackendEpoll || best == kBackendUring) << best;
    const char* forced = getenv("VLT_PORT_BACKEND");
    if (forced != nullptr && strcmp(forced, "epoll") == 0) {
        EXPECT_EQ(kBackendEpoll, best) << "the environment decides what best means";
    }
}

// Posts made inside a batch on one thread: each still completes once, and the bytes of every
// send reach the peer in posting order once the batch ends.
TEST_F(PortFixture, BatchedSendsAllArriveInOrderAtTheBatchEnd) {
    SocketHandle client, server;
    Pair(&client, &server);
    ASSERT_TRUE(BindToPort(m_pPort, server, 9));
    enum { kSends = 40 };
    Request sends[kSends];
    char text[kSends][4];
    BeginPostBatch();
    for (int i = 0; i < kSends; ++i) {
        memcpy(text[i], "s", 1);
        text[i][1] = char('A' + i % 26);
        text[i][2] = char('0' + i / 26);
        text[i][3] = ';';
        SetIoBuffer(&sends[i].buffer, text[i], 4);
        int32_t posted =
            PostSend(server, &sends[i].buffer, 1, &sends[i].bytes, &sends[i].overlapped);
        if (posted != 0) {
            ASSERT_EQ(kErrIoPending, LastSocketError());
        }
    }
    EndPostBatch();
    // Completions are taken meanwhile, as the engine's workers do: a socket's later sends may
    // wait for the completion of its earlier ones.
    std::atomic<int> taken{0}, wrong{0};
    std::thread taker([&] {
        Completion c;
        while (taken.load() < kSends && GetCompletion(m_pPort, 5000, &c)) {
            if (!c.success || c.bytes != 4 || ++RequestOf(c.overlapped)->completions != 1)
                ++wrong;
            ++taken;
        }
    });
    std::string got(kSends * 4, '\0');
    EXPECT_TRUE(ReadAll(client, &got[0], got.size()));
    taker.join();
    std::string want;
    for (int i = 0; i < kSends; ++i)
        want.append(text[i], 4);
    EXPECT_EQ(want, got);
    EXPECT_EQ(int(kSends), taken.load());
    EXPECT_EQ(0, wrong.load());
    EXPECT_TRUE(Quiet(50));
}

// A thread that ends with its batch still open: its post reaches the kernel all the same, and
// the completion comes to another thread.
TEST_F(PortFixture, PostOfAThreadThatEndsInsideABatchStillRuns) {
    SocketHandle client, server;
    Pair(&client, &server);
    ASSERT_TRUE(BindToPort(m_pPort, server, 2));
    Request send;
    SetIoBuffer(&send.buffer, const_cast<char*>("late"), 4);
    std::thread poster([&] {
        BeginPostBatch();
        int32_t posted = PostSend(server, &send.buffer, 1, &send.bytes, &send.overlapped);
        if (posted != 0) {
            EXPECT_EQ(kErrIoPending, LastSocketError());
        }
    });
    poster.join();
    char got[4];
    ASSERT_TRUE(ReadAll(client, got, 4));
    EXPECT_EQ(0, memcmp(got, "late", 4));
    Completion c;
    ASSERT_TRUE(Take(&c));
    EXPECT_EQ(&send.overlapped, c.overlapped);
    EXPECT_TRUE(c.success);
}

// A socket closed inside a batch, with a receive posted in the same batch: the receive comes back
// aborted (it was handed to the kernel before the number was released), exactly once.
TEST_F(PortFixture, CloseInsideABatchAbortsWhatTheBatchPosted) {
    SocketHandle client, server;
    Pair(&client, &server);
    ASSERT_TRUE(BindToPort(m_pPort, server, 5));
    Request r;
    r.storage.assign(32, 0);
    SetIoBuffer(&r.buffer, r.storage.data(), 32);
    BeginPostBatch();
    ASSERT_EQ(-1, PostReceive(server, &r.buffer, &r.bytes, &r.flags, &r.overlapped));
    ASSERT_EQ(kErrIoPending, LastSocketError());
    CloseTracked(server);
    EndPostBatch();
    Completion c;
    ASSERT_TRUE(Take(&c));
    EXPECT_EQ(&r.overlapped, c.overlapped);
    EXPECT_FALSE(c.success);
    EXPECT_EQ(kErrAborted, c.error);
    EXPECT_TRUE(Quiet(100));
}

// A batch past its hand-over time (a frame with a long tail of sends) leaves its sends on ready
// sockets to the workers: on epoll none is made in the posting call and SockTrySend takes nothing
// meanwhile (no byte reaches a peer before the batch ends). Once it ends the workers make them:
// each completes once, every socket's bytes arrive in posting order (more sockets than one
// record holds), and a socket closed inside the batch has its sends aborted and is passed over.
TEST_F(PortFixture, SendsPastTheBatchHandOverTimeAreMadeByTheWorkersInOrder) {
    enum { kPairs = 150, kSends = 3, kClosed = 7 };
    std::vector<SocketHandle> clients(kPairs), servers(kPairs);
    for (int i = 0; i < kPairs; ++i) {
        Pair(&clients[size_t(i)], &servers[size_t(i)]);
        ASSERT_TRUE(BindToPort(m_pPort, servers[size_t(i)], uintptr_t(i)));
    }
    // The sockets' first reports (writable) are taken now: after the batch only the workers'
    // hand-over can make the sends, no report.
    EXPECT_TRUE(Quiet(50));
    const bool epoll = GetBackend(m_pPort) == kBackendEpoll;
    std::vector<Request> sends(kPairs * kSends);
    std::vector<std::string> text(kPairs * kSends);
    std::atomic<int> atOnce{0}, refused{0}, tried{-1}, early{0};
    // A thread of its own: the test's thread takes completions (a worker never hands over).
    std::thread poster([&] {
        BeginPostBatch(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (int i = 0; i < kPairs * kSends; ++i) {
            const int pair = i % kPairs;
            text[size_t(i)] = "p" + std::to_string(pair) + "s" + std::to_string(i / kPairs) + ";";
            Request& r = sends[size_t(i)];
            SetIoBuffer(&r.buffer, &text[size_t(i)][0], uint32_t(text[size_t(i)].size()));
            if (PostSend(servers[size_t(pair)], &r.buffer, 1, &r.bytes, &r.overlapped) == 0)
                ++atOnce;
            else if (LastSocketError() != kErrIoPending)
                ++refused;
        }
        char byte = 'x';
        IoBuffer one;
        SetIoBuffer(&one, &byte, 1);
        tried = SockTrySend(servers[1], &one, 1);
        char peek;
        for (int i = 0; i < kPairs; ++i)
            early += recv(clients[size_t(i)], &peek, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
        CloseTracked(servers[kClosed]);
        EndPostBatch();
    });
    poster.join();
    EXPECT_EQ(0, refused.load());
    EXPECT_EQ(0, tried.load()) << "a try inside the handed-over batch took bytes";
    if (epoll) {
        EXPECT_EQ(0, atOnce.load()) << "sends were made in the posting call";
        EXPECT_EQ(0, early.load()) << "bytes reached a peer before the batch ended";
    }
    int ok = 0, aborted = 0, wrong = 0;
    for (int taken = 0; taken < kPairs * kSends; ++taken) {
        Completion c;
        ASSERT_TRUE(Take(&c)) << taken << " completions came";
        Request* r = RequestOf(c.overlapped);
        const bool closed = (r - sends.data()) % kPairs == kClosed;
        if (++r->completions != 1)
            ++wrong;
        else if (closed && !c.success && c.error == kErrAborted)
            ++aborted;
        else if (!closed && c.success && c.bytes == r->buffer.length)
            ++ok;
        else
            ++wrong;
    }
    EXPECT_EQ(int((kPairs - 1) * kSends), ok);
    EXPECT_EQ(int(kSends), aborted);
    EXPECT_EQ(0, wrong);
    int exact = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
        if (pair == kClosed)
            continue;
        std::string want;
        for (int j = 0; j < kSends; ++j)
            want += text[size_t(j * kPairs + pair)];
        std::string got(want.size(), '\0');
        exact += ReadAll(clients[size_t(pair)], &got[0], got.size()) && got == want;
    }
    EXPECT_EQ(kPairs - 1, exact);
    EXPECT_TRUE(Quiet(50));
}

// The completions noted in `count` requests.
int Completed(const Request* requests, int count) {
    int done = 0;
    for (int i = 0; i < count; ++i)
        done += requests[i].completions.load();
    return done;
}

// Waits up to `seconds` for `done()` to reach `expected`, then a little longer, so that an
// operation that comes back twice is seen as such.
void AwaitCompletions(const std::function<int()>& done, int expected, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (done() < expected && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Notes an operation's result in its Request: the bytes, the error in `flags` (0 on success) and
// one completion more.
void NoteResult(const Completion& c) {
    Request* r = RequestOf(c.overlapped);
    r->bytes = c.bytes;
    r->flags = c.success ? 0 : uint32_t(c.error);
    r->completions.fetch_add(1);
}

// Takes completions with a batch open, as the engine's workers do (waits of `waitMs`), handing
// each to `handle` until a posted wake-up ends it. Runs on the calling thread.
template <class Handle>
void RunAsWorker(Port* port, uint32_t waitMs, Handle handle) {
    BeginPostBatch();
    for (;;) {
        Completion c;
        if (!GetCompletion(port, waitMs, &c))
            continue;
        if (!c.overlapped)
            break;  // the wake-up that ends it
        handle(c);
    }
    EndPostBatch();
}

// A socket whose every receive fills its buffer, re-posted by a worker from its completion (as
// the engine re-posts): the layer may read it in runs, but a ring's or a port's other sockets
// still get their turn: the quiet socket's input comes within a bounded number of the stream's
// completions, not after the stream is drained, and the stream arrives whole and in order.
TEST_F(PortFixture, AStreamReadInRunsLeavesTheOtherSocketsTheirTurn) {
    enum : uint32_t { kStreamBytes = 256 * 1024, kPiece = 16, kMostBefore = 64 };
    SocketHandle streamPeer, stream, quietPeer, quiet;
    Pair(&streamPeer, &stream);
    Pair(&quietPeer, &quiet);
    ASSERT_TRUE(BindToPort(m_pPort, stream, 1));
    ASSERT_TRUE(BindToPort(m_pPort, quiet, 2));
    // This thread is the port's only worker: its batch is open and it takes completions.
    BeginPostBatch();
    Completion c;
    EXPECT_FALSE(GetCompletion(m_pPort, 0, &c));
    Request streamRx, quietRx;
    for (Request* r : {&streamRx, &quietRx}) {
        r->storage.assign(kPiece, 0);
        SetIoBuffer(&r->buffer, r->storage.data(), kPiece);
    }
    ASSERT_EQ(-1, PostReceive(quiet, &quietRx.buffer, &quietRx.bytes, &quietRx.flags,
                              &quietRx.overlapped));
    ASSERT_EQ(kErrIoPending, LastSocketError());
    std::thread writer([&] {
        std::vector<char> block(kStreamBytes);
        for (uint32_t i = 0; i < kStreamBytes; ++i)
            block[i] = PatternByte(1, i);
        EXPECT_EQ(int32_t(kStreamBytes), SockSend(streamPeer, block.data(), int32_t(kStreamBytes)));
    });
    // Most of the stream is in the socket before its first receive: every receive can be full.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto post = [&] {
        int32_t r = PostReceive(stream, &streamRx.buffer, &streamRx.bytes, &streamRx.flags,
                                &streamRx.overlapped);
        return r == 0 || LastSocketError() == kErrIoPending;
    };
    ASSERT_TRUE(post());
    uint64_t received = 0;
    uint32_t sinceQuietInput = 0;
    bool quietSent = false, quietDone = false, inOrder = true;
    while (received < kStreamBytes || !quietDone) {
        ASSERT_TRUE(GetCompletion(m_pPort, 5000, &c)) << "received " << received;
        ASSERT_TRUE(c.success);
        if (c.overlapped == &quietRx.overlapped) {
            EXPECT_EQ(1u, c.bytes);
            EXPECT_LE(sinceQuietInput, uint32_t(kMostBefore))
                << "the stream kept the worker from the quiet socket's input";
            quietDone = true;
            continue;
        }
        ASSERT_EQ(&streamRx.overlapped, c.overlapped);
        ASSERT_GT(c.bytes, 0u);
        for (uint32_t i = 0; i < c.bytes; ++i)
            inOrder = inOrder && streamRx.storage[i] == PatternByte(1, received + i);
        received += c.bytes;
        if (quietSent && !quietDone)
            ++sinceQuietInput;
        if (!quietSent) {
            // The quiet socket's input is in its receive queue once this returns (loopback).
            ASSERT_EQ(1, SockSend(quietPeer, "q", 1));
            quietSent = true;
        }
        if (received < kStreamBytes) {
            ASSERT_TRUE(post());
        }
    }
    EndPostBatch();
    writer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(uint64_t(kStreamBytes), received);
}

// Two workers that take completions with a batch open, as the engine's do (on io_uring each owns
// a ring; the sockets go on the second, which only its owner may enter). Each notes an
// operation's result in its Request; Hold keeps both in user space inside a completion until
// Release, with the posts they would hand to the kernel at their next wait still held.
class TwoWorkers {
  public:
    explicit TwoWorkers(Port* port) : m_port(port) {
        for (int t = 0; t < 2; ++t)
            m_threads.emplace_back([this] { Run(); });
        // Both come in (and own their rings) before anything is posted.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~TwoWorkers() {
        Release();
        if (!m_threads.empty())
            Stop();
    }
    bool Hold() {
        for (Request& h : m_holds) {
            if (!PostCompletion(m_port, 0, 0, &h.overlapped))
                return false;
        }
        std::unique_lock<std::mutex> guard(m_lock);
        return m_cv.wait_for(guard, std::chrono::seconds(5), [&] { return m_holding == 2; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_release = true;
        }
        m_cv.notify_all();
    }
    // The wake-ups that end both; true when both were posted.
    bool Stop() {
        bool posted = true;
        for (size_t t = 0; t < m_threads.size(); ++t)
            posted = PostCompletion(m_port, 0, 0, nullptr) && posted;
        for (std::thread& w : m_threads)
            w.join();
        m_threads.clear();
        return posted;
    }

  private:
    void Run() {
        RunAsWorker(m_port, 1, [this](const Completion& c) {
            Request* r = RequestOf(c.overlapped);
            if (r != &m_holds[0] && r != &m_holds[1]) {
                NoteResult(c);
                return;
            }
            std::unique_lock<std::mutex> guard(m_lock);
            ++m_holding;
            m_cv.notify_all();
            m_cv.wait(guard, [&] { return m_release; });
        });
    }

    Port* m_port;
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_release = false;
    int m_holding = 0;
    Request m_holds[2];
    std::vector<std::thread> m_threads;
};

// Two workers keep a batch open while the test thread posts on a connection and a listener and
// closes both: every operation comes back once, aborted, whether the owners were asleep in their
// waits or held in user space with the posts not yet handed to the kernel; and a connection that
// takes the closed numbers at once gets its own bytes, none read by an operation of the old one.
TEST_F(PortFixture, ClosesByAThreadOtherThanTheWorkersAbortEveryOperationOnce) {
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "workers held in user space" : "workers asleep in their waits");
        TwoWorkers workers(m_pPort);
        if (held) {
            ASSERT_TRUE(workers.Hold());
        }
        SocketHandle client, server;
        Pair(&client, &server);
        ASSERT_TRUE(BindToPort(m_pPort, server, 7));
        SockAddrIn at;
        SocketHandle listener = MakeListener(&at);
        ASSERT_NE(kInvalidSocket, listener);
        ASSERT_TRUE(BindToPort(m_pPort, listener, 9));
        Request old[5];
        for (int i = 0; i < 2; ++i) {
            old[i].storage.assign(16, 0);
            SetIoBuffer(&old[i].buffer, old[i].storage.data(), 16);
            ASSERT_EQ(-1, PostReceive(server, &old[i].buffer, &old[i].bytes, &old[i].flags,
                                      &old[i].overlapped));
            ASSERT_EQ(kErrIoPending, LastSocketError());
        }
        std::vector<char> big(32u << 20, 'x');
        SetIoBuffer(&old[2].buffer, big.data(), uint32_t(big.size()));
        ASSERT_EQ(-1, PostSend(server, &old[2].buffer, 1, &old[2].bytes, &old[2].overlapped));
        ASSERT_EQ(kErrIoPending, LastSocketError());
        char addresses[2][64];
        for (int i = 0; i < 2; ++i) {
            SocketHandle pre = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
            ASSERT_NE(kInvalidSocket, pre);
            m_sockets.push_back(pre);
            ASSERT_EQ(-1, PostAccept(listener, pre, addresses[i], 32, 32, &old[3 + i].bytes,
                                     &old[3 + i].overlapped));
            ASSERT_EQ(kErrIoPending, LastSocketError());
        }
        if (!held)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // all in the kernel
        CloseTracked(server);
        SockClose(listener);

        SocketHandle client2, server2;
        Pair(&client2, &server2);
        ASSERT_TRUE(BindToPort(m_pPort, server2, 11));
        Request fresh;
        fresh.storage.assign(16, 0);
        SetIoBuffer(&fresh.buffer, fresh.storage.data(), 16);
        int32_t posted =
            PostReceive(server2, &fresh.buffer, &fresh.bytes, &fresh.flags, &fresh.overlapped);
        ASSERT_TRUE(posted == 0 || LastSocketError() == kErrIoPending);
        ASSERT_EQ(5, SockSend(client2, "fresh", 5));
        workers.Release();

        AwaitCompletions([&] { return fresh.completions.load() + Completed(old, 5); }, 6, 5);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(1, old[i].completions.load()) << "operation " << i;
            EXPECT_EQ(uint32_t(kErrAborted), old[i].flags) << "operation " << i;
        }
        EXPECT_EQ(1, fresh.completions.load());
        EXPECT_EQ(0u, fresh.flags);
        EXPECT_EQ(5u, fresh.bytes);
        EXPECT_EQ(0, memcmp(fresh.storage.data(), "fresh", 5));
        ASSERT_TRUE(workers.Stop());
        CloseTracked(client);
        CloseTracked(client2);
        CloseTracked(server2);
    }
}

// A worker that ends right after a completion, as the engine's do once their stop flag is set,
// with more completions reaped and not yet taken: the worker that stays still gets every one of
// them (on io_uring the leaving worker's ring, which the sockets go on, had queued them for
// itself).
TEST_F(PortFixture, CompletionsAWorkerReapedAndDidNotTakeOutliveIt) {
    enum { kSockets = 12 };
    SocketHandle clients[kSockets], servers[kSockets];
    Request receives[kSockets];
    for (int i = 0; i < kSockets; ++i) {
        Pair(&clients[i], &servers[i]);
        ASSERT_TRUE(BindToPort(m_pPort, servers[i], uintptr_t(200 + i)));
    }
    std::thread stays([&] { RunAsWorker(m_pPort, 1, NoteResult); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // it owns the first ring
    std::atomic<bool> posted{false};
    std::atomic<int> took{0};
    std::thread leaves([&] {
        BeginPostBatch();
        Completion c;
        GetCompletion(m_pPort, 1, &c);  // comes in (and owns its ring) before the posts
        while (!posted.load())
            std::this_thread::yield();
        // Every receive has its bytes by now: one wait reaps those of its ring together, and
        // the thread ends after the first, with its batch still open.
        if (GetCompletion(m_pPort, 500, &c) && c.overlapped) {
            NoteResult(c);
            took.fetch_add(1);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < kSockets; ++i) {
        receives[i].storage.assign(16, 0);
        SetIoBuffer(&receives[i].buffer, receives[i].storage.data(), 16);
        int32_t r = PostReceive(servers[i], &receives[i].buffer, &receives[i].bytes,
                                &receives[i].flags, &receives[i].overlapped);
        ASSERT_TRUE(r == 0 || LastSocketError() == kErrIoPending);
        ASSERT_EQ(4, SockSend(clients[i], "data", 4));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all complete in the kernel
    posted.store(true);
    leaves.join();
    AwaitCompletions([&] { return Completed(receives, kSockets); }, kSockets, 5);
    ASSERT_TRUE(PostCompletion(m_pPort, 0, 0, nullptr));
    stays.join();
    for (int i = 0; i < kSockets; ++i) {
        EXPECT_EQ(1, receives[i].completions.load()) << "receive " << i;
        EXPECT_EQ(0u, receives[i].flags) << "receive " << i;
        EXPECT_EQ(4u, receives[i].bytes) << "receive " << i;
    }
}

// Ports whose rings hold few submission entries, so that a test fills one.
class SmallRingFixture : public PortFixture {
  protected:
    void SetUp() override {
        setenv("VLT_URING_SQ_ENTRIES", "8", 1);
        PortFixture::SetUp();
        unsetenv("VLT_URING_SQ_ENTRIES");
    }
};

// Workers held in a callback while the test thread posts receives on more sockets than their
// ring has submission entries, then closes half of them, among them sockets whose receives are
// in the kernel while the ring is full: no post and no close waits for the held workers (on
// io_uring only a ring's owner can make room in it), and once they are let go every receive
// comes back once, with its socket's bytes or aborted.
TEST_F(SmallRingFixture, PostsAndClosesOnAFullRingDoNotWaitForItsHeldOwner) {
    TwoWorkers workers(m_pPort);
    enum { kSockets = 40, kInKernel = 8 };
    SocketHandle clients[kSockets], servers[kSockets];
    Request receives[kSockets];
    auto post = [&](int i) {
        receives[i].storage.assign(16, 0);
        SetIoBuffer(&receives[i].buffer, receives[i].storage.data(), 16);
        int32_t posted = PostReceive(servers[i], &receives[i].buffer, &receives[i].bytes,
                                     &receives[i].flags, &receives[i].overlapped);
        ASSERT_TRUE(posted == 0 || LastSocketError() == kErrIoPending);
    };
    for (int i = 0; i < kSockets; ++i) {
        Pair(&clients[i], &servers[i]);
        ASSERT_TRUE(BindToPort(m_pPort, servers[i], uintptr_t(100 + i)));
    }
    // The first ones reach the kernel while the workers wait; then the workers are held.
    for (int i = 0; i < kInKernel; ++i)
        post(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(workers.Hold());
    for (int i = kInKernel; i < kSockets; ++i)
        post(i);
    // Even sockets are closed, odd ones get their bytes.
    for (int i = 0; i < kSockets; ++i) {
        if (i % 2 == 0) {
            CloseTracked(servers[i]);
        } else {
            char text[4] = {'r', char('0' + i / 10), char('0' + i % 10), ';'};
            ASSERT_EQ(4, SockSend(clients[i], text, 4));
        }
    }
    workers.Release();
    AwaitCompletions([&] { return Completed(receives, kSockets); }, kSockets, 10);
    for (int i = 0; i < kSockets; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(1, receives[i].completions.load());
        if (i % 2 == 0) {
            EXPECT_EQ(uint32_t(kErrAborted), receives[i].flags);
        } else {
            char text[4] = {'r', char('0' + i / 10), char('0' + i % 10), ';'};
            EXPECT_EQ(0u, receives[i].flags);
            EXPECT_EQ(4u, receives[i].bytes);
            EXPECT_EQ(0, memcmp(receives[i].storage.data(), text, 4));
        }
    }
    ASSERT_TRUE(workers.Stop());
}

// A worker that stays long inside one completion (an application callback) must not leave
// another socket's input waiting for it: its receives still complete within a few milliseconds,
// whether the long completion began while the port was quiet (the worker that leaves its epoll
// set wakes another) or busy (a resting worker keeps the watch and takes the set when it finds
// it empty). A port made on one processor has one set with room for one waiter (three workers:
// one waits, two rest). One made on every processor of a larger machine has a set per two
// processors, more than the two workers here: one waits on a set of its own, the other on all
// the sets nobody waits on, and when that one stays in the long completion the first must be
// woken to take its part. Every socket here is an end of a loopback pair with both ends on the
// port, so that consecutive numbers (and so every set) have one; the long completion comes in
// turn on each of the first eight. The workers wait as the engine's do, a second at a time, so
// that a lost hand-over shows as a receive that waits for the long completion to end.
TEST(EpollWatch, AWorkerLongInsideACompletionHoldsUpNoOtherSocket) {
    SelectionGuard guard;
    ASSERT_TRUE(SelectBackend(kBackendEpoll));
    ASSERT_EQ(0, StartupSockets());
    for (int loop = 0; loop < 4; ++loop) {
        const bool busyBefore = loop % 2 == 1, onOne = loop < 2;
        SCOPED_TRACE(busyBefore ? "the port busy before" : "the port quiet before");
        SCOPED_TRACE(onOne ? "a port made on one processor" : "a port made on every processor");
        Watchdog watchdog(60);
        cpu_set_t all, one;
        ASSERT_EQ(0, sched_getaffinity(0, sizeof all, &all));
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ASSERT_EQ(0, sched_setaffinity(0, sizeof(onOne ? one : all), onOne ? &one : &all));
        Port* port = CreatePort();
        ASSERT_EQ(0, sched_setaffinity(0, sizeof all, &all));
        ASSERT_NE(nullptr, port);
        SockAddrIn at;
        SocketHandle listener = MakeListener(&at);
        ASSERT_NE(kInvalidSocket, listener);
        enum { kPairs = 12, kEnds = 2 * kPairs, kSlowTurns = 8 };
        SocketHandle ends[kEnds];
        Request reqs[kEnds];
        for (int i = 0; i < kPairs; ++i) {
            ASSERT_TRUE(MakePair(listener, at, &ends[2 * i], &ends[2 * i + 1]));
            for (int e = 2 * i; e < 2 * i + 2; ++e) {
                ASSERT_TRUE(BindToPort(port, ends[e], uintptr_t(e)));
                reqs[e].id = e;
                reqs[e].storage.assign(16, 0);
                SetIoBuffer(&reqs[e].buffer, reqs[e].storage.data(), 16);
            }
        }
        std::mutex lock;
        std::condition_variable changed;
        int slowEnd = -1;  // lock: the end whose next receive is the long completion
        bool slowInside = false, slowRelease = false;
        int received = 0;
        auto post = [&](int e) {
            Request& r = reqs[e];
            int32_t posted = PostReceive(ends[e], &r.buffer, &r.bytes, &r.flags, &r.overlapped);
            EXPECT_TRUE(posted == 0 || LastSocketError() == kErrIoPending) << LastSocketError();
        };
        const int workerCount = onOne ? 3 : 2;
        std::vector<std::thread> workers;
        for (int i = 0; i < workerCount; ++i) {
            workers.emplace_back([&] {
                RunAsWorker(port, 1000, [&](const Completion& c) {
                    EXPECT_TRUE(c.success);
                    const int e = RequestOf(c.overlapped)->id;
                    std::unique_lock<std::mutex> g(lock);
                    if (e == slowEnd) {
                        slowInside = true;
                        changed.notify_all();
                        changed.wait(g, [&] { return slowRelease; });
                        slowEnd = -1;
                    }
                    ++received;
                    changed.notify_all();
                    g.unlock();
                    post(e);
                });
            });
        }
        // One byte to end `e` from its peer, received within `ms`.
        auto ping = [&](int e, int ms) {
            std::unique_lock<std::mutex> g(lock);
            const int before = received;
            EXPECT_EQ(1, SockSend(ends[e ^ 1], "f", 1));
            return changed.wait_for(g, std::chrono::milliseconds(ms),
                                    [&] { return received > before; });
        };
        for (int e = 0; e < kEnds; ++e)
            post(e);
        if (busyBefore) {
            for (int i = 0; i < 50; ++i)
                ASSERT_TRUE(ping(i % kEnds, 5000));
        }
        for (int turn = 0; turn < kSlowTurns; ++turn) {
            SCOPED_TRACE(turn);
            if (!busyBefore)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            {
                std::unique_lock<std::mutex> g(lock);
                slowEnd = turn;
                slowInside = slowRelease = false;
                ASSERT_EQ(1, SockSend(ends[turn ^ 1], "s", 1));
                ASSERT_TRUE(
                    changed.wait_for(g, std::chrono::seconds(5), [&] { return slowInside; }));
            }
            // The slow completion holds its worker until released: far longer than any of
            // these receives may wait.
            for (int i = 0; i < 2 * kEnds; ++i) {
                const int e = i % kEnds;
                if (e == turn)
                    continue;
                EXPECT_TRUE(ping(e, 300)) << "end " << e << " waited for the long completion";
            }
            std::unique_lock<std::mutex> g(lock);
            slowRelease = true;
            changed.notify_all();
            ASSERT_TRUE(
                changed.wait_for(g, std::chrono::seconds(5), [&] { return slowEnd == -1; }));
        }
        for (size_t i = 0; i < workers.size(); ++i)
            ASSERT_TRUE(PostCompletion(port, 0, 0, nullptr));
        for (std::thread& t : workers)
            t.join();
        for (SocketHandle s : ends)
            SockClose(s);
        Completion c;
        while (GetCompletion(port, 0, &c)) {
        }
        SockClose(listener);
        ClosePort(port);
    }
    CleanupSockets();
}

}  // namespace
}  // namespace porttest
