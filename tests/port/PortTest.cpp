// The completion layer's cases over loopback: immediate and deferred completion of each kind,
// the ends of a connection, cancellation by close, descriptor reuse, and concurrency.
#include <map>
#include <memory>
#include <set>

#include "PortTestKit.h"

namespace porttest {
namespace {

// ---- immediate and deferred completion of each kind -------------------------------------------

enum OpKind { kReceiveOp, kSendOp, kAcceptOp };

struct KindCase {
    const char* name;
    OpKind kind;
    bool ready;  // the kernel can finish the operation at the moment it is posted
};

class CompletionKinds : public PortFixture, public ::testing::WithParamInterface<KindCase> {};

const size_t kBigSend = 32u << 20;  // well beyond any loopback socket buffer

TEST_P(CompletionKinds, CompletesOnceThroughThePort) {
    const KindCase& k = GetParam();
    const uintptr_t key = 77;
    Request req;
    int32_t posted = 0;
    uint32_t expectBytes = 0;
    std::vector<char> expectData;
    std::vector<char> big;
    std::thread reader;
    std::vector<char> readBack;
    SocketHandle client = kInvalidSocket, server = kInvalidSocket, pre = kInvalidSocket;
    SocketHandle listener = kInvalidSocket;
    char addresses[64];

    if (k.kind == kReceiveOp) {
        Pair(&client, &server);
        ASSERT_TRUE(BindToPort(m_pPort, server, key));
        if (k.ready) {
            ASSERT_EQ(5, SockSend(client, "hello", 5));
            ASSERT_EQ(uint32_t(kSelectRead), SockSelect(server, kSelectRead, 2000000));
        }
        req.storage.assign(64, 0);
        SetIoBuffer(&req.buffer, req.storage.data(), 64);
        posted = PostReceive(server, &req.buffer, &req.bytes, &req.flags, &req.overlapped);
        expectBytes = 5;
        expectData.assign("hello", "hello" + 5);
    } else if (k.kind == kSendOp) {
        Pair(&client, &server);
        ASSERT_TRUE(BindToPort(m_pPort, client, key));
        if (k.ready) {
            IoBuffer parts[2];
            SetIoBuffer(&parts[0], const_cast<char*>("abc"), 3);
            SetIoBuffer(&parts[1], const_cast<char*>("defg"), 4);
            posted = PostSend(client, parts, 2, &req.bytes, &req.overlapped);
            expectBytes = 7;
            expectData.assign("abcdefg", "abcdefg" + 7);
        } else {
            // More than the socket can buffer, as four pieces: the send must wait for the
            // reader, be continued piece by piece and complete only when every byte is out.
            big.resize(kBigSend);
            for (size_t i = 0; i < big.size(); ++i)
                big[i] = PatternByte(1, i);
            IoBuffer parts[4];
            for (int i = 0; i < 4; ++i)
                SetIoBuffer(&parts[i], big.data() + i * (kBigSend / 4), uint32_t(kBigSend / 4));
            posted = PostSend(client, parts, 4, &req.bytes, &req.overlapped);
            expectBytes = uint32_t(kBigSend);
        }
        readBack.resize(expectBytes);
    } else {
        listener = MakeListener(&m_listenAddress);
        ASSERT_NE(kInvalidSocket, listener);
        m_sockets.push_back(listener);
        ASSERT_TRUE(BindToPort(m_pPort, listener, key));
        pre = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
        ASSERT_NE(kInvalidSocket, pre);
        m_sockets.push_back(pre);
        client = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
        m_sockets.push_back(client);
        if (k.ready) {
            ASSERT_EQ(0, SockConnect(client, m_listenAddress));
            ASSERT_EQ(uint32_t(kSelectRead), SockSelect(listener, kSelectRead, 2000000));
        }
        posted = PostAccept(listener, pre, addresses, 32, 32, &req.bytes, &req.overlapped);
    }

    // On Windows the system's accept may stay in flight with a connection already queued, and an
    // io_uring port hands every operation to the kernel (none is tried on the posting thread);
    // the completion comes all the same.
#if defined(_WIN32)
    const bool readyMayWait = k.kind == kAcceptOp;
#else
    const bool readyMayWait = GetBackend(m_pPort) == kBackendUring;
#endif
    if (k.ready && readyMayWait && posted == -1) {
        EXPECT_EQ(kErrIoPending, LastSocketError());
    } else if (k.ready) {
        EXPECT_EQ(0, posted) << "an operation the kernel can finish at once is done at once";
        EXPECT_EQ(expectBytes, req.bytes);
    } else {
        ASSERT_EQ(-1, posted);
        EXPECT_EQ(kErrIoPending, LastSocketError());
        EXPECT_TRUE(Quiet(50)) << "a deferred operation completed before it could";
        if (k.kind == kReceiveOp) {
            ASSERT_EQ(5, SockSend(client, "hello", 5));
        }
        if (k.kind == kAcceptOp) {
            ASSERT_EQ(0, SockConnect(client, m_listenAddress));
        }
    }
    if (k.kind == kSendOp)
        reader = std::thread([&] { EXPECT_TRUE(ReadAll(server, readBack.data(), expectBytes)); });

    Completion c;
    ASSERT_TRUE(Take(&c, 20000));
    if (reader.joinable())
        reader.join();
    EXPECT_EQ(&req.overlapped, c.overlapped);
    EXPECT_TRUE(c.success) << "error " << c.error;
    EXPECT_EQ(0, c.error);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(expectBytes, c.bytes);
    EXPECT_TRUE(Quiet(50)) << "one operation, one completion";

    if (k.kind == kReceiveOp) {
        EXPECT_EQ(0, memcmp(req.storage.data(), "hello", 5));
    }
    if (k.kind == kSendOp && k.ready) {
        EXPECT_EQ(expectData, readBack);
    }
    if (k.kind == kSendOp && !k.ready) {
        EXPECT_TRUE(big == readBack) << "the large send arrived altered";
    }
    if (k.kind == kAcceptOp) {
        // The pre-created handle is now the connection.
        EXPECT_TRUE(FinishAccept(pre, listener));
        ASSERT_EQ(3, SockSend(pre, "xyz", 3));
        char got[3];
        ASSERT_TRUE(ReadAll(client, got, 3));
        EXPECT_EQ(0, memcmp(got, "xyz", 3));
        SockAddrIn clientLocal, remote;
        ASSERT_EQ(0, SockGetSockName(client, &clientLocal));
#if defined(_WIN32)
        // The system writes the addresses in a layout of its own; the accepted socket's name
        // queries report them.
        ASSERT_EQ(0, SockGetPeerName(pre, &remote));
#else
        memcpy(&remote, addresses + 32, sizeof remote);
#endif
        EXPECT_EQ(kAfInet, remote.family);
        EXPECT_EQ(clientLocal.port, remote.port);
        EXPECT_EQ(clientLocal.address, remote.address);
        SockAddrIn local;
#if defined(_WIN32)
        ASSERT_EQ(0, SockGetSockName(pre, &local));
#else
        memcpy(&local, addresses, sizeof local);
#endif
        EXPECT_EQ(m_listenAddress.port, local.port);
    }
}

INSTANTIATE_TEST_SUITE_P(Layer, CompletionKinds,
                         ::testing::Values(KindCase{"ReceiveReady", kReceiveOp, true},
                                           KindCase{"ReceiveWaits", kReceiveOp, false},
                                           KindCase{"SendReady", kSendOp, true},
                                           KindCase{"SendBeyondSocketBuffer", kSendOp, false},
                                           KindCase{"AcceptReady", kAcceptOp, true},
                                           KindCase{"AcceptWaits", kAcceptOp, false}),
                         [](const ::testing::TestParamInfo<KindCase>& i) {
                             return std::string(i.param.name);
                         });

// ---- zero-length operations --------------------------------------------------------------------

// A zero-byte receive waits for data without taking any (it reports readiness); a zero-byte send
// completes at once with nothing sent.
TEST_F(PortFixture, ZeroLengthReceiveWaitsForDataAndZeroLengthSendCompletes) {
    SocketHandle client, server;
    Pair(&client, &server);
    ASSERT_TRUE(BindToPort(m_pPort, server, 6));
    Request probe;
    SetIoBuffer(&probe.buffer, nullptr, 0);
    ASSERT_EQ(-1,
              PostReceive(server, &probe.buffer, &probe.bytes, &probe.flags, &probe.overlapped));
    ASSERT_EQ(kErrIoPending, LastSocketError());
    EXPECT_TRUE(Quiet(50)) << "a zero-byte receive completed with no data there";
    ASSERT_EQ(4, SockSend(client, "data", 4));
    Completion c;
    ASSERT_TRUE(Take(&c));
    EXPECT_EQ(&probe.overlapped, c.overlapped);
    EXPECT_TRUE(c.success);
    EXPECT_EQ(0u, c.bytes);
    char got[4];
    ASSERT_TRUE(ReadAll(server, got, 4)) << "the zero-byte receive consumed data";
    EXPECT_EQ(0, memcmp(got, "data", 4));

    Request empty;
    IoBuffer none;
    SetIoBuffer(&none, nullptr, 0);
    EXPECT_EQ(0, PostSend(server, &none, 1, &empty.bytes, &empty.overlapped));
    ASSERT_TRUE(Take(&c));
    EXPECT_EQ(&empty.overlapped, c.overlapped);
    EXPECT_TRUE(c.success);
    EXPECT_EQ(0u, c.bytes);
}

// ---- ordering of sends on one socket -----------------------------------------------------------

TEST_F(PortFixture, LaterSendWaitsBehindUnfinishedOne) {
    SocketHandle client, server;
    Pair(&client, &server);
    ASSERT_TRUE(BindToPort(m_pPort, client, 1));
    std::vector<char> big(kBigSend, 'B');
    IoBuffer first;
    SetIoBuffer(&first, big.data(), uint32_t(big.size()));
    Request a, b;
    ASSERT_EQ(-1, PostSend(client, &first, 1, &a.bytes, &a.overlapped));
    ASSERT_EQ(kErrIoPending, LastSocketError());
    // The second send would fit into the socket right now, but must not overtake the first.
    IoBuffer second;
    SetIoBuffer(&second, const_cast<char*>("tail"), 4);
    ASSERT_EQ(-1, PostSend(client, &second, 1, &b.bytes, &b.overlapped));
    ASSERT_EQ(kErrIoPending, LastSocketError());

    std::vector<char> got(big.size() + 4);
    std::thread reader([&] { EXPECT_TRUE(ReadAll(server, got.data(), got.size())); });
    std::set<Overlapped*> seen;
    for (int i = 0; i < 2; ++i) {
        Completion c;
        ASSERT_TRUE(Take(&c, 20000));
        EXPECT_TRUE(c.success);
        EXPECT_EQ(c.overlapped == &a.overlapped ? uint32_t(big.size()) : 4u, c.bytes);
        seen.insert(c.overlapped);
    }
    reader.join();
    EXPECT_EQ(2u, seen.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));
    EXPECT_EQ(0, memcmp(got.data() + big.size(), "tail", 4));
}

// ---- the ends of a connection ------------------------------------------------------------------

struct EndCase {
    const char* name;
    bool reset;  // the peer resets (closes with unread data) instead of closing in order
};

class ConnectionEnds : public PortFixture, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ConnectionEnds, ReceiveReportsTheEndAndSendsNeverRaiseASignal) {
    SocketHandle client, server;
    Pair(&client, &server);
    ASSERT_TRUE(BindToPort(m_pPort, server, 3));
    Request r;
    r.storage.assign(256, 0);
    SetIoBuffer(&r.buffer, r.storage.data(), 256);
    ASSERT_EQ(-1, PostReceive(server, &r.buffer, &r.bytes, &r.flags, &r.overlapped));
    ASSERT_EQ(kErrIoPending, LastSocketError());

