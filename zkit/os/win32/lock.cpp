// Re-entrant locks over the system's critical sections, constructed in the caller's storage.
#include <windows.h>

#include <new>

#include "os/os.h"

namespace zkit {
namespace os {

// Constructs a critical section in the caller's storage and reaches it again by cast, so the
// storage must not be moved or copied between LockInit and LockDestroy.
static_assert(sizeof(CRITICAL_SECTION) <= kLockBytes, "lock storage too small for this platform");
static_assert(alignof(CRITICAL_SECTION) <= 16, "lock storage alignment too small");

static CRITICAL_SECTION* AsSection(void* storage) {
    return static_cast<CRITICAL_SECTION*>(storage);
}

void LockInit(void* storage) {
    InitializeCriticalSection(new (storage) CRITICAL_SECTION);
}

void LockDestroy(void* storage) {
    DeleteCriticalSection(AsSection(storage));
}

void LockEnter(void* storage) {
    EnterCriticalSection(AsSection(storage));
}

void LockLeave(void* storage) {
    LeaveCriticalSection(AsSection(storage));
}

bool LockTryEnter(void* storage) {
    // Nonzero also when this thread already owns the section; each success needs its own
    // LockLeave.
    return TryEnterCriticalSection(AsSection(storage)) != FALSE;
}

}  // namespace os
}  // namespace zkit
