// The thread class and the thread-related helpers of the foundation library.
#ifndef ZKIT_ZTHREAD_H
#define ZKIT_ZTHREAD_H

#include <stdint.h>

#include <atomic>

#include "zlock.h"

namespace zkit {

namespace os {
struct ThreadRecord;  // the platform thread behind a zThread; private to zkit/os/
}

// Number of processors this process may run on (its affinity), at least 1. Any thread.
uint32_t zGetProcessorCount();

// Sleeps the calling thread for at least `ms` milliseconds (0 yields the processor). Any thread.
void zSleep(uint32_t ms);

// An object that owns at most one operating-system thread at a time and runs the virtual Run on
// it. Stopping is cooperative: RequestStop raises a flag that Run polls (IsStopRequested).
//
// Lifecycle: no thread -> Start -> created (running, or held at its start gate when started
// suspended) -> Run returns -> no thread again, and the object may be started anew.
//
// Threads: Start, Resume, Suspend, RequestStop, Wait and the flag readers may be called from any
// thread; they serialise on the object's own lock where they touch the thread handle. Wait from
// the object's own thread never returns. The end of the thread (the stop flag raised, the object
// free to start again) happens under that lock too; the handle of the ended thread is kept until
// the next Start or the destructor, so a Wait that overlaps the end, or comes after it, ends with
// true.
//
// Destruction: the base destructor requests a stop and waits; a derived class whose Run uses
// its own members must stop and wait in its own destructor, before those members go.
class zThread {
  public:
    zThread();
    virtual ~zThread();
    zThread(const zThread&) = delete;
    zThread& operator=(const zThread&) = delete;

    // Slot 1: a hook taking one pointer; returns true. Nothing in the library calls it.
    virtual bool Prepare(void* param);
    // Slot 2: the thread body, run on the new thread with the argument given to Start.
    virtual void Run(void* arg);
    // Slot 3: called on the thread after Run returns.
    virtual void OnExit();

    // Creates the thread, running Run(arg). With `suspended` the thread waits before Run until
    // Resume or RequestStop. False (object unchanged) when the object already has a thread or
    // the system refuses one.
    bool Start(void* arg, bool suspended);
    // Lets a thread started suspended go on. True also when it was not suspended; false when
    // the object has no thread.
    bool Resume();
    // Suspends a running thread where the system can (Windows; Resume lets it go on). POSIX
    // cannot suspend a running thread: false there, and nothing changes. (Nothing in the engine
    // calls it.)
    bool Suspend();
    // Raises the stop flag; resumes a suspended thread so that its body can see the flag.
    void RequestStop();
    // The stop flag: true before the first Start and after the thread has ended; from Start on
    // false until RequestStop. A thread that sees the flag raised also sees everything the
    // requester did before RequestStop.
    bool IsStopRequested() const { return m_bStop.load(std::memory_order_acquire) != 0; }
    // True while the thread was started suspended and not yet resumed.
    bool IsSuspended() const { return m_bSuspended.load(std::memory_order_relaxed) != 0; }
    // Waits for the thread's end: at most `seconds` seconds, 0 (or a negative value) without a
    // time limit. True when the thread ended (also when it had ended before the call); false
    // after the time limit, and at once when the object was never started.
    bool Wait(int seconds);

    // The system identifier of the current thread, 0 while the object has no thread.
    uint32_t GetThreadId() const { return m_dwThreadId.load(std::memory_order_relaxed); }

  private:
    static void ThreadProc(void* self);

    std::atomic<int32_t> m_bStop;        // 1: stop requested, or no thread
    std::atomic<int32_t> m_bSuspended;   // 1: held at the start gate
    void* m_pArg;                        // argument for Run; written by Start before creation
    std::atomic<uint32_t> m_dwThreadId;  // system thread id, 0 without a thread
    os::ThreadRecord* m_hThread;         // guarded by m_lock; null while there is no thread
    os::ThreadRecord* m_hEnded;          // guarded by m_lock; the last thread, once it has ended
    zCriticalSection m_lock;             // guards m_hThread against the thread's own end
};

}  // namespace zkit

#endif  // ZKIT_ZTHREAD_H
