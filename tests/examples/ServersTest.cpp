// End-to-end tests of the example servers on the real engine: each server runs as its own
// process on a free port, driven by plain-socket clients and by the load client.
#include <gtest/gtest.h>

#include <regex>

#include "ChildProcess.h"

using examples_test::ChildProcess;
using examples_test::LineClient;
using examples_test::Watchdog;

namespace {

// Starts a server program with --port 0 (and --host unless it is the default) and reads the
// port from its "listening on" line.
int StartServer(ChildProcess& proc, std::vector<std::string> args,
                const std::string& host = "127.0.0.1") {
    if (host != "127.0.0.1") {
        args.push_back("--host");
        args.push_back(host);
    }
    args.push_back("--port");
    args.push_back("0");
    if (!proc.Start(args)) {
        return 0;
    }
    std::string line;
    if (!proc.WaitFor("listening on " + host + ":", 15000, &line)) {
        return 0;
    }
    const size_t at = line.find("listening on " + host + ":");
    return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 14 + host.size());
}

// True when ::1 can be bound here; some containers and CI hosts have no IPv6 loopback.
bool HasIPv6Loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// Connects and reads the welcome line; returns the name the room gave us.
std::string Join(LineClient& client, int port) {
    std::string line;
    if (!client.Connect(port) || !client.ReadLine(&line)) {
        return "";
    }
    std::smatch m;
    std::regex welcome("^\\* welcome (guest[0-9]+);");
    return std::regex_search(line, m, welcome) ? std::string(m[1]) : "welcome? " + line;
}

std::string Next(LineClient& client) {
    std::string line;
    return client.ReadLine(&line) ? line : "<nothing>";
}

void ExpectCleanStop(ChildProcess& server, const char* lastLine) {
    server.Signal(SIGTERM);
    EXPECT_EQ(0, server.Wait(15000));
    std::string out = server.Output();
    EXPECT_NE(std::string::npos, out.find("SIGTERM: stopping")) << out;
    EXPECT_NE(std::string::npos, out.find(lastLine)) << out;
}

class ChatServerTest : public ::testing::TestWithParam<bool> {
  protected:
    std::vector<std::string> Args() const {
        std::vector<std::string> args = {VLT_CHAT_SERVER_PATH};
        if (GetParam()) {
            args.push_back("--own-thread");
        }
        return args;
    }
};

