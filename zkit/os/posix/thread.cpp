// Threads over pthreads. POSIX has no thread suspension: a thread created "suspended" waits at a
// start gate (a flag under the record's mutex) until ThreadOpenGate, and suspending a running
// thread is refused. Threads are joinable: the first wait that sees the entry's return joins the
// thread, so a wait ends only once the thread is gone, its per-thread clean-up included; a thread
// that nobody waited for is detached when its record goes.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "os/os.h"
#include "zalloc.h"

namespace zkit {
namespace os {

// One created thread, in a block of the library's allocator (nothing of zkit takes memory from
// the general heap behind it). Owned jointly by whoever holds a reference (see os.h); the last
// ThreadRelease destroys it. `mutex` guards the flags and `tid`; `cond` announces changes.
struct ThreadRecord {
    pthread_mutex_t mutex;
    pthread_cond_t cond;  // on CLOCK_MONOTONIC, for timed waits
    std::atomic<int32_t> refs;
    bool idKnown;      // the new thread has published its id
    bool gateOpen;     // the thread may call its entry
    bool ended;        // the entry has returned
    bool created;      // `handle` names a thread
    bool joinClaimed;  // a waiter joins (or joined) the thread
    bool joined;       // the thread is gone
    pthread_t handle;  // written by the creator before ThreadCreate returns
    uint32_t tid;
    ThreadEntry entry;
    void* arg;
};

static void* Trampoline(void* param) {
    ThreadRecord* rec = static_cast<ThreadRecord*>(param);
    pthread_mutex_lock(&rec->mutex);
    rec->tid = CurrentThreadId();
    rec->idKnown = true;
    pthread_cond_broadcast(&rec->cond);
    while (!rec->gateOpen) {
        pthread_cond_wait(&rec->cond, &rec->mutex);
    }
    pthread_mutex_unlock(&rec->mutex);

    rec->entry(rec->arg);

    pthread_mutex_lock(&rec->mutex);
    rec->ended = true;
    pthread_cond_broadcast(&rec->cond);
    pthread_mutex_unlock(&rec->mutex);
    ThreadRelease(rec);
    return nullptr;
}

static void DestroyRecord(ThreadRecord* rec) {
    if (rec->created && !rec->joinClaimed) {
        pthread_detach(rec->handle);
    }
    pthread_cond_destroy(&rec->cond);
    pthread_mutex_destroy(&rec->mutex);
    rec->~ThreadRecord();
    zFree(rec);
}

ThreadRecord* ThreadCreate(ThreadEntry entry, void* arg, bool gated, uint32_t* threadId) {
    void* memory = zAlloc(sizeof(ThreadRecord));
    if (memory == nullptr) {
        return nullptr;
    }
    ThreadRecord* rec = new (memory) ThreadRecord;
    pthread_mutex_init(&rec->mutex, nullptr);
    pthread_condattr_t condAttr;
    pthread_condattr_init(&condAttr);
    pthread_condattr_setclock(&condAttr, CLOCK_MONOTONIC);
    pthread_cond_init(&rec->cond, &condAttr);
    pthread_condattr_destroy(&condAttr);
    rec->refs.store(2, std::memory_order_relaxed);  // the creator's and the thread's own
    rec->idKnown = false;
    rec->gateOpen = !gated;
    rec->ended = false;
    rec->created = false;
    rec->joinClaimed = false;
    rec->joined = false;
    rec->tid = 0;
    rec->entry = entry;
    rec->arg = arg;

    // Written under the mutex: the thread reads `handle` (DestroyRecord) only after taking it.
    pthread_mutex_lock(&rec->mutex);
    int rc = pthread_create(&rec->handle, nullptr, Trampoline, rec);
    if (rc != 0) {
        pthread_mutex_unlock(&rec->mutex);
        DestroyRecord(rec);
        return nullptr;
    }
    rec->created = true;
    // The system id is only known on the new thread; it publishes it before its start gate.
    while (!rec->idKnown) {
        pthread_cond_wait(&rec->cond, &rec->mutex);
    }
    if (threadId != nullptr) {
        *threadId = rec->tid;
    }
    pthread_mutex_unlock(&rec->mutex);
    return rec;
}

bool ThreadOpenGate(ThreadRecord* rec) {
    pthread_mutex_lock(&rec->mutex);
    rec->gateOpen = true;
    pthread_cond_broadcast(&rec->cond);
    pthread_mutex_unlock(&rec->mutex);
    return true;
}

bool ThreadSuspend(ThreadRecord*) {
    return false;
}

void ThreadRetain(ThreadRecord* rec) {
    rec->refs.fetch_add(1, std::memory_order_relaxed);
}

void ThreadRelease(ThreadRecord* rec) {
    if (rec->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        DestroyRecord(rec);
    }
}

bool ThreadWait(ThreadRecord* rec, uint32_t ms) {
    pthread_mutex_lock(&rec->mutex);
    if (ms == kWaitForever) {
        while (!rec->ended) {
            pthread_cond_wait(&rec->cond, &rec->mutex);
        }
    } else {
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += ms / 1000u;
        deadline.tv_nsec += static_cast<long>(ms % 1000u) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        while (!rec->ended) {
            if (pthread_cond_timedwait(&rec->cond, &rec->mutex, &deadline) == ETIMEDOUT) {
                break;
            }
        }
    }
    bool ended = rec->ended;
    if (ended && !rec->joinClaimed) {
        // The entry has returned; the thread is gone once its clean-up has run too.
        rec->joinClaimed = true;
        pthread_mutex_unlock(&rec->mutex);
        pthread_join(rec->handle, nullptr);
        pthread_mutex_lock(&rec->mutex);
        rec->joined = true;
        pthread_cond_broadcast(&rec->cond);
    }
    while (ended && !rec->joined) {
        pthread_cond_wait(&rec->cond, &rec->mutex);
    }
    pthread_mutex_unlock(&rec->mutex);
    return ended;
}

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

uint32_t ProcessorCount() {
    // The affinity mask says where this process may run; a machine with more processors than a
    // cpu_set_t holds needs a larger set. The sets come from the library's allocator.
    for (int count = CPU_SETSIZE; count <= 65536; count *= 2) {
        size_t bytes = CPU_ALLOC_SIZE(count);
        cpu_set_t* set = static_cast<cpu_set_t*>(zAlloc(static_cast<uint32_t>(bytes)));
        if (set == nullptr) {
            break;
        }
        CPU_ZERO_S(bytes, set);
        int result = sched_getaffinity(0, bytes, set);
        int error = errno;
        int n = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
        zFree(set);
        if (result == 0) {
            return n > 0 ? static_cast<uint32_t>(n) : 1u;
        }
        if (error != EINVAL) {
            break;
        }
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint32_t>(online) : 1u;
}

void Sleep(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    struct timespec left;
    left.tv_sec = ms / 1000u;
    left.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace os
}  // namespace zkit
