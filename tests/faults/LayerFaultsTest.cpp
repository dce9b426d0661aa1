// The layer under injected system-call faults: each kind of fault the kernel may give a socket
// call, and what the layer must make of it. EINTR is retried inside the layer's calls and never
// reaches a completion; EAGAIN parks the operation until the socket is reported again; a short
// write is continued until the gathered send is whole; ENOMEM fails the one operation (a
// shortage on accept backs off and the posted accept survives), and the engine closes that
// connection cleanly, with the error, and nothing else.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <thread>
#include <vector>

#include "PortTestKit.h"
#include "SyscallFaults.h"

namespace {

using namespace porttest;
using namespace vlt_test::faults;

const size_t kStreamBytes = 2u << 20;
const uint32_t kSendPieces = 128;
const uint32_t kReceiveSize = 8192;

class LayerFaults : public PortFixture {
  public:
    using PortFixture::Take;

  protected:
    void SetUp() override {
        PortFixture::SetUp();
        ASSERT_EQ(kBackendEpoll, GetBackend(m_pPort)) << "the fault layer sits under epoll";
        m_bound = MakeListener(&m_boundAddress);
        ASSERT_NE(kInvalidSocket, m_bound);
        m_sockets.push_back(m_bound);
        ASSERT_TRUE(BindToPort(m_pPort, m_bound, 1));
    }

    // Posts an accept on the bound listener into a bound pre-created socket, connects a plain
    // client and takes the accept's completion. The connection is `*accepted`.
    void Accept(SocketHandle* client, SocketHandle* accepted, Completion* done) {
        *accepted = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
        ASSERT_NE(kInvalidSocket, *accepted);
        m_sockets.push_back(*accepted);
        ASSERT_TRUE(BindToPort(m_pPort, *accepted, 2));
        const int32_t posted = PostAccept(m_bound, *accepted, m_addresses, 32, 32, &m_accept.bytes,
                                          &m_accept.overlapped);
        ASSERT_TRUE(posted == 0 || LastSocketError() == kErrIoPending) << LastSocketError();
        *client = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
        ASSERT_NE(kInvalidSocket, *client);
        m_sockets.push_back(*client);
        ASSERT_EQ(0, SockConnect(*client, m_boundAddress));
        ASSERT_TRUE(Take(done, 10000)) << "the posted accept never completed";
        ASSERT_EQ(&m_accept.overlapped, done->overlapped);
    }

