// End-to-end over IPv6: a listener and an outbound connection on "::1", a dual-stack listener on
// "::" reached over IPv4, a name that resolves to IPv6 only, and what the first interface's
// 16-byte address query gives for each peer.
#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "net/Socket.h"
#include "net/SocketAddress.h"

namespace vlt {
namespace test {
namespace {

// True when ::1 can be bound here; some containers and CI hosts have no IPv6 loopback.
bool HasIPv6Loopback() {
    Socket s;
    SocketAddress a;
    a.Set("::1", 0, port::kAfInet6);
    return s.Create(port::kAfInet6, port::kSockStream, port::kIpProtoTcp) && s.Bind(a);
}

#define VLT_SKIP_WITHOUT_IPV6()                                                        \
    do {                                                                               \
        if (!HasIPv6Loopback()) {                                                      \
            GTEST_SKIP() << "this machine has no IPv6 loopback (::1 cannot be bound)"; \
        }                                                                              \
    } while (0)

class Ipv6Test : public EngineFixture {
  protected:
    // A listener of `service` on `host`, port 0; the bound port, or 0.
    int32_t ListenOn(RecordingService* service, const char* host) {
        if (!engine.AddListener(service, host, 0, false)) {
            return 0;
        }
        listener = Listener::GetLastAdded();
        return listener->GetBoundPort();
    }
    // The first accepted connection's handler, once it is connected.
    RecordingConnection* Accepted(RecordingService& service) {
        RecordingConnection* accepted = nullptr;
        WaitFor([&] {
            std::vector<RecordingConnection*> created = service.Created();
            if (!created.empty() && created[0]->log.Count("OnConnected") == 1) {
                accepted = created[0];
            }
            return accepted != nullptr;
        });
        return accepted;
    }
};

TEST_F(Ipv6Test, ListenConnectAndEchoOnIPv6Loopback) {
    VLT_SKIP_WITHOUT_IPV6();
    Watchdog dog("ListenConnectAndEchoOnIPv6Loopback", 30);
    RecordingService& service = Make<RecordingService>();
    service.m_bEcho = true;
    const int32_t port = ListenOn(&service, "::1");
    ASSERT_NE(0, port);
    RecordingConnection& client = Make<RecordingConnection>();
    ASSERT_TRUE(engine.Connect(&client, "::1", port));
    ASSERT_TRUE(WaitFor([&] { return client.log.Count("OnConnected") == 1; }));
    client.Connection()->Send("over IPv6", 9);
    ASSERT_TRUE(WaitFor([&] { return client.log.Received() == "over IPv6"; }));
    RecordingConnection* accepted = Accepted(service);
    ASSERT_NE(nullptr, accepted);
    EXPECT_EQ("over IPv6", accepted->log.Received());

    // The 16-byte query has no room for an IPv6 text: it gives none, but the port.
    Event e;
    ASSERT_TRUE(client.log.Find("OnConnected", &e));
    EXPECT_EQ("", e.data);
    EXPECT_EQ(port, e.b);
    ASSERT_TRUE(accepted->log.Find("OnConnected", &e));
    EXPECT_EQ("", e.data);
    EXPECT_NE(0, e.b);
    char text[16];
    memset(text, 'x', sizeof text);
    int32_t local = 0;
    client.Connection()->GetLocalAddress(text, &local);
    EXPECT_EQ(std::string(16, '\0'), std::string(text, 16)) << "all 16 bytes are cleared";
    EXPECT_EQ(e.b, local) << "the client's local port is the accepted peer's port";

    // The second interface's query fits the IPv6 text; a buffer too small for it gets none.
    IConnection2* second = static_cast<IConnection2*>(client.Connection());
    char six[SocketAddress::kMaxTextLength];
    int32_t peerPort = 0;
    second->GetPeerAddressText(six, sizeof six, &peerPort);
    EXPECT_STREQ("::1", six);
    EXPECT_EQ(port, peerPort);
    second->GetLocalAddressText(six, sizeof six, &local);
    EXPECT_STREQ("::1", six);
    EXPECT_EQ(e.b, local);
    memset(six, 'x', sizeof six);
    second->GetPeerAddressText(six, 3, &peerPort);
    EXPECT_STREQ("", six) << "\"::1\" and its terminator need 4 bytes";
    EXPECT_EQ('x', six[1]);
    EXPECT_EQ(port, peerPort);

    client.Connection()->Close(1);
    ASSERT_TRUE(WaitFor([&] { return accepted->log.Count("OnDisconnected") == 1; }));
}

TEST_F(Ipv6Test, ADualStackListenerTakesIPv4Clients) {
    VLT_SKIP_WITHOUT_IPV6();
    Watchdog dog("ADualStackListenerTakesIPv4Clients", 30);
    RecordingService& service = Make<RecordingService>();
    service.m_bEcho = true;
    const int32_t port = ListenOn(&service, "::");
    ASSERT_NE(0, port);
    Client plain;
    ASSERT_TRUE(plain.Connect(port));  // over 127.0.0.1
    ASSERT_TRUE(plain.SendText("four to six"));
    EXPECT_EQ("four to six", plain.ReceiveExactly(11));
    RecordingConnection* accepted = Accepted(service);
    ASSERT_NE(nullptr, accepted);
    // An IPv4 client is an IPv4 peer, though the listener's socket sees it IPv4-mapped.
    Event e;
    ASSERT_TRUE(accepted->log.Find("OnConnected", &e));
    EXPECT_EQ("127.0.0.1", e.data);
    EXPECT_EQ(plain.LocalPort(), e.b);
    // Owned by the fixture: the action may still run should an assertion end the body early.
    std::string& text = Make<std::string>("unset");
    std::atomic<int32_t>& textPort = Make<std::atomic<int32_t>>(-1);
    std::atomic<bool>& asked = Make<std::atomic<bool>>(false);
    accepted->OnceIn("OnUpdate", [&](IConnection* connection) {
        char buffer[SocketAddress::kMaxTextLength];
        int32_t p = 0;
        static_cast<IConnection2*>(connection)->GetPeerAddressText(buffer, sizeof buffer, &p);
        text = buffer;
        textPort = p;
        asked = true;
    });
    ASSERT_TRUE(WaitFor([&] { return asked.load(); }));
    EXPECT_EQ("127.0.0.1", text);
    EXPECT_EQ(plain.LocalPort(), textPort.load());

    // An IPv6 client reaches the same listener.
    RecordingConnection& six = Make<RecordingConnection>();
    ASSERT_TRUE(engine.Connect(&six, "::1", port));
    ASSERT_TRUE(WaitFor([&] { return six.log.Count("OnConnected") == 1; }));
    six.Connection()->Send("six", 3);
    ASSERT_TRUE(WaitFor([&] { return six.log.Received() == "six"; }));
}

TEST_F(Ipv6Test, ANameThatResolvesToIPv6OnlyIsReached) {
    VLT_SKIP_WITHOUT_IPV6();
    // The common names of the IPv6 loopback; which of them a machine knows depends on its hosts
    // file.
    const char* name = nullptr;
    for (const char* candidate : {"ip6-localhost", "ip6-loopback", "localhost6"}) {
        port::SockAddr a;
        if (!port::LookupHost(candidate, port::kAfInet, &a) &&
            port::LookupHost(candidate, port::kAfInet6, &a)) {
            name = candidate;
            break;
        }
    }
    if (name == nullptr) {
        GTEST_SKIP() << "no name on this machine resolves to IPv6 only "
                        "(ip6-localhost, ip6-loopback, localhost6)";
    }
    Watchdog dog("ANameThatResolvesToIPv6OnlyIsReached", 30);
    RecordingService& service = Make<RecordingService>();
    const int32_t port = ListenOn(&service, name);
    ASSERT_NE(0, port);
    RecordingConnection& client = Make<RecordingConnection>();
    ASSERT_TRUE(engine.Connect(&client, name, port));
    ASSERT_TRUE(WaitFor([&] { return client.log.Count("OnConnected") == 1; }));
    EXPECT_EQ(0u, client.log.Count("OnConnectFailed"));
}

}  // namespace
}  // namespace test
}  // namespace vlt
