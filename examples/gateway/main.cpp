// vlt gateway: the front server of a game cluster. Accepts clients and gives each one its own
// connection to a backend server (ConnectForService into the gateway's own service), relaying
// bytes both ways unchanged.
//
//   gateway [--host 127.0.0.1] [--port 7001] [--backend-host 127.0.0.1] [--backend-port 7100]
//           [--own-thread]
//
// The engine runs the game-server profile of docs/settings.md and prints its "engine:" line every
// 5 seconds. --port 0 lets the system pick the port; the "listening on" line names it. Ctrl-C or
// SIGTERM stops it.
#include <vlt/engine.h>

#include <cstdio>
#include <cstring>

#include "EngineProfile.h"
#include "Gateway.h"
#include "HostSupport.h"

namespace {

class GatewayHost : public vlt::IEngineHandler {
  public:
    bool OnStartup() override { return true; }
    void OnShutdown() override {}
    void OnUpdate() override {}
};

}  // namespace

int main(int argc, char** argv) {
    const char* host = "127.0.0.1";
    long port = 7001;
    const char* backendHost = "127.0.0.1";
    long backendPort = 7100;
    bool ownThread = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (std::strcmp(a, "--host") == 0 && v) {
            host = v;
            ++i;
        } else if (std::strcmp(a, "--port") == 0 && hostsupport::ParseInt(v, 0, 65535, &port)) {
            ++i;
        } else if (std::strcmp(a, "--backend-host") == 0 && v) {
            backendHost = v;
            ++i;
        } else if (std::strcmp(a, "--backend-port") == 0 &&
                   hostsupport::ParseInt(v, 1, 65535, &backendPort)) {
            ++i;
        } else if (std::strcmp(a, "--own-thread") == 0) {
            ownThread = true;
        } else {
            std::fprintf(stderr,
                         "usage: gateway [--host ADDRESS] [--port N] [--backend-host ADDRESS]\n"
                         "               [--backend-port N] [--own-thread]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    hostsupport::StopSignal::Block();

    vlt::IEngine2* engine = static_cast<vlt::IEngine2*>(VLT_Create(vlt::VLT_INTERFACE_VERSION_2));
    GatewayHost engineHandler;
    if (engine != nullptr && !hostsupport::ApplyGameServerProfile(engine)) {
        std::fprintf(stderr, "gateway: the engine refused a setting of the profile\n");
    }
    if (engine == nullptr || !engine->Start(&engineHandler)) {
        std::fprintf(stderr, "gateway: the engine did not start\n");
        if (engine != nullptr) {
            engine->Release();
        }
        return 1;
    }
    GatewayService service(backendHost, static_cast<int>(backendPort));
    service.SetEngine(engine);
    int bound = hostsupport::ListenAndReadPort(engine, &service, host, static_cast<int>(port),
                                               ownThread, "gateway");
    if (bound == 0) {
        engine->Stop();
        engine->Release();
        return 1;
    }
    std::printf("gateway listening on %s:%d, backend %s:%ld\n", host, bound, backendHost,
                backendPort);
    // The engine's own figures every 5 seconds, beside the gateway's line.
    int64_t nextStats = hostsupport::NowUs() + 5000000;
    const char* signalName = hostsupport::StopSignal::Wait([engine, &nextStats] {
        if (hostsupport::NowUs() >= nextStats) {
            nextStats += 5000000;
            std::printf("%s\n", hostsupport::EngineStatsLine(engine).c_str());
        }
        return engine->IsRunning();
    });
    std::printf("%s: stopping\n", signalName ? signalName : "engine ended");
    std::printf("%s\n", hostsupport::EngineStatsLine(engine).c_str());
    engine->Stop();
    engine->Release();
    std::printf("gateway stopped cleanly\n");
    return signalName ? 0 : 1;
}