    if (GetParam().reset) {
        // Data the peer never reads makes its close a reset.
        ASSERT_EQ(4, SockSend(server, "lost", 4));
        ASSERT_EQ(uint32_t(kSelectRead), SockSelect(client, kSelectRead, 2000000));
    }
    CloseTracked(client);

    // An error left on the thread by an earlier expired wait must not outlive the completion.
    SetLastSocketError(kErrTimeout);
    Completion c;
    ASSERT_TRUE(Take(&c));
    EXPECT_EQ(&r.overlapped, c.overlapped);
    if (GetParam().reset) {
        EXPECT_FALSE(c.success);
        EXPECT_EQ(kErrConnReset, c.error);
        EXPECT_EQ(kErrConnReset, LastSocketError()) << "the dequeuing thread's error";
    } else {
        EXPECT_TRUE(c.success);
        EXPECT_EQ(0u, c.bytes) << "an orderly close is a receive of 0 bytes";
        EXPECT_EQ(0, LastSocketError()) << "a close after it records no stale error";
    }

    // Sending into a connection the peer has left fails sooner or later, and never by a signal
    // (the default action of which would end this process).
    bool failed = false;
    static char chunk[4096];
    for (int i = 0; i < 200 && !failed; ++i) {
        Request s;
        IoBuffer b;
        SetIoBuffer(&b, chunk, sizeof chunk);
        int32_t rc = PostSend(server, &b, 1, &s.bytes, &s.overlapped);
        if (rc == -1 && LastSocketError() != kErrIoPending) {
            failed = true;
            break;
        }
        Completion sc;
        ASSERT_TRUE(Take(&sc));
        ASSERT_EQ(&s.overlapped, sc.overlapped);
        failed = !sc.success;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(failed);
}

INSTANTIATE_TEST_SUITE_P(Layer, ConnectionEnds,
                         ::testing::Values(EndCase{"PeerCloses", false},
                                           EndCase{"PeerResets", true}),
                         [](const ::testing::TestParamInfo<EndCase>& i) {
                             return std::string(i.param.name);
                         });

// ---- sends the system refuses at once -----------------------------------------------------------

// A send that cannot be posted returns its error and no completion comes for it, so that its
// caller, who takes its buffers back at once, is the only one who does; a send the layer takes
// completes exactly once. The engine relies on this for every refused gathered send.
struct RefusedCase {
    const char* name;
    uint32_t buffers;  // buffers in the gathered send
    bool shutFirst;    // the sending side is shut before the send
};

class RefusedSends : public PortFixture, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSends, ComeBackOnceOrNotAtAll) {
    SocketHandle client, server;
    Pair(&client, &server);
    ASSERT_TRUE(BindToPort(m_pPort, server, 9));
    if (GetParam().shutFirst) {
        ASSERT_EQ(0, SockShutdownSend(server));
    }
    static char bytes[16];
    std::vector<IoBuffer> parts(GetParam().buffers);
    for (IoBuffer& part : parts) {
        SetIoBuffer(&part, bytes, sizeof bytes);
    }
    Request s;
    const int32_t rc =
        PostSend(server, parts.data(), uint32_t(parts.size()), &s.bytes, &s.overlapped);
    const int32_t error = rc == 0 ? 0 : LastSocketError();
    if (rc == -1 && error != kErrIoPending) {
        EXPECT_TRUE(Quiet(300)) << "a refused send (error " << error << ") also completed";
        return;
    }
    // Taken (a backend may leave even a doomed send to its completion): it comes back once, and a
    // send after the shutdown comes back failed.
    Completion c;
    ASSERT_TRUE(Take(&c));
    EXPECT_EQ(&s.overlapped, c.overlapped);
    if (GetParam().shutFirst) {
        EXPECT_FALSE(c.success) << "a send after the shutdown succeeded";
    }
    EXPECT_TRUE(Quiet(100)) << "completed twice";
}

