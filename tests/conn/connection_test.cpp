// Connection tests below the engine: a connection attached to one end of a loopback pair and
// bound to a port whose completions the test takes itself, so that it can hold them, inspect
// their requests and hand them over in any order.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>

#include "../net/NetTestSupport.h"
#include "conn/Connection.h"
#include "engine_leak_check.h"
#include "io/IoWorker.h"
#include "io/ObjectRegistry.h"

namespace vlt {
namespace test {
namespace {

class ConnectionRig : public vlt_test::LeakChecked {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, port::StartupSockets());
        m_handler.reset(new RecordingConnection());
        handler = m_handler.get();
        vlt_test::LeakChecked::SetUp();
        m_pPort = port::CreatePort();
        ASSERT_NE(nullptr, m_pPort);
        ASSERT_TRUE(m_server.Listen());
        ASSERT_TRUE(client.Connect(m_server.Port()));
        m_accepted = m_server.Accept();
        ASSERT_NE(port::kInvalidSocket, m_accepted);
    }
    void TearDown() override {
        // A worker takes the cancelled operations while the connection goes.
        IoWorker worker;
        ASSERT_TRUE(worker.Start(m_pPort, false));
        for (IoRequest* request : m_held) {
            port::Completion c;
            memset(&c, 0, sizeof(c));
            c.overlapped = &request->m_overlapped;
            c.success = false;
            c.error = port::kErrAborted;
            IoWorker::Dispatch(c);
        }
        m_held.clear();
        if (connection != nullptr) {
            connection->~Connection();
            zkit::zFree(connection);
            connection = nullptr;
        }
        client.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        worker.RequestStop();
        port::PostCompletion(m_pPort, 0, 0, nullptr);  // wakes the worker to see the stop
        worker.Wait(0);
        IoWorker::DrainPort(m_pPort);
        port::ClosePort(m_pPort);
        m_server.Close();
        port::CleanupSockets();
        vlt_test::LeakChecked::TearDown();
    }

    // The connection over the accepted end, connected and announced (OnConnected posts its
    // receives).
    void Connect() {
        void* memory = zkit::zAlloc(sizeof(Connection));
        connection = new (memory) Connection(&settings, handler);
        connection->Attach(m_accepted, 2);
        ASSERT_TRUE(port::BindToPort(m_pPort, m_accepted, 0));
        connection->OnConnected();
    }
    // Connect() for a connection the test constructed itself.
    void ConnectPrepared() {
        connection->Attach(m_accepted, 2);
        ASSERT_TRUE(port::BindToPort(m_pPort, m_accepted, 0));
        connection->OnConnected();
    }
    // The next completion within `ms`, held by the test; null when none came.
    IoRequest* Take(int ms = 2000, bool* success = nullptr) {
        port::Completion c;
        if (!port::GetCompletion(m_pPort, static_cast<uint32_t>(ms), &c) ||
            c.overlapped == nullptr) {
            return nullptr;
        }
        IoRequest* request = IoRequestFromOverlapped(c.overlapped);
        if (c.success) {
            request->m_dwBytes = c.bytes;
        }
        if (success != nullptr) {
            *success = c.success;
        }
        m_held.push_back(request);
        return request;
    }
    // Hands a held completion to its owner as a worker would.
    void Complete(IoRequest* request, bool success = true) {
        for (size_t i = 0; i < m_held.size(); ++i) {
            if (m_held[i] == request) {
                m_held.erase(m_held.begin() + static_cast<long>(i));
                break;
            }
        }
        port::Completion c;
        memset(&c, 0, sizeof(c));
        c.overlapped = &request->m_overlapped;
        c.bytes = request->m_dwBytes;
        c.success = success;
        c.error = success ? 0 : port::kErrConnReset;
        if (!success) {
            port::SetLastSocketError(port::kErrConnReset);
        }
        IoWorker::Dispatch(c);
    }
    // Fills the accepted end's send buffer and the client's receive buffer behind the
    // connection's back, so that its next send finds the system taking nothing and goes the
    // posted way. Returns the bytes written, which the client must read before the connection's.
    size_t FillSendBuffer() {
        static const std::string block(64 * 1024, 'f');
        port::IoBuffer descriptor;
        port::SetIoBuffer(&descriptor, const_cast<char*>(block.data()),
                          static_cast<uint32_t>(block.size()));
        size_t filled = 0;
        for (;;) {
            const int32_t n = port::SockTrySend(m_accepted, &descriptor, 1);
            EXPECT_GE(n, 0);
            if (n <= 0) {
                return filled;
            }
            filled += static_cast<size_t>(n);
        }
    }
    static uint32_t ChainLength(IoRequest* request) {
        uint32_t n = 0;
        for (IDataBuffer* b = request->m_pBuffer; b != nullptr; b = b->GetNext()) {
            ++n;
        }
        return n;
    }

