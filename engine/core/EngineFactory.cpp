#include "core/EngineFactory.h"

#include <new>

#include "buffer/BufferFactory.h"
#include "core/Engine.h"
#include "zkit.h"

namespace vlt {

namespace {

// Created on first use; the language makes the creation safe when two threads make their first
// call at the same time. Destroyed at process exit, after the registry (created later).
zkit::zCriticalSection& FactoryLock() {
    static zkit::zCriticalSection lock;
    return lock;
}

// Guarded by the factory lock.
Engine* g_pEngine = nullptr;
int32_t g_iReferences = 0;

}  // namespace

IEngine* CreateEngine(int32_t version) {
    zkit::zScopedLock guard(FactoryLock());
    // Both versions get the one engine object; for version 65 the pointer is its IEngine2, which
    // begins with IEngine, so the host's static_cast to IEngine2 is exact.
    if (version != VLT_INTERFACE_VERSION && version != VLT_INTERFACE_VERSION_2) {
        return nullptr;
    }
    if (g_pEngine == nullptr) {
        void* memory = zkit::zAlloc(sizeof(Engine));
        if (memory == nullptr) {
            return nullptr;
        }
        g_pEngine = new (memory) Engine();
    }
    ++g_iReferences;
    if (version == VLT_INTERFACE_VERSION_2) {
        return static_cast<IEngine2*>(g_pEngine);
    }
    return g_pEngine;
}

void ReleaseEngine() {
    zkit::zScopedLock guard(FactoryLock());
    --g_iReferences;
    if (g_iReferences > 0) {
        return;
    }
    g_iReferences = 0;
    if (g_pEngine != nullptr) {
        Engine* engine = g_pEngine;
        engine->~Engine();
        zkit::zFree(engine);
        g_pEngine = nullptr;
    }
}

int32_t GetEngineReferenceCount() {
    zkit::zScopedLock guard(FactoryLock());
    return g_iReferences;
}

void InitializeModuleStatics() {
    GetBufferFactory();
    zkit::zGetEngineLogFile();
    // The allocator makes all eight class locks on its first call.
    zkit::zFree(zkit::zAlloc(0));
}

}  // namespace vlt
