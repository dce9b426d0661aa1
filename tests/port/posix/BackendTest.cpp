// Linux has two backends behind one interface: the choice made before a port is created, the
// backend a port reports, and batched posts, which must all reach the kernel (at the batch's end,
// with the poster's next wait, or when the posting thread ends) and never change a post's result.
#include <string.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace porttest