// Relaying, joins and leaves, /who, framing across receives, the line limit, /quit, a client
// that just goes away, and the stop on SIGTERM, in one session of one server.
TEST_P(ChatServerTest, RoomSession) {
    Watchdog dog(90);
    ChildProcess server;
    int port = StartServer(server, Args());
    ASSERT_NE(0, port) << server.Output();

    LineClient a, b, c;
    std::string nameA = Join(a, port);
    std::string nameB = Join(b, port);
    EXPECT_EQ("* " + nameB + " joined", Next(a));
    std::string nameC = Join(c, port);
    EXPECT_EQ("* " + nameC + " joined", Next(a));
    EXPECT_EQ("* " + nameC + " joined", Next(b));

    // A line goes to everyone else, not back to its sender: A's next line is its /who answer.
    ASSERT_TRUE(a.Send("hello room\n"));
    EXPECT_EQ(nameA + ": hello room", Next(b));
    EXPECT_EQ(nameA + ": hello room", Next(c));
    ASSERT_TRUE(a.Send("/who\n"));
    EXPECT_EQ("* 3 in the room: " + nameA + " " + nameB + " " + nameC, Next(a));

    // Lines cut anywhere by the stream are put back together; "\r\n" ends a line too.
    ASSERT_TRUE(b.Send("split "));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(b.Send("line\r\nsecond\nthi"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(b.Send("rd\n"));
    EXPECT_EQ(nameB + ": split line", Next(a));
    EXPECT_EQ(nameB + ": second", Next(a));
    EXPECT_EQ(nameB + ": third", Next(a));
    EXPECT_EQ(nameB + ": split line", Next(c));
    EXPECT_EQ(nameB + ": second", Next(c));
    EXPECT_EQ(nameB + ": third", Next(c));

    // 4096 bytes is the longest line allowed; one more closes the sender with a message.
    std::string longest(4096, 'y');
    ASSERT_TRUE(b.Send(longest + "\n"));
    EXPECT_EQ(nameB + ": " + longest, Next(a));
    EXPECT_EQ(nameB + ": " + longest, Next(c));
    ASSERT_TRUE(c.Send(std::string(4097, 'x') + "\n"));
    EXPECT_EQ("* line too long (over 4096 bytes); closing", Next(c));
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ("* " + nameC + " left (line too long)", Next(a));
    EXPECT_EQ("* " + nameC + " left (line too long)", Next(b));

    // The limit also holds for a line that never ends.
    LineClient d;
    std::string nameD = Join(d, port);
    EXPECT_EQ("* " + nameD + " joined", Next(a));
    EXPECT_EQ("* " + nameD + " joined", Next(b));
    ASSERT_TRUE(d.Send(std::string(6000, 'z')));
    EXPECT_EQ("* line too long (over 4096 bytes); closing", Next(d));
    EXPECT_TRUE(d.WaitClosed());
    EXPECT_EQ("* " + nameD + " left (line too long)", Next(a));
    EXPECT_EQ("* " + nameD + " left (line too long)", Next(b));

    ASSERT_TRUE(a.Send("/dance\n"));
    EXPECT_EQ(0u, Next(a).find("* unknown command /dance"));

    ASSERT_TRUE(b.Send("/quit\n"));
    EXPECT_EQ("* bye " + nameB, Next(b));
    EXPECT_TRUE(b.WaitClosed());
    EXPECT_EQ("* " + nameB + " left (quit)", Next(a));

    // A client that simply goes away is announced to those left.
    LineClient e;
    std::string nameE = Join(e, port);
    EXPECT_EQ("* " + nameE + " joined", Next(a));
    a.Close();
    EXPECT_EQ("* " + nameA + " left", Next(e));
    ASSERT_TRUE(e.Send("/who\n"));
    EXPECT_EQ("* 1 in the room: " + nameE, Next(e));

    // SIGTERM: the engine stops, the remaining client is closed, the process exits 0.
    ExpectCleanStop(server, "chat server stopped cleanly");
    EXPECT_TRUE(e.WaitClosed());
    std::string out = server.Output();
    EXPECT_NE(std::string::npos, out.find("disconnect " + nameE)) << out;
    EXPECT_NE(std::string::npos, out.find("reason 13 (service stopping)")) << out;
    EXPECT_NE(std::string::npos, out.find("chat room closed")) << out;
}

// The load client in chat mode: every player's own lines come back through /echo on, and every
// line relayed from the others is checked too.
TEST_P(ChatServerTest, BotsSeeEveryLineIntact) {
    Watchdog dog(90);
    ChildProcess server;
    int port = StartServer(server, Args());
    ASSERT_NE(0, port) << server.Output();
    ChildProcess bots;
    ASSERT_TRUE(bots.Start({VLT_BOTS_PATH, "--port", std::to_string(port), "--clients", "8",
                            "--rate", "20", "--duration", "2", "--progress", "lines"}));
    EXPECT_EQ(0, bots.Wait(60000));
    std::string out = bots.Output();
    EXPECT_NE(std::string::npos, out.find("PASS: all")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("clients ready +8 / 8"))) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m,
                                  std::regex("relayed from others +([0-9]+) checked, "
                                             "0 missing, 0 corrupted")))
        << out;
    EXPECT_GT(std::stol(m[1]), 0);
    // The bots read the server's engine figures: their 8 players and the /stats connection,
    // none refused.
    EXPECT_TRUE(std::regex_search(
        out, std::regex("server +engine: [0-9]+ connections, 0 pending, 9 accepted, 0 refused, "
                        "in [0-9]+ B, out [0-9]+ B")))
        << out;
    // The statistics line comes every 5 seconds; the first one covers the bots' run.
    std::string stats;
    EXPECT_TRUE(server.WaitFor("stats: ", 10000, &stats)) << server.Output();
    EXPECT_TRUE(std::regex_search(
        stats, std::regex("^stats: [0-9]+ clients, [0-9.]+ lines/s, in [0-9.]+ KB/s, out [0-9.]+ "
                          "KB/s, tick [0-9.]+ ms avg [0-9.]+ ms max, frame [0-9.]+ ms avg")))
        << stats;
    // The server's own engine line, printed every 5 seconds, counts the same.
    EXPECT_TRUE(server.WaitFor("pending, 9 accepted, 0 refused", 15000)) << server.Output();
    ExpectCleanStop(server, "chat server stopped cleanly");
}

INSTANTIATE_TEST_SUITE_P(Listener, ChatServerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OwnThread" : "LogicThread";
                         });

// Clients through the gateway reach the backend over connections made with ConnectForService,
// and their bytes come back unchanged; with the services on the logic thread and on their own
// threads (where ConnectForService finds the gateway among the own-thread services).
class GatewayTest : public ::testing::TestWithParam<bool> {};

