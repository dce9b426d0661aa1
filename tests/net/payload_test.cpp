// Shared payloads end to end: one payload sent to many connections arrives byte-exact at each,
// in order with each connection's own sends, counts toward the send cap, and every reference
// the engine takes is given back exactly once, whether its send completes, its connection is
// closed or reset in the middle, or the engine stops.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "EngineFixture.h"
#include "conn/Payload.h"

namespace vlt {
namespace test {
namespace {

// Bytes whose position shows in their value: a lost, doubled or reordered piece changes them.
std::string Pattern(size_t length, uint32_t seed) {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<char>((i * 13 + i / 509 + seed * 31) & 0xFF);
    }
    return out;
}

// A host's payload over an engine payload that counts the references taken and given back; a
// release below zero (a second release of one reference) is noted.
class CountingPayload final : public IPayload {
  public:
    explicit CountingPayload(IPayload* inner) : m_pInner(inner) {}
    ~CountingPayload() { m_pInner->Release(); }
    void AddRef() override {
        m_lRefs.fetch_add(1);
        m_lAdds.fetch_add(1);
    }
    void Release() override {
        if (m_lRefs.fetch_sub(1) <= 0) {
            m_bOverReleased = true;
        }
    }
    const void* GetData() override { return m_pInner->GetData(); }
    int32_t GetLength() override { return m_pInner->GetLength(); }

    int32_t Refs() const { return m_lRefs.load(); }
    int32_t Adds() const { return m_lAdds.load(); }
    bool OverReleased() const { return m_bOverReleased.load(); }

  private:
    IPayload* m_pInner;
    std::atomic<int32_t> m_lRefs{0};  // the engine's references only
    std::atomic<int32_t> m_lAdds{0};
    std::atomic<bool> m_bOverReleased{false};
};

class PayloadTest : public EngineFixture {
  protected:
    IEngine2& Api() { return engine; }

    // A listener on the logic thread with some settings changed for its connections.
    int32_t ListenWithSettings(RecordingService* service,
                               const std::vector<std::pair<int32_t, int32_t>>& settings) {
        std::vector<int32_t> old;
        for (const auto& s : settings) {
            old.push_back(engine.GetSettings().GetInt(s.first));
            engine.GetSettings().SetInt(s.first, s.second);
        }
        const int32_t port = Listen(service, false);
        for (size_t i = 0; i < settings.size(); ++i) {
            engine.GetSettings().SetInt(settings[i].first, old[i]);
        }
        return port;
    }
};

// The frame's sends all made by the logic thread itself (VLT_SEND_HANDOVER_US=0), or all left to
// the workers from the frame's first microsecond on (=1; on epoll they then go out only after the
// frame), read when the engine starts: the same bytes, order and references either way.
class PayloadSendTest : public PayloadTest, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        SetHandOver(GetParam());
        PayloadTest::SetUp();
    }
    void TearDown() override {
        PayloadTest::TearDown();
        SetHandOver(nullptr);
    }
    static void SetHandOver(const char* value) {
#if defined(_WIN32)
        _putenv_s("VLT_SEND_HANDOVER_US", value != nullptr ? value : "");
#else
        if (value != nullptr) {
            setenv("VLT_SEND_HANDOVER_US", value, 1);
        } else {
            unsetenv("VLT_SEND_HANDOVER_US");
        }
#endif
    }
};

INSTANTIATE_TEST_SUITE_P(FrameSends, PayloadSendTest, ::testing::Values("0", "1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == '0' ? "AtOnce" : "HandedOver");
                         });

TEST_F(PayloadTest, CreationCopiesTheBytesOnceAndChecksItsArguments) {
    Watchdog dog(30);
    const int32_t before = Payload::GetLiveCount();
    std::string bytes = "snapshot";
    IPayload* payload = Api().CreatePayload(bytes.data(), static_cast<int32_t>(bytes.size()));
    ASSERT_NE(nullptr, payload);
    bytes[0] = 'X';  // the payload has its own copy
    EXPECT_EQ(8, payload->GetLength());
    EXPECT_EQ(0, memcmp("snapshot", payload->GetData(), 8));
    EXPECT_EQ(before + 1, Payload::GetLiveCount());
    payload->AddRef();
    payload->Release();
    EXPECT_EQ(before + 1, Payload::GetLiveCount()) << "freed while a reference was held";
    payload->Release();
    EXPECT_EQ(before, Payload::GetLiveCount());

    EXPECT_EQ(nullptr, Api().CreatePayload(nullptr, 4));
    EXPECT_EQ(nullptr, Api().CreatePayload("abc", -1));
    IPayload* empty = Api().CreatePayload(nullptr, 0);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0, empty->GetLength());
    empty->Release();
    EXPECT_EQ(before, Payload::GetLiveCount());
}

