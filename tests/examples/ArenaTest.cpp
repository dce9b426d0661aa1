// The arena example on the real engine: a session of plain-socket players (welcome, snapshots
// that show each update, kicks with their reason, the idle drop, the stop on SIGTERM) and a load
// run of the bots in arena mode.
#include <gtest/gtest.h>

#include <regex>

#include "ArenaProtocol.h"
#include "ChildProcess.h"

using examples_test::ChildProcess;
using examples_test::Watchdog;

namespace {

// Starts the arena with --port 0 and reads the port from its "listening on" line.
int StartArena(ChildProcess& proc, std::vector<std::string> args) {
    args.insert(args.begin(), VLT_ARENA_PATH);
    args.push_back("--port");
    args.push_back("0");
    std::string line;
    if (!proc.Start(args) || !proc.WaitFor("arena listening on 127.0.0.1:", 15000, &line)) {
        return 0;
    }
    const std::string marker = "listening on 127.0.0.1:";
    return std::atoi(line.c_str() + line.find(marker) + marker.size());
}

struct Entry {
    uint32_t id;
    uint32_t seq;
    float x;
    float y;
};

// A player on a blocking socket with a poll time-out: reads the arena's messages one at a time.
class ArenaClient {
  public:
    ~ArenaClient() { Close(); }

    // Connects and reads the welcome; false if none came.
    bool Join(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string body;
        if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            !Next(&body) || body.size() != 8 || body[0] != arena::kWelcome) {
            return false;
        }
        id = arena::GetU32(&body[4]);
        return true;
    }
    bool Send(const std::string& bytes) {
        return send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool SendUpdate(uint32_t seq, float x, float y) {
        char wire[arena::kUpdatePrefix + arena::kUpdateSize];
        arena::EncodeUpdate(arena::Update{seq, x, y}, wire);
        return Send(std::string(wire, sizeof(wire)));
    }
    // The next server message's body (type byte first); false on time-out or end of stream.
    bool Next(std::string* body, int timeoutMs = 5000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (m_buffer.size() >= arena::kServerPrefix) {
                const uint32_t length = arena::GetU32(m_buffer.data());
                if (m_buffer.size() >= arena::kServerPrefix + length) {
                    body->assign(m_buffer, arena::kServerPrefix, length);
                    m_buffer.erase(0, arena::kServerPrefix + length);
                    return true;
                }
            }
            if (!Fill(deadline)) {
                return false;
            }
        }
    }
    // Reads snapshots until one satisfies `want`; its entries, or false on time-out or a
    // message other than a snapshot.
    template <class Want>
    bool SnapshotWhere(Want want, std::vector<Entry>* entries, int timeoutMs = 5000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string body;
        while (std::chrono::steady_clock::now() < deadline && Next(&body, timeoutMs)) {
            if (body[0] != arena::kSnapshot) {
                lastOther = body;
                return false;
            }
            entries->clear();
            const uint32_t count = arena::GetU32(&body[8]);
            for (uint32_t i = 0; i < count; ++i) {
                const char* e = &body[arena::kSnapshotHeader + i * arena::kEntrySize];
                entries->push_back({arena::GetU32(e), arena::GetU32(e + 4), arena::GetF32(e + 8),
                                    arena::GetF32(e + 12)});
            }
            if (want(*entries)) {
                return true;
            }
        }
        return false;
    }
    // Skips snapshots up to the next other message; false at the end of the stream first.
    bool NextNonSnapshot(std::string* body, int timeoutMs = 5000) {
        while (Next(body, timeoutMs)) {
            if ((*body)[0] != arena::kSnapshot) {
                return true;
            }
        }
        return false;
    }
    // True once the server has closed the connection.
    bool WaitClosed(int timeoutMs = 5000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Fill(deadline)) {
            m_buffer.clear();
        }
        return m_bEof;
    }
    void Close() {
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }

    uint32_t id = 0;
    std::string lastOther;

  private:
    bool Fill(std::chrono::steady_clock::time_point deadline) {
        if (m_bEof) {
            return false;
        }
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())
                                              .count());
        pollfd p = {m_fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            return false;
        }
        char buf[65536];
        const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            m_bEof = true;
            return false;
        }
        m_buffer.append(buf, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    std::string m_buffer;
    bool m_bEof = false;
};

const Entry* Find(const std::vector<Entry>& entries, uint32_t id) {
    for (const Entry& e : entries) {
        if (e.id == id) {
            return &e;
        }
    }
    return nullptr;
}

