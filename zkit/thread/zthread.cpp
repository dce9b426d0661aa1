// zThread over the platform threads of zkit/os/.
//
// Handles: while the object has a thread, m_hThread holds the creator's reference to its
// os::ThreadRecord. The ending thread moves that reference to m_hEnded under m_lock, in
// ThreadProc's last step, and the object keeps it until the next Start or the destructor. A Wait
// takes a reference of its own under the same lock (to the live thread, or else to the one that
// has just ended) before it waits, so however the end and the wait interleave the record stays
// valid and the wait ends with true. Only an object that never had a thread makes Wait fail at
// once.
#include "zthread.h"

#include <stdlib.h>
#include <time.h>

#include "os/os.h"
#include "ztime.h"

namespace zkit {

uint32_t zGetProcessorCount() {
    return os::ProcessorCount();
}

void zSleep(uint32_t ms) {
    os::Sleep(ms);
}

namespace {
thread_local zThread* t_pCurrentThread = nullptr;
}  // namespace

zThread* zThread::GetCurrent() {
    return t_pCurrentThread;
}

zThread::zThread()
    : m_bStop(1),
      m_bSuspended(0),
      m_pArg(nullptr),
      m_dwThreadId(0),
      m_hThread(nullptr),
      m_hEnded(nullptr) {}

zThread::~zThread() {
    bool hasThread;
    {
        zScopedLock<zCriticalSection> guard(m_lock);
        hasThread = m_hThread != nullptr;
    }
    if (hasThread) {
        if (IsSuspended()) {
            Resume();
        }
        RequestStop();
        Wait(0);
    }
    // A thread that ended just before may still be leaving its last critical section on
    // m_lock; taking the lock lets it out before the lock is destroyed.
    os::ThreadRecord* ended;
    {
        zScopedLock<zCriticalSection> guard(m_lock);
        ended = m_hEnded;
        m_hEnded = nullptr;
    }
    if (ended != nullptr) {
        // The thread has left Run but may still be running its per-thread clean-up: the object
        // never outlives its thread's code.
        os::ThreadWait(ended, os::kWaitForever);
        os::ThreadRelease(ended);
    }
}

bool zThread::Prepare(void*) {
    return true;
}

void zThread::Run(void*) {}

void zThread::OnExit() {}

bool zThread::Start(void* arg, bool suspended) {
    zScopedLock<zCriticalSection> guard(m_lock);
    if (m_hThread != nullptr) {
        return false;  // the running thread keeps its argument
    }
    if (m_hEnded != nullptr) {
        // The previous thread is past its last use of m_lock; this joins what is left of it.
        os::ThreadWait(m_hEnded, os::kWaitForever);
        os::ThreadRelease(m_hEnded);
        m_hEnded = nullptr;
    }
    m_pArg = arg;
    m_bSuspended.store(suspended ? 1 : 0, std::memory_order_relaxed);
    m_bStop.exchange(0);
    uint32_t id = 0;
    os::ThreadRecord* thread = os::ThreadCreate(&zThread::ThreadProc, this, suspended, &id);
    if (thread == nullptr) {
        m_bSuspended.store(0, std::memory_order_relaxed);
        m_bStop.store(1);
        return false;
    }
    // The new thread cannot reach its end marking before this: it takes m_lock there.
    m_hThread = thread;
    m_dwThreadId.store(id, std::memory_order_relaxed);
    return true;
}

bool zThread::Resume() {
    zScopedLock<zCriticalSection> guard(m_lock);
    if (m_hThread == nullptr || !os::ThreadOpenGate(m_hThread)) {
        return false;
    }
    m_bSuspended.store(0, std::memory_order_relaxed);
    return true;
}

bool zThread::Suspend() {
    zScopedLock<zCriticalSection> guard(m_lock);
    if (m_hThread == nullptr || !os::ThreadSuspend(m_hThread)) {
        return false;
    }
    m_bSuspended.store(1, std::memory_order_relaxed);
    return true;
}

void zThread::RequestStop() {
    m_bStop.store(1);
    if (IsSuspended()) {
        Resume();
    }
}

bool zThread::Wait(int seconds) {
    os::ThreadRecord* thread;
    {
        zScopedLock<zCriticalSection> guard(m_lock);
        thread = m_hThread != nullptr ? m_hThread : m_hEnded;
        if (thread == nullptr) {
            return false;  // never had a thread
        }
        os::ThreadRetain(thread);
    }
    uint32_t ms = os::kWaitForever;
    if (seconds > 0) {
        uint64_t wanted = static_cast<uint64_t>(seconds) * 1000u;
        ms = wanted < os::kWaitForever ? static_cast<uint32_t>(wanted) : os::kWaitForever - 1;
    }
    bool ended = os::ThreadWait(thread, ms);
    os::ThreadRelease(thread);
    return ended;
}

void zThread::ThreadProc(void* param) {
    zThread* self = static_cast<zThread*>(param);
    // Start stores the same id once creation returns; storing it here too makes it readable
    // from the body at once.
    self->m_dwThreadId.store(os::CurrentThreadId(), std::memory_order_relaxed);
    // Each thread seeds the run-time generator from its id, the clock and the calendar time,
    // multiplied as wrapping 32-bit numbers.
    uint32_t seed = self->m_dwThreadId.load(std::memory_order_relaxed);
    seed *= zGetTime();
    seed *= static_cast<uint32_t>(time(nullptr));
    srand(seed);

    t_pCurrentThread = self;
    self->Run(self->m_pArg);
    self->OnExit();
    t_pCurrentThread = nullptr;

    zScopedLock<zCriticalSection> guard(self->m_lock);
    self->m_hEnded = self->m_hThread;
    self->m_hThread = nullptr;
    self->m_dwThreadId.store(0, std::memory_order_relaxed);
    self->m_bSuspended.store(0, std::memory_order_relaxed);
    self->m_bStop.store(1);
    // Once the guard is gone the object may be started again or destroyed.
}

}  // namespace zkit
