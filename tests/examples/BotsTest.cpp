// The load client against a small line echo server that can damage the stream on purpose: the
// bots must pass a faithful server and fail, naming the fault, on every kind of damage.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "ChildProcess.h"

using examples_test::ChildProcess;

namespace {

enum class Fault { kNone, kFlipByte, kDropLine, kCloseEarly, kSwapLines };

// A line echo server on 127.0.0.1, port 0, with one thread per connection. The fault, if any,
// hits the first connection only, at its fourth line (index 3).
class FaultyEchoServer {
  public:
    explicit FaultyEchoServer(Fault fault) : m_fault(fault) {
        m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(m_listenFd, 64) != 0 ||
            getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::abort();
        }
        m_port = ntohs(addr.sin_port);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }
    ~FaultyEchoServer() {
        shutdown(m_listenFd, SHUT_RDWR);
        m_acceptor.join();
        for (std::thread& t : m_connections) {
            t.join();
        }
        close(m_listenFd);
    }
    int Port() const { return m_port; }

  private:
    void AcceptLoop() {
        int index = 0;
        for (;;) {
            int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;  // shut down
            }
            Fault fault = index++ == 0 ? m_fault : Fault::kNone;
            m_connections.emplace_back([fd, fault] { Echo(fd, fault); });
        }
    }

    static void Echo(int fd, Fault fault) {
        std::string in;
        std::string held;  // kSwapLines: the line held back to go out after its successor
        int line = 0;
        char buf[8192];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            in.append(buf, static_cast<size_t>(n));
            std::string out;
            size_t nl;
            while ((nl = in.find('\n')) != std::string::npos) {
                std::string text = in.substr(0, nl + 1);
                in.erase(0, nl + 1);
                int k = line++;
                if (k == 3 && fault == Fault::kCloseEarly) {
                    send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                    close(fd);
                    return;
                }
                if (k == 3 && fault == Fault::kDropLine) {
                    continue;
                }
                if (k == 3 && fault == Fault::kFlipByte) {
                    text[text.size() / 2] ^= 0x01;
                }
                if (k == 3 && fault == Fault::kSwapLines) {
                    held = text;
                    continue;
                }
                out += text;
                if (!held.empty()) {
                    out += held;
                    held.clear();
                }
            }
            if (!out.empty() && send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) {
                break;
            }
        }
        close(fd);
    }

    Fault m_fault;
    int m_listenFd = -1;
    int m_port = 0;
    std::thread m_acceptor;
    std::vector<std::thread> m_connections;  // touched by the acceptor thread until it ends
};

// The number in the summary row `label`, or -1.
long SummaryNumber(const std::string& output, const std::string& label) {
    std::smatch m;
    std::regex row("\\n  " + label + " +([0-9]+)");
    if (!std::regex_search(output, m, row)) {
        return -1;
    }
    return std::stol(m[1]);
}

struct FaultCase {
    const char* name;
    Fault fault;
    int exitCode;
    long corrupted;
    long lost;              // -1: some, however many were outstanding
    const char* errorsRow;  // the expected "errors" row text, or null
};

class BotsAgainstEchoServer : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BotsAgainstEchoServer, ReportsExactlyTheInjectedFault) {
    const FaultCase& c = GetParam();
    examples_test::Watchdog dog(60);
    FaultyEchoServer server(c.fault);
    ChildProcess bots;
    ASSERT_TRUE(bots.Start(
        {VLT_BOTS_PATH, "--mode", "echo", "--port", std::to_string(server.Port()), "--clients", "3",
         "--rate", "40", "--duration", "1", "--ramp", "0", "--drain", "1", "--progress", "lines"}));
    int rc = bots.Wait(30000);
    std::string out = bots.Output();
    SCOPED_TRACE(out);
    EXPECT_EQ(c.exitCode, rc);
    long sent = SummaryNumber(out, "lines sent");
    long intact = SummaryNumber(out, "came back intact");
    EXPECT_GT(sent, 3 * 20);  // 3 clients at 40 lines/s for 1 s, give or take scheduling
    EXPECT_EQ(c.corrupted, SummaryNumber(out, "corrupted"));
    if (c.lost >= 0) {
        EXPECT_EQ(c.lost, SummaryNumber(out, "lost"));
    } else {
        // The dropped client's outstanding lines all count as lost.
        EXPECT_GT(SummaryNumber(out, "lost"), 0);
    }
    if (c.fault != Fault::kCloseEarly && c.fault != Fault::kSwapLines) {
        EXPECT_EQ(sent - c.corrupted - c.lost, intact);
    }
    if (c.fault == Fault::kSwapLines) {
        EXPECT_EQ(sent - 1, intact);  // only the line that overtook its predecessor counts
    }
    if (c.errorsRow != nullptr) {
        EXPECT_NE(std::string::npos, out.find(c.errorsRow));
    }
    EXPECT_NE(std::string::npos, out.find(c.exitCode == 0 ? "PASS: all" : "FAIL: "));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BotsAgainstEchoServer,
    ::testing::Values(
        FaultCase{"faithful", Fault::kNone, 0, 0, 0, "0 connect, 0 dropped, 0 protocol"},
        FaultCase{"flipped_byte", Fault::kFlipByte, 1, 1, 0, "0 connect, 0 dropped"},
        FaultCase{"dropped_line", Fault::kDropLine, 1, 0, 1, "0 connect, 0 dropped"},
        // The swapped pair: line 4 arrives where line 3 was expected (3 is then lost), and the
        // late line 3 matches nothing outstanding.
        FaultCase{"swapped_lines", Fault::kSwapLines, 1, 1, 1, "0 connect, 0 dropped"},
        FaultCase{"closed_early", Fault::kCloseEarly, 1, 0, -1, "0 connect, 1 dropped"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST(Bots, NobodyListeningIsAConnectErrorForEveryClient) {
    examples_test::Watchdog dog(60);
    int port = 0;
    {
        FaultyEchoServer probe(Fault::kNone);  // a port that was free a moment ago
        port = probe.Port();
    }
    ChildProcess bots;
    ASSERT_TRUE(bots.Start({VLT_BOTS_PATH, "--mode", "echo", "--port", std::to_string(port),
                            "--clients", "4", "--duration", "1", "--ramp", "0"}));
    EXPECT_EQ(1, bots.Wait(30000));
    std::string out = bots.Output();
    EXPECT_NE(std::string::npos, out.find("4 connect, 0 dropped")) << out;
    EXPECT_EQ(0, SummaryNumber(out, "lines sent")) << out;
}

}  // namespace