INSTANTIATE_TEST_SUITE_P(Layer, RefusedSends,
                         ::testing::Values(RefusedCase{"GatherBeyondTheLimit", 2000, false},
                                           RefusedCase{"AfterShutdown", 1, true},
                                           RefusedCase{"GatherAfterShutdown", 2000, true}),
                         [](const ::testing::TestParamInfo<RefusedCase>& i) {
                             return std::string(i.param.name);
                         });

// ---- cancellation by close ---------------------------------------------------------------------

TEST_F(PortFixture, CloseCompletesEveryOutstandingOperationOnceAsAborted) {
    SocketHandle client, server;
    Pair(&client, &server);
    ASSERT_TRUE(BindToPort(m_pPort, server, 5));
    Request recvs[3], sends[2];
    for (Request& r : recvs) {
        r.storage.assign(128, 0);
        SetIoBuffer(&r.buffer, r.storage.data(), 128);
        ASSERT_EQ(-1, PostReceive(server, &r.buffer, &r.bytes, &r.flags, &r.overlapped));
        ASSERT_EQ(kErrIoPending, LastSocketError());
    }
    std::vector<char> big(kBigSend, 'x');
    for (Request& s : sends) {
        SetIoBuffer(&s.buffer, big.data(), uint32_t(big.size()));
        ASSERT_EQ(-1, PostSend(server, &s.buffer, 1, &s.bytes, &s.overlapped));
        ASSERT_EQ(kErrIoPending, LastSocketError());
    }
    CloseTracked(server);

    std::set<Overlapped*> seen;
    for (int i = 0; i < 5; ++i) {
        Completion c;
        ASSERT_TRUE(Take(&c)) << "completion " << i << " of 5 missing";
        EXPECT_FALSE(c.success);
        EXPECT_EQ(kErrAborted, c.error);
        EXPECT_EQ(kErrAborted, LastSocketError());
        EXPECT_EQ(5u, c.key);
        EXPECT_TRUE(seen.insert(c.overlapped).second) << "completed twice";
    }
    EXPECT_TRUE(Quiet(100));
    // A closed handle takes no new operation, and no completion comes for the refusal.
    Request late;
    late.storage.assign(16, 0);
    SetIoBuffer(&late.buffer, late.storage.data(), 16);
    EXPECT_EQ(-1, PostReceive(server, &late.buffer, &late.bytes, &late.flags, &late.overlapped));
    EXPECT_NE(kErrIoPending, LastSocketError());
    EXPECT_TRUE(Quiet(50));
}

