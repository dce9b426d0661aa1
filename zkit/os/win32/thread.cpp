// Threads through the run-time library's thread start (_beginthreadex, so that the C run-time's
// per-thread data is set up), with the system's own suspension: a thread created "gated" is
// created suspended and its gate is one ResumeThread; ThreadSuspend is SuspendThread.
#include <windows.h>

#include <process.h>

#include <atomic>
#include <new>

#include "os/os.h"
#include "zalloc.h"

namespace zkit {
namespace os {

// One created thread: the system handle, kept open until the last reference goes, so that waits
// and resumes made through any holder always name this thread. Owned jointly by the holders of
// its references (see os.h).
struct ThreadRecord {
    HANDLE handle;
    std::atomic<int32_t> refs;
    ThreadEntry entry;
    void* arg;
};

static void DestroyRecord(ThreadRecord* rec) {
    rec->~ThreadRecord();
    zFree(rec);
}

static unsigned __stdcall Trampoline(void* param) {
    ThreadRecord* rec = static_cast<ThreadRecord*>(param);
    rec->entry(rec->arg);
    ThreadRelease(rec);
    return 0;
}

ThreadRecord* ThreadCreate(ThreadEntry entry, void* arg, bool gated, uint32_t* threadId) {
    // Thread records come from the foundation's allocator, like every other object of the
    // library; never from the general heap.
    void* memory = zAlloc(sizeof(ThreadRecord));
    if (memory == nullptr) {
        return nullptr;
    }
    ThreadRecord* rec = new (memory) ThreadRecord;
    rec->handle = nullptr;
    rec->refs.store(2, std::memory_order_relaxed);  // the creator's and the thread's own
    rec->entry = entry;
    rec->arg = arg;
    unsigned id = 0;
    uintptr_t handle =
        _beginthreadex(nullptr, 0, &Trampoline, rec, gated ? CREATE_SUSPENDED : 0, &id);
    if (handle == 0) {
        DestroyRecord(rec);
        return nullptr;
    }
    // The thread cannot drop the last reference before the creator's goes, so it never reads the
    // handle before this store.
    rec->handle = reinterpret_cast<HANDLE>(handle);
    if (threadId != nullptr) {
        *threadId = id;
    }
    return rec;
}

bool ThreadOpenGate(ThreadRecord* rec) {
    return ResumeThread(rec->handle) != static_cast<DWORD>(-1);
}

bool ThreadSuspend(ThreadRecord* rec) {
    return SuspendThread(rec->handle) != static_cast<DWORD>(-1);
}

void ThreadRetain(ThreadRecord* rec) {
    rec->refs.fetch_add(1, std::memory_order_relaxed);
}

void ThreadRelease(ThreadRecord* rec) {
    if (rec->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        CloseHandle(rec->handle);
        DestroyRecord(rec);
    }
}

bool ThreadWait(ThreadRecord* rec, uint32_t ms) {
    static_assert(kWaitForever == INFINITE, "an endless wait is the system's INFINITE");
    return WaitForSingleObject(rec->handle, ms) == WAIT_OBJECT_0;
}

uint32_t CurrentThreadId() {
    return GetCurrentThreadId();
}

uint32_t ProcessorCount() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        uint32_t count = 0;
        for (; process != 0; process &= process - 1) {
            ++count;
        }
        return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
}

void Sleep(uint32_t ms) {
    ::Sleep(ms);
}

}  // namespace os
}  // namespace zkit
