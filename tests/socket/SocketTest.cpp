// The socket wrapper and the address helpers over loopback.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "../port/PortTestKit.h"
#include "net/Socket.h"
#include "net/SocketAddress.h"

namespace {

using vlt::Socket;
using vlt::SocketHandle;
using vlt::SocketAddress;
using namespace vlt::port;

// Exercises the socket wrapper's life cycle and the address helpers with real loopback traffic.
// The fixture starts the socket layer before each test and cleans it up afterwards, and its
// helpers supply loopback addresses and a port that refuses connections. Listeners bind to port 0
// and the tests read the chosen number back before connecting. Many checks concern what remains
// after a call: the state, the handle, the close reason and the thread's last error.
class SocketFixture : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, vlt::StartupSockets()); }
    void TearDown() override { vlt::CleanupSockets(); }

    SocketAddress Local(uint16_t port) {
        SocketAddress a;
        a.Set("127.0.0.1", port, kAfInet);
        return a;
    }
    // A loopback port nobody listens on (taken by a listener that is then closed).
    uint16_t DeadPort() {
        Socket s;
        // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value.
        EXPECT_TRUE(s.Listen(Local(0)));
        // The number is read while the socket is still open, since a closed handle has no name to
        // ask for.
        uint16_t port = s.GetSockName().GetPort();
        s.Close();
        return port;
    }

    porttest::Watchdog m_watchdog{30};
};

TEST_F(SocketFixture, FirstCloseWinsReasonAndError) {
    Socket s;
    EXPECT_EQ(1, s.Close(9));  // nothing open: nothing recorded
    EXPECT_EQ(0, s.GetCloseReason());
    EXPECT_EQ(0, s.GetCloseError());

    ASSERT_TRUE(s.Create(kAfInet, kSockStream, kIpProtoTcp));
    // Create gives the socket a handle but leaves the state closed, so the state alone does not
    // tell whether there is something to close.
    EXPECT_EQ(Socket::kStateClosed, s.GetState());
    // The thread's error is set by hand so that Close has a known value to record. The second
    // pair, 7 and kErrNotConnected, must not replace it.
    SetLastSocketError(kErrConnReset);
    EXPECT_EQ(1, s.Close(5));
    EXPECT_EQ(kInvalidSocket, s.GetHandle());
    SetLastSocketError(kErrNotConnected);
    EXPECT_EQ(1, s.Close(7));
    EXPECT_EQ(5, s.GetCloseReason());
    EXPECT_EQ(kErrConnReset, s.GetCloseError());
}

TEST_F(SocketFixture, ListenTwiceReplacesTheListeningHandle) {
    Socket s;
    ASSERT_TRUE(s.Listen(Local(0)));
    EXPECT_EQ(Socket::kStateListening, s.GetState());
    uint16_t first = s.GetSockName().GetPort();
    ASSERT_NE(0, first);
    ASSERT_TRUE(s.Listen(Local(0)));
    EXPECT_EQ(Socket::kStateListening, s.GetState());
    uint16_t second = s.GetSockName().GetPort();
    EXPECT_NE(first, second);
    // The first handle was closed: nobody listens on its port any more.
    Socket c;
    EXPECT_FALSE(c.Connect(Local(first), false));
    // Read straight after the connect, before another socket call on this thread can change the
    // error.
    EXPECT_EQ(kErrConnRefused, Socket::GetLastSocketError());
    EXPECT_NE(kInvalidSocket, c.GetHandle()) << "a failed connect leaves the handle open";
    Socket d;
    EXPECT_TRUE(d.Connect(Local(second), false));
    EXPECT_EQ(Socket::kStateConnected, d.GetState());
}

TEST_F(SocketFixture, AddressBytesOfLoopbackPort80) {
    SocketAddress a;
    a.Set("127.0.0.1", 80, kAfInet);
    // The expected layout is that of an IPv4 sockaddr: two bytes of family, two of port, four of
    // address and eight of zeros.
    unsigned char b[16];
    memcpy(b, &a, 16);
    uint16_t family;
    // The family is in the machine's own byte order, so it is copied into an integer, while port
    // and address are checked byte by byte.
    memcpy(&family, b, 2);
    EXPECT_EQ(2, family);
    // The port is in network order: 80 is 0x0050, so 0x00 comes before 0x50.
    EXPECT_EQ(0x00, b[2]);
    EXPECT_EQ(0x50, b[3]);
    EXPECT_EQ(127, b[4]);
    EXPECT_EQ(0, b[5]);
    EXPECT_EQ(0, b[6]);
    EXPECT_EQ(1, b[7]);
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(0, b[i]) << "byte " << i;
    EXPECT_EQ(80, a.GetPort());
    EXPECT_STREQ("127.0.0.1", a.GetAddressText());
    SocketAddress fresh;
    memcpy(b, &fresh, 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(0, b[i]);
}

struct HostCase {
    const char* host;
    const char* text;  // the address that results
};

// Runs the same check once for each HostCase row, with the fixture's startup and cleanup around
// every run.
class HostText : public SocketFixture, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HostText, DottedFormsFirstThenNameLookup) {
    SocketAddress a;
    a.Set(GetParam().host, 1234, kAfInet);
    EXPECT_STREQ(GetParam().text, a.GetAddressText()) << GetParam().host;
    // Port and family are set even when the name cannot be resolved; only the address stays zero.
    EXPECT_EQ(1234, a.GetPort());
    EXPECT_EQ(2, a.GetFamily());
}

