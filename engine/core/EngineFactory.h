// The engine factory: the process's one engine, its reference count and the factory lock.
//
// Any thread may call both operations; the factory lock serialises them, and the engine's
// construction and destruction run while it is held. The module's export VLT_Create and
// IEngine::Release are thin layers over these.
#ifndef VLT_CORE_ENGINEFACTORY_H
#define VLT_CORE_ENGINEFACTORY_H

#include <stdint.h>

#include "vlt/engine.h"

namespace vlt {

// The process-wide engine with one more reference; null when `version` is neither
// VLT_INTERFACE_VERSION nor VLT_INTERFACE_VERSION_2, or the engine cannot be allocated (the count
// is then unchanged). Both versions get the same object; for version 65 it is its IEngine2.
IEngine* CreateEngine(int32_t version);
// Gives one reference back; the last one destroys the engine (its logic thread is stopped first).
// Extra calls once the engine is gone do nothing.
void ReleaseEngine();
// The current reference count; for tests.
int32_t GetEngineReferenceCount();

// Constructs the objects that exist from library load on, in their order: the buffer factory,
// the engine log file object, the allocator's class locks. The module entry calls it from its
// static initialiser; calling it again does nothing more.
void InitializeModuleStatics();

}  // namespace vlt

#endif  // VLT_CORE_ENGINEFACTORY_H
