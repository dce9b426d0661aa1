// Addresses of both families: host text to address, address to text of a caller's size, IPv4
// peers of a dual-stack socket, and the socket wrapper over IPv6 loopback.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "../port/PortTestKit.h"
#include "net/Socket.h"
#include "net/SocketAddress.h"

namespace {

using vlt::Socket;
using vlt::SocketAddress;
using namespace vlt::port;

// True when ::1 can be bound here; some containers and CI hosts have no IPv6 loopback.
bool HasIPv6Loopback() {
    // Creating an IPv6 socket can succeed on a machine without ::1, so the bind is tried as well.
    // Port 0 takes any free port, so a busy port cannot pass for missing IPv6.
    Socket s;
    SocketAddress a;
    a.Set("::1", 0, kAfInet6);
    return s.Create(kAfInet6, kSockStream, kIpProtoTcp) && s.Bind(a);
}

// Surrounds each test with StartupSockets and CleanupSockets; if the startup check fails, the test
// body does not run.
class AddressFamilies : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, vlt::StartupSockets()); }
    void TearDown() override { vlt::CleanupSockets(); }

    porttest::Watchdog m_watchdog{30};
};

struct HostCase {
    const char* host;
    int32_t family;  // what Set is asked for
    bool ipv6;       // what results
    const char* text;
};

TEST_F(AddressFamilies, HostTextOfEitherFamily) {
    const HostCase cases[] = {
        {"::1", kAfUnspec, true, "::1"},
        {"[::1]", kAfUnspec, true, "::1"},
        {"::", kAfUnspec, true, "::"},
        {"2001:db8::7", kAfUnspec, true, "2001:db8::7"},
        {"::ffff:10.1.2.3", kAfUnspec, true, "::ffff:10.1.2.3"},
        // The classic IPv4 forms still come first, and a name takes its IPv4 address first.
        {"10.1.2.3", kAfUnspec, false, "10.1.2.3"},
        {"127.1", kAfUnspec, false, "127.0.0.1"},
        {"localhost", kAfUnspec, false, "127.0.0.1"},
        {"no-such-host.invalid", kAfUnspec, false, "0.0.0.0"},
        {"[::1", kAfUnspec, false, "0.0.0.0"},
        {"1::2::3", kAfUnspec, false, "0.0.0.0"},
        // IPv4 only, as the first interface always took hosts.
        {"::1", kAfInet, false, "0.0.0.0"},
        // IPv6 only.
        {"::1", kAfInet6, true, "::1"},
        {"127.0.0.1", kAfInet6, true, "::"},
    };
    for (const HostCase& c : cases) {
        // Names the row in any failure message, since all rows share the same checks.
        SCOPED_TRACE(std::string(c.host) + " asked as family " + std::to_string(c.family));
        SocketAddress a;
        a.Set(c.host, 4321, c.family);
        EXPECT_EQ(c.ipv6, a.IsIPv6());
        EXPECT_EQ(c.ipv6 ? int(kAfInet6) : int(kAfInet), int(a.GetFamily()));
        EXPECT_STREQ(c.text, a.GetAddressText());
        // The port is expected even in rows whose host fails, so a failed lookup shows in the
        // address and not in the port.
        EXPECT_EQ(4321, a.GetPort());
        if (c.ipv6) {
            EXPECT_EQ(0u, a.GetAddress()) << "an IPv6 address has no IPv4 value";
        }
    }
}

