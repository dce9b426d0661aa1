// The operating-system primitives under zkit's locks, threads, clock and allocator: one interface,
// one implementation folder per platform (os/posix/, os/win32/) with the same file names.
// Nothing here names a platform type; callers see only opaque records and plain integers.
#ifndef ZKIT_OS_OS_H
#define ZKIT_OS_OS_H

#include <stddef.h>
#include <stdint.h>

namespace zkit {
namespace os {

// ---- lock.cpp: re-entrant locks in caller-provided storage --------------------------------
// The storage is kLockBytes bytes, 8-byte aligned (zCriticalSection's member). LockInit before
// any other call, LockDestroy last; the others from any thread.
enum : size_t { kLockBytes = 64 };
void LockInit(void* storage);
void LockDestroy(void* storage);
void LockEnter(void* storage);
void LockLeave(void* storage);
bool LockTryEnter(void* storage);

// ---- thread.cpp: threads -----------------------------------------------------------------
// A ThreadRecord stands for one created thread and is reference-counted: ThreadCreate returns it
// with one reference for the creator, the running thread holds its own until it has ended, and
// every ThreadRetain needs a matching ThreadRelease. The record stays valid while any reference
// is held, so waiting on it is safe whatever the thread or other holders do.
struct ThreadRecord;
typedef void (*ThreadEntry)(void* arg);

// Creates a thread running entry(arg). With `gated` it waits before calling entry until
// ThreadOpenGate. `threadId` receives the system thread id. Null when the system refuses.
ThreadRecord* ThreadCreate(ThreadEntry entry, void* arg, bool gated, uint32_t* threadId);
// Opens the start gate (a no-op when it is open already). False if the platform refuses.
bool ThreadOpenGate(ThreadRecord* thread);
// Suspends a running thread. Platforms that cannot do this return false.
bool ThreadSuspend(ThreadRecord* thread);
void ThreadRetain(ThreadRecord* thread);
void ThreadRelease(ThreadRecord* thread);
// Waits until the thread has ended (entry returned and the thread gone, its per-thread clean-up
// run), at most `ms` ms or kWaitForever. True if it ended within the wait.
enum : uint32_t { kWaitForever = 0xFFFFFFFFu };
bool ThreadWait(ThreadRecord* thread, uint32_t ms);
// The calling thread's system id.
uint32_t CurrentThreadId();
// Processors available to this process (its affinity), at least 1.
uint32_t ProcessorCount();
// Sleeps at least `ms` ms; 0 yields.
void Sleep(uint32_t ms);

// ---- clock.cpp: the millisecond clock ------------------------------------------------------
// Monotonic milliseconds, truncated to 32 bits (wraps).
uint32_t ClockMs();

// ---- memory.cpp: memory the allocator may not be able to trust ------------------------------
// Copies `bytes` bytes from `src` into `dst` if every source byte is readable, without faulting
// and without touching `src` from this process's own instructions when it is not readable.
// False (dst unspecified) when some byte is not readable.
bool CopyIfReadable(void* dst, const void* src, size_t bytes);

}  // namespace os
}  // namespace zkit

#endif  // ZKIT_OS_OS_H