TEST_F(PortFixture, AcceptsOnAClosedListenerEndAborted) {
    SockAddrIn at;
    SocketHandle listener = MakeListener(&at);
    ASSERT_NE(kInvalidSocket, listener);
    ASSERT_TRUE(BindToPort(m_pPort, listener, 9));
    Request accepts[4];
    char addresses[4][64];
    for (int i = 0; i < 4; ++i) {
        SocketHandle pre = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
        ASSERT_NE(kInvalidSocket, pre);
        m_sockets.push_back(pre);
        ASSERT_EQ(-1, PostAccept(listener, pre, addresses[i], 32, 32, &accepts[i].bytes,
                                 &accepts[i].overlapped));
        ASSERT_EQ(kErrIoPending, LastSocketError());
    }
    SockClose(listener);
    std::set<Overlapped*> seen;
    for (int i = 0; i < 4; ++i) {
        Completion c;
        ASSERT_TRUE(Take(&c));
        EXPECT_FALSE(c.success);
        EXPECT_EQ(kErrAborted, c.error);
        EXPECT_TRUE(seen.insert(c.overlapped).second);
    }
    SocketHandle pre = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
    m_sockets.push_back(pre);
    Request late;
    EXPECT_EQ(-1, PostAccept(listener, pre, addresses[0], 32, 32, &late.bytes, &late.overlapped));
    EXPECT_NE(kErrIoPending, LastSocketError());
    EXPECT_TRUE(Quiet(50));
}

// ---- workers ------------------------------------------------------------------------------------

// Runs `threads` workers taking completions (1 ms waits, as the engine's workers do) and handing
// each to `handle`, until Stop.
class Workers {
  public:
    template <class Handle>
    Workers(Port* port, int threads, Handle handle) {
        for (int i = 0; i < threads; ++i) {
            m_threads.emplace_back([this, port, handle] {
                while (!m_bStop.load()) {
                    Completion c;
                    if (GetCompletion(port, 1, &c))
                        handle(c);
                }
            });
        }
    }
    ~Workers() { Stop(); }
    void Stop() {
        m_bStop.store(true);
        for (std::thread& t : m_threads)
            if (t.joinable())
                t.join();
    }

  private:
    std::atomic<bool> m_bStop{false};
    std::vector<std::thread> m_threads;
};

template <class Done>
bool WaitFor(Done done, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(PortFixture, ManyThreadsTakeEachCompletionOnce) {
    const int kPosters = 4, kPerPoster = 5000;
    std::vector<Request> reqs(kPosters * kPerPoster);
    std::atomic<int> taken{0}, wrong{0};
    Workers workers(m_pPort, 8, [&](const Completion& c) {
        Request* r = RequestOf(c.overlapped);
        if (r->completions.fetch_add(1) != 0 || c.key != uintptr_t(r->id) * 3 ||
            c.bytes != uint32_t(r->id) || !c.success)
            wrong.fetch_add(1);
        taken.fetch_add(1);
    });
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPerPoster; ++i) {
                Request& r = reqs[size_t(p * kPerPoster + i)];
                r.id = p * kPerPoster + i;
                EXPECT_TRUE(
                    PostCompletion(m_pPort, uint32_t(r.id), uintptr_t(r.id) * 3, &r.overlapped));
            }
        });
    }
    for (std::thread& t : posters)
        t.join();
    EXPECT_TRUE(WaitFor([&] { return taken.load() == kPosters * kPerPoster; }, 20000));
    workers.Stop();
    EXPECT_EQ(kPosters * kPerPoster, taken.load());
    EXPECT_EQ(0, wrong.load());
    EXPECT_TRUE(Quiet(20));
}

// A thread that took completions and then posts an operation that finishes at once may be the
// one its completion is meant for; when that thread ends without taking it, the completion must
// still reach another thread.
TEST_F(PortFixture, CompletionOfAThreadThatEndsStillArrives) {
    SocketHandle client, server;
    Pair(&client, &server);
    ASSERT_TRUE(BindToPort(m_pPort, server, 4));
    ASSERT_EQ(3, SockSend(client, "abc", 3));
    ASSERT_EQ(uint32_t(kSelectRead), SockSelect(server, kSelectRead, 2000000));
    Request kick, r;
    r.storage.assign(16, 0);
    SetIoBuffer(&r.buffer, r.storage.data(), 16);
    std::thread worker([&] {
        ASSERT_TRUE(PostCompletion(m_pPort, 0, 0, &kick.overlapped));
        Completion c;
        ASSERT_TRUE(GetCompletion(m_pPort, 5000, &c));
        ASSERT_EQ(&kick.overlapped, c.overlapped);
        // Handling that completion, the thread posts a receive that finishes at once (an
        // io_uring port: one the kernel holds for the thread), and ends.
        int32_t posted = PostReceive(server, &r.buffer, &r.bytes, &r.flags, &r.overlapped);
        if (GetBackend(m_pPort) == kBackendUring && posted == -1) {
            EXPECT_EQ(kErrIoPending, LastSocketError());
        } else {
            EXPECT_EQ(0, posted);
        }
    });
    worker.join();
    Completion c;
    ASSERT_TRUE(Take(&c, 2000));
    EXPECT_EQ(&r.overlapped, c.overlapped);
    EXPECT_EQ(3u, c.bytes);
}