    port::Port* GetPort() const { return m_pPort; }
    SocketHandle AcceptedHandle() const { return m_accepted; }

    EngineSettings settings;
    RecordingConnection* handler = nullptr;
    Connection* connection = nullptr;
    Client client;

  private:
    std::unique_ptr<RecordingConnection> m_handler;
    port::Port* m_pPort = nullptr;
    PlainServer m_server;
    SocketHandle m_accepted = port::kInvalidSocket;
    std::vector<IoRequest*> m_held;
};

TEST_F(ConnectionRig, ReceivesCompletingOutOfOrderAreDeliveredInPostingOrder) {
    Watchdog dog("ReceivesCompletingOutOfOrderAreDeliveredInPostingOrder", 30);
    for (int32_t delivery : {0, 1}) {
        SCOPED_TRACE(delivery == 1 ? "direct delivery" : "queued delivery");
        settings.SetInt(ES_RECV_POSTS, 3);
        settings.SetInt(ES_RECV_DELIVERY, delivery);
        Connect();
        IoRequest* received[3];
        const char* pieces[3] = {"first", "second", "third"};
        for (uint32_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(client.SendText(pieces[i]));
            received[i] = Take();
            ASSERT_NE(nullptr, received[i]);
            EXPECT_EQ(IO_KIND_RECEIVE, received[i]->m_iKind);
            EXPECT_EQ(i, received[i]->m_uSequence);
        }
        Complete(received[1]);
        Complete(received[2]);
        EXPECT_EQ(2u, connection->GetParkedCount());
        EXPECT_EQ(0u, handler->log.Count("OnReceive"));
        Complete(received[0]);
        EXPECT_EQ(0u, connection->GetParkedCount());
        if (delivery == 0) {
            EXPECT_EQ(0u, handler->log.Count("OnReceive"));  // waits for the tick
            EXPECT_EQ(3u, connection->GetQueuedCount());
            connection->Update();
        }
        EXPECT_EQ((std::vector<std::string>{"OnConnected", "OnReceive", "OnReceive", "OnReceive"}),
                  handler->log.Names());
        EXPECT_EQ("firstsecondthird", handler->log.Received());
        EXPECT_EQ(3, connection->GetPendingOperations());  // each completion posted its successor
        TearDown();
        SetUp();
    }
}

// Numbers that wrap past 2^32 while completions arrive out of order: the parked order follows
// the distance from the expected number, so nothing parks for good.
TEST_F(ConnectionRig, ReceiveOrderHoldsAcrossTheWrapOfTheSequenceNumbers) {
    Watchdog dog("ReceiveOrderHoldsAcrossTheWrapOfTheSequenceNumbers", 60);
    const std::vector<std::vector<int>> orders = {{1, 2, 0}, {2, 1, 0}, {2, 0, 1}, {0, 2, 1}};
    for (const std::vector<int>& order : orders) {
        SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) +
                     std::to_string(order[2]));
        settings.SetInt(ES_RECV_POSTS, 3);
        void* memory = zkit::zAlloc(sizeof(Connection));
        connection = new (memory) Connection(&settings, handler);
        connection->SetReceiveNumbering(0xFFFFFFFEu);
        ConnectPrepared();
        IoRequest* received[3];
        const char* pieces[3] = {"first", "second", "third"};
        for (uint32_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(client.SendText(pieces[i]));
            received[i] = Take();
            ASSERT_NE(nullptr, received[i]);
            EXPECT_EQ(0xFFFFFFFEu + i, received[i]->m_uSequence);
        }
        for (int i : order) {
            Complete(received[i]);
        }
        EXPECT_EQ(0u, connection->GetParkedCount());
        connection->Update();
        EXPECT_EQ("firstsecondthird", handler->log.Received());
        EXPECT_EQ(3, connection->GetPendingOperations());
        TearDown();
        SetUp();
    }
}

