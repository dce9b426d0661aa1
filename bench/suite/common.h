// Shared pieces of the benchmark servers and the load client: the clock, a log-bucket histogram,
// the per-connection protocol state, the frame clock, and the control channel on stdin/stdout
// through which the driver reads a server's counters.
//
// Protocol (the same for every server): the first byte a client sends picks the connection's role.
//   'E'  echo: every later byte is sent back unchanged.
//   'G' K Flo Fhi  game client: the client sends 32-byte inputs; on every frame the server sends it
//        one snapshot as K fragments (K >= 1). With F = Flo | Fhi << 8 equal to 0 the snapshot is
//        64 B + 16 B x min(game clients, 32); otherwise it is K fragments of F bytes each.
// A snapshot begins with a 16-byte header: u32 total length, u32 frame number, u64 frame start
// (CLOCK_MONOTONIC ns). Connections that send nothing stay idle.
#ifndef VB_COMMON_H
#define VB_COMMON_H

#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vb {

inline uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

constexpr uint64_t kFramePeriodNs = 33333333;  // 30 frames per second
constexpr size_t kSnapshotHeader = 16;

// Processors this process may run on (its affinity mask).
inline int AllowedCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

// Log-bucket histogram of nanosecond values: 16 buckets per power of two (about 4% resolution).
// Owned by one thread at a time; callers lock around it when threads share one.
class Histogram {
  public:
    static constexpr int kSub = 16;
    static constexpr int kBuckets = 64 * kSub;
    Histogram() { Reset(); }
    void Reset() {
        memset(m_u, 0, sizeof(m_u));
        m_uCount = m_uMax = 0;
        m_dSum = 0;
    }
    static int Index(uint64_t v) {
        if (v < kSub)
            return int(v);
        int o = 63 - __builtin_clzll(v);  // >= 4
        int sub = int((v >> (o - 4)) & (kSub - 1));
        return (o - 3) * kSub + sub;
    }
    static double Mid(int i) {
        if (i < kSub)
            return i;
        int o = i / kSub + 3, sub = i % kSub;
        double lo = double(uint64_t(kSub + sub) << (o - 4));
        return lo + double(1ull << (o - 4)) / 2;
    }
    void Add(uint64_t v) {
        m_u[Index(v)]++;
        m_uCount++;
        m_dSum += double(v);
        if (v > m_uMax)
            m_uMax = v;
    }
    void Merge(const Histogram& o) {
        for (int i = 0; i < kBuckets; i++)
            m_u[i] += o.m_u[i];
        m_uCount += o.m_uCount;
        m_dSum += o.m_dSum;
        if (o.m_uMax > m_uMax)
            m_uMax = o.m_uMax;
    }
    double Percentile(double p) const {
        if (m_uCount == 0)
            return 0;
        uint64_t want = uint64_t(p / 100.0 * double(m_uCount));
        if (want >= m_uCount)
            want = m_uCount - 1;
        uint64_t seen = 0;
        for (int i = 0; i < kBuckets; i++) {
            seen += m_u[i];
            if (seen > want)
                return Mid(i) < double(m_uMax) ? Mid(i) : double(m_uMax);
        }
        return double(m_uMax);
    }
    uint64_t Count() const { return m_uCount; }
    uint64_t Max() const { return m_uMax; }
    double Mean() const { return m_uCount ? m_dSum / double(m_uCount) : 0; }

  private:
    uint64_t m_u[kBuckets];
    uint64_t m_uCount, m_uMax;
    double m_dSum;
};

// Protocol state of one server-side connection. Owned by the thread that receives for it.
struct Session {
    enum Event { kNone, kBecameGame };
    int m_iRole = 0;  // 0 until the first byte, then 'E', 'G' or another byte (ignored)
    uint8_t m_hdr[3] = {0, 0, 0};
    int m_iHdr = 0;
    int m_iFragments = 1;
    int m_iFragmentSize = 0;
    bool m_bGameReady = false;
    uint64_t m_uInputBytes = 0;

    // Consumes received bytes. Bytes to echo are reported through echo(ptr, len); returns
    // kBecameGame once the game header is complete.
    template <class Echo>
    Event OnData(const char* p, size_t n, Echo&& echo) {
        Event ev = kNone;
        if (n == 0)
            return ev;
        if (m_iRole == 0) {
            m_iRole = (unsigned char)p[0];
            p++;
            n--;
        }
        if (m_iRole == 'E') {
            if (n)
                echo(p, n);
            return ev;
        }
        if (m_iRole == 'G') {
            while (!m_bGameReady && n) {
                m_hdr[m_iHdr++] = (uint8_t)*p++;
                n--;
                if (m_iHdr == 3) {
                    m_iFragments = m_hdr[0] ? m_hdr[0] : 1;
                    m_iFragmentSize = m_hdr[1] | (m_hdr[2] << 8);
                    m_bGameReady = true;
                    ev = kBecameGame;
                }
            }
            m_uInputBytes += n;  // 32-byte inputs: counted, their content is not interpreted
        }
        return ev;
    }
};