// ---- batches of posts and bursts of reports -----------------------------------------------------

// A thread that does not take completions (the engine's logic thread) posts a frame's sends
// inside one batch while workers take completions: every send comes back once, with its key and
// its count, and every peer gets its bytes.
TEST_F(PortFixture, SendsOfABatchOnAnotherThreadEachComeBackOnce) {
    const int kSockets = 48, kFrames = 20;
    std::vector<SocketHandle> clients(kSockets), servers(kSockets);
    for (int i = 0; i < kSockets; ++i) {
        Pair(&clients[size_t(i)], &servers[size_t(i)]);
        ASSERT_TRUE(BindToPort(m_pPort, servers[size_t(i)], uintptr_t(100 + i)));
    }
    std::vector<Request> reqs(size_t(kSockets * kFrames));
    std::atomic<int> taken{0}, wrong{0};
    Workers workers(m_pPort, 4, [&](const Completion& c) {
        Request* r = RequestOf(c.overlapped);
        if (r->completions.fetch_add(1) != 0 || !c.success || c.key != uintptr_t(100 + r->id) ||
            c.bytes != 8)
            wrong.fetch_add(1);
        taken.fetch_add(1);
    });
    std::thread logic([&] {
        for (int f = 0; f < kFrames; ++f) {
            BeginPostBatch();
            for (int i = 0; i < kSockets; ++i) {
                Request& r = reqs[size_t(f * kSockets + i)];
                r.id = i;
                r.storage.assign(8, char('a' + f));
                SetIoBuffer(&r.buffer, r.storage.data(), 8);
                int32_t posted =
                    PostSend(servers[size_t(i)], &r.buffer, 1, &r.bytes, &r.overlapped);
                if (posted != 0 && LastSocketError() != kErrIoPending)
                    wrong.fetch_add(1);
            }
            EndPostBatch();
        }
    });
    logic.join();
    EXPECT_TRUE(WaitFor([&] { return taken.load() == kSockets * kFrames; }, 20000));
    workers.Stop();
    EXPECT_EQ(kSockets * kFrames, taken.load());
    EXPECT_EQ(0, wrong.load());
    for (int i = 0; i < kSockets; ++i) {
        char got[8 * kFrames];
        ASSERT_TRUE(ReadAll(clients[size_t(i)], got, sizeof got));
        for (int f = 0; f < kFrames; ++f)
            EXPECT_EQ(std::string(8, char('a' + f)), std::string(got + 8 * f, 8)) << i << " " << f;
    }
    EXPECT_TRUE(Quiet(20));
}

// Workers that keep a batch open (each gets a ring of its own on io_uring) and sleep in long
// waits; another thread's frames of sends are left for the rings' owners, which must be woken for
// them: every frame comes back long before the owners' waits would have ended on their own.
TEST_F(PortFixture, FramesOfSendsReachWorkersAsleepInLongWaits) {
    const int kSockets = 24, kFrames = 12, kThreads = 3;
    const uint32_t kWaitMs = 10000;
    std::vector<SocketHandle> clients(kSockets), servers(kSockets);
    for (int i = 0; i < kSockets; ++i) {
        Pair(&clients[size_t(i)], &servers[size_t(i)]);
        ASSERT_TRUE(BindToPort(m_pPort, servers[size_t(i)], uintptr_t(100 + i)));
    }
    std::vector<Request> reqs(size_t(kSockets * kFrames));
    std::atomic<int> taken{0}, wrong{0}, ended{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            BeginPostBatch();
            for (;;) {
                Completion c;
                if (!GetCompletion(m_pPort, kWaitMs, &c))
                    continue;
                if (!c.overlapped)
                    break;  // the wake-up that ends it
                Request* r = RequestOf(c.overlapped);
                if (r->completions.fetch_add(1) != 0 || !c.success || c.bytes != 8)
                    wrong.fetch_add(1);
                taken.fetch_add(1);
            }
            EndPostBatch();
            ended.fetch_add(1);
        });
    }
    for (int f = 0; f < kFrames; ++f) {
        // Every owner asleep in its wait before the frame (the first frame: all have come in).
        std::this_thread::sleep_for(std::chrono::milliseconds(f == 0 ? 200 : 20));
        BeginPostBatch();
        for (int i = 0; i < kSockets; ++i) {
            Request& r = reqs[size_t(f * kSockets + i)];
            r.id = i;
            r.storage.assign(8, char('a' + f));
            SetIoBuffer(&r.buffer, r.storage.data(), 8);
            int32_t posted = PostSend(servers[size_t(i)], &r.buffer, 1, &r.bytes, &r.overlapped);
            if (posted != 0 && LastSocketError() != kErrIoPending)
                wrong.fetch_add(1);
        }
        EndPostBatch();
        EXPECT_TRUE(WaitFor([&] { return taken.load() == (f + 1) * kSockets; }, 3000))
            << "frame " << f << ": " << taken.load() << " of " << (f + 1) * kSockets;
    }
    for (int t = 0; t < kThreads; ++t)
        ASSERT_TRUE(PostCompletion(m_pPort, 0, 0, nullptr));
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(kThreads, ended.load());
    EXPECT_EQ(kSockets * kFrames, taken.load());
    EXPECT_EQ(0, wrong.load());
    for (int i = 0; i < kSockets; ++i) {
        char got[8 * kFrames];
        ASSERT_TRUE(ReadAll(clients[size_t(i)], got, sizeof got));
        for (int f = 0; f < kFrames; ++f)
            EXPECT_EQ(std::string(8, char('a' + f)), std::string(got + 8 * f, 8)) << i << " " << f;
    }
    EXPECT_TRUE(Quiet(20));
}