// The broadcast: 1,000 connections, each sending "[" + payload + "]" from its OnConnected.
TEST_P(PayloadSendTest, OnePayloadToAThousandConnectionsArrivesExactlyInOrderAndIsFreedOnce) {
    Watchdog dog(240);
    const int kClients = 1000;
    const int32_t before = Payload::GetLiveCount();
    const std::string bytes = Pattern(20011, 1);
    IPayload* payload = Api().CreatePayload(bytes.data(), static_cast<int32_t>(bytes.size()));
    ASSERT_NE(nullptr, payload);
    std::atomic<int>& sent = Make<std::atomic<int>>(0);
    RecordingService& service = Make<RecordingService>();
    service.connectedHook = [&](RecordingConnection* c) {
        c->OnceIn("OnConnected", [&](IConnection* connection) {
            IConnection2* second = static_cast<IConnection2*>(connection);
            second->Send("[", 1);
            second->SendPayload(payload);
            second->Send("]", 1);
            ++sent;
        });
    };
    const int32_t port = ListenWithSettings(&service, {{ES_ANNOUNCE_PER_FRAME, kClients}});
    ASSERT_NE(0, port);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(new Client);
        ASSERT_TRUE(clients.back()->Connect(port)) << "client " << i;
    }
    ASSERT_TRUE(WaitFor([&] { return sent.load() == kClients; }, 60000));
    // The creator's reference goes back while sends may still be using the bytes.
    payload->Release();
    const std::string expected = "[" + bytes + "]";
    int exact = 0;
    for (int i = 0; i < kClients; ++i) {
        exact += clients[i]->ReceiveExactly(expected.size()) == expected ? 1 : 0;
    }
    EXPECT_EQ(kClients, exact);
    EXPECT_TRUE(WaitFor([&] { return Payload::GetLiveCount() == before; }))
        << "the payload outlived its last send";
}

// Non-reading peers: five reset their connection, five are closed by the application (the
// hand-over lingers, then gives up), five are left to the engine's stop. Every reference the
// engine took is given back once, and the payload is freed.
TEST_P(PayloadSendTest, CloseResetAndStopMidSendGiveEveryReferenceBackOnce) {
    Watchdog dog(120);
    const int32_t before = Payload::GetLiveCount();
    // More than loopback's buffers take, so that every send is still in flight at its end.
    const std::string bytes = Pattern(8u << 20, 2);
    IPayload* inner = Api().CreatePayload(bytes.data(), static_cast<int32_t>(bytes.size()));
    ASSERT_NE(nullptr, inner);
    CountingPayload& payload = Make<CountingPayload>(inner);
    const int kEach = 5;
    RecordingService& service = Make<RecordingService>();
    service.connectedHook = [&](RecordingConnection* c) {
        c->OnceIn("OnConnected", [&](IConnection* connection) {
            IConnection2* second = static_cast<IConnection2*>(connection);
            second->SendPayload(&payload);
            second->Send("-", 1);
            second->SendPayload(&payload);
        });
    };
    const int32_t port = ListenWithSettings(
        &service,
        {{ES_ANNOUNCE_PER_FRAME, 3 * kEach}, {ES_CLOSE_LINGER_MS, 300}, {ES_SEND_CAP, 0}});
    ASSERT_NE(0, port);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3 * kEach; ++i) {
        clients.emplace_back(new Client);
        ASSERT_TRUE(clients.back()->Connect(port));
    }
    ASSERT_TRUE(WaitFor([&] { return payload.Adds() == 2 * 3 * kEach; }, 30000));
    // The application closes the connections of clients kEach to 2 * kEach - 1 (found by
    // their ports), while they do not read.
    std::vector<RecordingConnection*> created = service.Created();
    ASSERT_EQ(size_t(3 * kEach), created.size());
    std::vector<int32_t> closedPorts;
    for (int i = kEach; i < 2 * kEach; ++i) {
        closedPorts.push_back(clients[i]->LocalPort());
    }
    int closed = 0;
    for (RecordingConnection* c : created) {
        IConnection* connection = c->Connection();
        ASSERT_NE(nullptr, connection);
        int32_t peerPort = 0;
        connection->GetPeerAddress(nullptr, &peerPort);
        if (std::find(closedPorts.begin(), closedPorts.end(), peerPort) != closedPorts.end()) {
            connection->Close(5);
            ++closed;
        }
    }
    EXPECT_EQ(kEach, closed);
    // The first clients have received something, so their close with unread bytes is a reset.
    char first[16];
    for (int i = 0; i < kEach; ++i) {
        ASSERT_GT(clients[i]->Receive(first, sizeof(first)), 0);
        clients[i]->Close();
    }
    EXPECT_TRUE(WaitFor([&] {
        return std::count_if(created.begin(), created.end(), [](RecordingConnection* r) {
                   return r->log.Count("OnDisconnected") == 1;
               }) == 2 * kEach;
    }));
    EXPECT_GT(payload.Refs(), 0) << "the stop has references left to give back";
    ASSERT_TRUE(engine.Stop());
    EXPECT_TRUE(WaitFor([&] { return payload.Refs() == 0; })) << payload.Refs() << " held";
    EXPECT_FALSE(payload.OverReleased());
    EXPECT_EQ(2 * 3 * kEach, payload.Adds());
    EXPECT_EQ(before + 1, Payload::GetLiveCount());  // the creator's reference, held by the test
}

