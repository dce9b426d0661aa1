// vlt bots: a load client for the chat server and for any line echo server.
//
//   bots [--host 127.0.0.1] [--port 7000] [--clients 50] [--rate 10] [--size 64]
//        [--duration 5] [--ramp S] [--drain 5] [--mode chat|echo|arena] [--progress tty|lines]
//
// Each simulated player connects (spread over the ramp), sends --rate lines a second of --size
// bytes for --duration seconds and checks that every one of its own lines comes back intact and
// in order. In chat mode it reads its name from the welcome line and turns on "/echo on", so the
// chat server also relays its lines back to it; lines relayed from the other players are checked
// too (content and per-sender sequence). In echo mode every line must come back unchanged.
// In arena mode (examples/arena) each player sends --rate position updates a second and checks
// every snapshot: well formed, frames in order, its own entry present with a sequence number it
// sent; it reports the snapshot rate and the snapshot age (from sending an update to the first
// snapshot that shows it).
// The exit status is 0 only if nothing was lost, changed or refused.
//
// The bots use plain sockets and one epoll loop, not the engine: a client built on the engine
// under test could hide the engine's faults (the same bug on both ends), and its timing would
// be quantised by the engine's frames.
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "ArenaRun.h"
#include "HostSupport.h"
#include "LoadRun.h"

namespace {

void Usage() {
    std::fprintf(
        stderr,
        "usage: bots [options]\n"
        "  --host ADDRESS   server address (default 127.0.0.1)\n"
        "  --port N         server port (default 7000)\n"
        "  --clients N      simulated players (default 50)\n"
        "  --rate R         lines per second per player (default 10)\n"
        "  --size N         bytes per line, without the newline (default 64)\n"
        "  --duration S     seconds each player sends (default 5)\n"
        "  --ramp S         seconds over which players connect (default clients/25)\n"
        "  --drain S        seconds to wait for the last lines (default 5)\n"
        "  --mode chat|echo|arena  chat server protocol, a plain line echo, or the arena's\n"
        "                   position updates and snapshots (default chat)\n"
        "  --progress tty|lines  one rewritten line, or a line per second\n");
}

double Ms(int64_t us) {
    return us / 1000.0;
}

// Asks the chat server for its engine's figures (/stats) over a connection of its own, after the
// run: the reply line without its "* ", or "" when none came within two seconds.
std::string ReadServerStats(const std::string& host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "";
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string reply;
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1 &&
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        const int64_t deadline = hostsupport::NowUs() + 2000000;
        std::string received;
        bool asked = false;
        while (reply.empty() && hostsupport::NowUs() < deadline) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<size_t>(n));
            for (size_t nl; reply.empty() && (nl = received.find('\n')) != std::string::npos;) {
                std::string line = received.substr(0, nl);
                received.erase(0, nl + 1);
                if (!asked && line.rfind("* welcome", 0) == 0) {
                    asked = send(fd, "/stats\n", 7, MSG_NOSIGNAL) == 7;
                } else if (line.rfind("* engine:", 0) == 0) {
                    reply = line.substr(2);
                }
            }
        }
    }
    close(fd);
    return reply;
}