// Inside its batch a thread closes a socket and waits for the socket's operations: a send that
// finished at once and a receive still waiting both come back while the batch is still open.
TEST_F(PortFixture, ACloseInsideABatchHandsOverWhatTheBatchHolds) {
    SocketHandle client, server;
    Pair(&client, &server);
    ASSERT_TRUE(BindToPort(m_pPort, server, 9));
    Request send, recv;
    send.storage.assign(3, 'x');
    SetIoBuffer(&send.buffer, send.storage.data(), 3);
    recv.storage.assign(16, 0);
    SetIoBuffer(&recv.buffer, recv.storage.data(), 16);
    std::map<Overlapped*, Completion> done;
    std::mutex lock;
    Workers workers(m_pPort, 2, [&](const Completion& c) {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_TRUE(done.emplace(c.overlapped, c).second) << "a second completion";
    });
    std::thread logic([&] {
        BeginPostBatch();
        int32_t sent = PostSend(server, &send.buffer, 1, &send.bytes, &send.overlapped);
        EXPECT_TRUE(sent == 0 || LastSocketError() == kErrIoPending);
        EXPECT_EQ(-1,
                  PostReceive(server, &recv.buffer, &recv.bytes, &recv.flags, &recv.overlapped));
        EXPECT_EQ(kErrIoPending, LastSocketError());
        CloseTracked(server);
        EXPECT_TRUE(WaitFor(
            [&] {
                std::lock_guard<std::mutex> g(lock);
                return done.size() == 2;
            },
            5000))
            << "the batch still holds an operation of the closed socket";
        EndPostBatch();
        if (sent == 0) {
            std::lock_guard<std::mutex> g(lock);
            EXPECT_TRUE(done[&send.overlapped].success);
            EXPECT_EQ(3u, done[&send.overlapped].bytes);
        }
    });
    logic.join();
    workers.Stop();
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(2u, done.size());
    EXPECT_FALSE(done[&recv.overlapped].success);
    EXPECT_EQ(kErrAborted, done[&recv.overlapped].error);
}

// Many sockets become readable together, so that one wait reports several of them: each receive
// comes back once, with its own socket's bytes, whichever worker serves or takes it.
TEST_F(PortFixture, ABurstOfReportsCompletesEveryReceiveOnceWithItsOwnBytes) {
    const int kSockets = 64;
    std::vector<SocketHandle> clients, servers;
    std::vector<Request> reqs;
    PairsWithReceives(kSockets, 64, &clients, &servers, &reqs);
    if (HasFatalFailure())
        return;
    for (int i = 0; i < kSockets; ++i) {
        char text[16];
        int n = snprintf(text, sizeof text, "socket %d", i);
        ASSERT_EQ(n, SockSend(clients[size_t(i)], text, n));
    }
    std::atomic<int> taken{0}, wrong{0};
    Workers workers(m_pPort, 3, [&](const Completion& c) {
        Request* r = RequestOf(c.overlapped);
        char expected[16];
        int n = snprintf(expected, sizeof expected, "socket %d", r->id);
        if (r->completions.fetch_add(1) != 0 || !c.success || c.key != uintptr_t(r->id) ||
            c.bytes != uint32_t(n) || memcmp(r->storage.data(), expected, size_t(n)) != 0)
            wrong.fetch_add(1);
        taken.fetch_add(1);
    });
    EXPECT_TRUE(WaitFor([&] { return taken.load() == kSockets; }, 20000));
    workers.Stop();
    EXPECT_EQ(kSockets, taken.load());
    EXPECT_EQ(0, wrong.load());
    EXPECT_TRUE(Quiet(20));
}

// A single thread takes completions in long waits while sockets become readable one at a time,
// each after it fell asleep: every receive wakes it and comes back once with its own bytes, long
// before the wait would have ended on its own, whichever socket it is (a port that spreads its
// sockets over several kernel sets must watch every set with one waiter).
TEST_F(PortFixture, OneThreadInLongWaitsTakesEverySocketsReceive) {
    const int kSockets = 24;
    const uint32_t kWaitMs = 10000;
    std::vector<SocketHandle> clients, servers;
    std::vector<Request> reqs;
    PairsWithReceives(kSockets, 16, &clients, &servers, &reqs);
    if (HasFatalFailure())
        return;
    std::atomic<int> sent{0};
    std::thread sender([&] {
        for (int i = 0; i < kSockets; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            char text[16];
            int n = snprintf(text, sizeof text, "socket %d", i);
            if (SockSend(clients[size_t(i)], text, n) != n)
                break;
            sent.fetch_add(1);
        }
    });
    int taken = 0, wrong = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (taken < kSockets && std::chrono::steady_clock::now() < until) {
        Completion c;
        if (!GetCompletion(m_pPort, kWaitMs, &c))
            break;  // a wait that ran out: a report was missed
        Request* r = RequestOf(c.overlapped);
        char expected[16];
        int n = snprintf(expected, sizeof expected, "socket %d", r->id);
        if (r->completions.fetch_add(1) != 0 || !c.success || c.key != uintptr_t(r->id) ||
            c.bytes != uint32_t(n) || memcmp(r->storage.data(), expected, size_t(n)) != 0)
            ++wrong;
        ++taken;
    }
    sender.join();
    EXPECT_EQ(kSockets, sent.load());
    EXPECT_EQ(kSockets, taken);
    EXPECT_EQ(0, wrong);
    EXPECT_TRUE(Quiet(20));
}

