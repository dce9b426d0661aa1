// vlt chat server: a room chat over newline-framed text, on the vlt engine.
//
//   chat_server [--host 127.0.0.1] [--port 7000] [--own-thread] [--stats SECONDS]
//
// Every line a client sends goes to every other client as "name: text"; joins and leaves are
// announced; /who lists the room, /quit leaves, /echo on also sends a client its own lines (the
// load client uses it to check its lines come back intact). A line over 4096 bytes closes the
// client. --port 0 picks a free port; the "listening on" line names it. Ctrl-C or SIGTERM stops
// the engine (Stop, then Release) and exits 0.
#include <vlt/engine.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "ChatRoom.h"
#include "HostSupport.h"

namespace {

// The engine handler: the room does its own bookkeeping; with --stats the handler prints the
// engine's counters every so many seconds (the soak reads them). Called on the logic thread only.
class ChatHost : public vlt::IEngineHandler {
  public:
    bool OnStartup() override { return true; }
    void OnShutdown() override { std::printf("engine shutting down\n"); }
    void OnUpdate() override {
        if (m_pEngine == nullptr) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < m_next) {
            return;
        }
        m_next = now + std::chrono::seconds(m_iStatsSeconds);
        vlt::EngineStats stats;
        std::memset(&stats, 0, sizeof(stats));
        stats.size = sizeof(stats);
        if (m_pEngine->GetStats(&stats)) {
            std::printf(
                "stats frames %u overruns %u connections %u pending %u accepted %llu "
                "refused %llu send_pending %llu\n",
                stats.frames, stats.overruns, stats.connections, stats.pending,
                static_cast<unsigned long long>(stats.accepted),
                static_cast<unsigned long long>(stats.refused),
                static_cast<unsigned long long>(stats.sendBytesPending));
        }
    }
    void PrintStats(vlt::IEngine2* engine, long seconds) {
        m_pEngine = engine;
        m_iStatsSeconds = seconds;
        m_next = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }

  private:
    vlt::IEngine2* m_pEngine = nullptr;  // set before Start
    long m_iStatsSeconds = 0;
    std::chrono::steady_clock::time_point m_next;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: chat_server [--host ADDRESS] [--port N] [--own-thread] [--stats S]\n"
                 "  --host        IPv4 address to listen on (default 127.0.0.1)\n"
                 "  --port        TCP port (default 7000; 0 picks a free one)\n"
                 "  --own-thread  run the listener on a thread of its own instead of the\n"
                 "                engine's logic thread\n"
                 "  --stats       print the engine's counters every S seconds\n");
}

}  // namespace

int main(int argc, char** argv) {
    const char* host = "127.0.0.1";
    long port = 7000;
    bool ownThread = false;
    long statsSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc) {
            host = argv[++i];
        } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            if (!hostsupport::ParseInt(argv[++i], 0, 65535, &port)) {
                Usage();
                return 2;
            }
        } else if (std::strcmp(argv[i], "--own-thread") == 0) {
            ownThread = true;
        } else if (std::strcmp(argv[i], "--stats") == 0 && i + 1 < argc) {
            if (!hostsupport::ParseInt(argv[++i], 1, 3600, &statsSeconds)) {
                Usage();
                return 2;
            }
        } else {
            Usage();
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    // One line per event, also when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before the engine makes its threads, so that they all inherit the blocked mask.
    hostsupport::StopSignal::Block();

    // The counters come with the second interface; without --stats the first one is enough.
    const int32_t version =
        statsSeconds > 0 ? vlt::VLT_INTERFACE_VERSION_2 : vlt::VLT_INTERFACE_VERSION;
    vlt::IEngine* engine = VLT_Create(version);
    if (engine == nullptr) {
        std::fprintf(stderr, "chat_server: VLT_Create refused interface version %d\n",
                     static_cast<int>(version));
        return 1;
    }
    ChatHost engineHandler;
    if (statsSeconds > 0) {
        engineHandler.PrintStats(static_cast<vlt::IEngine2*>(engine), statsSeconds);
    }
    if (!engine->Start(&engineHandler)) {
        std::fprintf(stderr, "chat_server: the engine did not start\n");
        engine->Release();
        return 1;
    }

    ChatRoom room;
    int boundPort =
        hostsupport::AddListenerOnPort(engine, &room, host, static_cast<int>(port), ownThread);
    if (boundPort == 0) {
        std::fprintf(stderr, "chat_server: cannot listen on %s:%ld\n", host, port);
        engine->Stop();
        engine->Release();
        return 1;
    }
    std::printf("chat server listening on %s:%d (listener on %s)\n", host, boundPort,
                ownThread ? "its own thread" : "the logic thread");

    const char* signalName =
        hostsupport::StopSignal::Wait([engine] { return engine->IsRunning(); });
    if (signalName == nullptr) {
        std::fprintf(stderr, "chat_server: the engine stopped on its own\n");
        engine->Release();
        return 1;
    }
    std::printf("%s: stopping\n", signalName);
    // Stop runs the shutdown: the room's clients are closed and announced, then OnStop.
    engine->Stop();
    engine->Release();
    std::printf("chat server stopped cleanly\n");
    return 0;
}
