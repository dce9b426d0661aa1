// vlt backend: the server behind the gateway; echoes every byte back to its sender.
//
//   backend [--host 127.0.0.1] [--port 7100] [--own-thread]
//
// --port 0 picks a free port; the "listening on" line names it. Ctrl-C or SIGTERM stops it.
#include <vlt/engine.h>

#include <cstdio>
#include <cstring>

#include "EchoService.h"
#include "HostSupport.h"

namespace {

class BackendHost : public vlt::IEngineHandler {
  public:
    bool OnStartup() override { return true; }
    void OnShutdown() override {}
    void OnUpdate() override {}
};

}  // namespace

int main(int argc, char** argv) {
    const char* host = "127.0.0.1";
    long port = 7100;
    bool ownThread = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc) {
            host = argv[++i];
        } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc &&
                   hostsupport::ParseInt(argv[i + 1], 0, 65535, &port)) {
            ++i;
        } else if (std::strcmp(argv[i], "--own-thread") == 0) {
            ownThread = true;
        } else {
            std::fprintf(stderr, "usage: backend [--host ADDRESS] [--port N] [--own-thread]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    hostsupport::StopSignal::Block();

    // Version 65: the connections it hands out are IConnection2 (their address text fits IPv6).
    vlt::IEngine* engine = VLT_Create(vlt::VLT_INTERFACE_VERSION_2);
    BackendHost engineHandler;
    if (engine == nullptr || !engine->Start(&engineHandler)) {
        std::fprintf(stderr, "backend: the engine did not start\n");
        if (engine != nullptr) {
            engine->Release();
        }
        return 1;
    }
    EchoService service;
    int bound =
        hostsupport::AddListenerOnPort(engine, &service, host, static_cast<int>(port), ownThread);
    if (bound == 0) {
        std::fprintf(stderr, "backend: cannot listen on %s:%ld\n", host, port);
        engine->Stop();
        engine->Release();
        return 1;
    }
    std::printf("backend listening on %s:%d\n", host, bound);
    const char* signalName =
        hostsupport::StopSignal::Wait([engine] { return engine->IsRunning(); });
    std::printf("%s: stopping\n", signalName ? signalName : "engine ended");
    engine->Stop();
    engine->Release();
    std::printf("backend stopped cleanly\n");
    return signalName ? 0 : 1;
}
