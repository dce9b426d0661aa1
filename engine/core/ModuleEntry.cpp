// The module entry of the shared library: its one export and its load-time objects.
#include "core/EngineFactory.h"
#include "vlt/engine.h"

namespace {

// Runs at library load, before any engine thread exists.
struct ModuleStatics {
    ModuleStatics() { vlt::InitializeModuleStatics(); }
};
ModuleStatics g_moduleStatics;

}  // namespace

// VLT_EXPORT comes from the build: default visibility on ELF platforms, nothing on Windows,
// where the module definition file exports the function as ordinal 1.
extern "C" VLT_EXPORT vlt::IEngine* VLT_CALL VLT_Create(int32_t version) {
    return vlt::CreateEngine(version);
}