// A worker (its batch open, as the engine's are) that ends with a receive it posted still in the
// kernel: the receive completes once, on another thread, whether its data came before the
// worker ended or after. On io_uring the worker had a ring of its own, which outlives it.
TEST_F(PortFixture, ReceiveOfAWorkerThatEndsCompletesOnAnotherThread) {
    for (bool dataFirst : {true, false}) {
        SCOPED_TRACE(dataFirst ? "data before the end" : "data after the end");
        SocketHandle client, server;
        Pair(&client, &server);
        ASSERT_TRUE(BindToPort(m_pPort, server, 5));
        if (dataFirst) {
            ASSERT_EQ(3, SockSend(client, "abc", 3));
            ASSERT_EQ(uint32_t(kSelectRead), SockSelect(server, kSelectRead, 2000000));
        }
        Request kick, r;
        r.storage.assign(16, 0);
        SetIoBuffer(&r.buffer, r.storage.data(), 16);
        std::thread worker([&] {
            BeginPostBatch();
            ASSERT_TRUE(PostCompletion(m_pPort, 0, 0, &kick.overlapped));
            Completion c;
            ASSERT_TRUE(GetCompletion(m_pPort, 5000, &c));
            ASSERT_EQ(&kick.overlapped, c.overlapped);
            int32_t posted = PostReceive(server, &r.buffer, &r.bytes, &r.flags, &r.overlapped);
            EXPECT_TRUE(posted == 0 || LastSocketError() == kErrIoPending) << LastSocketError();
            // Ends with the batch open: the thread's end hands the receive over.
        });
        worker.join();
        if (!dataFirst) {
            ASSERT_EQ(3, SockSend(client, "abc", 3));
        }
        Completion c;
        ASSERT_TRUE(Take(&c, 2000));
        EXPECT_EQ(&r.overlapped, c.overlapped);
        EXPECT_TRUE(c.success);
        EXPECT_EQ(5u, c.key);
        EXPECT_EQ(3u, c.bytes);
        EXPECT_EQ(0, memcmp(r.storage.data(), "abc", 3));
        EXPECT_TRUE(Quiet(20));
        CloseTracked(client);
        CloseTracked(server);
    }
}

// A full-duplex stress: on every connection both ends keep several gathered sends and several
// receives posted at once, re-posted from whichever worker takes a completion. Receives are put
// back in posting order by sequence number (completions of one socket may be taken by different
// workers in any order); every byte is checked against the stream's pattern.
struct Direction {
    SocketHandle from = kInvalidSocket, to = kInvalidSocket;
    uint32_t id = 0;
    uint64_t total = 0;
    std::mutex sendLock;
    uint64_t sendPos = 0;
    int sendsInFlight = 0;
    uint32_t sendRng = 1;  // sendLock
    uint32_t recvRng = 1;  // recvLock
    std::mutex recvLock;
    uint32_t nextSeq = 0, expectSeq = 0;
    std::map<uint32_t, Request*> parked;
    uint64_t recvPos = 0;
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
};

enum { kStressSend = 1, kStressRecv = 2 };

uint32_t NextRandom(uint32_t* s) {
    *s = *s * 1103515245u + 12345u;
    return *s >> 8;
}

void PostStressReceive(Direction* d, Request* r) {
    // recvLock held: the sequence number follows the posting order.
    r->kind = kStressRecv;
    r->owner = d;
    r->sequence = d->nextSeq++;
    size_t size = 1 + NextRandom(&d->recvRng) % 9000;
    r->storage.resize(size);
    SetIoBuffer(&r->buffer, r->storage.data(), uint32_t(size));
    if (PostReceive(d->to, &r->buffer, &r->bytes, &r->flags, &r->overlapped) != 0 &&
        LastSocketError() != kErrIoPending)
        d->faults.fetch_add(1);
}

void FillSends(Direction* d) {
    std::lock_guard<std::mutex> lock(d->sendLock);
    while (d->sendsInFlight < 4 && d->sendPos < d->total) {
        uint64_t len =
            std::min<uint64_t>(1 + NextRandom(&d->sendRng) % 70000, d->total - d->sendPos);
        Request* r = new Request;
        r->kind = kStressSend;
        r->owner = d;
        r->storage.resize(len);
        for (uint64_t i = 0; i < len; ++i)
            r->storage[i] = PatternByte(d->id, d->sendPos + i);
        r->bytes = uint32_t(len);
        // Cut into up to five pieces, as a chain of buffers would be.
        IoBuffer parts[5];
        uint32_t count = 1 + NextRandom(&d->sendRng) % 5, at = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t n = (i + 1 == count) ? uint32_t(len) - at : uint32_t(len) / count;
            SetIoBuffer(&parts[i], r->storage.data() + at, n);
            at += n;
        }
        r->sequence = uint32_t(len);
        int32_t rc = PostSend(d->from, parts, count, nullptr, &r->overlapped);
        if (rc != 0 && LastSocketError() != kErrIoPending) {
            d->faults.fetch_add(1);
            delete r;
            return;
        }
        d->sendPos += len;
        ++d->sendsInFlight;
    }
}

void HandleStress(const Completion& c) {
    Request* r = RequestOf(c.overlapped);
    Direction* d = static_cast<Direction*>(r->owner);
    if (!c.success) {
        d->faults.fetch_add(1);
        return;
    }
    if (r->kind == kStressSend) {
        if (c.bytes != r->sequence)
            d->faults.fetch_add(1);
        delete r;
        {
            std::lock_guard<std::mutex> lock(d->sendLock);
            --d->sendsInFlight;
        }
        FillSends(d);
        return;
    }
    std::lock_guard<std::mutex> lock(d->recvLock);
    r->bytes = c.bytes;
    d->parked[r->sequence] = r;
    while (!d->parked.empty() && d->parked.begin()->first == d->expectSeq) {
        Request* next = d->parked.begin()->second;
        d->parked.erase(d->parked.begin());
        ++d->expectSeq;
        if (next->bytes == 0)
            d->faults.fetch_add(1);  // the peer never closes in this test
        for (uint32_t i = 0; i < next->bytes; ++i)
            if (next->storage[i] != PatternByte(d->id, d->recvPos + i)) {
                d->faults.fetch_add(1);
                break;
            }
        d->recvPos += next->bytes;
        if (d->recvPos >= d->total) {
            d->done.store(true);
            delete next;
        } else {
            PostStressReceive(d, next);
        }
    }
}

