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

// Guarded by the factory lock. While the last release destroys the engine, g_pEnding names it and
// the lock is free: the shutdown's callbacks may call the factory.
Engine* g_pEngine = nullptr;
Engine* g_pEnding = nullptr;
int32_t g_iReferences = 0;

}  // namespace

IEngine* CreateEngine(int32_t version) {
    for (;;) {
        {
            zkit::zScopedLock guard(FactoryLock());
            // Both versions get the one engine object; for version 65 the pointer is its
            // IEngine2, which begins with IEngine, so the host's static_cast to IEngine2 is exact.
            if (version != VLT_INTERFACE_VERSION && version != VLT_INTERFACE_VERSION_2) {
                return nullptr;
            }
            if (g_pEnding == nullptr) {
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
            if (zkit::zThread::GetCurrent() != nullptr) {
                // A callback of the engine being destroyed: no engine for it (waiting would wait
                // for the caller's own thread).
                return nullptr;
            }
        }
        // Another thread is destroying the engine; a fresh one follows once it is gone.
        zkit::zSleep(1);
    }
}

void ReleaseEngine() {
    Engine* ending = nullptr;
    {
        zkit::zScopedLock guard(FactoryLock());
        if (g_pEngine == nullptr || g_iReferences <= 0) {
            return;  // nothing to give back, or the engine is already going
        }
        if (--g_iReferences > 0) {
            return;
        }
        ending = g_pEngine;
        g_pEngine = nullptr;
        g_pEnding = ending;
    }
    // Without the lock: the shutdown runs the application's callbacks, which may call the
    // factory (a refused version, a Release of their own) on the logic or a service thread.
    ending->~Engine();
    zkit::zFree(ending);
    zkit::zScopedLock guard(FactoryLock());
    g_pEnding = nullptr;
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