// The snapshot of one frame, cut into the fragments every game client of one kind receives.
// Built once per frame per fragment layout by the ticking thread.
struct Snapshot {
    std::vector<char> m_data;
    std::vector<std::pair<const char*, size_t>> m_pieces;
    void Build(uint32_t frame, uint64_t startNs, size_t gameClients, int k, int fragSize) {
        size_t total = fragSize ? size_t(k) * size_t(fragSize)
                                : 64 + 16 * (gameClients < 32 ? gameClients : 32);
        if (total < kSnapshotHeader)
            total = kSnapshotHeader;
        m_data.assign(total, 0);
        uint32_t len = uint32_t(total);
        memcpy(&m_data[0], &len, 4);
        memcpy(&m_data[4], &frame, 4);
        memcpy(&m_data[8], &startNs, 8);
        for (size_t i = kSnapshotHeader; i < total; i++)
            m_data[i] = char(i * 131 + frame);
        m_pieces.clear();
        size_t per = fragSize ? size_t(fragSize) : (total + size_t(k) - 1) / size_t(k);
        for (size_t off = 0; off < total; off += per)
            m_pieces.push_back({&m_data[off], off + per <= total ? per : total - off});
    }
};

// Counters one server exposes to the driver; shared by all of the server's threads.
class ServerStats {
  public:
    static constexpr size_t kMaxEvents = 200000;
    ServerStats() : m_connTimes(kMaxEvents), m_discTimes(kMaxEvents) {}

    void Connected() {
        uint64_t i = m_connected.fetch_add(1, std::memory_order_relaxed);
        if (i < kMaxEvents)
            m_connTimes[i].store(NowNs(), std::memory_order_relaxed);
    }
    void Disconnected() {
        uint64_t i = m_disconnected.fetch_add(1, std::memory_order_relaxed);
        if (i < kMaxEvents)
            m_discTimes[i].store(NowNs(), std::memory_order_relaxed);
    }
    void AddIn(uint64_t n) { m_bytesIn.fetch_add(n, std::memory_order_relaxed); }
    void AddOut(uint64_t n) { m_bytesOut.fetch_add(n, std::memory_order_relaxed); }

    // One frame of loop `clock` (0 for the first of a server's loops): its start and its work.
    void Frame(int clock, uint64_t start, uint64_t workNs) {
        std::lock_guard<std::mutex> g(m_lock);
        Clock& c = m_clocks[clock < kClocks ? clock : kClocks - 1];
        if (c.m_uFirst != 0) {
            uint64_t period = start - c.m_uLast;
            m_period.Add(period);
            m_dev.Add(period > kFramePeriodNs ? period - kFramePeriodNs : kFramePeriodNs - period);
            if (period >= kFramePeriodNs * 3 / 2 || workNs >= kFramePeriodNs)
                m_uOverruns++;
        } else {
            c.m_uFirst = start;
        }
        c.m_uLast = start;
        c.m_uFrames++;
        m_work.Add(workNs);
    }

    void ResetFrames() {
        std::lock_guard<std::mutex> g(m_lock);
        m_period.Reset();
        m_dev.Reset();
        m_work.Reset();
        m_uOverruns = 0;
        for (auto& c : m_clocks)
            c = Clock();
    }

    std::string Json(size_t gameClients) {
        std::lock_guard<std::mutex> g(m_lock);
        const Clock& c = m_clocks[0];
        double driftMs = 0;
        if (c.m_uFrames > 1) {
            double expect = double(c.m_uFrames - 1) * double(kFramePeriodNs);
            driftMs = (double(c.m_uLast - c.m_uFirst) - expect) / 1e6;
        }
        char buf[1024];
        snprintf(buf, sizeof(buf),
                 "{\"connected\":%llu,\"disconnected\":%llu,\"bytes_in\":%llu,\"bytes_out\":%llu,"
                 "\"game_clients\":%zu,\"periods\":%llu,\"overruns\":%llu,"
                 "\"period_mean_us\":%.1f,\"period_dev_p99_us\":%.1f,\"work_p50_us\":%.1f,"
                 "\"work_p99_us\":%.1f,\"work_max_us\":%.1f,\"drift_ms\":%.3f,"
                 "\"clock_span_s\":%.3f}",
                 (unsigned long long)m_connected.load(), (unsigned long long)m_disconnected.load(),
                 (unsigned long long)m_bytesIn.load(), (unsigned long long)m_bytesOut.load(),
                 gameClients, (unsigned long long)m_period.Count(), (unsigned long long)m_uOverruns,
                 m_period.Mean() / 1e3, m_dev.Percentile(99) / 1e3, m_work.Percentile(50) / 1e3,
                 m_work.Percentile(99) / 1e3, double(m_work.Max()) / 1e3, driftMs,
                 c.m_uFrames > 1 ? double(c.m_uLast - c.m_uFirst) / 1e9 : 0.0);
        return buf;
    }