// Snapshots show every update; a bad update, an oversized message and a position outside the
// arena each get their player kicked with the reason as the last message before the close; a
// silent player is dropped after the idle time while a talking one stays; SIGTERM stops cleanly.
TEST(Arena, Session) {
    Watchdog dog(90);
    ChildProcess server;
    const int port = StartArena(server, {"--idle-ms", "1500"});
    ASSERT_NE(0, port) << server.Output();

    ArenaClient a;
    ASSERT_TRUE(a.Join(port));
    ASSERT_TRUE(a.SendUpdate(7, 12.5f, -3.0f));
    std::vector<Entry> entries;
    ASSERT_TRUE(a.SnapshotWhere(
        [&](const std::vector<Entry>& s) {
            const Entry* own = Find(s, a.id);
            return own != nullptr && own->seq == 7;
        },
        &entries));
    EXPECT_EQ(1u, entries.size());
    EXPECT_EQ(12.5f, entries[0].x);
    EXPECT_EQ(-3.0f, entries[0].y);

    struct KickCase {
        const char* name;
        std::string bytes;
        const char* reason;
    };
    char outside[arena::kUpdatePrefix + arena::kUpdateSize];
    arena::EncodeUpdate(arena::Update{1, 5000.0f, 0.0f}, outside);
    const KickCase kicks[] = {
        {"outside the arena", std::string(outside, sizeof(outside)), "bad position update"},
        {"a short update",
         std::string("\x04\x00"
                     "abcd",
                     6),
         "bad position update"},
        {"an oversized message", std::string("\x00\x01", 2) + std::string(256, 'x'),
         "message too large"},
    };
    for (const KickCase& kick : kicks) {
        SCOPED_TRACE(kick.name);
        ArenaClient b;
        ASSERT_TRUE(b.Join(port));
        ASSERT_TRUE(a.SendUpdate(8, 1.0f, 1.0f));  // A keeps talking through the idle time
        // Both are in the arena before B misbehaves.
        ASSERT_TRUE(b.SnapshotWhere(
            [&](const std::vector<Entry>& s) { return s.size() == 2 && Find(s, b.id); }, &entries));
        ASSERT_TRUE(b.Send(kick.bytes));
        std::string body;
        ASSERT_TRUE(b.NextNonSnapshot(&body));
        ASSERT_EQ(arena::kKick, body[0]);
        EXPECT_EQ(kick.reason, body.substr(1));
        EXPECT_TRUE(b.WaitClosed());
        // The kicked player leaves the snapshots at once.
        EXPECT_TRUE(a.SnapshotWhere(
            [&](const std::vector<Entry>& s) { return s.size() == 1 && Find(s, a.id); }, &entries));
    }

    // C says nothing: dropped after 1.5 s; A, sending every 300 ms, stays.
    ArenaClient c;
    ASSERT_TRUE(c.Join(port));
    const auto joined = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 20 && !closed; ++i) {
        ASSERT_TRUE(a.SendUpdate(100 + i, 2.0f, 2.0f));
        closed = c.WaitClosed(300);
    }
    ASSERT_TRUE(closed) << server.Output();
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - joined).count();
    EXPECT_GE(waited, 1.3);
    EXPECT_TRUE(server.WaitFor("reason 20012 (idle)", 5000)) << server.Output();
    ASSERT_TRUE(a.SendUpdate(200, 3.0f, 3.0f));
    EXPECT_TRUE(a.SnapshotWhere(
        [&](const std::vector<Entry>& s) {
            const Entry* own = Find(s, a.id);
            return s.size() == 1 && own != nullptr && own->seq == 200;
        },
        &entries));

    server.Signal(SIGTERM);
    EXPECT_EQ(0, server.Wait(15000));
    EXPECT_NE(std::string::npos, server.Output().find("arena stopped cleanly")) << server.Output();
    EXPECT_TRUE(a.WaitClosed());
}

// A few dozen bots: every one joins, snapshots arrive at about the frame rate, and none sees
// an error (malformed snapshot, frames out of order, its own update missing, a drop or a kick).
TEST(Arena, BotsSeeASnapshotEveryFrame) {
    Watchdog dog(120);
    ChildProcess server;
    const int port = StartArena(server, {});
    ASSERT_NE(0, port) << server.Output();
    ChildProcess bots;
    ASSERT_TRUE(bots.Start({VLT_BOTS_PATH, "--mode", "arena", "--port", std::to_string(port),
                            "--clients", "36", "--rate", "20", "--duration", "3"}));
    EXPECT_EQ(0, bots.Wait(60000));
    const std::string out = bots.Output();
    SCOPED_TRACE(out);
    EXPECT_NE(std::string::npos, out.find("PASS: 36 players"));
    EXPECT_TRUE(std::regex_search(out, std::regex("players joined +36 / 36")));
    EXPECT_NE(std::string::npos, out.find("0 connect, 0 dropped, 0 kicked, 0 protocol, 0 unseen"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("snapshot rate +([0-9.]+) per player")));
    // 30 frames a second; a loaded machine or a sanitizer build merges some frames' work.
    EXPECT_GT(std::stod(m[1]), 10.0);
    EXPECT_LT(std::stod(m[1]), 31.0);
    ASSERT_TRUE(std::regex_search(
        out, m, std::regex("snapshot age \\(ms\\) +p50 ([0-9.]+) +p99 ([0-9.]+)")));
    EXPECT_GT(std::stod(m[1]), 0.0);
    EXPECT_LE(std::stod(m[1]), std::stod(m[2]));
    std::string stats;
    EXPECT_TRUE(server.WaitFor("stats: ", 10000, &stats)) << server.Output();
    EXPECT_TRUE(std::regex_search(stats, std::regex("^stats: [0-9]+ players, [0-9]+ updates/s, "
                                                    "[0-9]+ snapshots/s")))
        << stats;
    server.Signal(SIGTERM);
    EXPECT_EQ(0, server.Wait(15000));
}

}  // namespace
