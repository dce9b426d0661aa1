// A host as MSVC builds it: compiled in MSVC mode (its object format and its C++ ABI: one
// destructor slot, __thiscall members), with no C runtime, and linked by an MSVC-compatible
// linker against the zip's lib/vlt.lib only. Run under the emulator beside the zip's vlt.dll;
// the exit status says which step failed (0: every call answered as the interface says, and the
// engine called the host's handler back through the same layout).
#include <vlt/engine.h>

// The handler's deleting destructor names it; the engine never deletes a host's object.
void operator delete(void*) noexcept {}

namespace {

// Written by the engine's logic thread; read after Start and after Wait, which order them.
class Host final : public vlt::IEngineHandler {
  public:
    bool OnStartup() override {
        ++m_iStartups;
        return true;
    }
    void OnShutdown() override { ++m_iShutdowns; }
    void OnUpdate() override {}

    volatile int m_iStartups = 0;
    volatile int m_iShutdowns = 0;
};

}  // namespace

extern "C" int __cdecl start() {
    if (VLT_Create(vlt::VLT_INTERFACE_VERSION - 1) != nullptr) {
        return 2;  // a wrong version must be refused
    }
    vlt::IEngine* engine = VLT_Create(vlt::VLT_INTERFACE_VERSION);
    if (engine == nullptr) {
        return 3;
    }
    if (engine->IsRunning()) {
        return 4;
    }
    Host host;
    if (!engine->Start(&host) || host.m_iStartups != 1) {
        return 5;
    }
    if (!engine->IsRunning()) {
        return 6;
    }
    if (!engine->Stop()) {
        return 7;
    }
    engine->Wait();
    if (host.m_iShutdowns != 1 || engine->IsRunning()) {
        return 8;
    }
    engine->Release();
    return 0;
}