TEST_F(PortFixture, ByteExactOrderedDataThroughManyConcurrentOperations) {
    const int kConnections = 6;
    const uint64_t kBytes = 3u << 20;
    std::vector<std::unique_ptr<Direction>> dirs;
    for (int i = 0; i < kConnections; ++i) {
        SocketHandle a, b;
        Pair(&a, &b);
        ASSERT_TRUE(BindToPort(m_pPort, a, 0));
        ASSERT_TRUE(BindToPort(m_pPort, b, 0));
        for (int side = 0; side < 2; ++side) {
            dirs.emplace_back(new Direction);
            Direction* d = dirs.back().get();
            d->from = side ? b : a;
            d->to = side ? a : b;
            d->id = uint32_t(dirs.size());
            d->total = kBytes;
            d->sendRng = d->id * 7919u;
            d->recvRng = d->id * 104729u;
        }
    }
    Workers workers(m_pPort, 6, HandleStress);
    for (auto& d : dirs) {
        std::lock_guard<std::mutex> lock(d->recvLock);
        for (int i = 0; i < 3; ++i)
            PostStressReceive(d.get(), new Request);
    }
    for (auto& d : dirs)
        FillSends(d.get());
    bool finished = WaitFor(
        [&] {
            for (auto& d : dirs)
                if (!d->done.load() || d->faults.load() > 0)
                    return false;
            return true;
        },
        40000);
    workers.Stop();
    EXPECT_TRUE(finished);
    for (auto& d : dirs) {
        EXPECT_EQ(0, d->faults.load()) << "stream " << d->id;
        EXPECT_EQ(d->total, d->recvPos) << "stream " << d->id;
    }
    // Close everything, then free what the aborted receives leave behind.
    for (SocketHandle s : m_sockets)
        SockClose(s);
    m_sockets.clear();
    Completion c;
    while (Take(&c, 100))
        delete RequestOf(c.overlapped);
    for (auto& d : dirs)
        for (auto& p : d->parked)
            delete p.second;
}

// A readiness event of a closed descriptor must not reach the socket that reuses its number:
// data is sent at the moment the receiving socket is closed, a new socket takes the number at
// once, and its own receive must come only with its own bytes.
TEST_F(PortFixture, ReusedDescriptorNeverSeesTheOldSocketsEvents) {
    std::atomic<int> wrong{0};
    Workers workers(m_pPort, 4, [&](const Completion& c) {
        Request* r = RequestOf(c.overlapped);
        r->bytes = c.bytes;
        r->flags = c.success ? 1 : 0;
        if (r->completions.fetch_add(1) != 0)
            wrong.fetch_add(1);
    });
    int reused = 0;
    const int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        SocketHandle a, aPeer;
        ASSERT_TRUE(MakePair(m_listener, m_listenAddress, &a, &aPeer));
        ASSERT_TRUE(BindToPort(m_pPort, a, 1));
        Request ra;
        ra.storage.assign(512, 0);
        SetIoBuffer(&ra.buffer, ra.storage.data(), 512);
        int32_t rc = PostReceive(a, &ra.buffer, &ra.bytes, &ra.flags, &ra.overlapped);
        ASSERT_TRUE(rc == 0 || LastSocketError() == kErrIoPending);
        char old[100];
        memset(old, 'a', sizeof old);
        ASSERT_EQ(100, SockSend(aPeer, old, 100));
        SockClose(a);

        SocketHandle b = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
        ASSERT_NE(kInvalidSocket, b);
        reused += (b == a);
        ASSERT_EQ(0, SockConnect(b, m_listenAddress));
        SocketHandle bPeer = SockAccept(m_listener, nullptr);
        ASSERT_NE(kInvalidSocket, bPeer);
        ASSERT_TRUE(BindToPort(m_pPort, b, 2));
        Request rb;
        rb.storage.assign(512, 0);
        SetIoBuffer(&rb.buffer, rb.storage.data(), 512);
        rc = PostReceive(b, &rb.buffer, &rb.bytes, &rb.flags, &rb.overlapped);
        ASSERT_EQ(-1, rc) << "nothing was sent to the new socket yet";
        ASSERT_EQ(kErrIoPending, LastSocketError());

        ASSERT_TRUE(WaitFor([&] { return ra.completions.load() == 1; }, 5000));
        // The old receive ended either with its data or aborted; never with the new socket's.
        if (ra.flags) {
            EXPECT_TRUE(ra.bytes > 0 && ra.storage[0] == 'a');
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_EQ(0, rb.completions.load()) << "the new socket's receive completed unasked";

        ASSERT_EQ(7, SockSend(bPeer, "bbbbbbb", 7));
        ASSERT_TRUE(WaitFor([&] { return rb.completions.load() == 1; }, 5000));
        EXPECT_EQ(1u, rb.flags);
        EXPECT_EQ(7u, rb.bytes);
        EXPECT_EQ(0, memcmp(rb.storage.data(), "bbbbbbb", 7));
        SockClose(b);
        SockClose(aPeer);
        SockClose(bPeer);
        if (HasFatalFailure() || HasNonfatalFailure())
            break;
    }
    workers.Stop();
    EXPECT_EQ(0, wrong.load()) << "an operation completed twice";
    EXPECT_GT(reused, kRounds / 2) << "the new socket seldom took the old number: nothing tested";
}

}  // namespace
}  // namespace porttest
