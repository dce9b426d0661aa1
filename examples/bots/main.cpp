// vlt bots: a load client for the chat server and for any line echo server.
//
//   bots [--host 127.0.0.1] [--port 7000] [--clients 50] [--rate 10] [--size 64]
//        [--duration 5] [--ramp S] [--drain 5] [--mode chat|echo] [--progress tty|lines]
//
// Each simulated player connects (spread over the ramp), sends --rate lines a second of --size
// bytes for --duration seconds and checks that every one of its own lines comes back intact and
// in order. In chat mode it reads its name from the welcome line and turns on "/echo on", so the
// chat server also relays its lines back to it; lines relayed from the other players are checked
// too (content and per-sender sequence). In echo mode every line must come back unchanged.
// The exit status is 0 only if nothing was lost, changed or refused.
//
// The bots use plain sockets and one epoll loop, not the engine: a client built on the engine
// under test could hide the engine's faults (the same bug on both ends), and its timing would
// be quantised by the engine's frames.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "HostSupport.h"
#include "LoadRun.h"

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: bots [options]\n"
                 "  --host ADDRESS   server address (default 127.0.0.1)\n"
                 "  --port N         server port (default 7000)\n"
                 "  --clients N      simulated players (default 50)\n"
                 "  --rate R         lines per second per player (default 10)\n"
                 "  --size N         bytes per line, without the newline (default 64)\n"
                 "  --duration S     seconds each player sends (default 5)\n"
                 "  --ramp S         seconds over which players connect (default clients/25)\n"
                 "  --drain S        seconds to wait for the last lines (default 5)\n"
                 "  --mode chat|echo chat server protocol, or a plain line echo (default chat)\n"
                 "  --progress tty|lines  one rewritten line, or a line per second\n");
}

double Ms(int64_t us) {
    return us / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    LoadOptions o;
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
        } else if (std::strcmp(a, "--clients") == 0 && ok) {
            ok = hostsupport::ParseInt(v, 1, 100000, &n);
            o.clients = static_cast<int>(n);
        } else if (std::strcmp(a, "--size") == 0 && ok) {
            ok = hostsupport::ParseInt(v, 16, 1 << 20, &n);
            o.size = static_cast<int>(n);
        } else if (std::strcmp(a, "--rate") == 0 && ok) {
            ok = hostsupport::ParseDouble(v, 0.01, 100000, &o.rate);
        } else if (std::strcmp(a, "--duration") == 0 && ok) {
            ok = hostsupport::ParseDouble(v, 0, 86400, &o.duration);
        } else if (std::strcmp(a, "--ramp") == 0 && ok) {
            ok = hostsupport::ParseDouble(v, 0, 3600, &o.ramp);
        } else if (std::strcmp(a, "--drain") == 0 && ok) {
            ok = hostsupport::ParseDouble(v, 0, 3600, &o.drain);
        } else if (std::strcmp(a, "--mode") == 0 && ok) {
            ok = std::strcmp(v, "chat") == 0 || std::strcmp(v, "echo") == 0;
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