// A payload larger than the send cap is taken whole and reaches a reading peer; with a peer
// that does not read, what it leaves pending counts toward the cap like any send.
TEST_F(PayloadTest, PayloadLargerThanTheSendCapCountsTowardItAndIsTakenWhole) {
    Watchdog dog(120);
    const int32_t before = Payload::GetLiveCount();
    const int32_t kCap = 64 * 1024;
    const std::string bytes = Pattern(32u << 20, 3);
    IPayload* payload = Api().CreatePayload(bytes.data(), static_cast<int32_t>(bytes.size()));
    ASSERT_NE(nullptr, payload);
    std::atomic<uint32_t>& pendingAfter = Make<std::atomic<uint32_t>>(0);
    std::atomic<bool>& sendMore = Make<std::atomic<bool>>(false);
    RecordingService& service = Make<RecordingService>();
    service.connectedHook = [&](RecordingConnection* c) {
        c->OnceIn("OnConnected", [&](IConnection* connection) {
            IConnection2* second = static_cast<IConnection2*>(connection);
            second->SendPayload(payload);
            pendingAfter = second->GetPendingSendBytes();
            if (sendMore.load()) {
                second->Send("x", 1);  // more than the cap is pending: 20011
            }
        });
    };
    const int32_t port = ListenWithSettings(&service, {{ES_SEND_CAP, kCap}});
    ASSERT_NE(0, port);
    {
        // A reading peer.
        Client client;
        ASSERT_TRUE(client.Connect(port));
        EXPECT_TRUE(client.ReceiveExactly(bytes.size(), 30000) == bytes);
        ASSERT_TRUE(WaitFor([&] { return service.Created().size() == 1; }));
        EXPECT_EQ(0, service.Created()[0]->log.Count("OnDisconnected"));
    }
    {
        // A peer that never reads: the kernel takes a few MiB at most.
        sendMore = true;
        Client client;
        ASSERT_TRUE(client.Connect(port));
        ASSERT_TRUE(WaitFor([&] { return service.Created().size() == 2; }));
        RecordingConnection* handler = service.Created()[1];
        ASSERT_TRUE(WaitFor([&] { return handler->log.Count("OnDisconnected") == 1; }));
        Event e;
        ASSERT_TRUE(handler->log.Find("OnDisconnected", &e));
        EXPECT_EQ(CLOSE_SLOW_CONSUMER, e.a);
        EXPECT_GT(pendingAfter.load(), static_cast<uint32_t>(kCap));
    }
    payload->Release();
    EXPECT_TRUE(WaitFor([&] { return Payload::GetLiveCount() == before; }));
}

}  // namespace
}  // namespace test
}  // namespace vlt
