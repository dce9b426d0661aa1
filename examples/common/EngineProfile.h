// The engine side shared by the example servers: the game-server profile of docs/settings.md,
// the statistics line read from IEngine2::GetStats, and the main thread's wait for the stop
// request. Header only; any application thread unless a function says otherwise.
#ifndef VLT_EXAMPLES_ENGINE_PROFILE_H
#define VLT_EXAMPLES_ENGINE_PROFILE_H

#include <vlt/engine.h>

#include <cstdio>
#include <string>

#include "HostSupport.h"

namespace hostsupport {

// Announcements per frame raised (a burst of players joins within a second), Nagle off (small
// answers leave at once), a minute of silence ends a client (20012), and a client that stops
// reading costs at most 1 MiB before it is closed (20011). Before Start and before the listener is
// added. Returns false when the engine refused a value (it then keeps its default).
inline bool ApplyGameServerProfile(vlt::IEngine2* engine) {
    const int32_t profile[][2] = {
        {vlt::ES_ANNOUNCE_PER_FRAME, 64},
        {vlt::ES_TCP_NODELAY, 1},
        {vlt::ES_IDLE_TIMEOUT_MS, 60000},
        {vlt::ES_SEND_CAP, 1 << 20},
    };
    bool all = true;
    for (const auto& setting : profile) {
        all = engine->SetSetting(setting[0], setting[1]) && all;
    }
    return all;
}

// "engine: 12 connections, 0 pending, 12 accepted, 0 refused, in 5120 B, out 61440 B, ..."
inline std::string EngineStatsLine(vlt::IEngine2* engine) {
    vlt::EngineStats stats = {};
    stats.size = sizeof(stats);
    if (!engine->GetStats(&stats)) {
        return "engine: no statistics";
    }
    char line[512];
    std::snprintf(line, sizeof(line),
                  "engine: %u connections, %u pending, %llu accepted, %llu refused, in %llu B, "
                  "out %llu B, %llu B waiting, %u frames, %u overruns, frame work %u us (max %u "
                  "us), %llu idle closes, %llu slow-consumer closes",
                  stats.connections, stats.pending, static_cast<unsigned long long>(stats.accepted),
                  static_cast<unsigned long long>(stats.refused),
                  static_cast<unsigned long long>(stats.bytesReceived),
                  static_cast<unsigned long long>(stats.bytesSent),
                  static_cast<unsigned long long>(stats.sendBytesPending), stats.frames,
                  stats.overruns, stats.frameWorkLastUs, stats.frameWorkMaxUs,
                  static_cast<unsigned long long>(stats.closesIdleTimeout),
                  static_cast<unsigned long long>(stats.closesSlowConsumer));
    return line;
}

// Registers `service` as a listener on host:port (0: the system picks the port) and returns the
// port it is bound to, or 0 after printing why the engine refused.
inline int ListenAndReadPort(vlt::IEngine2* engine, vlt::IServiceHandler* service, const char* host,
                             int port, bool ownThread, const char* program) {
    if (!engine->AddListener(service, host, port, ownThread)) {
        int32_t reason = 0;
        int32_t error = 0;
        engine->GetLastFailure(&reason, &error);
        std::fprintf(stderr, "%s: cannot listen on %s:%d (reason %d, system error %d)\n", program,
                     host, port, static_cast<int>(reason), static_cast<int>(error));
        return 0;
    }
    return engine->GetListenerPort(service);
}

// Main thread only, after StopSignal::Block() and Start: prints the engine's statistics line every
// 5 seconds until Ctrl-C or SIGTERM, then "<signal>: stopping" and the last line, stops the
// engine (Stop closes the clients and runs the services' OnStop) and releases it. False when the
// engine ended on its own instead (it is released then as well).
inline bool ServeUntilStopped(vlt::IEngine2* engine, const char* program) {
    int64_t nextStats = NowUs() + 5000000;
    const char* signalName = StopSignal::Wait([engine, &nextStats] {
        if (NowUs() >= nextStats) {
            nextStats += 5000000;
            std::printf("%s\n", EngineStatsLine(engine).c_str());
        }
        return engine->IsRunning();
    });
    if (signalName == nullptr) {
        std::fprintf(stderr, "%s: the engine stopped on its own\n", program);
        engine->Release();
        return false;
    }
    std::printf("%s: stopping\n", signalName);
    std::printf("%s\n", EngineStatsLine(engine).c_str());
    engine->Stop();
    engine->Release();
    return true;
}

}  // namespace hostsupport

#endif  // VLT_EXAMPLES_ENGINE_PROFILE_H
