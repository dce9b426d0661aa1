// vlt chat server: a room chat over newline-framed text, on the vlt engine.
//
//   chat_server [--host 127.0.0.1] [--port 7000] [--own-thread]
//
// Every line a client sends goes to every other client as "name: text"; joins and leaves are
// announced; /who lists the room, /stats sends the engine's statistics line, /quit leaves, /echo
// on also sends a client its own lines (the load client uses it to check its lines come back
// intact). A line over 4096 bytes closes the client. The engine runs the game-server profile of
// docs/settings.md (a client silent for a minute is closed) and prints its "engine:" line every
// 5 seconds. --port 0 lets the system pick the port; the "listening on" line names it. Ctrl-C or
// SIGTERM stops the engine (Stop, then Release) and exits 0.
#include <vlt/engine.h>

#include <cstdio>
#include <cstring>

#include "ChatRoom.h"
#include "EngineProfile.h"
#include "HostSupport.h"

namespace {

// The engine handler: nothing to do per frame; the room does its own bookkeeping.
// Called on the logic thread only.
class ChatHost : public vlt::IEngineHandler {
  public:
    bool OnStartup() override { return true; }
    void OnShutdown() override { std::printf("engine shutting down\n"); }
    void OnUpdate() override {}
};

void Usage() {
    std::fprintf(stderr,
                 "usage: chat_server [--host ADDRESS] [--port N] [--own-thread]\n"
                 "  --host        IPv4 address to listen on (default 127.0.0.1)\n"
                 "  --port        TCP port (default 7000; 0 picks a free one)\n"
                 "  --own-thread  run the listener on a thread of its own instead of the\n"
                 "                engine's logic thread\n");
}

}  // namespace

int main(int argc, char** argv) {
    const char* host = "127.0.0.1";
    long port = 7000;
    bool ownThread = false;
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
        } else {
            Usage();
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    // One line per event, also when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before the engine makes its threads, so that they all inherit the blocked mask.
    hostsupport::StopSignal::Block();

    vlt::IEngine2* engine = static_cast<vlt::IEngine2*>(VLT_Create(vlt::VLT_INTERFACE_VERSION_2));
    if (engine == nullptr) {
        std::fprintf(stderr, "chat_server: VLT_Create refused interface version %d\n",
                     static_cast<int>(vlt::VLT_INTERFACE_VERSION_2));
        return 1;
    }
    if (!hostsupport::ApplyGameServerProfile(engine)) {
        std::fprintf(stderr, "chat_server: the engine refused a setting of the profile\n");
    }
    ChatHost engineHandler;
    if (!engine->Start(&engineHandler)) {
        std::fprintf(stderr, "chat_server: the engine did not start\n");
        engine->Release();
        return 1;
    }

    ChatRoom room;
    room.SetEngine(engine);
    int boundPort = hostsupport::ListenAndReadPort(engine, &room, host, static_cast<int>(port),
                                                   ownThread, "chat_server");
    if (boundPort == 0) {
        engine->Stop();
        engine->Release();
        return 1;
    }
    std::printf("chat server listening on %s:%d (listener on %s)\n", host, boundPort,
                ownThread ? "its own thread" : "the logic thread");

    // The engine's own figures every 5 seconds, beside the room's line; Stop runs the
    // shutdown: the room's clients are closed and announced, then OnStop.
    if (!hostsupport::ServeUntilStopped(engine, "chat_server")) {
        return 1;
    }
    std::printf("chat server stopped cleanly\n");
    return 0;
}
