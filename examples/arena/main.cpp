// vlt arena: a game server on the vlt engine. Players send their positions; at the end of every
// frame each player gets a snapshot of every player.
//
//   arena [--host 127.0.0.1] [--port 7100] [--fps 30] [--idle-ms 60000]
//
// The wire format is examples/common/ArenaProtocol.h: 12-byte position updates in (2-byte length
// prefix), a welcome with the player's id and one snapshot per frame out (4-byte prefix). A
// malformed update or a position outside the arena gets the player kicked: a last message with
// the reason, then the close. A player that sends nothing for --idle-ms is dropped by the engine
// (ES_IDLE_TIMEOUT_MS). The engine runs the game-server profile of docs/settings.md with the
// engine handler's update at the frame's end (ES_UPDATE_AT_FRAME_END), where the snapshot is
// built. --port 0 lets the system pick the port; the "listening on" line names it. Ctrl-C or
// SIGTERM stops the engine (Stop, then Release) and exits 0.
#include <vlt/engine.h>

#include <cstdio>
#include <cstring>

#include "Arena.h"
#include "EngineProfile.h"
#include "HostSupport.h"

namespace {

// The engine handler: the frame's end sends the snapshot. Logic thread only.
class ArenaHost : public vlt::IEngineHandler {
  public:
    explicit ArenaHost(Arena* arena) : m_pArena(arena) {}
    bool OnStartup() override { return true; }
    void OnShutdown() override { std::printf("engine shutting down\n"); }
    void OnUpdate() override { m_pArena->EndOfFrame(); }

  private:
    Arena* m_pArena;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: arena [--host ADDRESS] [--port N] [--fps N] [--idle-ms N]\n"
                 "  --host     address to listen on (default 127.0.0.1)\n"
                 "  --port     TCP port (default 7100; 0 picks a free one)\n"
                 "  --fps      frames, and so snapshots, per second (default 30)\n"
                 "  --idle-ms  drop a player silent for this long (default 60000)\n");
}

}  // namespace

int main(int argc, char** argv) {
    const char* host = "127.0.0.1";
    long port = 7100;
    long fps = 30;
    long idleMs = 60000;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        bool ok = true;
        if (std::strcmp(argv[i], "--host") == 0 && hasValue) {
            host = argv[++i];
        } else if (std::strcmp(argv[i], "--port") == 0 && hasValue) {
            ok = hostsupport::ParseInt(argv[++i], 0, 65535, &port);
        } else if (std::strcmp(argv[i], "--fps") == 0 && hasValue) {
            ok = hostsupport::ParseInt(argv[++i], 1, 1000, &fps);
        } else if (std::strcmp(argv[i], "--idle-ms") == 0 && hasValue) {
            ok = hostsupport::ParseInt(argv[++i], 1, 86400000, &idleMs);
        } else {
            Usage();
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
        if (!ok) {
            Usage();
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before the engine makes its threads, so that they all inherit the blocked mask.
    hostsupport::StopSignal::Block();

    vlt::IEngine2* engine = static_cast<vlt::IEngine2*>(VLT_Create(vlt::VLT_INTERFACE_VERSION_2));
    if (engine == nullptr) {
        std::fprintf(stderr, "arena: VLT_Create refused interface version %d\n",
                     static_cast<int>(vlt::VLT_INTERFACE_VERSION_2));
        return 1;
    }
    bool settings = hostsupport::ApplyGameServerProfile(engine);
    settings =
        engine->SetSetting(vlt::ES_IDLE_TIMEOUT_MS, static_cast<int32_t>(idleMs)) && settings;
    settings = engine->SetSetting(vlt::ES_TICKS_PER_SECOND, static_cast<int32_t>(fps)) && settings;
    if (!engine->SetSetting(vlt::ES_UPDATE_AT_FRAME_END, 1)) {
        std::fprintf(stderr, "arena: the engine has no frame's-end update\n");
        engine->Release();
        return 1;
    }
    if (!settings) {
        std::fprintf(stderr, "arena: the engine refused a setting of the profile\n");
    }
    // Outlives the engine's last callback: Stop returns before it is destroyed.
    Arena arena(engine);
    ArenaHost engineHandler(&arena);
    if (!engine->Start(&engineHandler)) {
        std::fprintf(stderr, "arena: the engine did not start\n");
        engine->Release();
        return 1;
    }
    // On the logic loop, so that its frame comes before the engine handler's update.
    const int boundPort = hostsupport::ListenAndReadPort(engine, &arena, host,
                                                         static_cast<int>(port), false, "arena");
    if (boundPort == 0) {
        engine->Stop();
        engine->Release();
        return 1;
    }
    std::printf(
        "arena listening on %s:%d (%ld snapshots a second, idle players dropped after "
        "%ld ms)\n",
        host, boundPort, fps, idleMs);

    if (!hostsupport::ServeUntilStopped(engine, "arena")) {
        return 1;
    }
    std::printf("arena stopped cleanly\n");
    return 0;
}