TEST_P(GatewayTest, RelaysEveryClientThroughItsBackendConnection) {
    Watchdog dog(90);
    std::vector<std::string> backendArgs = {VLT_BACKEND_PATH};
    std::vector<std::string> gatewayArgs = {VLT_GATEWAY_PATH};
    if (GetParam()) {
        backendArgs.push_back("--own-thread");
        gatewayArgs.push_back("--own-thread");
    }
    ChildProcess backend;
    int backendPort = StartServer(backend, backendArgs);
    ASSERT_NE(0, backendPort) << backend.Output();
    gatewayArgs.push_back("--backend-port");
    gatewayArgs.push_back(std::to_string(backendPort));
    ChildProcess gateway;
    int port = StartServer(gateway, gatewayArgs);
    ASSERT_NE(0, port) << gateway.Output();

    ChildProcess bots;
    ASSERT_TRUE(
        bots.Start({VLT_BOTS_PATH, "--mode", "echo", "--port", std::to_string(port), "--clients",
                    "6", "--rate", "20", "--duration", "2", "--progress", "lines"}));
    EXPECT_EQ(0, bots.Wait(60000));
    std::string out = bots.Output();
    EXPECT_NE(std::string::npos, out.find("PASS: all")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("clients ready +6 / 6"))) << out;
    // Six sessions at the backend: one per client, none shared.
    std::string backendOut = backend.Output();
    std::regex session("connect    session [0-9]+ from 127\\.0\\.0\\.1");
    EXPECT_EQ(6, std::distance(std::sregex_iterator(backendOut.begin(), backendOut.end(), session),
                               std::sregex_iterator()))
        << backendOut;

    ExpectCleanStop(gateway, "gateway stopped cleanly");
    ExpectCleanStop(backend, "backend stopped cleanly");
}

INSTANTIATE_TEST_SUITE_P(Services, GatewayTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OwnThread" : "LogicThread";
                         });

// IPv6 in the examples: a backend on ::1 reached by the gateway's outbound connections, and a
// chat server on :: (dual-stack) that IPv4 clients join.
TEST(ExamplesOverIPv6, GatewayRelaysToABackendOnIPv6Loopback) {
    if (!HasIPv6Loopback()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1 cannot be bound)";
    }
    Watchdog dog(90);
    ChildProcess backend;
    int backendPort = StartServer(backend, {VLT_BACKEND_PATH}, "::1");
    ASSERT_NE(0, backendPort) << backend.Output();
    ChildProcess gateway;
    int port = StartServer(gateway, {VLT_GATEWAY_PATH, "--backend-host", "::1", "--backend-port",
                                     std::to_string(backendPort)});
    ASSERT_NE(0, port) << gateway.Output();
    ChildProcess bots;
    ASSERT_TRUE(
        bots.Start({VLT_BOTS_PATH, "--mode", "echo", "--port", std::to_string(port), "--clients",
                    "4", "--rate", "20", "--duration", "1", "--progress", "lines"}));
    EXPECT_EQ(0, bots.Wait(60000));
    std::string out = bots.Output();
    EXPECT_NE(std::string::npos, out.find("PASS: all")) << out;
    std::string backendOut = backend.Output();
    std::regex session("connect    session [0-9]+ from \\[::1\\]:[0-9]+");
    EXPECT_EQ(4, std::distance(std::sregex_iterator(backendOut.begin(), backendOut.end(), session),
                               std::sregex_iterator()))
        << backendOut;
    ExpectCleanStop(gateway, "gateway stopped cleanly");
    ExpectCleanStop(backend, "backend stopped cleanly");
}

TEST(ExamplesOverIPv6, ChatServerOnTheIPv6WildcardTakesIPv4Clients) {
    if (!HasIPv6Loopback()) {
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1 cannot be bound)";
    }
    Watchdog dog(60);
    ChildProcess server;
    int port = StartServer(server, {VLT_CHAT_SERVER_PATH}, "::");
    ASSERT_NE(0, port) << server.Output();
    LineClient a, b;
    std::string nameA = Join(a, port);
    std::string nameB = Join(b, port);
    EXPECT_EQ("* " + nameB + " joined", Next(a));
    ASSERT_TRUE(b.Send("hello over IPv4\n"));
    EXPECT_EQ(nameB + ": hello over IPv4", Next(a));
    // The room sees IPv4 peers, not IPv4-mapped IPv6 ones.
    EXPECT_TRUE(server.WaitFor("connect    " + nameA + " from 127.0.0.1:", 5000))
        << server.Output();
    ExpectCleanStop(server, "chat server stopped cleanly");
}

TEST(Gateway, ClosesTheClientWhenTheBackendIsDown) {
    Watchdog dog(60);
    int deadPort = 0;
    {
        ChildProcess probe;  // a backend that is gone again: its port is free
        deadPort = StartServer(probe, {VLT_BACKEND_PATH});
        ASSERT_NE(0, deadPort);
        probe.Signal(SIGTERM);
        ASSERT_EQ(0, probe.Wait(15000));
    }
    ChildProcess gateway;
    int port = StartServer(gateway, {VLT_GATEWAY_PATH, "--backend-port", std::to_string(deadPort)});
    ASSERT_NE(0, port) << gateway.Output();
    LineClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Send("anyone there?\n"));
    EXPECT_TRUE(client.WaitClosed(10000));
    EXPECT_TRUE(gateway.WaitFor("connect failed", 5000)) << gateway.Output();
    EXPECT_TRUE(gateway.WaitFor("reason 1 (no backend)", 5000)) << gateway.Output();
    ExpectCleanStop(gateway, "gateway stopped cleanly");
}

}  // namespace