// An allocator that refuses its Nth allocation, swept over N across one connection's life
// (receives posted, queued and re-posted, a chain longer than the stack's descriptors, sends
// packed while one is in flight): the connection either goes on or closes with a memory
// reason; nothing is thrown and the fixture finds nothing left behind.
TEST_F(ConnectionRig, ARefusedAllocationAnywhereClosesWithAMemoryReason) {
    Watchdog dog("ARefusedAllocationAnywhereClosesWithAMemoryReason", 240);
    const std::string big(200 * 1024, 'b');
    int closed = 0;
    for (int32_t n = 0; n < 48; ++n) {
        SCOPED_TRACE("refused allocation " + std::to_string(n));
        settings.SetInt(ES_RECV_POSTS, 2);
        void* memory = zkit::zAlloc(sizeof(Connection));
        ASSERT_NE(nullptr, memory);
        zkit::zRefuseAllocationAfter(n);
        connection = new (memory) Connection(&settings, handler);
        ConnectPrepared();
        for (const char* piece : {"one", "two"}) {
            if (connection->GetState() != 2) {
                break;
            }
            ASSERT_TRUE(client.SendText(piece));
            IoRequest* received = Take(500);
            if (received != nullptr) {
                Complete(received);
            }
        }
        connection->Update();
        // A full socket sends all of it the posted way: chain buffers, a request record, a
        // heap array of descriptors.
        if (connection->GetState() == 2) {
            FillSendBuffer();
        }
        connection->GetFacade()->Send(big.data(), static_cast<int32_t>(big.size()));
        connection->GetFacade()->Send(big.data(), 300);  // packed behind the send in flight
        for (int k = 0; k < 3 && connection->GetState() == 2; ++k) {
            IoRequest* done = Take(500);
            if (done == nullptr) {
                break;
            }
            if (done->m_iKind == IO_KIND_SEND) {
                Complete(done);
            }
        }
        zkit::zRefuseAllocationAfter(-1);
        if (connection->GetState() != 2) {
            ++closed;
            const int32_t reason = connection->GetCloseReason();
            EXPECT_TRUE(reason == CLOSE_NO_RECV_BUFFER || reason == CLOSE_NO_SEND_BUFFER ||
                        reason == CLOSE_NO_CHAIN_BUFFER)
                << reason;
            EXPECT_EQ(0, connection->GetCloseError());
        }
        TearDown();
        SetUp();
    }
    EXPECT_GT(closed, 10);  // the sweep reached the connection's own allocations
}

TEST_F(ConnectionRig, AFullReceiveQueueHoldsTheNextReceiveUntilTheTick) {
    Watchdog dog("AFullReceiveQueueHoldsTheNextReceiveUntilTheTick", 60);
    // An application that does not tick keeps what arrived queued; a peer that goes on sending
    // must meet flow control, not a queue that grows without end.
    const uint32_t kQueueLimit = 256;
    Connect();
    for (uint32_t i = 0; i < kQueueLimit; ++i) {
        ASSERT_TRUE(client.SendText("x"));
        IoRequest* received = Take();
        ASSERT_NE(nullptr, received) << "receive " << i;
        Complete(received);
    }
    EXPECT_EQ(kQueueLimit, connection->GetQueuedCount());
    EXPECT_EQ(0, connection->GetPendingOperations()) << "no receive is posted past the limit";
    ASSERT_TRUE(client.SendText("after"));
    EXPECT_EQ(nullptr, Take(200)) << "nothing is read while the queue is full";

    connection->Update();  // delivers the queue and re-posts the held receive
    EXPECT_EQ(kQueueLimit, handler->log.Count("OnReceive"));
    EXPECT_EQ(0u, connection->GetQueuedCount());
    IoRequest* resumed = Take();
    ASSERT_NE(nullptr, resumed);
    Complete(resumed);
    connection->Update();
    EXPECT_EQ(std::string(kQueueLimit, 'x') + "after", handler->log.Received());
    EXPECT_EQ(1, connection->GetPendingOperations());
}

TEST_F(ConnectionRig, PeerCloseAheadOfParkedDataDropsTheData) {
    Watchdog dog("PeerCloseAheadOfParkedDataDropsTheData", 30);
    settings.SetInt(ES_RECV_POSTS, 2);
    settings.SetInt(ES_RECV_DELIVERY, 1);
    Connect();
    ASSERT_TRUE(client.SendText("a"));
    IoRequest* first = Take();
    ASSERT_TRUE(client.SendText("b"));
    IoRequest* second = Take();
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    const uint32_t dropped = GetBufferReleaseCount(RC_RECV_NOT_CONNECTED);
    Complete(second);
    first->m_dwBytes = 0;  // as the peer's close would complete it
    Complete(first);
    EXPECT_EQ(0, connection->GetState());
    EXPECT_EQ(20002, connection->GetCloseReason());
    EXPECT_EQ(0u, handler->log.Count("OnReceive"));
    EXPECT_EQ(0u, connection->GetParkedCount());
    EXPECT_EQ(dropped + 1, GetBufferReleaseCount(RC_RECV_NOT_CONNECTED));
}