TEST_F(AddressFamilies, TextGoesIntoTheCallersBufferOrNotAtAll) {
    SocketAddress six;
    six.Set("2001:db8::7", 1, kAfUnspec);
    char text[SocketAddress::kMaxTextLength];
    // The text has 11 characters, so 12 bytes are just enough with the terminator, and the return
    // value leaves the terminator out.
    EXPECT_EQ(11, six.GetAddressText(text, 12));
    EXPECT_STREQ("2001:db8::7", text);
    // The fill makes untouched bytes visible after the failing calls.
    memset(text, 'x', sizeof text);
    EXPECT_EQ(-1, six.GetAddressText(text, 11)) << "no room for the terminator";
    EXPECT_STREQ("", text);
    EXPECT_EQ(-1, six.GetAddressText(text, 0));
    // Looks at the second byte because the call with size 11 has already put a terminator in the
    // first.
    EXPECT_EQ('x', text[1]) << "a zero size writes nothing";

    SocketAddress four;
    four.Set("10.1.2.3", 1, kAfInet);
    EXPECT_EQ(8, four.GetAddressText(text, 9));
    EXPECT_STREQ("10.1.2.3", text);
    EXPECT_EQ(-1, four.GetAddressText(text, 8));
    EXPECT_STREQ("", text);

    // The longest form fits the documented size.
    SocketAddress longest;
    // This input has 45 characters, but the address may be written back in another form, so only
    // the bounds of the length are checked.
    longest.Set("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 1, kAfUnspec);
    ASSERT_TRUE(longest.IsIPv6());
    EXPECT_LT(longest.GetAddressText(text, sizeof text), int(sizeof text));
    EXPECT_GT(longest.GetAddressText(text, sizeof text), 0);

    SocketAddress none;
    EXPECT_EQ(-1, none.GetAddressText(text, sizeof text)) << "a zeroed address has no family";
}

TEST_F(AddressFamilies, AnIPv4MappedPeerIsUnmappedToItsIPv4Form) {
    SocketAddress mapped;
    mapped.Set("::ffff:10.1.2.3", 99, kAfUnspec);
    SocketAddress v4 = mapped.Unmapped();
    EXPECT_FALSE(v4.IsIPv6());
    EXPECT_STREQ("10.1.2.3", v4.GetAddressText());
    EXPECT_EQ(99, v4.GetPort());
    SocketAddress six;
    six.Set("::1", 99, kAfUnspec);
    EXPECT_TRUE(six.Unmapped().IsIPv6()) << "only mapped addresses change";
    EXPECT_STREQ("::1", six.Unmapped().GetAddressText());
}

TEST_F(AddressFamilies, ListenConnectAndNamesOverIPv6Loopback) {
    if (!HasIPv6Loopback()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1 cannot be bound)";
    }
    SocketAddress loopback;
    loopback.Set("::1", 0, kAfUnspec);
    Socket listener;
    ASSERT_TRUE(listener.Listen(loopback));
    EXPECT_EQ(int(kAfInet6), listener.GetFamily());
    // The listener asked for port 0, so the port the system chose has to be read back before
    // anyone can connect.
    SocketAddress at = listener.GetSockName();
    ASSERT_TRUE(at.IsIPv6());
    ASSERT_NE(0, at.GetPort());
    Socket client;
    // A blocking connect finishes once the backlog holds the connection, so one thread can connect
    // first and accept afterwards.
    ASSERT_TRUE(client.Connect(at, false));
    Socket served;
    ASSERT_TRUE(listener.Accept(served));
    EXPECT_STREQ("::1", served.GetPeerName().GetAddressText());
    EXPECT_EQ(client.GetSockName().GetPort(), served.GetPeerName().GetPort());
    EXPECT_EQ(5, client.Send("hello", 5));
    char got[5];
    // A stream may deliver the five bytes in pieces, so they are collected until all have arrived.
    ASSERT_TRUE(porttest::ReadAll(served.GetHandle(), got, 5));
    EXPECT_EQ(0, memcmp(got, "hello", 5));
}

TEST_F(AddressFamilies, ADualStackListenerTakesAnIPv4Client) {
    if (!HasIPv6Loopback()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1 cannot be bound)";
    }
    SocketAddress any;
    // The IPv6 wildcard takes IPv4 clients only while the socket is not restricted to IPv6, so the
    // connect below depends on Listen leaving that open.
    any.Set("::", 0, kAfUnspec);
    Socket listener;
    ASSERT_TRUE(listener.Listen(any));
    SocketAddress four;
    four.Set("127.0.0.1", listener.GetSockName().GetPort(), kAfInet);
    Socket client;
    ASSERT_TRUE(client.Connect(four, false)) << "error " << Socket::GetLastSocketError();
    Socket served;
    ASSERT_TRUE(listener.Accept(served));
    SocketAddress peer = served.GetPeerName();
    EXPECT_TRUE(peer.IsIPv6()) << "the peer is seen as an IPv4-mapped address";
    EXPECT_STREQ("127.0.0.1", peer.Unmapped().GetAddressText());
    EXPECT_EQ(client.GetSockName().GetPort(), peer.GetPort());
}

}  // namespace