// With fewer than four parts, the last number fills the remaining bytes: 65539 is 0x010003, so
// "10.65539" becomes 10.1.0.3. A leading 0 means octal, making 010 equal 8, and 0x means
// hexadecimal, making 0x7f equal 127.
INSTANTIATE_TEST_SUITE_P(
    Socket, HostText,
    ::testing::Values(HostCase{"10.1.2.3", "10.1.2.3"}, HostCase{"127.1", "127.0.0.1"},
                      HostCase{"10.65539", "10.1.0.3"}, HostCase{"0x7f.0.0.01", "127.0.0.1"},
                      HostCase{"010.0.0.1", "8.0.0.1"}, HostCase{"no-such-host.invalid", "0.0.0.0"},
                      HostCase{"", "0.0.0.0"}));

TEST_F(SocketFixture, ResolveHostTextOfTheLocalHost) {
    // Sixteen bytes hold the longest IPv4 text, 15 characters, and its terminator.
    char text[16] = "unchanged";
    ASSERT_TRUE(vlt::ResolveHostText("localhost", text));
    EXPECT_EQ(0, strncmp(text, "127.", 4)) << text;
    char other[16] = "unchanged";
    EXPECT_FALSE(vlt::ResolveHostText("no-such-host.invalid", other));
    // A failed lookup leaves the caller's buffer as it was.
    EXPECT_STREQ("unchanged", other);
    SocketAddress a;
    a.Set("localhost", 7, kAfInet);
    EXPECT_STREQ(text, a.GetAddressText());
}

TEST_F(SocketFixture, AddressTextBelongsToTheCallingThread) {
    SocketAddress one, two;
    one.Set("10.0.0.1", 1, kAfInet);
    two.Set("10.0.0.2", 2, kAfInet);
    const char* mine = one.GetAddressText();
    std::string theirs;
    // The text is copied into a string inside the thread, because the returned pointer refers to
    // storage of that thread.
    std::thread t([&] { theirs = two.GetAddressText(); });
    t.join();
    EXPECT_EQ("10.0.0.2", theirs);
    EXPECT_STREQ("10.0.0.1", mine) << "another thread's call overwrote this thread's text";
}

TEST_F(SocketFixture, RefusedNonBlockingConnectIsSelectedAsErrorAndRecordsItsOwnError) {
    uint16_t dead = DeadPort();
    Socket s;
    ASSERT_TRUE(s.Connect(Local(dead), true));
    EXPECT_EQ(Socket::kStateConnecting, s.GetState());
    uint32_t seen = s.Select(kSelectWrite | kSelectError, 2000000);
    // Both sets were asked for, so equality also proves that the write set stayed empty.
    EXPECT_EQ(uint32_t(kSelectError), seen) << "a failed connect shows in the error set only";

    // Whatever the thread's error was before, the close records the connect's own.
    SetLastSocketError(0);
    // Here PollConnect closes the socket itself, whereas a failed blocking connect leaves its
    // handle open.
    EXPECT_FALSE(s.PollConnect());
    EXPECT_EQ(Socket::kStateClosed, s.GetState());
    EXPECT_EQ(kInvalidSocket, s.GetHandle());
    EXPECT_EQ(1000, s.GetCloseReason());
    EXPECT_EQ(kErrConnRefused, s.GetCloseError());
    EXPECT_EQ(kSelectFailed, s.Select(kSelectRead, 0)) << "no handle: the wait fails";
}