TEST_F(ConnectionRig, ResetDropsParkedAndQueuedReceivesAndKeepsTheFirstReason) {
    Watchdog dog("ResetDropsParkedAndQueuedReceivesAndKeepsTheFirstReason", 30);
    settings.SetInt(ES_RECV_POSTS, 6);
    Connect();
    IoRequest* received[6];
    for (uint32_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(client.SendText(std::string(1, static_cast<char>('a' + i))));
        received[i] = Take();
        ASSERT_NE(nullptr, received[i]);
    }
    for (uint32_t i : {0u, 1u, 2u, 4u, 5u}) {
        Complete(received[i]);
    }
    EXPECT_EQ(3u, connection->GetQueuedCount());
    EXPECT_EQ(2u, connection->GetParkedCount());
    const uint32_t parked = GetBufferReleaseCount(RC_RECV_RESET_PARKED);
    const uint32_t queued = GetBufferReleaseCount(RC_RECV_RESET_QUEUED);
    Complete(received[3], false);  // a failed receive: 10033 with the operation's error
    EXPECT_EQ(0, connection->GetState());
    connection->Close(20002);  // a later failure does not replace the first reason
    // The re-posted receives come back cancelled on a worker while OnDisconnected waits.
    IoWorker worker;
    ASSERT_TRUE(worker.Start(GetPort(), false));
    connection->OnDisconnected();
    worker.RequestStop();
    worker.Wait(0);
    Event e;
    ASSERT_TRUE(handler->log.Find("OnDisconnected", &e));
    EXPECT_EQ(10033, e.a);
    EXPECT_EQ(port::kErrConnReset, e.b);
    EXPECT_EQ(0u, handler->log.Count("OnReceive"));
    EXPECT_EQ(parked + 2, GetBufferReleaseCount(RC_RECV_RESET_PARKED));
    EXPECT_EQ(queued + 3, GetBufferReleaseCount(RC_RECV_RESET_QUEUED));
    EXPECT_EQ(0u, connection->GetQueuedCount());
    EXPECT_EQ(0u, connection->GetParkedCount());
}

// A payload of the host's own that counts the references the engine takes and gives back.
class CountingPayload final : public IPayload {
  public:
    explicit CountingPayload(std::string bytes) : m_bytes(std::move(bytes)) {}
    void AddRef() override { ++added; }
    void Release() override { ++released; }
    const void* GetData() override { return m_bytes.data(); }
    int32_t GetLength() override { return static_cast<int32_t>(m_bytes.size()); }
    std::atomic<int> added{0};
    std::atomic<int> released{0};

  private:
    std::string m_bytes;
};

