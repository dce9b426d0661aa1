// A fault-safe read of memory the allocator cannot vouch for. There is no readable-memory probe
// on POSIX, so the copy is made by the kernel: process_vm_readv on our own process, which
// reports EFAULT for an unreadable source instead of faulting. Where that call is not allowed
// (a sandbox refusing it), a write() of the bytes into a private pipe does the same check and the
// bytes are read back from the pipe. Raw system calls keep sanitizer interceptors from treating
// the kernel's read as an access of ours.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include "os/os.h"

namespace zkit {
namespace os {

namespace {

std::atomic<bool> g_vmReadRefused{false};

// This process's id, read once; a forked child reads its own again (the parent's id would make
// the kernel copy from the parent).
std::atomic<long> g_pid{0};

void ForgetPid() {
    g_pid.store(0, std::memory_order_relaxed);
}

long OwnPid() {
    long pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const int registered = pthread_atfork(nullptr, nullptr, &ForgetPid);
        (void)registered;
        pid = static_cast<long>(getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// The pipe fallback: one pipe for the process, used under its mutex so that the bytes read back
// are the ones just written.
pthread_mutex_t g_pipeMutex = PTHREAD_MUTEX_INITIALIZER;
int g_pipe[2] = {-1, -1};

long RawCall(long number, long a, long b, long c) {
    long rc;
    do {
        rc = syscall(number, a, b, c);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

bool CopyThroughPipe(void* dst, const void* src, size_t bytes) {
    bool ok = false;
    pthread_mutex_lock(&g_pipeMutex);
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
    }
    if (g_pipe[0] >= 0) {
        unsigned char* out = static_cast<unsigned char*>(dst);
        const unsigned char* in = static_cast<const unsigned char*>(src);
        size_t done = 0;
        ok = true;
        // Small pieces keep every write below the pipe's capacity.
        while (ok && done < bytes) {
            size_t piece = bytes - done < 512 ? bytes - done : 512;
            long wrote = RawCall(SYS_write, g_pipe[1], reinterpret_cast<long>(in + done),
                                 static_cast<long>(piece));
            if (wrote <= 0) {
                ok = false;  // EFAULT: some byte of the piece is unreadable
                break;
            }
            long got = 0;
            while (got < wrote) {
                long n = RawCall(SYS_read, g_pipe[0], reinterpret_cast<long>(out + done + got),
                                 wrote - got);
                if (n <= 0) {
                    ok = false;
                    break;
                }
                got += n;
            }
            done += static_cast<size_t>(wrote);
        }
    }
    pthread_mutex_unlock(&g_pipeMutex);
    return ok;
}

}  // namespace

bool CopyIfReadable(void* dst, const void* src, size_t bytes) {
    if (bytes == 0) {
        return true;
    }
    if (!g_vmReadRefused.load(std::memory_order_relaxed)) {
        struct iovec local = {dst, bytes};
        struct iovec remote = {const_cast<void*>(src), bytes};
        long n = syscall(SYS_process_vm_readv, OwnPid(), &local, 1UL, &remote, 1UL, 0UL);
        if (n == static_cast<long>(bytes)) {
            return true;
        }
        if (n >= 0 || errno == EFAULT) {
            return false;  // a short copy stops at the first unreadable page
        }
        if (errno != ENOSYS && errno != EPERM) {
            return false;
        }
        g_vmReadRefused.store(true, std::memory_order_relaxed);
    }
    return CopyThroughPipe(dst, src, bytes);
}

}  // namespace os
}  // namespace zkit
