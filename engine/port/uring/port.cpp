// The completion layer over io_uring.
//
// One ring per port. Every posted operation becomes one submission whose user data is the
// operation's own Overlapped, so its completion can only ever reach that operation: a reused
// descriptor number cannot receive another socket's completion. Per socket at most one receive
// and one send are in the kernel at a time (the rest wait in the socket's queues, so operations of
// one kind run in posting order); accepts are all handed over at once.
//
// No thread of its own: the threads that take completions (GetCompletion) reap the ring
// themselves. One of them at a time leads: it hands every filled entry to the kernel and waits
// for completions in the same system call, turns what came into finished operations (a short
// send is resubmitted, a receive or send the kernel cancelled on its own is posted again, an
// accept of a live listener that met a transient error is posted again), gives up the lead and
// returns the first one; the rest go to the port's queue, and a sleeping thread is woken only
// for what is more than the leader will take itself. The others take from that queue or sleep on
// a condition variable. The kernel runs an operation's completion work on the thread that
// submitted it, so entries a leader submits with its wait complete inside that wait.
//
// Posting threads fill entries (sqLock guards the submission ring). Inside a batch (BeginPostBatch,
// or a worker between two GetCompletion calls) the entries wait for the batch's end or the next
// wait, so a frame's sends reach the kernel with one submission and a worker's re-posts go with
// its next wait; any thread entering the kernel hands over everything filled so far. Closing a
// socket hands over what is filled and then cancels the socket's operations from the closing
// thread itself, before the number is released, so no entry ever names a number that was reused.
// PostCompletion queues directly; a thread asleep in the kernel is woken by a no-op entry.
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>

#include "backend.h"
#include "port/port.h"
#include "port/socket_ops.h"
#include "socket_table.h"

// The kernel carries an operation from its submission to its completion; a thread sanitizer
// cannot see that, so the hand-over is announced to it (no code in other builds).
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define VLT_HANDED_TO_KERNEL(op) __tsan_release(op)
#define VLT_BACK_FROM_KERNEL(op) __tsan_acquire(op)
#else
#define VLT_HANDED_TO_KERNEL(op) ((void)(op))
#define VLT_BACK_FROM_KERNEL(op) ((void)(op))
#endif