// With nothing pending or in flight, what the system takes at once is sent on the calling
// thread: no buffer, no request record, no completion, no payload reference; the traffic counts
// it as sent.
TEST_F(ConnectionRig, SendsWithNothingAheadGoToTheSystemAtOnce) {
    Watchdog dog("SendsWithNothingAheadGoToTheSystemAtOnce", 30);
    Connect();
    char probe = 'p';
    port::IoBuffer descriptor;
    port::SetIoBuffer(&descriptor, &probe, 1);
    if (port::SockTrySend(AcceptedHandle(), &descriptor, 1) == 0) {
        GTEST_SKIP() << "this platform tries no send at once: every send is posted";
    }
    ASSERT_EQ("p", client.ReceiveExactly(1));
    std::string data(3000, 0);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 13 + 1);
    }
    CountingPayload payload(data.substr(0, 1024));
    IConnection2* facade = static_cast<IConnection2*>(connection->GetFacade());
    struct Case {
        const char* name;
        std::function<void()> send;
        std::string expected;
    };
    const Case cases[] = {
        {"Send", [&] { facade->Send(data.data(), 1000); }, data.substr(0, 1000)},
        {"SendV of three items with an empty one",
         [&] {
             const SendItem items[] = {
                 {data.data(), 10}, {data.data(), 0}, {data.data() + 10, 2990}};
             facade->SendV(items, 3);
         },
         data},
        {"SendPayload", [&] { facade->SendPayload(&payload); }, data.substr(0, 1024)},
    };
    uint64_t sentBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t requests = GetLiveIoRequestCount();
        c.send();
        EXPECT_EQ(0, connection->GetSendsInFlight());
        EXPECT_EQ(0, connection->GetChainCount());
        EXPECT_EQ(0u, connection->GetPendingSendBytes());
        EXPECT_EQ(requests, GetLiveIoRequestCount());
        EXPECT_EQ(c.expected, client.ReceiveExactly(c.expected.size()));
        EXPECT_EQ(nullptr, Take(50));  // no completion comes for it
        uint64_t sent = 0;
        facade->GetTraffic(nullptr, &sent);
        EXPECT_EQ(sentBefore + c.expected.size(), sent);
        sentBefore = sent;
    }
    EXPECT_EQ(0, payload.added.load());
    EXPECT_EQ(0, payload.released.load());
    EXPECT_EQ(2, connection->GetState());

    // A send the system refuses at once closes abortively with 10033 and the system's error, as
    // a posted send completing with it does: the client's close over unread bytes resets.
    facade->Send(data.data(), 10);
    client.Close();
    for (int i = 0; i < 200 && connection->GetState() == 2; ++i) {
        facade->Send(data.data(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(0, connection->GetState());
    EXPECT_EQ(CLOSE_IO_FAILED, connection->GetCloseReason());
    EXPECT_EQ(port::kErrConnReset, connection->GetCloseError());
    EXPECT_EQ(0, connection->GetSendsInFlight());
}

// When the system takes nothing, the bytes are gathered into one posted send: a chain of send
// buffers over the items, or a reference to the payload, each released once at the completion.
TEST_F(ConnectionRig, SendsTheSystemCannotTakeAreGatheredIntoOnePostedSend) {
    Watchdog dog("SendsTheSystemCannotTakeAreGatheredIntoOnePostedSend", 60);
    Connect();
    std::string data(10000, 0);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + 3);
    }
    CountingPayload payload(data.substr(0, 1024));
    struct Case {
        const char* name;
        std::vector<size_t> items;  // lengths of the SendItems, cut from `data`; none: the payload
        std::vector<uint32_t> buffers;
    };
    const Case cases[] = {
        {"one block of two and a half buffers", {10000}, {4096, 4096, 1808}},
        {"two items packed back to back", {3000, 2000}, {4096, 904}},
        {"many small items in one buffer", {1, 2, 3, 4}, {10}},
        {"a payload by reference", {}, {1024}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t filled = FillSendBuffer();  // none where every send is posted anyway
        std::vector<SendItem> items;
        size_t offset = 0;
        for (size_t length : c.items) {
            items.push_back(SendItem{data.data() + offset, static_cast<int32_t>(length)});
            offset += length;
        }
        if (c.items.empty()) {
            static_cast<IConnection2*>(connection->GetFacade())->SendPayload(&payload);
            offset = 1024;
            EXPECT_EQ(1, payload.added.load());
        } else {
            connection->GetFacade()->SendV(items.data(), static_cast<uint32_t>(items.size()));
        }
        EXPECT_EQ(1, connection->GetSendsInFlight());
        EXPECT_EQ(offset, connection->GetPendingSendBytes());
        // The client makes room; the posted send completes once every byte is with the system.
        EXPECT_EQ(std::string(filled, 'f'), client.ReceiveExactly(filled));
        IoRequest* send = Take();
        ASSERT_NE(nullptr, send);
        EXPECT_EQ(IO_KIND_SEND, send->m_iKind);
        EXPECT_EQ(offset, send->m_dwBytes);
        ASSERT_EQ(c.buffers.size(), ChainLength(send));
        size_t i = 0;
        for (IDataBuffer* b = send->m_pBuffer; b != nullptr; b = b->GetNext(), ++i) {
            EXPECT_EQ(c.buffers[i], b->GetLength());
        }
        Complete(send);
        EXPECT_EQ(0, connection->GetSendsInFlight());
        EXPECT_EQ(0u, connection->GetPendingSendBytes());
        EXPECT_EQ(data.substr(0, offset), client.ReceiveExactly(offset));
        EXPECT_EQ(nullptr, Take(50));  // one send per call, nothing more
    }
    EXPECT_EQ(1, payload.added.load());
    EXPECT_EQ(1, payload.released.load());
    // Nothing to send posts nothing and leaves the connection open.
    connection->GetFacade()->Send(data.data(), 0);
    connection->GetFacade()->Send(data.data(), -1);
    EXPECT_EQ(nullptr, Take(100));
    EXPECT_EQ(2, connection->GetState());
}

TEST_F(ConnectionRig, BatchedSendsWaitForTheTickTheSendLimitAndTheBatchLimit) {
    Watchdog dog("BatchedSendsWaitForTheTickTheSendLimitAndTheBatchLimit", 30);
    settings.SetInt(ES_SEND_BATCH, 2);
    settings.SetInt(ES_MAX_SENDS, 1);
    Connect();
    IConnection* facade = connection->GetFacade();
    facade->Send("a", 1);
    facade->Send("b", 1);
    EXPECT_EQ(nullptr, Take(50));  // batched: nothing until the tick
    connection->Update();
    IoRequest* first = Take();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(2u, first->m_dwBytes);
    facade->Send("c", 1);
    connection->Update();  // one send in flight already: the chain waits
    EXPECT_EQ(nullptr, Take(50));
    Complete(first);
    connection->Update();
    IoRequest* second = Take();
    ASSERT_NE(nullptr, second);
    Complete(second);
    EXPECT_EQ("abc", client.ReceiveExactly(3));
    EXPECT_EQ(2, connection->GetState());

    // Three buffers pending while no flush is possible exceed the batch limit of two.
    const std::string block(3 * 4096, 'z');
    facade->Send("d", 1);
    connection->Update();
    IoRequest* third = Take();
    ASSERT_NE(nullptr, third);
    facade->Send(block.data(), static_cast<int32_t>(block.size()));
    EXPECT_EQ(2, connection->GetState());
    connection->Update();
    EXPECT_EQ(0, connection->GetState());
    EXPECT_EQ(20009, connection->GetCloseReason());
}

TEST_F(ConnectionRig, FlushIntervalSpacesBatchedFlushes) {
    Watchdog dog("FlushIntervalSpacesBatchedFlushes", 30);
    settings.SetInt(ES_SEND_BATCH, 4);
    settings.SetInt(ES_FLUSH_INTERVAL, 200);
    Connect();
    connection->GetFacade()->Send("x", 1);
    connection->Update();  // within the interval of OnConnected's stamp
    EXPECT_EQ(nullptr, Take(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    connection->Update();
    IoRequest* send = Take();
    ASSERT_NE(nullptr, send);
    Complete(send);
    EXPECT_EQ("x", client.ReceiveExactly(1));
}

// A connection that sends or receives every frame reuses its last buffer instead of taking a
// new block per send and per receive. What this must never do: carry a reused buffer's old
// bytes into the next send or receive, keep a payload's reference past its send, or hold the
// block once the connection stops using it (the tick gives a spare back after some frames).
TEST_F(ConnectionRig, ReusedBuffersCarryNoOldBytesAndGoBackOnceUnused) {
    Watchdog dog("ReusedBuffersCarryNoOldBytesAndGoBackOnceUnused", 30);
    settings.SetInt(ES_SEND_BATCH, 4);  // every send through a buffer and a posted send
    Connect();
    IConnection2* facade = static_cast<IConnection2*>(connection->GetFacade());
    const int32_t atRest = GetLiveBufferCount();  // the posted idle receive's buffer
    CountingPayload payload("payload");
    struct Frame {
        const char* send;   // sent this frame (a Send)
        bool withPayload;   // the payload behind it
        std::string input;  // the client's input this frame, each one receive's worth
    };
    // Inputs of more than half the idle receive buffer: one that met the old bytes of the last
    // would not fit beside them and arrive in two receives.
    const uint32_t idle = GetIdleRecvCapacity();
    const Frame frames[] = {
        {"a long first snapshot", false, std::string(idle * 3 / 4, 'i')},
        {"b", false, std::string(idle * 2 / 3, 'j')},
        {"", true, "dd"},
        {"eee", true, ""},
        {"f", false, std::string(idle, 'k')},
    };
    std::string sent;
    std::vector<std::string> inputs;
    IDataBuffer* lastSendBuffer = nullptr;
    int reusedSends = 0;
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.send);
        if (!f.input.empty()) {
            ASSERT_TRUE(client.SendAll(f.input.data(), f.input.size()));
            IoRequest* receive = Take();
            ASSERT_NE(nullptr, receive);
            Complete(receive);
            inputs.push_back(f.input);
        }
        if (f.withPayload) {
            facade->SendPayload(&payload);
            sent += "payload";
        }
        if (*f.send != '\0') {
            facade->Send(f.send, static_cast<int32_t>(strlen(f.send)));
            sent += f.send;
        }
        connection->Update();  // delivers the input, flushes the batch
        IoRequest* send = Take();
        ASSERT_NE(nullptr, send);
        reusedSends += send->m_pBuffer == lastSendBuffer ? 1 : 0;
        lastSendBuffer = *f.send != '\0' ? send->m_pBuffer : nullptr;
        Complete(send);
        ASSERT_EQ(sent, client.ReceiveExactly(sent.size()));
        sent.clear();
    }
    EXPECT_GT(reusedSends, 0) << "no send reused its predecessor's buffer";
    EXPECT_EQ(payload.added.load(), payload.released.load()) << "a payload's reference was kept";
    std::vector<std::string> delivered;
    for (const Event& e : handler->log.Snapshot()) {
        if (e.name == "OnReceive") {
            delivered.push_back(e.data);
        }
    }
    EXPECT_EQ(inputs, delivered);
    // Unused, the spares go back within a quarter of a second of frames; the posted receive's
    // buffer is all that stays.
    EXPECT_LT(atRest, GetLiveBufferCount());
    for (int i = 0; i < 16; ++i) {
        connection->Update();
    }
    EXPECT_EQ(atRest, GetLiveBufferCount());
    EXPECT_EQ(2, connection->GetState());
}

// A frame whose workers are behind makes each connection's send while the last frame's is still
// in flight. Such a connection alternates between two buffers, its spare and one it packs into,
// and takes no new block per send: no completion after the first two gives its buffer back.
TEST_F(ConnectionRig, SendsOverlappingTheirPredecessorsTakeNoNewBuffer) {
    Watchdog dog("SendsOverlappingTheirPredecessorsTakeNoNewBuffer", 30);
    Connect();
    IConnection* facade = connection->GetFacade();
    const std::string snapshot = "snapshot";
    // Past its hand-over time a batch leaves its sends to the port, as a long frame does: each
    // send is posted, none is made at once.
    auto sendInFrame = [&]() {
        port::BeginPostBatch(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        facade->Send(snapshot.data(), static_cast<int32_t>(snapshot.size()));
        port::EndPostBatch();
    };
    sendInFrame();
    IoRequest* inFlight = Take();
    ASSERT_NE(nullptr, inFlight);
    const int kFrames = 8;
    uint32_t givenBack = 0;
    for (int frame = 1; frame <= kFrames; ++frame) {
        SCOPED_TRACE(frame);
        sendInFrame();       // waits behind the send in flight
        Complete(inFlight);  // keeps or gives back its buffer, posts what waited
        inFlight = Take();
        ASSERT_NE(nullptr, inFlight);
        if (frame == 2) {
            givenBack = GetBufferReleaseCount(RC_SEND_COMPLETED);
        }
    }
    EXPECT_EQ(givenBack, GetBufferReleaseCount(RC_SEND_COMPLETED))
        << "a completed send gave its buffer back, so the next send took a new block";
    Complete(inFlight);  // one spare is kept at most: this buffer goes back
    std::string expected;
    for (int i = 0; i <= kFrames; ++i) {
        expected += snapshot;
    }
    EXPECT_EQ(expected, client.ReceiveExactly(expected.size()));
}

// An idle connection waits with the small idle buffer; input that fills it is topped up from the
// socket into a buffer of the receive class in the same completion, so the host sees the receive
// sizes a full buffer would have given; a read that fills the class keeps the next receive at
// the class, one that drains the socket goes back to the idle buffer.
TEST_F(ConnectionRig, IdleReceivesWaitSmallAndKeepTheReceiveSizes) {
    Watchdog dog("IdleReceivesWaitSmallAndKeepTheReceiveSizes", 30);
    const uint32_t idle = GetIdleRecvCapacity();
    const uint32_t full = GetBufferClassCapacity(2);
    ASSERT_LT(idle, full);
    struct Case {
        const char* name;
        uint32_t bytes;                  // one write of the client
        std::vector<uint32_t> receives;  // the OnReceive sizes it must give
        std::vector<uint32_t> posted;    // the capacity of each receive that served it
        uint32_t next;                   // the capacity of the receive that waits afterwards
    };
    const Case cases[] = {
        {"short", 50, {50}, {idle}, idle},
        {"exactly the idle buffer", idle, {idle}, {idle}, idle},
        {"a class's worth", full, {full}, {idle}, full},
        {"more than a class", full + 904, {full, 904}, {idle, full}, idle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.LoadDefaults();
        Connect();
        const std::string message(c.bytes, 'm');
        ASSERT_TRUE(client.SendAll(message.data(), message.size()));
        std::vector<uint32_t> posted;
        uint32_t completed = 0;
        while (completed < c.bytes) {
            IoRequest* request = Take();
            ASSERT_NE(nullptr, request);
            ASSERT_NE(nullptr, request->m_pBuffer);
            posted.push_back(request->m_pBuffer->GetCapacity());
            const uint32_t before = handler->Calls("OnReceive");
            Complete(request);
            connection->Update();
            ASSERT_EQ(before + 1, static_cast<uint32_t>(handler->Calls("OnReceive")));
            completed = 0;
            for (const Event& e : handler->log.Snapshot()) {
                completed += e.name == "OnReceive" ? static_cast<uint32_t>(e.a) : 0;
            }
        }
        std::vector<uint32_t> receives;
        std::string received;
        for (const Event& e : handler->log.Snapshot()) {
            if (e.name == "OnReceive") {
                receives.push_back(static_cast<uint32_t>(e.a));
                received += e.data;
            }
        }
        EXPECT_EQ(c.receives, receives);
        EXPECT_EQ(c.posted, posted);
        EXPECT_EQ(message, received);
        // The receive now waiting shows its capacity when the next input completes it.
        ASSERT_TRUE(client.SendAll("p", 1));
        IoRequest* next = Take();
        ASSERT_NE(nullptr, next);
        ASSERT_NE(nullptr, next->m_pBuffer);
        EXPECT_EQ(c.next, next->m_pBuffer->GetCapacity());
        Complete(next);
        connection->Update();
        EXPECT_EQ(2, connection->GetState());
        TearDown();
        SetUp();
    }
}

// A reset found by the top-up of a full idle receive: the bytes before it reach the
// application, then the connection is announced closed with 10033 and the reset's error, as
// after a failed receive.
TEST_F(ConnectionRig, AResetBehindAFullIdleReceiveDeliversThenCloses) {
    Watchdog dog("AResetBehindAFullIdleReceiveDeliversThenCloses", 30);
    // How this system answers the first read after a reset that came behind data already read:
    // the reset's error (Linux), or an end of stream (Wine). The connection must end as that
    // read says, whichever read of the engine meets it.
    int32_t systemError = 0;
    {
        PlainServer server;
        ASSERT_TRUE(server.Listen());
        Client peer;
        ASSERT_TRUE(peer.Connect(server.Port()));
        const SocketHandle accepted = server.Accept();
        ASSERT_NE(port::kInvalidSocket, accepted);
        char byte[8];
        ASSERT_TRUE(peer.SendAll("a", 1));
        ASSERT_EQ(1, port::SockRecv(accepted, byte, 1));
        ASSERT_EQ(1, port::SockSend(accepted, "z", 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int32_t n = port::SockRecv(accepted, byte, sizeof(byte));
        systemError = n < 0 ? port::LastSocketError() : 0;
        port::SockClose(accepted);
        server.Close();
    }
    Connect();
    const std::string message(GetIdleRecvCapacity(), 'r');
    ASSERT_TRUE(client.SendAll(message.data(), message.size()));
    IoRequest* request = Take();
    ASSERT_NE(nullptr, request);
    // A byte the client never reads makes its close a reset.
    ASSERT_EQ(1, port::SockSend(connection->GetHandle(), "z", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Where the system reports a reset only once (Linux), the top-up's read is the one that
    // sees it, and the connection must end as a failure, not as the peer's end of stream.
    IoWorker worker;
    ASSERT_TRUE(worker.Start(GetPort(), false));
    Complete(request);
    for (int i = 0; i < 500 && connection->GetState() != 0; ++i) {
        connection->Update();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(0, connection->GetState());
    connection->Update();  // closed by a failure: what came before is delivered first
    connection->OnDisconnected();
    worker.RequestStop();
    worker.Wait(0);
    std::string received;
    for (const Event& e : handler->log.Snapshot()) {
        if (e.name == "OnReceive") {
            received += e.data;
        }
    }
    EXPECT_EQ(message, received);
    Event e;
    ASSERT_TRUE(handler->log.Find("OnDisconnected", &e));
    EXPECT_EQ(systemError == 0 ? 20002 : 10033, e.a);
    EXPECT_EQ(systemError, e.b);
}

TEST_F(ConnectionRig, BuffersWithoutStorageCloseInsteadOfLooping) {
    Watchdog dog("BuffersWithoutStorageCloseInsteadOfLooping", 30);
    struct Case {
        const char* name;
        int32_t setting;
        bool send;
        int32_t reason;
    };
    // A size class of -1 asks the pool for 2^32 - 1 bytes, which it refuses.
    const Case cases[] = {{"send buffers", ES_SEND_CLASS, true, 20008},
                          {"receive buffers", ES_RECV_CLASS, false, 20001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.LoadDefaults();
        settings.SetInt(c.setting, -1);
        Connect();
        if (c.send) {
            EXPECT_EQ(2, connection->GetState());
            FillSendBuffer();  // a send the system takes at once would need no buffer
            connection->GetFacade()->Send("data", 4);
        }
        EXPECT_EQ(0, connection->GetState());
        EXPECT_EQ(c.reason, connection->GetCloseReason());
        EXPECT_EQ(0, connection->GetChainCount());
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace test
}  // namespace vlt