// The arena run and its summary; the exit status.
int RunArena(const LoadOptions& o) {
    std::printf("bots: %d players -> %s:%d, arena mode, %.1f updates/s each, %.1f s\n", o.clients,
                o.host.c_str(), o.port, o.rate, o.duration);
    std::fflush(stdout);
    ArenaRun run(o);
    if (!run.Run()) {
        return 1;
    }
    ArenaTotals t = run.Totals();
    std::vector<int64_t>& ages = t.ages;
    std::sort(ages.begin(), ages.end());
    auto pct = [&ages](double p) {
        return ages.empty() ? 0 : ages[static_cast<size_t>(p * (ages.size() - 1))];
    };
    const double perPlayer = t.playSeconds > 0 ? t.snapshots / t.playSeconds : 0;
    std::printf("\n");
    std::printf("  %-22s %d / %d\n", "players joined", t.connected, o.clients);
    std::printf("  %-22s %llu\n", "updates sent", static_cast<unsigned long long>(t.updates));
    std::printf("  %-22s %llu\n", "snapshots", static_cast<unsigned long long>(t.snapshots));
    std::printf("  %-22s %.1f per player-second, %.1f MB/s in\n", "snapshot rate", perPlayer,
                t.playSeconds > 0 && t.connected > 0
                    ? t.snapshotBytes / (t.playSeconds / t.connected) / 1e6
                    : 0.0);
    std::printf("  %-22s p50 %.2f  p99 %.2f  max %.2f\n", "snapshot age (ms)", Ms(pct(0.50)),
                Ms(pct(0.99)), Ms(ages.empty() ? 0 : ages.back()));
    std::printf("  %-22s %llu connect, %llu dropped, %llu kicked, %llu protocol, %llu unseen\n",
                "errors", static_cast<unsigned long long>(t.connectErrors),
                static_cast<unsigned long long>(t.dropped),
                static_cast<unsigned long long>(t.kicked),
                static_cast<unsigned long long>(t.protocolErrors),
                static_cast<unsigned long long>(t.unseen));
    const bool pass = t.Errors() == 0 && t.connected == o.clients && t.snapshots > 0;
    if (pass) {
        std::printf("PASS: %d players, %llu snapshots checked\n", t.connected,
                    static_cast<unsigned long long>(t.snapshots));
    } else {
        std::printf("FAIL: %d of %d players joined, %llu errors\n", t.connected, o.clients,
                    static_cast<unsigned long long>(t.Errors()));
    }
    return pass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    LoadOptions o;
    bool arenaMode = false;
    bool rateGiven = false;
    bool portGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        long n = 0;
        bool ok = v != nullptr;
        if (std::strcmp(a, "--help") == 0) {
            Usage();
            return 0;
        } else if (std::strcmp(a, "--host") == 0 && ok) {
            o.host = v;
        } else if (std::strcmp(a, "--port") == 0 && ok) {
            ok = hostsupport::ParseInt(v, 1, 65535, &n);
            o.port = static_cast<int>(n);
            portGiven = true;
        } else if (std::strcmp(a, "--clients") == 0 && ok) {
            ok = hostsupport::ParseInt(v, 1, 100000, &n);
            o.clients = static_cast<int>(n);
        } else if (std::strcmp(a, "--size") == 0 && ok) {
            ok = hostsupport::ParseInt(v, 16, 1 << 20, &n);
            o.size = static_cast<int>(n);
        } else if (std::strcmp(a, "--rate") == 0 && ok) {
            ok = hostsupport::ParseDouble(v, 0.01, 100000, &o.rate);
            rateGiven = true;
        } else if (std::strcmp(a, "--duration") == 0 && ok) {
            ok = hostsupport::ParseDouble(v, 0, 86400, &o.duration);
        } else if (std::strcmp(a, "--ramp") == 0 && ok) {
            ok = hostsupport::ParseDouble(v, 0, 3600, &o.ramp);
        } else if (std::strcmp(a, "--drain") == 0 && ok) {
            ok = hostsupport::ParseDouble(v, 0, 3600, &o.drain);
        } else if (std::strcmp(a, "--mode") == 0 && ok) {
            arenaMode = std::strcmp(v, "arena") == 0;
            ok = std::strcmp(v, "chat") == 0 || std::strcmp(v, "echo") == 0 || arenaMode;
            o.chat = std::strcmp(v, "chat") == 0;
        } else if (std::strcmp(a, "--progress") == 0 && ok) {
            ok = std::strcmp(v, "tty") == 0 || std::strcmp(v, "lines") == 0;
            o.progress = std::strcmp(v, "tty") == 0 ? 1 : 0;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "bots: bad option %s%s%s\n", a, v ? " " : "", v ? v : "");
            Usage();
            return 2;
        }
        ++i;
    }
    if (arenaMode) {
        if (!rateGiven) {
            o.rate = 20;  // a game client's input rate
        }
        if (!portGiven) {
            o.port = 7100;  // the arena's default
        }
        return RunArena(o);
    }

    std::printf("bots: %d clients -> %s:%d, %s mode, %.1f lines/s each, %d bytes, %.1f s\n",
                o.clients, o.host.c_str(), o.port, o.chat ? "chat" : "echo", o.rate, o.size,
                o.duration);
    std::fflush(stdout);
    LoadRun run(o);
    if (!run.Run()) {
        return 1;
    }
    LoadTotals t = run.Totals();
    std::vector<int64_t>& rtt = t.rtt;
    std::sort(rtt.begin(), rtt.end());
    auto pct = [&rtt](double p) {
        return rtt.empty() ? 0 : rtt[static_cast<size_t>(p * (rtt.size() - 1))];
    };
    double sendSeconds = t.sendSeconds > 0 ? t.sendSeconds : 1e-9;
    std::printf("\n");
    std::printf("  %-22s %d / %d\n", "clients ready", t.connected, o.clients);
    std::printf("  %-22s %llu\n", "lines sent", static_cast<unsigned long long>(t.sent));
    std::printf("  %-22s %llu\n", "came back intact", static_cast<unsigned long long>(t.intact));
    std::printf("  %-22s %llu\n", "corrupted", static_cast<unsigned long long>(t.corrupted));
    std::printf("  %-22s %llu\n", "lost", static_cast<unsigned long long>(t.lost));
    if (o.chat) {
        std::printf("  %-22s %llu checked, %llu missing, %llu corrupted\n", "relayed from others",
                    static_cast<unsigned long long>(t.relayed),
                    static_cast<unsigned long long>(t.relayGaps),
                    static_cast<unsigned long long>(t.relayCorrupt));
    }
    std::printf("  %-22s %llu connect, %llu dropped, %llu protocol\n", "errors",
                static_cast<unsigned long long>(t.connectErrors),
                static_cast<unsigned long long>(t.dropped),
                static_cast<unsigned long long>(t.protocolErrors));
    std::printf(
        "  %-22s %.0f lines/s sent, peak %.0f lines/s back; %.2f MB/s out, %.2f MB/s "
        "in (over %.1f s)\n",
        "throughput", t.sent / sendSeconds, t.peakRate, t.bytesOut / t.seconds / 1e6,
        t.bytesIn / t.seconds / 1e6, t.seconds);
    std::printf("  %-22s p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", "round trip (ms)",
                Ms(pct(0.50)), Ms(pct(0.90)), Ms(pct(0.99)), Ms(rtt.empty() ? 0 : rtt.back()));
    if (o.chat) {
        const std::string server = ReadServerStats(o.host, o.port);
        std::printf("  %-22s %s\n", "server", server.empty() ? "no /stats reply" : server.c_str());
    }
    bool pass = t.Errors() == 0 && t.connected == o.clients && t.intact == t.sent;
    if (pass) {
        std::printf("PASS: all %llu lines came back intact\n",
                    static_cast<unsigned long long>(t.intact));
    } else {
        std::printf("FAIL: %llu of %llu lines did not come back intact, %llu errors\n",
                    static_cast<unsigned long long>(t.sent - t.intact),
                    static_cast<unsigned long long>(t.sent),
                    static_cast<unsigned long long>(t.Errors()));
    }
    return pass ? 0 : 1;
}