TEST_F(SocketFixture, NonBlockingConnectFinishesThroughPollConnect) {
    Socket listener;
    ASSERT_TRUE(listener.Listen(Local(0)));
    Socket s;
    // False can mean idle, still in progress or failed, so a caller has to look at the state to
    // tell them apart.
    EXPECT_FALSE(s.PollConnect()) << "nothing is connecting yet";
    ASSERT_TRUE(s.Connect(Local(listener.GetSockName().GetPort()), true));
    EXPECT_EQ(Socket::kStateConnecting, s.GetState());
    bool connected = false;
    // Up to 2000 tries with a 1 ms pause allow the connect at least two seconds.
    for (int i = 0; i < 2000 && !connected; ++i) {
        connected = s.PollConnect();
        if (!connected)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(connected);
    EXPECT_EQ(Socket::kStateConnected, s.GetState());
    EXPECT_EQ(0, s.GetCloseReason());
}

TEST_F(SocketFixture, BlockingAcceptSendReceiveAndNames) {
    Socket listener;
    ASSERT_TRUE(listener.Listen(Local(0)));
    SocketAddress at = listener.GetSockName();
    Socket client;
    ASSERT_TRUE(client.Connect(at, false));
    EXPECT_EQ(Socket::kStateConnected, client.GetState());
    Socket served;
    ASSERT_TRUE(listener.Accept(served));
    EXPECT_EQ(Socket::kStateConnected, served.GetState());

    // Each side's own port must be what the other side reports as its peer, which shows that both
    // ends belong to one connection.
    EXPECT_EQ(client.GetSockName().GetPort(), served.GetPeerName().GetPort());
    EXPECT_STREQ("127.0.0.1", served.GetPeerName().GetAddressText());
    EXPECT_EQ(at.GetPort(), client.GetPeerName().GetPort());

    EXPECT_EQ(5, client.Send("hello", 5));
    char got[5];
    EXPECT_TRUE(porttest::ReadAll(served.GetHandle(), got, 5));
    EXPECT_EQ(0, memcmp(got, "hello", 5));
    // A blocking receive waits for the bytes that come later.
    std::thread later([&] {
        // The delay gives Receive below time to start waiting before any bytes exist.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        served.Send("ok", 2);
    });
    char back[2];
    EXPECT_EQ(2, client.Receive(back, 2));
    later.join();
    EXPECT_EQ(0, memcmp(back, "ok", 2));

    // Non-blocking: nothing to read is "would block", not a wait.
    ASSERT_TRUE(client.SetBlocking(false));
    // Both bytes were read above, so nothing is left to receive.
    EXPECT_EQ(-1, client.Receive(back, 2));
    EXPECT_EQ(kErrWouldBlock, Socket::GetLastSocketError());

    // A socket without a handle gives a zeroed address.
    SocketAddress none = Socket().GetPeerName();
    EXPECT_EQ(0u, none.GetAddress());
    EXPECT_EQ(0, none.GetPort());
}

TEST_F(SocketFixture, DatagramsCarryTheirSender) {
    Socket a, b;
    ASSERT_TRUE(a.Create(kAfInet, kSockDgram, kIpProtoUdp));
    ASSERT_TRUE(b.Create(kAfInet, kSockDgram, kIpProtoUdp));
    // Binding a to loopback fixes the sender address that b will see; b needs its own port before
    // anything can be sent to it.
    ASSERT_TRUE(a.Bind(Local(0)));
    ASSERT_TRUE(b.Bind(Local(0)));
    EXPECT_EQ(4, a.SendTo(b.GetSockName(), "ping", 4));
    SocketAddress from;
    char got[16];
    // A datagram arrives whole, so the result is its length of 4 and not the buffer's 16.
    EXPECT_EQ(4, b.ReceiveFrom(from, got, sizeof got));
    EXPECT_EQ(0, memcmp(got, "ping", 4));
    EXPECT_EQ(a.GetSockName().GetPort(), from.GetPort());
    EXPECT_STREQ("127.0.0.1", from.GetAddressText());
}

TEST_F(SocketFixture, AttachMovesTheHandleToOneOwner) {
    Socket listener;
    ASSERT_TRUE(listener.Listen(Local(0)));
    Socket moved;
    // Handle and state both move, and the source is left closed without a handle, so only one
    // object owns the descriptor.
    moved.Attach(listener);
    EXPECT_EQ(kInvalidSocket, listener.GetHandle());
    EXPECT_EQ(Socket::kStateClosed, listener.GetState());
    EXPECT_EQ(Socket::kStateListening, moved.GetState());
    Socket c;
    // A successful connect proves that the move did not close the listening handle.
    EXPECT_TRUE(c.Connect(moved.GetSockName(), false));

    SocketHandle h = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
    // The constructor takes the state it is given: h was never connected, yet the wrapper reports
    // it as connected.
    Socket adopted(h, Socket::kStateConnected);
    EXPECT_EQ(h, adopted.GetHandle());
    EXPECT_EQ(Socket::kStateConnected, adopted.GetState());
}

}  // namespace