    uint64_t ConnTime(uint64_t k) const {
        return k >= 1 && k <= kMaxEvents ? m_connTimes[k - 1].load() : 0;
    }
    uint64_t DiscTime(uint64_t k) const {
        return k >= 1 && k <= kMaxEvents ? m_discTimes[k - 1].load() : 0;
    }

  private:
    struct Clock {
        uint64_t m_uFirst = 0, m_uLast = 0, m_uFrames = 0;
    };
    static constexpr int kClocks = 64;
    std::atomic<uint64_t> m_connected{0}, m_disconnected{0}, m_bytesIn{0}, m_bytesOut{0};
    std::vector<std::atomic<uint64_t>> m_connTimes, m_discTimes;
    std::mutex m_lock;
    Histogram m_period, m_dev, m_work;
    uint64_t m_uOverruns = 0;
    Clock m_clocks[kClocks];
};

// Reads commands from stdin on its own thread and answers on stdout, one line each:
//   stats | reset | conn_time K | disc_time K | quit
// gameClients() gives the current number of game clients.
template <class GameCount>
void StartControl(ServerStats& stats, GameCount gameClients) {
    std::thread([&stats, gameClients] {
        char line[256];
        while (fgets(line, sizeof(line), stdin)) {
            unsigned long long k = 0;
            if (strncmp(line, "stats", 5) == 0) {
                printf("%s\n", stats.Json(gameClients()).c_str());
            } else if (strncmp(line, "reset", 5) == 0) {
                stats.ResetFrames();
                printf("ok\n");
            } else if (sscanf(line, "conn_time %llu", &k) == 1) {
                printf("%llu\n", (unsigned long long)stats.ConnTime(k));
            } else if (sscanf(line, "disc_time %llu", &k) == 1) {
                printf("%llu\n", (unsigned long long)stats.DiscTime(k));
            } else if (strncmp(line, "quit", 4) == 0) {
                break;
            } else {
                printf("?\n");
            }
            fflush(stdout);
        }
        fflush(stdout);
        _exit(0);  // end of input or quit: the driver has read what it needs
    }).detach();
}

// Command line shared by the servers: --port BASE --ports COUNT
struct ServerArgs {
    int m_iPort = 0;
    int m_iPorts = 1;
    int m_iThreads = 0;  // 0: one loop per allowed processor (peers only)
    bool Parse(int argc, char** argv) {
        for (int i = 1; i + 1 < argc; i += 2) {
            if (!strcmp(argv[i], "--port"))
                m_iPort = atoi(argv[i + 1]);
            else if (!strcmp(argv[i], "--ports"))
                m_iPorts = atoi(argv[i + 1]);
            else if (!strcmp(argv[i], "--threads"))
                m_iThreads = atoi(argv[i + 1]);
            else
                return false;
        }
        if (m_iThreads <= 0)
            m_iThreads = AllowedCpus();
        return m_iPort > 0 && m_iPorts >= 1;
    }
};

// Frame pacing of the peers: deadlines at start + k x period, so that the mean period is exact.
struct FramePacer {
    uint64_t m_uStart = 0;
    uint64_t m_uFrame = 0;
    void Begin() { m_uStart = NowNs(); }
    // Deadline of the next frame after `now` (frames that were missed are skipped).
    uint64_t Next(uint64_t now) {
        m_uFrame++;
        uint64_t d = m_uStart + m_uFrame * kFramePeriodNs;
        if (d + kFramePeriodNs < now) {  // more than a frame behind: skip, do not burst
            m_uFrame = (now - m_uStart) / kFramePeriodNs + 1;
            d = m_uStart + m_uFrame * kFramePeriodNs;
        }
        return d;
    }
};

}  // namespace vb

#endif  // VB_COMMON_H