    SocketHandle m_bound = kInvalidSocket;
    SockAddrIn m_boundAddress;
    Request m_accept;
    char m_addresses[64];
};

// Both directions of one accepted connection at once: a peer thread sends pattern 1 with the
// plain calls and reads pattern 2 back; the port side posts one gathered send of pattern 2 and
// receive after receive of pattern 1. Every completion must succeed and every byte be exact.
void Exchange(LayerFaults* t, SocketHandle client, SocketHandle accepted) {
    std::vector<char> out(kStreamBytes);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = PatternByte(2, i);
    bool peerSent = false;
    bool peerReadExact = false;
    std::thread peer([&] {
        std::vector<char> in(kStreamBytes);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = PatternByte(1, i);
        peerSent = SockSend(client, in.data(), int32_t(in.size())) == int32_t(in.size());
        std::vector<char> back(kStreamBytes);
        peerReadExact = ReadAll(client, back.data(), back.size()) && back == out;
    });

    Request send;
    IoBuffer pieces[kSendPieces];
    const uint32_t piece = uint32_t(kStreamBytes / kSendPieces);
    for (uint32_t i = 0; i < kSendPieces; ++i)
        SetIoBuffer(&pieces[i], out.data() + size_t(i) * piece, piece);
    int32_t posted = PostSend(accepted, pieces, kSendPieces, &send.bytes, &send.overlapped);
    ASSERT_TRUE(posted == 0 || LastSocketError() == kErrIoPending) << LastSocketError();

    Request receive;
    receive.storage.resize(kReceiveSize);
    auto postReceive = [&] {
        SetIoBuffer(&receive.buffer, receive.storage.data(), kReceiveSize);
        const int32_t r = PostReceive(accepted, &receive.buffer, &receive.bytes, &receive.flags,
                                      &receive.overlapped);
        return r == 0 || LastSocketError() == kErrIoPending;
    };
    ASSERT_TRUE(postReceive());
    size_t received = 0;
    bool sendDone = false;
    bool exact = true;
    while (!sendDone || received < kStreamBytes) {
        Completion c;
        ASSERT_TRUE(t->Take(&c, 20000))
            << "stalled: " << received << " bytes in, send done " << sendDone;
        ASSERT_TRUE(c.success) << "a completion failed with " << c.error;
        if (c.overlapped == &send.overlapped) {
            EXPECT_EQ(uint32_t(kStreamBytes), c.bytes) << "the gathered send completed short";
            sendDone = true;
            continue;
        }
        ASSERT_EQ(&receive.overlapped, c.overlapped);
        ASSERT_GT(c.bytes, 0u) << "the peer's stream ended early";
        for (uint32_t i = 0; i < c.bytes; ++i) {
            if (receive.storage[i] != PatternByte(1, received + i)) {
                exact = false;
            }
        }
        received += c.bytes;
        if (received < kStreamBytes) {
            ASSERT_TRUE(postReceive());
        }
    }
    peer.join();
    EXPECT_TRUE(exact) << "a received byte differs";
    EXPECT_EQ(kStreamBytes, received);
    EXPECT_TRUE(peerSent);
    EXPECT_TRUE(peerReadExact) << "the peer read other bytes than were sent";
}

struct FaultCase {
    const char* name;
    Fault fault;
    uint32_t perMille;  // of the data calls
    uint32_t calls;     // which data calls get it
};

class LayerHandles : public LayerFaults, public ::testing::WithParamInterface<FaultCase> {};

// The accept gets the fault on its first call; then the exchange runs with the fault at random.
TEST_P(LayerHandles, FaultAndStaysExact) {
    const FaultCase& k = GetParam();
    SocketHandle client, accepted;
    Completion c;
    {
        // A short write has no meaning for an accept: it runs plain then.
        const bool onAccept = k.fault != kShortWrite;
        ArmedPlan plan(Nth(onAccept ? k.fault : kNone, CallBit(kAccept), 1));
        ASSERT_NO_FATAL_FAILURE(Accept(&client, &accepted, &c));
        EXPECT_EQ(onAccept ? 1u : 0u, Read().injected[kAccept][k.fault]) << Describe(Read());
    }
    ASSERT_TRUE(c.success) << "the accept failed with " << c.error;
    ASSERT_TRUE(FinishAccept(accepted, m_bound));

    ArmedPlan plan(Random(k.fault, k.perMille, k.calls, 17));
    ASSERT_NO_FATAL_FAILURE(Exchange(this, client, accepted));
    const Counts counts = Read();
    printf("%s: %s\n", k.name, Describe(counts).c_str());
    for (Call call : {kRecv, kSendMsg}) {
        if (k.calls & CallBit(call)) {
            EXPECT_GT(counts.injected[call][k.fault], 0u) << "no fault reached call " << call;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LayerHandles,
    ::testing::Values(FaultCase{"eintr", kEintr, 300, CallBit(kRecv) | CallBit(kSendMsg)},
                      FaultCase{"eagain", kEagain, 300, CallBit(kRecv) | CallBit(kSendMsg)},
                      FaultCase{"short", kShortWrite, 1000, CallBit(kSendMsg)}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// ENOMEM on accept is a shortage: the layer backs off and the same posted accept completes.
TEST_F(LayerFaults, AcceptOutOfMemoryBacksOffAndTheAcceptSurvives) {
    SocketHandle client, accepted;
    Completion c;
    {
        ArmedPlan plan(Nth(kEnomem, CallBit(kAccept), 1));
        ASSERT_NO_FATAL_FAILURE(Accept(&client, &accepted, &c));
        EXPECT_EQ(1u, Read().injected[kAccept][kEnomem]);
    }
    ASSERT_TRUE(c.success) << "the accept failed with " << c.error;
    ASSERT_TRUE(FinishAccept(accepted, m_bound));
    ASSERT_EQ(2, SockSend(accepted, "ok", 2));
    char got[2];
    ASSERT_TRUE(ReadAll(client, got, 2));
}

// ENOMEM on a receive or a send fails that operation, with the error, and only it: a post
// that tried the call at once fails itself (no completion comes), a deferred one completes
// failed. The socket then closes cleanly and the peer sees its end.
TEST_F(LayerFaults, OutOfMemoryFailsTheOneOperation) {
    struct Row {
        const char* name;
        Call call;
        bool deferred;  // posted before its data, so the call that fails comes after a report
    };
    const Row rows[] = {{"receive at once", kRecv, false},
                        {"deferred receive", kRecv, true},
                        {"send at once", kSendMsg, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SocketHandle client, accepted;
        Completion c;
        ASSERT_NO_FATAL_FAILURE(Accept(&client, &accepted, &c));
        ASSERT_TRUE(c.success);
        ASSERT_TRUE(FinishAccept(accepted, m_bound));
        // A deferred receive's first call blocks for real; its second, after the report, fails.
        ArmedPlan plan(Nth(kEnomem, CallBit(row.call), row.deferred ? 2 : 1));
        Request op;
        op.storage.assign(4096, 'x');
        SetIoBuffer(&op.buffer, op.storage.data(), uint32_t(op.storage.size()));
        int32_t posted;
        if (row.call == kRecv) {
            if (!row.deferred) {
                ASSERT_EQ(3, SockSend(client, "abc", 3));
                ASSERT_EQ(uint32_t(kSelectRead), SockSelect(accepted, kSelectRead, 2000000));
            }
            posted = PostReceive(accepted, &op.buffer, &op.bytes, &op.flags, &op.overlapped);
        } else {
            posted = PostSend(accepted, &op.buffer, 1, &op.bytes, &op.overlapped);
        }
        if (row.deferred) {
            ASSERT_EQ(-1, posted);
            ASSERT_EQ(kErrIoPending, LastSocketError());
            ASSERT_EQ(3, SockSend(client, "abc", 3));
            ASSERT_TRUE(Take(&c, 10000));
            EXPECT_EQ(&op.overlapped, c.overlapped);
            EXPECT_FALSE(c.success);
            EXPECT_EQ(ENOMEM, c.error);
            EXPECT_EQ(0u, c.bytes);
        } else {
            ASSERT_EQ(-1, posted);
            EXPECT_EQ(ENOMEM, LastSocketError()) << "the post's own result";
        }
        EXPECT_EQ(1u, Read().injected[row.call][kEnomem]);
        EXPECT_TRUE(Quiet(50)) << "one operation, at most one completion";
        CloseTracked(accepted);
        char rest[16];
        int32_t n;
        while ((n = SockRecv(client, rest, sizeof rest)) > 0) {
        }
        EXPECT_TRUE(n == 0 || LastSocketError() == kErrConnReset) << "no end after the close";
        CloseTracked(client);
    }
}

// Sends queued behind a send that failed with an error that leaves the socket usable (ENOMEM,
// ENOBUFS) fail as well, and so does every later post: one that went out would put its bytes on
// the wire behind a hole.
TEST_F(LayerFaults, ASendBehindAFailedSendFailsToo) {
    SocketHandle client, accepted;
    Completion c;
    ASSERT_NO_FATAL_FAILURE(Accept(&client, &accepted, &c));
    ASSERT_TRUE(c.success);
    ASSERT_TRUE(FinishAccept(accepted, m_bound));
    // More than the socket buffers take at once: the rest waits in the queue, and the two small
    // sends behind it.
    std::vector<char> big(32u << 20, 'f');
    const std::vector<char> a(4096, 'A');
    const std::vector<char> b(4096, 'B');
    Request rBig, rA, rB;
    IoBuffer bigBuffer, aBuffer, bBuffer;
    SetIoBuffer(&bigBuffer, big.data(), uint32_t(big.size()));
    SetIoBuffer(&aBuffer, const_cast<char*>(a.data()), uint32_t(a.size()));
    SetIoBuffer(&bBuffer, const_cast<char*>(b.data()), uint32_t(b.size()));
    ASSERT_EQ(-1, PostSend(accepted, &bigBuffer, 1, &rBig.bytes, &rBig.overlapped));
    ASSERT_EQ(kErrIoPending, LastSocketError());
    ASSERT_EQ(-1, PostSend(accepted, &aBuffer, 1, &rA.bytes, &rA.overlapped));
    ASSERT_EQ(-1, PostSend(accepted, &bBuffer, 1, &rB.bytes, &rB.overlapped));
    // Nothing is written until the peer reads: the next call is the big send's continuation.
    ArmedPlan plan(Nth(kEnomem, CallBit(kSendMsg), 1));
    size_t later = 0;  // bytes of the small sends the peer read
    std::thread peer([&] {
        char chunk[65536];
        while (SockSelect(client, kSelectRead, 1500000) != 0) {
            const int32_t n = SockRecv(client, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            for (int32_t i = 0; i < n; ++i) {
                later += chunk[i] != 'f' ? 1 : 0;
            }
        }
    });
    for (Request* r : {&rBig, &rA, &rB}) {
        ASSERT_TRUE(Take(&c, 10000));
        EXPECT_EQ(&r->overlapped, c.overlapped) << "sends complete in posting order";
        EXPECT_FALSE(c.success);
        EXPECT_EQ(ENOMEM, c.error);
    }
    Request rLate;
    EXPECT_EQ(-1, PostSend(accepted, &aBuffer, 1, &rLate.bytes, &rLate.overlapped));
    EXPECT_EQ(ENOMEM, LastSocketError()) << "a post after the failure fails at once";
    peer.join();
    EXPECT_EQ(1u, Read().injected[kSendMsg][kEnomem]);
    EXPECT_EQ(0u, later) << "bytes of a later send reached the peer behind the failed one";
}

}  // namespace
