// Re-entrant locks over pthread recursive mutexes.
#include <pthread.h>

#include <new>

#include "os/os.h"

namespace zkit {
namespace os {

// Builds a recursive pthread mutex in the caller's storage, and the other calls cast that storage
// back to the mutex LockInit placed there.
static_assert(sizeof(pthread_mutex_t) <= kLockBytes, "lock storage too small for this platform");
static_assert(alignof(pthread_mutex_t) <= 8, "lock storage alignment too small");

static pthread_mutex_t* AsMutex(void* storage) {
    return static_cast<pthread_mutex_t*>(storage);
}

void LockInit(void* storage) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The default type does not promise that its owner may lock again; this one counts, so two
    // enters need two leaves before another thread gets in.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t* mutex = new (storage) pthread_mutex_t;
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void LockDestroy(void* storage) {
    pthread_mutex_destroy(AsMutex(storage));
}

void LockEnter(void* storage) {
    pthread_mutex_lock(AsMutex(storage));
}

void LockLeave(void* storage) {
    pthread_mutex_unlock(AsMutex(storage));
}

bool LockTryEnter(void* storage) {
    return pthread_mutex_trylock(AsMutex(storage)) == 0;
}

}  // namespace os
}  // namespace zkit