namespace vlt {
namespace port {
namespace uring {

namespace {

// User data below this value is the layer's own; operations live at higher addresses, aligned to
// 8 bytes, and their low bits say what was submitted for them.
const uint64_t kUserReserved = 4096;
const uint64_t kTagWake = 16;    // a no-op that wakes the thread waiting in the kernel
const uint64_t kTagIgnore = 24;  // a cancellation's own completion
const uint64_t kTagRetry = 1;    // low bit: an accept's back-off timer
const uint64_t kTagPoll = 2;     // low bit: waiting for readiness before trying again

enum { kSqEntries = 4096, kCqEntries = 65536, kReapBatch = 64 };

// A leader takes this many of what it reaped (the one it returns and the next ones from the
// queue) before another thread is woken for the rest; a worker's own posts are held back for at
// most this many completions before they go without a wait.
const uint32_t kKeep = 8;
// One sleeping thread is woken per this many queued completions beyond the leader's share.
const uint32_t kPerWake = 16;
// One sleeping thread (the watcher) sleeps in steps of this many milliseconds, so that a leader
// held up outside the kernel (a long callback) does not leave the ring unwatched for longer.
const int64_t kWatchStepMs = 5;

// Accept retries after running out of descriptors: first after kRetryFirstMs, doubling to
// kRetryMaxMs while the shortage lasts.
const int64_t kRetryFirstMs = 5;
const int64_t kRetryMaxMs = 200;

// Where an accept keeps what the kernel fills in and its back-off state (Overlapped::kernelArea).
struct AcceptArea {
    struct sockaddr_in remote;
    socklen_t remoteLength;
    int64_t backoffMs;
    struct __kernel_timespec timeout;
};
static_assert(sizeof(AcceptArea) <= sizeof(Overlapped::kernelArea), "accept area fits");
static_assert(sizeof(struct msghdr) <= sizeof(Overlapped::kernelArea), "message header fits");

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The calls return the negated error (or set errno and return -1, by version): one code.
int CallError(int r) {
    return r == -1 ? errno : -r;
}

}  // namespace

struct UringPort : Port {
    uint64_t serial = 0;
    struct io_uring ring;
    bool ringReady = false;
    std::mutex sqLock;                    // the submission ring
    std::atomic<bool> leading{false};     // a thread holds the completion ring (waits or reaps)
    std::atomic<bool> inKernel{false};    // that thread sleeps in the kernel
    std::atomic<bool> nopPending{false};  // a wake-up no-op is on its way to it
    std::mutex queueLock;                 // head, tail
    Overlapped* head = nullptr;
    Overlapped* tail = nullptr;
    std::atomic<uint32_t> queued{0};
    std::atomic<uint32_t> wakeups{0};  // posted wake-ups not yet taken
    std::mutex waitLock;               // threads sleeping for the queue; a notifier takes it
    std::condition_variable waitCv;    // briefly so no wake-up falls between check and wait
    std::atomic<int> sleepers{0};
    std::atomic<bool> watching{false};  // one sleeper sleeps in short steps
    std::atomic<int32_t> aborting{0};   // operations cancelled by a close, completion still due
};

namespace {

std::mutex g_portsLock;
std::unordered_map<uint64_t, UringPort*> g_portBySerial;
uint64_t g_nextSerial = 0;

// The thread's held entries: filled on `port` without entering the kernel, for the batch's end or
// (a thread that takes completions) its next wait. `held`: completions taken since.
struct ThreadSubmissions {
    UringPort* port = nullptr;
    uint64_t serial = 0;
    bool pending = false;
    uint32_t held = 0;
    ~ThreadSubmissions() { uring::EndPostBatch(); }
};
thread_local ThreadSubmissions t_subs;
// The port this thread takes completions from (GetCompletion), if any.
thread_local UringPort* t_takesCompletions = nullptr;
// The port whose completion ring this thread is reaping now: refills wait for its return.
thread_local UringPort* t_reaping = nullptr;

// Makes every filled entry visible to the kernel; returns how many it has not consumed yet.
// sqLock held.
unsigned FlushSq(struct io_uring* ring) {
    struct io_uring_sq* sq = &ring->sq;
    unsigned tail = sq->sqe_tail;
    if (sq->sqe_head != tail) {
        sq->sqe_head = tail;
        io_uring_smp_store_release(sq->ktail, tail);
    }
    return tail - io_uring_smp_load_acquire(sq->khead);
}

void Enter(UringPort* port, unsigned toSubmit) {
    if (toSubmit == 0)
        return;
    int r;
    do {
        r = io_uring_enter(port->ring.ring_fd, toSubmit, 0, 0, nullptr);
    } while (r < 0 && CallError(r) == EINTR);
    // EBUSY / EAGAIN: the kernel is short of room for completions; what stays filled goes with
    // the next wait, which reaps first.
}

// Hands every filled entry (any thread's) to the kernel. Any thread, no lock held.
void SubmitFilled(UringPort* port) {
    unsigned n;
    {
        std::lock_guard<std::mutex> lock(port->sqLock);
        n = FlushSq(&port->ring);
    }
    Enter(port, n);
}

// A free submission entry; sqLock held. A full ring is handed to the kernel first.
struct io_uring_sqe* TakeSqe(UringPort* port) {
    for (;;) {
        struct io_uring_sqe* sqe = io_uring_get_sqe(&port->ring);
        if (sqe)
            return sqe;
        unsigned n = FlushSq(&port->ring);
        Enter(port, n);
        if (n == 0)
            sched_yield();
    }
}

// After filling entries on `port`: held for the thread's batch or its next wait, or handed over
// now. `send`: a send waits for the batch's end on any thread; a receive or an accept only on a
// thread that takes completions (its next wait is near), so that a frame held up in a callback
// does not hold back what the connection reads meanwhile.
void AfterFill(UringPort* port, bool send) {
    if (t_reaping == port || (ThreadBatchOpen() && (send || t_takesCompletions == port))) {
        if (t_subs.pending && t_subs.port != port)
            uring::EndPostBatch();  // one batch per thread and port: another port's goes now
        if (!t_subs.pending)
            t_subs.held = 0;
        t_subs.port = port;
        t_subs.serial = port->serial;
        t_subs.pending = true;
        return;
    }
    SubmitFilled(port);
}

// What this thread holds for `port` goes now, unless it is about to return a completion inside a
// batch and has held it for fewer than kKeep completions.
void SettleHeld(UringPort* port, bool returningCompletion) {
    if (!t_subs.pending || t_subs.port != port)
        return;
    if (returningCompletion && ThreadBatchOpen() && ++t_subs.held < kKeep)
        return;
    t_subs.pending = false;
    t_subs.held = 0;
    SubmitFilled(port);
}

// Someone must come for queued work or a wake-up: a sleeper, or the thread in the kernel (a no-op
// completion ends its wait, one in flight at a time).
void NotifyWorker(UringPort* port) {
    if (port->sleepers.load() > 0) {
        { std::lock_guard<std::mutex> lock(port->waitLock); }
        port->waitCv.notify_one();
        return;
    }
    if (port->inKernel.load() && !port->nopPending.exchange(true)) {
        unsigned n;
        {
            std::lock_guard<std::mutex> lock(port->sqLock);
            struct io_uring_sqe* sqe = TakeSqe(port);
            io_uring_prep_nop(sqe);
            io_uring_sqe_set_data64(sqe, kTagWake);
            n = FlushSq(&port->ring);
        }
        Enter(port, n);
    }
}

// Appends finished operations to the port's queue; one thread is woken per kPerWake of the last
// `forOthers` of them (the rest are taken by the thread that queued them).
void PushCompletions(UringPort* port, Overlapped* first, Overlapped* last, uint32_t count,
                     uint32_t forOthers) {
    {
        std::lock_guard<std::mutex> lock(port->queueLock);
        last->pNext = nullptr;
        if (port->tail)
            port->tail->pNext = first;
        else
            port->head = first;
        port->tail = last;
        port->queued.fetch_add(count);
    }
    for (uint32_t woken = 0; woken * kPerWake < forOthers; ++woken)
        NotifyWorker(port);
}

Overlapped* PopCompletion(UringPort* port) {
    if (port->queued.load(std::memory_order_relaxed) == 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(port->queueLock);
    Overlapped* op = port->head;
    if (!op)
        return nullptr;
    port->head = op->pNext;
    if (!port->head)
        port->tail = nullptr;
    port->queued.fetch_sub(1);
    return op;
}

bool TakeWakeup(UringPort* port) {
    uint32_t n = port->wakeups.load();
    while (n > 0 && !port->wakeups.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}

// ---- filling entries (sqLock taken here; the socket's direction lock held by the caller) ------

void FillReceive(UringPort* port, Overlapped* op) {
    std::lock_guard<std::mutex> lock(port->sqLock);
    struct io_uring_sqe* sqe = TakeSqe(port);
    IoBuffer& b = op->pBuffers[0];
    if (b.length == 0) {
        // A zero-byte receive waits for data (or the peer's close) without taking any.
        io_uring_prep_poll_add(sqe, op->iSocket, POLLIN | POLLRDHUP);
    } else {
        io_uring_prep_recv(sqe, op->iSocket, b.base, b.length, 0);
    }
    io_uring_sqe_set_data(sqe, op);
    VLT_HANDED_TO_KERNEL(op);
}

// The unsent rest of a send, from (uIndex, uOffset); empty buffers skipped. False when nothing is
// left.
bool SendRest(Overlapped* op) {
    while (op->uIndex < op->uBufferCount && op->pBuffers[op->uIndex].length - op->uOffset == 0) {
        ++op->uIndex;
        op->uOffset = 0;
    }
    return op->uIndex < op->uBufferCount;
}

void FillSend(UringPort* port, Overlapped* op) {
    // The first unsent buffer is trimmed in the operation's own copy of the list.
    IoBuffer* first = &op->pBuffers[op->uIndex];
    first->base = static_cast<char*>(first->base) + op->uOffset;
    first->length -= op->uOffset;
    op->uOffset = 0;
    struct msghdr* msg = reinterpret_cast<struct msghdr*>(op->kernelArea);
    memset(msg, 0, sizeof *msg);
    msg->msg_iov = reinterpret_cast<struct iovec*>(first);
    msg->msg_iovlen = std::min<uint32_t>(op->uBufferCount - op->uIndex, IOV_MAX);
    std::lock_guard<std::mutex> lock(port->sqLock);
    struct io_uring_sqe* sqe = TakeSqe(port);
    io_uring_prep_sendmsg(sqe, op->iSocket, msg, MSG_NOSIGNAL | MSG_WAITALL);
    io_uring_sqe_set_data(sqe, op);
    VLT_HANDED_TO_KERNEL(op);
}

void FillAccept(UringPort* port, Overlapped* op) {
    AcceptArea* area = reinterpret_cast<AcceptArea*>(op->kernelArea);
    memset(&area->remote, 0, sizeof area->remote);
    area->remoteLength = sizeof area->remote;
    std::lock_guard<std::mutex> lock(port->sqLock);
    struct io_uring_sqe* sqe = TakeSqe(port);
    io_uring_prep_accept(sqe, op->iSocket, reinterpret_cast<struct sockaddr*>(&area->remote),
                         &area->remoteLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    io_uring_sqe_set_data(sqe, op);
    VLT_HANDED_TO_KERNEL(op);
}

void FillAcceptRetry(UringPort* port, Overlapped* op) {
    AcceptArea* area = reinterpret_cast<AcceptArea*>(op->kernelArea);
    area->timeout.tv_sec = area->backoffMs / 1000;
    area->timeout.tv_nsec = (area->backoffMs % 1000) * 1000000;
    std::lock_guard<std::mutex> lock(port->sqLock);
    struct io_uring_sqe* sqe = TakeSqe(port);
    io_uring_prep_timeout(sqe, &area->timeout, 0, 0);
    io_uring_sqe_set_data64(sqe, uint64_t(uintptr_t(op)) | kTagRetry);
    VLT_HANDED_TO_KERNEL(op);
}

// Waits for the socket to be ready for `events` before the operation is tried again (a kernel
// that answers "would block" for a non-blocking descriptor instead of waiting itself).
void FillPollRetry(UringPort* port, Overlapped* op, unsigned events) {
    std::lock_guard<std::mutex> lock(port->sqLock);
    struct io_uring_sqe* sqe = TakeSqe(port);
    io_uring_prep_poll_add(sqe, op->iSocket, events);
    io_uring_sqe_set_data64(sqe, uint64_t(uintptr_t(op)) | kTagPoll);
    VLT_HANDED_TO_KERNEL(op);
}

// A result that means "not done, try again" rather than an outcome: the kernel cancelled the
// operation for a reason of its own (the thread that submitted it ended) or had it interrupted.
bool RetryResult(int res) {
    return res == -ECANCELED || res == -EINTR;
}

// ---- completions (the ring's owner, no lock held on entry) -----------------------------------

// An operation whose socket was closed (or re-opened) while it was in the kernel.
// An operation whose socket was closed (or re-opened) while it was in the kernel: aborted,
// whatever the kernel made of it meanwhile (a receive woken by the close's shutdown reads 0
// bytes), as an operation still queued at the close is. `res`: the kernel's result.
void EndOrphan(UringPort* port, Overlapped* op, int res, DoneList* done) {
    port->aborting.fetch_sub(1);
    if (op->uKind == kOpAccept && res >= 0)
        close(res);  // a connection accepted for a listener that is gone
    FinishOperation(op, kErrAborted, op->uKey);
    done->Add(op);
}

void OnReceive(UringPort* port, Overlapped* op, int res, bool pollDone, DoneList* done) {
    SocketState* st = FindSocketState(op->iSocket);
    std::lock_guard<std::mutex> lock(st->readLock);
    if (!st->open.load() || st->generation.load() != op->uSocketGen) {
        EndOrphan(port, op, pollDone ? -ECANCELED : res, done);
        return;
    }
    if (pollDone) {
        FillReceive(port, op);  // readiness came: try the receive again
        AfterFill(port, false);
        return;
    }
    if (RetryResult(res)) {
        FillReceive(port, op);
        AfterFill(port, false);
        return;
    }
    if (res == -EAGAIN) {
        FillPollRetry(port, op, POLLIN | POLLRDHUP);
        AfterFill(port, false);
        return;
    }
    const bool probe = op->pBuffers[0].length == 0;
    int32_t error = res < 0 ? -res : 0;
    op->uBytes = (res > 0 && !probe) ? uint32_t(res) : 0;
    FinishOperation(op, error, st->key);
    done->Add(op);
    st->readActive = st->readHead;
    if (Overlapped* next = st->readHead) {
        st->readHead = next->pNext;
        if (!st->readHead)
            st->readTail = nullptr;
        FillReceive(port, next);
        AfterFill(port, false);
    }
}

void OnSend(UringPort* port, Overlapped* op, int res, bool pollDone, DoneList* done) {
    SocketState* st = FindSocketState(op->iSocket);
    std::lock_guard<std::mutex> lock(st->writeLock);
    if (!st->open.load() || st->generation.load() != op->uSocketGen) {
        EndOrphan(port, op, res > 0 ? -ECANCELED : (pollDone ? -ECANCELED : res), done);
        return;
    }
    if (!pollDone && !RetryResult(res)) {
        if (res == -EAGAIN) {
            FillPollRetry(port, op, POLLOUT);
            AfterFill(port, false);
            return;
        }
        if (res < 0) {
            FinishOperation(op, -res, st->key);
            done->Add(op);
            goto next;
        }
        op->uBytes += uint32_t(res);
        size_t left = size_t(res);
        while (op->uIndex < op->uBufferCount && left > 0) {
            size_t rest = op->pBuffers[op->uIndex].length - op->uOffset;
            if (left < rest) {
                op->uOffset += left;
                left = 0;
                break;
            }
            left -= rest;
            op->uOffset = 0;
            ++op->uIndex;
        }
        if (!SendRest(op)) {
            FinishOperation(op, 0, st->key);
            done->Add(op);
            goto next;
        }
        if (res == 0) {
            FinishOperation(op, EPIPE, st->key);  // the kernel took nothing and said no error
            done->Add(op);
            goto next;
        }
    }
    // The rest (or all, again) goes back to the kernel.
    FillSend(port, op);
    AfterFill(port, false);
    return;
next:
    st->writeActive = st->writeHead;
    if (Overlapped* following = st->writeHead) {
        st->writeHead = following->pNext;
        if (!st->writeHead)
            st->writeTail = nullptr;
        if (SendRest(following)) {
            FillSend(port, following);
            AfterFill(port, false);
        } else {
            // Nothing to send: done without the kernel. Its successors follow in turn.
            st->writeActive = nullptr;
            FinishOperation(following, 0, st->key);
            done->Add(following);
            while (Overlapped* more = st->writeHead) {
                st->writeHead = more->pNext;
                if (!st->writeHead)
                    st->writeTail = nullptr;
                if (SendRest(more)) {
                    st->writeActive = more;
                    FillSend(port, more);
                    AfterFill(port, false);
                    break;
                }
                FinishOperation(more, 0, st->key);
                done->Add(more);
            }
        }
    }
}

void OnAccept(UringPort* port, Overlapped* op, int res, bool timerDone, DoneList* done) {
    SocketState* st = FindSocketState(op->iSocket);
    std::lock_guard<std::mutex> lock(st->readLock);
    if (!st->open.load() || st->generation.load() != op->uSocketGen) {
        EndOrphan(port, op, timerDone ? -ECANCELED : res, done);
        return;
    }
    AcceptArea* area = reinterpret_cast<AcceptArea*>(op->kernelArea);
    if (timerDone || RetryResult(res) || res == -EAGAIN ||
        (res < 0 && TransientAcceptError(-res))) {
        FillAccept(port, op);
        AfterFill(port, false);
        return;
    }
    if (res < 0 && ShortageAcceptError(-res)) {
        // Out of descriptors: back off before the next try, doubling while the shortage lasts.
        area->backoffMs =
            area->backoffMs == 0 ? kRetryFirstMs : std::min(area->backoffMs * 2, kRetryMaxMs);
        FillAcceptRetry(port, op);
        AfterFill(port, false);
        return;
    }
    if (st->acceptsActive > 0)
        --st->acceptsActive;
    if (res < 0) {
        FinishOperation(op, -res, st->key);
    } else {
        MoveAccepted(op, res, &area->remote, area->remoteLength);
        FinishOperation(op, op->iError, st->key);
    }
    done->Add(op);
}

void HandleCqe(UringPort* port, uint64_t data, int res, DoneList* done) {
    if (data < kUserReserved)
        return;  // kTagIgnore
    const uint64_t tag = data & 7;
    Overlapped* op = reinterpret_cast<Overlapped*>(uintptr_t(data & ~uint64_t(7)));
    VLT_BACK_FROM_KERNEL(op);
    if (tag == kTagRetry && res == -ETIME)
        res = 0;
    switch (op->uKind) {
        case kOpReceive:
            OnReceive(port, op, res, tag == kTagPoll, done);
            break;
        case kOpSend:
            OnSend(port, op, res, tag == kTagPoll, done);
            break;
        case kOpAccept:
            OnAccept(port, op, res, tag != 0, done);
            break;
        default:
            break;
    }
}

void FillCompletion(Overlapped* op, Completion* out) {
    out->overlapped = op;
    out->bytes = op->iError == 0 ? op->uBytes : 0;
    out->key = op->uKey;
    out->success = op->iError == 0;
    out->error = op->iError;
}

// The leader's turn (`leading` held): hands over every filled entry and, when nothing is ready,
// waits up to `waitMs` in the same call; then turns what came into finished operations.
void Lead(UringPort* port, int64_t waitMs, DoneList* done) {
    struct io_uring_cqe* cqes[kReapBatch];
    unsigned n = io_uring_peek_batch_cqe(&port->ring, cqes, kReapBatch);
    if (n == 0) {
        unsigned toSubmit;
        {
            std::lock_guard<std::mutex> lock(port->sqLock);
            toSubmit = FlushSq(&port->ring);
        }
        if (waitMs > 0) {
            port->inKernel.store(true);
            // Queued work or a wake-up that came before the flag was seen has no one to tell.
            if (port->queued.load() == 0 && port->wakeups.load() == 0) {
                struct __kernel_timespec ts;
                ts.tv_sec = waitMs / 1000;
                ts.tv_nsec = (waitMs % 1000) * 1000000;
                struct io_uring_getevents_arg arg;
                memset(&arg, 0, sizeof arg);
                arg.ts = uint64_t(uintptr_t(&ts));
                int r = io_uring_enter2(port->ring.ring_fd, toSubmit, 1,
                                        IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG,
                                        reinterpret_cast<sigset_t*>(&arg), sizeof arg);
                (void)r;  // expired, interrupted or short of room: the reap below sees what came
            } else {
                Enter(port, toSubmit);
            }
            port->inKernel.store(false);
        } else {
            Enter(port, toSubmit);
        }
        n = io_uring_peek_batch_cqe(&port->ring, cqes, kReapBatch);
    }
    t_reaping = port;
    for (unsigned i = 0; i < n; ++i) {
        uint64_t data = io_uring_cqe_get_data64(cqes[i]);
        int res = cqes[i]->res;
        if (data == kTagWake)
            port->nopPending.store(false);
        else
            HandleCqe(port, data, res, done);
    }
    io_uring_cq_advance(&port->ring, n);
    t_reaping = nullptr;
}

}  // namespace

// ---- probe -----------------------------------------------------------------------------------

bool Available() {
    static const bool available = [] {
        struct io_uring ring;
        struct io_uring_params params;
        memset(&params, 0, sizeof params);
        if (io_uring_queue_init_params(8, &ring, &params) < 0)
            return false;  // no io_uring here, or a policy forbids it
        bool ok = (params.features & IORING_FEAT_EXT_ARG) && (params.features & IORING_FEAT_NODROP);
        struct io_uring_probe* probe = ok ? io_uring_get_probe_ring(&ring) : nullptr;
        if (probe) {
            for (int opcode :
                 {IORING_OP_RECV, IORING_OP_SENDMSG, IORING_OP_ACCEPT, IORING_OP_ASYNC_CANCEL,
                  IORING_OP_NOP, IORING_OP_POLL_ADD, IORING_OP_TIMEOUT})
                ok = ok && io_uring_opcode_supported(probe, opcode);
            io_uring_free_probe(probe);
        } else {
            ok = false;
        }
        if (ok) {
            // Cancelling by descriptor: a kernel without it refuses the flag (EINVAL); one with
            // it finds nothing to cancel on a fresh descriptor (ENOENT).
            int fds[2];
            ok = pipe2(fds, O_CLOEXEC) == 0;
            if (ok) {
                struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
                io_uring_prep_cancel_fd(sqe, fds[0], IORING_ASYNC_CANCEL_ALL);
                io_uring_sqe_set_data64(sqe, 1);
                struct io_uring_cqe* cqe = nullptr;
                ok = io_uring_submit_and_wait(&ring, 1) >= 0 &&
                     io_uring_peek_cqe(&ring, &cqe) == 0 && cqe &&
                     (cqe->res == -ENOENT || cqe->res == 0);
                close(fds[0]);
                close(fds[1]);
            }
        }
        io_uring_queue_exit(&ring);
        return ok;
    }();
    return available;
}

// ---- ports -----------------------------------------------------------------------------------

Port* CreatePort() {
    if (!Available())
        return nullptr;
    UringPort* port = new (std::nothrow) UringPort;
    if (!port)
        return nullptr;
    port->backend = kBackendUring;
    struct io_uring_params params;
    memset(&params, 0, sizeof params);
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
    params.cq_entries = kCqEntries;
    int r = io_uring_queue_init_params(kSqEntries, &port->ring, &params);
    if (r < 0) {
        memset(&params, 0, sizeof params);  // an older kernel without those flags
        r = io_uring_queue_init_params(kSqEntries, &port->ring, &params);
    }
    if (r < 0) {
        delete port;
        errno = CallError(r);
        return nullptr;
    }
    port->ringReady = true;
    std::lock_guard<std::mutex> lock(g_portsLock);
    port->serial = ++g_nextSerial;
    g_portBySerial[port->serial] = port;
    return port;
}

void ClosePort(Port* base) {
    UringPort* port = static_cast<UringPort*>(base);
    ReleasePortSockets(port);
    {
        std::lock_guard<std::mutex> lock(g_portsLock);
        g_portBySerial.erase(port->serial);
    }
    if (t_subs.port == port)
        t_subs = ThreadSubmissions();
    if (t_takesCompletions == port)
        t_takesCompletions = nullptr;
    if (port->ringReady)
        io_uring_queue_exit(&port->ring);
    delete port;
}

bool BindToPort(Port* base, SocketHandle socket, uintptr_t key) {
    if (!base || socket < 0) {
        errno = EINVAL;
        return false;
    }
    SocketState* st = FindSocketState(socket);
    if (!st || !st->open.load()) {
        // A descriptor the layer did not create: adopt it if it is one.
        if (fcntl(socket, F_GETFD) < 0)
            return false;
        int fl = fcntl(socket, F_GETFL);
        if (fl < 0 || !OpenSocketState(socket, (fl & O_NONBLOCK) == 0))
            return false;
        st = FindSocketState(socket);
    }
    std::lock_guard<std::mutex> r(st->readLock);
    std::lock_guard<std::mutex> w(st->writeLock);
    if (!st->open.load()) {
        errno = EBADF;
        return false;
    }
    if (st->port) {
        errno = EINVAL;  // a socket is bound to one port for its life
        return false;
    }
    int fl = fcntl(socket, F_GETFL);
    if (fl < 0 || ((fl & O_NONBLOCK) == 0 && fcntl(socket, F_SETFL, fl | O_NONBLOCK) < 0))
        return false;
    st->port = base;
    st->backend.store(kBackendUring);
    st->key = key;
    st->readActive = nullptr;
    st->writeActive = nullptr;
    st->acceptsActive = 0;
    return true;
}

void CancelSocket(Port* base, SocketState* st, int fd) {
    UringPort* port = static_cast<UringPort*>(base);
    int32_t inKernel =
        (st->readActive ? 1 : 0) + (st->writeActive ? 1 : 0) + int32_t(st->acceptsActive);
    if (inKernel > 0)
        port->aborting.fetch_add(inKernel);
    unsigned n;
    {
        std::lock_guard<std::mutex> lock(port->sqLock);
        // Everything filled so far is handed over first (a post of this socket among it): the
        // kernel takes its descriptor now, before the cancellation and before the number goes.
        Enter(port, FlushSq(&port->ring));
        struct io_uring_sqe* sqe = TakeSqe(port);
        io_uring_prep_cancel_fd(sqe, fd, IORING_ASYNC_CANCEL_ALL);
        io_uring_sqe_set_data64(sqe, kTagIgnore);
        n = FlushSq(&port->ring);
    }
    Enter(port, n);
}

bool GetCompletion(Port* base, uint32_t timeoutMs, Completion* out) {
    out->overlapped = nullptr;
    out->bytes = 0;
    out->key = 0;
    out->success = false;
    out->error = 0;
    UringPort* port = static_cast<UringPort*>(base);
    if (!port) {
        errno = EINVAL;
        return false;
    }
    t_takesCompletions = port;
    // Operations cancelled by a close are still on their way: a drain (0 ms) waits for them a
    // little, so that their records come back instead of being lost with the port.
    if (timeoutMs == 0 && port->aborting.load() > 0)
        timeoutMs = 200;
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        if (Overlapped* op = PopCompletion(port)) {
            SettleHeld(port, true);
            FillCompletion(op, out);
            errno = out->success ? 0 : out->error;
            return true;
        }
        if (TakeWakeup(port)) {
            if (port->wakeups.load() > 0)
                NotifyWorker(port);
            SettleHeld(port, false);
            out->success = true;
            errno = 0;
            return true;
        }
        const int64_t wait = std::max<int64_t>(0, deadline - NowMs());
        if (!port->leading.exchange(true)) {
            // What this thread holds goes with the wait (the leader hands over every entry).
            t_subs.pending = t_subs.pending && t_subs.port != port;
            DoneList done;
            Lead(port, wait, &done);
            port->leading.store(false);
            if (done.count > 0) {
                Overlapped* op = done.first;
                if (done.count > 1) {
                    PushCompletions(port, op->pNext, done.last, done.count - 1,
                                    done.count - 1 > kKeep ? done.count - 1 - kKeep : 0);
                }
                SettleHeld(port, true);
                FillCompletion(op, out);
                errno = out->success ? 0 : out->error;
                return true;
            }
            if (wait > 0)
                continue;  // a wake-up, queued work or an expired wait: look again
        } else if (wait > 0) {
            // Another thread holds the ring: what this one holds goes now, then it sleeps until
            // work is queued, a wake-up is posted or the ring is free to lead.
            SettleHeld(port, false);
            const bool watcher = !port->watching.exchange(true);
            std::unique_lock<std::mutex> lock(port->waitLock);
            port->sleepers.fetch_add(1);
            if (port->queued.load() == 0 && port->wakeups.load() == 0 && port->leading.load()) {
                port->waitCv.wait_for(
                    lock, std::chrono::milliseconds(watcher ? std::min(wait, kWatchStepMs) : wait));
            }
            port->sleepers.fetch_sub(1);
            lock.unlock();
            if (watcher)
                port->watching.store(false);
            continue;
        }
        if (port->queued.load() > 0 || port->wakeups.load() > 0)
            continue;
        SettleHeld(port, false);
        errno = kErrTimeout;
        return false;
    }
}

bool PostCompletion(Port* base, uint32_t bytes, uintptr_t key, Overlapped* overlapped) {
    UringPort* port = static_cast<UringPort*>(base);
    if (!port) {
        errno = EINVAL;
        return false;
    }
    if (!overlapped) {
        port->wakeups.fetch_add(1);
        NotifyWorker(port);
        return true;
    }
    overlapped->uKind = kOpPosted;
    overlapped->uBytes = bytes;
    overlapped->uKey = key;
    overlapped->iError = 0;
    overlapped->pBuffers = nullptr;
    PushCompletions(port, overlapped, overlapped, 1, 1);
    return true;
}

void EndPostBatch() {
    if (!t_subs.pending)
        return;
    t_subs.pending = false;
    t_subs.held = 0;
    std::lock_guard<std::mutex> lock(g_portsLock);
    auto it = g_portBySerial.find(t_subs.serial);
    if (it != g_portBySerial.end())
        SubmitFilled(it->second);
}

void QueueDone(Port* base, const DoneList& done) {
    if (!done.count)
        return;
    // A thread that takes completions from this port takes these itself with its next call
    // inside its batch; any other thread's need someone to come for them.
    UringPort* port = static_cast<UringPort*>(base);
    const bool own = (t_takesCompletions == port && ThreadBatchOpen()) || t_reaping == port;
    PushCompletions(port, done.first, done.last, done.count, own ? 0 : done.count);
}

// ---- posted operations -----------------------------------------------------------------------

namespace {

// Common start of a post: the socket must be open and bound to an io_uring port. The caller holds
// the direction's lock.
UringPort* PostingPort(SocketState* st) {
    if (!st->open.load() || !st->port) {
        errno = st->open.load() ? EINVAL : EBADF;
        return nullptr;
    }
    return static_cast<UringPort*>(st->port);
}

void ReleaseCopy(Overlapped* op) {
    if (op->pBuffers != op->inlineBuffers && op->pBuffers != nullptr)
        free(op->pBuffers);
    op->pBuffers = nullptr;
}

}  // namespace

int32_t PostReceive(SocketState* st, SocketHandle socket, IoBuffer* buffer, uint32_t*, uint32_t*,
                    Overlapped* overlapped) {
    Overlapped* op = overlapped;
    op->pNext = nullptr;
    op->uKind = kOpReceive;
    op->iError = 0;
    op->uBytes = 0;
    op->inlineBuffers[0] = *buffer;
    op->pBuffers = op->inlineBuffers;
    op->uBufferCount = 1;
    op->iSocket = socket;
    UringPort* port;
    {
        std::lock_guard<std::mutex> lock(st->readLock);
        port = PostingPort(st);
        if (!port)
            return -1;
        op->uKey = st->key;
        op->uSocketGen = st->generation.load();
        if (st->readActive) {
            if (st->readTail)
                st->readTail->pNext = op;
            else
                st->readHead = op;
            st->readTail = op;
            errno = kErrIoPending;
            return -1;
        }
        st->readActive = op;
        FillReceive(port, op);
    }
    AfterFill(port, false);
    errno = kErrIoPending;
    return -1;
}

int32_t PostSend(SocketState* st, SocketHandle socket, const IoBuffer* buffers, uint32_t count,
                 uint32_t* bytes, Overlapped* overlapped) {
    Overlapped* op = overlapped;
    op->pNext = nullptr;
    op->uKind = kOpSend;
    op->iError = 0;
    op->uBytes = 0;
    op->uIndex = 0;
    op->uOffset = 0;
    op->uBufferCount = count;
    op->iSocket = socket;
    // The kernel reads the list while the send is in flight and a short send trims it: the
    // operation keeps its own copy.
    op->pBuffers = op->inlineBuffers;
    if (count > kOverlappedInlineBuffers) {
        op->pBuffers = static_cast<IoBuffer*>(malloc(sizeof(IoBuffer) * count));
        if (!op->pBuffers) {
            errno = ENOBUFS;
            return -1;
        }
    }
    if (count > 0)
        memcpy(op->pBuffers, buffers, sizeof(IoBuffer) * count);
    UringPort* port;
    {
        std::lock_guard<std::mutex> lock(st->writeLock);
        port = PostingPort(st);
        if (!port) {
            int e = errno;
            ReleaseCopy(op);
            errno = e;
            return -1;
        }
        op->uKey = st->key;
        op->uSocketGen = st->generation.load();
        if (st->writeActive) {
            if (st->writeTail)
                st->writeTail->pNext = op;
            else
                st->writeHead = op;
            st->writeTail = op;
            errno = kErrIoPending;
            return -1;
        }
        if (!SendRest(op)) {
            // Nothing to send: finished at once; its completion is still queued.
            if (bytes)
                *bytes = 0;
            FinishOperation(op, 0, st->key);
            DoneList done;
            done.Add(op);
            QueueDone(port, done);
            errno = 0;
            return 0;
        }
        st->writeActive = op;
        FillSend(port, op);
    }
    AfterFill(port, true);
    errno = kErrIoPending;
    return -1;
}

int32_t PostAccept(SocketState* st, SocketHandle listener, SocketHandle accepted, void* addresses,
                   uint32_t localLength, uint32_t remoteLength, uint32_t*, Overlapped* overlapped) {
    SocketState* target = FindSocketState(accepted);
    Overlapped* op = overlapped;
    op->pNext = nullptr;
    op->uKind = kOpAccept;
    op->iError = 0;
    op->uBytes = 0;
    op->pBuffers = nullptr;
    op->iAccepted = accepted;
    op->uAcceptedGen = target->generation.load();
    op->pAddresses = addresses;
    op->uLocalLength = addresses ? localLength : 0;
    op->uRemoteLength = addresses ? remoteLength : 0;
    op->iSocket = listener;
    reinterpret_cast<AcceptArea*>(op->kernelArea)->backoffMs = 0;
    UringPort* port;
    {
        std::lock_guard<std::mutex> lock(st->readLock);
        port = PostingPort(st);
        if (!port)
            return -1;
        op->uKey = st->key;
        op->uSocketGen = st->generation.load();
        ++st->acceptsActive;
        FillAccept(port, op);
    }
    AfterFill(port, false);
    errno = kErrIoPending;
    return -1;
}

}  // namespace uring
}  // namespace port
}  // namespace vlt
