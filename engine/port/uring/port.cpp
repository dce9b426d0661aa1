// The completion layer over io_uring.
//
// One ring per worker. Every posted operation becomes one submission whose user data is the
// operation's own Overlapped, so its completion can only ever reach that operation: a reused
// descriptor number cannot receive another socket's completion. Per socket at most one receive and
// one send are in the kernel at a time (the rest wait in the socket's queues, so operations of one
// kind run in posting order); accepts are all handed over at once.
//
// No thread of its own, and one ring per thread that takes completions (GetCompletion): such a
// thread adopts a ring of the port on its first call (a ring whose thread ended, or a new one) and
// reaps it itself. A socket's operations go on the ring its descriptor selects among the first
// owned rings, as many as the process has processors (at least two): so one connection's
// completions come back to one thread, whose re-posts go with its next wait, and each ring collects
// enough completions per wake-up. The kernel runs an operation's completion work on the thread that
// submitted it and holds one lock per ring while it issues a submission (a send's whole TCP work),
// so a ring is entered by its owner wherever it can be: the frame's sends of a thread that takes no
// completions are left filled for the owner's next wait, and an owner asleep there is woken by a
// message from the port's own small ring (the doorbell), not by entering its ring. A ring is reaped
// by one thread at a time, its leader (normally its owner): it hands every filled entry to the
// kernel and waits for completions in the same system call, turns what came into finished
// operations (a short send is resubmitted, a receive or send the kernel cancelled on its own is
// posted again, an accept of a live listener that met a transient error is posted again) and
// returns the first; the rest wait in the ring's queue for its next calls. Threads beyond the rings
// there can be share one, taking the lead in turn and sleeping on a condition variable meanwhile;
// one of them (the watcher) sleeps in short steps so that a leader held up outside the kernel does
// not leave the ring unwatched. The port's own queue holds posted completions and wake-ups; a
// thread asleep in the kernel is woken for them by a no-op entry. Rings whose thread ended are
// reaped by the other leaders in short steps until a new thread adopts them; a drain reaps every
// ring.
//
// Where the kernel allows it, every ring but ring 0 is deferred: it has one issuer, the worker
// that adopted it, and the kernel runs its completion work (a receive's read once input came)
// only inside that worker's waits, in one go, instead of waking the worker for each piece. Only
// the issuer enters such a ring; any other thread fills entries and rings the doorbell, and a
// closing thread that cannot enter turns the socket's entries the kernel has not taken into
// no-ops and cancels what is in the kernel by user data (CancelDeferred). A ring with many
// receives in it waits for a batch of completions, for a bounded time (kBatchUs). An issuer that
// leaves cancels what its ring holds; the other threads post it again on a live ring. Ring 0
// stays a ring every thread may enter: it takes the posts made before a worker has a deferred
// ring and is shared by the threads that are not workers.
//
// Posting threads fill entries (sqLock guards the submission ring). Inside a batch (BeginPostBatch,
// or a worker between two GetCompletion calls) the entries wait for the batch's end or the next
// wait: a worker's re-posts go with its next wait, a frame's sends with the owners' next waits
// (HandOver at the batch's end); any thread entering the kernel hands over everything filled so
// far. Closing a socket hands over what is filled and then cancels the socket's operations from the
// closing thread itself, before the number is released, so no entry ever names a number that was
// reused. PostCompletion queues directly; a thread asleep in the kernel is woken by a no-op entry.
//
// A worker's receive re-posted from its completion, on a socket whose last receive filled its
// buffer, is made at once and its completion kept on the worker's own ring queue
// (TryReceiveAtOnce), kAtOnceRun in a row at most: a streaming connection is read in one run
// instead of one buffer per round through the kernel.
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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
#include <vector>

#include "backend.h"
#include "port/port.h"
#include "port/socket_ops.h"
#include "socket_table.h"
#include "sys_calls.h"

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
const uint64_t kTagLeave = 32;   // the cancellation a deferred ring's issuer makes as it leaves
const uint64_t kTagRetry = 1;    // low bit: an accept's back-off timer
const uint64_t kTagPoll = 2;     // low bit: waiting for readiness before trying again

enum { kSqEntries = 4096, kCqEntries = 16384, kReapBatch = 64, kMaxRings = 64 };

// A thread that shares a ring takes this many of what it reaped before another one sharing it is
// woken, and one more per kPerWake beyond.
const uint32_t kKeep = 8;
const uint32_t kPerWake = 16;
// A worker's own posts are held back for at most this many completions before they go without a
// wait.
const uint32_t kHold = 8;
// The issuer of a deferred ring with at least kBatchSockets receives in it waits for kBatchCount
// completions, but at most kBatchUs before it takes what came: the connections' inputs then wake
// it once per batch instead of once each, for at most kBatchUs more latency per input. A ring
// with fewer connections waiting (a request and its answer at a time) is woken for each.
const int32_t kBatchSockets = 64;
const unsigned kBatchCount = 64;
const unsigned kBatchUs = 300;
// A worker reads at most this many receives in a row at once (TryReceiveAtOnce) before one goes
// through its ring again.
const uint32_t kAtOnceRun = 16;
// The kernel's flag for a wait with a batch time-out (newer than the headers built against).
const unsigned kFeatMinTimeout = 1U << 15;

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

// One ring and what its leader needs.
struct Ring {
    struct io_uring ring;
    uint32_t index = 0;
    std::mutex sqLock;                    // the submission ring
    std::atomic<bool> leading{false};     // a thread holds the completion ring (waits or reaps)
    std::atomic<bool> inKernel{false};    // that thread sleeps in the kernel
    std::atomic<bool> nopPending{false};  // a wake-up no-op is on its way to it
    std::atomic<bool> owned{false};       // a live thread has it as its own
    std::atomic<bool> orphan{false};      // its thread ended: operations may still be in it
    // head, tail: what its leaders reaped and did not take, and the receives a thread whose home it
    // is finished at once (TryReceiveAtOnce, which takes it under the socket's readLock: nothing
    // is locked while it is held).
    std::mutex queueLock;
    Overlapped* head = nullptr;
    Overlapped* tail = nullptr;
    std::atomic<uint32_t> queued{0};
    // Deferred (set at creation, never ring 0): the kernel runs the ring's completion work only
    // inside its issuer's wait, and only the issuer, the worker that enabled the ring, may enter
    // it; other threads fill entries and ring the doorbell. `issuer` is that thread's token;
    // `dead`: the issuer left, nothing more is filled on it (sqLock). `submitting`: the issuer
    // is in a call that may consume entries (set under sqLock with the tail it publishes).
    bool deferred = false;
    std::atomic<const void*> issuer{nullptr};
    std::atomic<bool> dead{false};
    std::atomic<bool> submitting{false};
    // Receives filled on the ring and not yet completed: with many connections waiting for input
    // the issuer's waits collect a batch (kBatchSockets, kBatchCount, kBatchUs).
    std::atomic<int32_t> receiving{0};
    // Cancellations a closing thread found no room for on this deferred ring (their operations'
    // user data; sqLock): the issuer fills them with its next turn (Lead), as it is the only
    // thread that can make room, and the closing thread must not wait for it.
    std::vector<uint64_t> cancels;
    std::atomic<bool> cancelsPending{false};
    struct UringPort* port = nullptr;
};

struct UringPort : Port {
    uint64_t serial = 0;
    Ring* rings[kMaxRings] = {};
    std::atomic<uint32_t> ringCount{
        0};                            // rings[0 .. ringCount) exist; they never go before the port
    std::mutex ringsLock;              // adopting and creating rings
    std::atomic<uint32_t> orphans{0};  // rings whose thread ended and none took over
    uint32_t sharers = 0;              // ringsLock: threads given a shared ring, for spreading
    // The owned rings' indexes, [0, ownedCount): posts spread over these (ring 0 while none).
    // Written under ringsLock; read without it (a stale entry still names a ring).
    std::atomic<uint32_t> owned[kMaxRings] = {};
    std::atomic<uint32_t> ownedCount{0};
    // Sockets' posts go on at most this many of the owned rings, owned[0 .. spread); set at
    // creation. The other owners' rings carry only wake-ups; their threads take the port's own
    // queue and the rings of threads that ended.
    uint32_t spread = kMaxRings;
    std::mutex queueLock;  // head, tail: posted completions, finished-at-once ones
    Overlapped* head = nullptr;
    Overlapped* tail = nullptr;
    std::atomic<uint32_t> queued{0};
    std::atomic<uint32_t> wakeups{0};  // posted wake-ups not yet taken
    std::atomic<uint32_t> nextNop{0};  // where the search for a thread to wake starts
    std::mutex waitLock;               // threads sleeping for a shared ring; a notifier takes it
    std::condition_variable waitCv;    // briefly so no wake-up falls between check and wait
    std::atomic<int> sleepers{0};
    std::atomic<bool> watching{false};  // one sleeper sleeps in short steps
    std::atomic<int32_t> aborting{0};   // operations cancelled by a close, completion still due
    // A small ring of no thread's, for messages to the rings (doorbellLock): a thread that takes
    // no completions wakes a ring's sleeping owner through it without entering that ring itself,
    // so the owner hands over what the thread filled. None where the kernel cannot message rings.
    struct io_uring doorbell;
    bool hasDoorbell = false;
    bool deferred = false;  // rings after ring 0 are deferred (set at creation)
    std::mutex doorbellLock;
    // Entries of each ring's submission ring (set at creation; VLT_URING_SQ_ENTRIES makes it
    // small for the tests that fill a ring).
    unsigned sqEntries = kSqEntries;
};

namespace {

std::mutex g_portsLock;
std::unordered_map<uint64_t, UringPort*> g_portBySerial;
uint64_t g_nextSerial = 0;

// The thread's held entries: filled on rings of `port` without entering the kernel, for the
// batch's end or (a thread that takes completions) its next wait. `rings`: one bit per ring;
// `held`: completions taken since.
struct ThreadSubmissions {
    UringPort* port = nullptr;
    uint64_t serial = 0;
    uint64_t rings = 0;
    uint32_t held = 0;
    ~ThreadSubmissions() { uring::EndPostBatch(); }
};
thread_local ThreadSubmissions t_subs;

// The ring this thread takes completions from on `port` (GetCompletion), if any; `owns`: it is
// the thread's own. Given up when the thread ends or turns to another port.
struct ThreadHome {
    UringPort* port = nullptr;
    uint64_t serial = 0;
    Ring* ring = nullptr;
    bool owns = false;
    bool asWorker = false;  // found with a batch open (a worker at the limit of rings shares one)
    void Leave();
    ~ThreadHome() { Leave(); }
};
thread_local ThreadHome t_home;
// The port whose ring this thread is reaping now: refills wait for its return.
thread_local UringPort* t_reaping = nullptr;
// Receives this thread finished at once since it last led its ring (TryReceiveAtOnce).
thread_local uint32_t t_atOnceRun = 0;

bool TakesCompletions(UringPort* port) {
    return t_home.port == port;
}

// True when the calling thread may enter `ring`: any thread a ring that is not deferred, only its
// issuer a deferred one.
bool MayEnter(const Ring* ring) {
    return !ring->deferred || ring->issuer.load() == &t_home;
}

// Makes every filled entry visible to the kernel; returns how many it has not consumed yet. The
// issuer of a deferred ring, which enters next, says so in `submitting` before it lets the lock
// go, so that a closing thread knows whether the kernel may be reading the entries. sqLock held.
unsigned FlushSq(Ring* r) {
    struct io_uring_sq* sq = &r->ring.sq;
    unsigned tail = sq->sqe_tail;
    if (sq->sqe_head != tail) {
        sq->sqe_head = tail;
        io_uring_smp_store_release(sq->ktail, tail);
    }
    const unsigned n = tail - io_uring_smp_load_acquire(sq->khead);
    if (n > 0 && r->deferred && MayEnter(r))
        r->submitting.store(true);
    return n;
}

bool RingDoorbell(UringPort* port, Ring* ring);

// Hands `toSubmit` entries made visible by FlushSq to the kernel. On a deferred ring a thread
// other than its issuer cannot: it wakes the issuer asleep there (the doorbell), and an issuer
// that is awake takes them with its next wait.
void Enter(Ring* ring, unsigned toSubmit) {
    if (toSubmit == 0)
        return;
    if (!MayEnter(ring)) {
        if (ring->inKernel.load())
            RingDoorbell(ring->port, ring);
        return;
    }
    int r;
    do {
        r = io_uring_enter(ring->ring.ring_fd, toSubmit, 0, 0, nullptr);
    } while (r < 0 && CallError(r) == EINTR);
    // EBUSY / EAGAIN: the kernel is short of room for completions; what stays filled goes with
    // the next wait, which reaps first.
    if (ring->deferred)
        ring->submitting.store(false);
}

// Hands every filled entry of `ring` (any thread's) to the kernel. Any thread, no lock held.
void SubmitFilled(Ring* ring) {
    unsigned n;
    {
        std::lock_guard<std::mutex> lock(ring->sqLock);
        n = FlushSq(ring);
    }
    Enter(ring, n);
}

void SubmitRings(UringPort* port, uint64_t rings) {
    for (uint32_t i = 0; rings != 0; ++i, rings >>= 1) {
        if (rings & 1)
            SubmitFilled(port->rings[i]);
    }
}

// A free submission entry; sqLock held. A full ring is handed to the kernel first. A thread that
// may not enter a deferred ring must know there is room (LockPostRing, CancelDeferred): only the
// ring's issuer can make room, and it needs sqLock for that.
struct io_uring_sqe* TakeSqe(Ring* ring) {
    for (;;) {
        struct io_uring_sqe* sqe = io_uring_get_sqe(&ring->ring);
        if (sqe)
            return sqe;
        unsigned n = FlushSq(ring);
        Enter(ring, n);
        if (n == 0 || !MayEnter(ring))
            sched_yield();  // a deferred ring's issuer takes them with its next wait
    }
}

// The cancellations closing threads left for this deferred ring's issuer (the calling thread),
// filled now; the ring is handed to the kernel as often as it takes to find room for them.
void FillCancels(Ring* ring) {
    std::lock_guard<std::mutex> lock(ring->sqLock);
    for (uint64_t data : ring->cancels) {
        struct io_uring_sqe* sqe = TakeSqe(ring);
        io_uring_prep_cancel64(sqe, data, 0);
        io_uring_sqe_set_data64(sqe, kTagIgnore);
    }
    ring->cancels.clear();
    ring->cancelsPending.store(false);
}

// The ring an operation on `fd` goes on: the socket's, so that a socket's completions come back
// to one thread (the ring's owner, whose re-posts go on the same ring with its next wait) and
// sockets spread over the threads.
Ring* PostRing(UringPort* port, int fd) {
    const uint32_t n = std::min(port->ownedCount.load(), port->spread);
    if (n == 0)
        return port->rings[0];
    return port->rings[port->owned[uint32_t(fd) % n].load(std::memory_order_relaxed)];
}

// The ring of PostRing with its sqLock taken: a deferred ring whose issuer gave it up meanwhile
// (no longer among the owned ones) is passed over. A deferred ring with no free entry, filled by
// a thread other than its issuer (a frame of sends to more sockets than the ring has entries,
// its issuer held in a callback), is passed over for ring 0, which any thread may enter: waiting
// for the issuer to make room could wait for ever, as the issuer may be waiting for a lock the
// posting thread holds. The operation records the ring it went on (SetRingOf), so that its
// close cancels it there.
Ring* LockPostRing(UringPort* port, int fd, std::unique_lock<std::mutex>* lock) {
    for (;;) {
        Ring* ring = PostRing(port, fd);
        std::unique_lock<std::mutex> held(ring->sqLock);
        if (ring->dead.load())
            continue;
        if (ring->deferred && !MayEnter(ring) && io_uring_sq_space_left(&ring->ring) == 0) {
            held.unlock();
            ring = port->rings[0];
            held = std::unique_lock<std::mutex>(ring->sqLock);
        }
        *lock = std::move(held);
        return ring;
    }
}

// After filling entries on `ring`: held for the thread's batch or its next wait, or handed over
// now. `send`: a send waits for the batch's end on any thread; a receive or an accept only on a
// thread that takes completions (its next wait is near), so that a frame held up in a callback
// does not hold back what the connection reads meanwhile.
void AfterFill(UringPort* port, Ring* ring, bool send) {
    if (t_reaping == port || (ThreadBatchOpen() && (send || TakesCompletions(port)))) {
        if (t_subs.rings != 0 && t_subs.port != port)
            uring::EndPostBatch();  // one batch per thread and port: another port's goes now
        if (t_subs.rings == 0)
            t_subs.held = 0;
        t_subs.port = port;
        t_subs.serial = port->serial;
        t_subs.rings |= uint64_t(1) << ring->index;
        return;
    }
    SubmitFilled(ring);
}

// What this thread holds for `port` goes now, unless it is about to return a completion inside a
// batch and has held it for fewer than kHold completions.
void SettleHeld(UringPort* port, bool returningCompletion) {
    if (t_subs.rings == 0 || t_subs.port != port)
        return;
    if (returningCompletion && ThreadBatchOpen() && ++t_subs.held < kHold)
        return;
    uint64_t rings = t_subs.rings;
    t_subs.rings = 0;
    t_subs.held = 0;
    SubmitRings(port, rings);
}

// Ends the wait of the thread asleep in `ring`'s kernel with a no-op completion, one in flight at
// a time. False when no thread sleeps there or one is already on its way.
bool WakeRing(Ring* ring) {
    if (ring->deferred)
        return ring->inKernel.load() && RingDoorbell(ring->port, ring);
    if (!ring->inKernel.load() || ring->nopPending.exchange(true))
        return false;
    unsigned n;
    {
        std::lock_guard<std::mutex> lock(ring->sqLock);
        struct io_uring_sqe* sqe = TakeSqe(ring);
        io_uring_prep_nop(sqe);
        io_uring_sqe_set_data64(sqe, kTagWake);
        n = FlushSq(ring);
    }
    Enter(ring, n);
    return true;
}

// Ends the wait of the thread asleep in `ring`'s kernel with a completion sent from the port's
// doorbell ring, so that the calling thread enters no system call on `ring` itself. True when a
// wake-up is on its way (this one or an earlier one).
bool RingDoorbell(UringPort* port, Ring* ring) {
    if (ring->nopPending.exchange(true))
        return true;
    int r;
    {
        std::lock_guard<std::mutex> lock(port->doorbellLock);
        struct io_uring_sqe* sqe = io_uring_get_sqe(&port->doorbell);
        if (!sqe) {
            io_uring_submit(&port->doorbell);
            sqe = io_uring_get_sqe(&port->doorbell);
        }
        r = -EBUSY;
        if (sqe) {
            io_uring_prep_msg_ring(sqe, ring->ring.ring_fd, 0, kTagWake, 0);
            io_uring_sqe_set_data64(sqe, kTagIgnore);
            sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
            do {
                r = io_uring_submit(&port->doorbell);
            } while (r == -EINTR);
        }
        // Only a failed message leaves a completion here.
        struct io_uring_cqe* cqe;
        while (io_uring_peek_cqe(&port->doorbell, &cqe) == 0) {
            if (cqe->res < 0)
                r = cqe->res;
            io_uring_cqe_seen(&port->doorbell, cqe);
        }
    }
    if (r < 0) {
        ring->nopPending.store(false);
        return false;
    }
    return true;
}

// What a thread that takes no completions filled on `ring` during its batch: made visible to the
// kernel and left for the ring's owner, which hands it over with its next wait (so the kernel's
// work on a frame's sends runs on the ring's own thread, in parallel with the other rings', and
// the two threads never wait for each other's hold on the ring); an owner asleep there is woken
// through the doorbell. A ring without a live owner, or a port without a doorbell, gets it now.
void HandOver(UringPort* port, Ring* ring) {
    {
        std::lock_guard<std::mutex> lock(ring->sqLock);
        FlushSq(ring);
    }
    if (!port->hasDoorbell || !ring->owned.load() || ring->orphan.load()) {
        SubmitFilled(ring);
        return;
    }
    if (ring->inKernel.load() && !RingDoorbell(port, ring))
        SubmitFilled(ring);
}

// Someone must come for the port's queued work or a wake-up: a thread sleeping for a shared ring,
// or one asleep in a ring's kernel.
void NotifyWorker(UringPort* port) {
    if (port->sleepers.load() > 0) {
        { std::lock_guard<std::mutex> lock(port->waitLock); }
        port->waitCv.notify_one();
        return;
    }
    const uint32_t count = port->ringCount.load();
    const uint32_t start = port->nextNop.fetch_add(1);
    for (uint32_t i = 0; i < count; ++i) {
        if (WakeRing(port->rings[(start + i) % count]))
            return;
    }
}

void Append(std::mutex& lock, Overlapped*& head, Overlapped*& tail, std::atomic<uint32_t>& queued,
            Overlapped* first, Overlapped* last, uint32_t count) {
    std::lock_guard<std::mutex> guard(lock);
    last->pNext = nullptr;
    if (tail)
        tail->pNext = first;
    else
        head = first;
    tail = last;
    queued.fetch_add(count);
}

Overlapped* Pop(std::mutex& lock, Overlapped*& head, Overlapped*& tail,
                std::atomic<uint32_t>& queued) {
    if (queued.load(std::memory_order_relaxed) == 0)
        return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    Overlapped* op = head;
    if (!op)
        return nullptr;
    head = op->pNext;
    if (!head)
        tail = nullptr;
    queued.fetch_sub(1);
    return op;
}

// Appends finished operations to the port's queue, waking someone for them when `notify`.
void PushCompletions(UringPort* port, Overlapped* first, Overlapped* last, uint32_t count,
                     bool notify) {
    Append(port->queueLock, port->head, port->tail, port->queued, first, last, count);
    if (notify)
        NotifyWorker(port);
}

Overlapped* PopCompletion(UringPort* port) {
    return Pop(port->queueLock, port->head, port->tail, port->queued);
}

bool TakeWakeup(UringPort* port) {
    uint32_t n = port->wakeups.load();
    while (n > 0 && !port->wakeups.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}

// The ring index an operation was filled on (kept behind what the kernel reads in kernelArea).
const size_t kRingSlot = sizeof(Overlapped::kernelArea) - sizeof(uint32_t);
static_assert(sizeof(struct msghdr) <= kRingSlot, "the ring index follows a send's header");
static_assert(sizeof(AcceptArea) <= kRingSlot, "the ring index follows an accept's area");

void SetRingOf(Overlapped* op, const Ring* ring) {
    memcpy(op->kernelArea + kRingSlot, &ring->index, sizeof ring->index);
}

uint32_t RingOf(const Overlapped* op) {
    uint32_t index;
    memcpy(&index, op->kernelArea + kRingSlot, sizeof index);
    return index;
}

// ---- filling entries (the ring's sqLock taken here; the socket's direction lock held by the
// caller). Each returns the ring it filled: this thread's own, or the socket's.

// `pollFirst`: the socket's last receive found less than its buffer, so the kernel waits for
// input before it tries (no attempt that is sure to find nothing).
Ring* FillReceive(UringPort* port, Overlapped* op, bool pollFirst = false) {
    std::unique_lock<std::mutex> lock;
    Ring* ring = LockPostRing(port, op->iSocket, &lock);
    SetRingOf(op, ring);
    ring->receiving.fetch_add(1, std::memory_order_relaxed);
    struct io_uring_sqe* sqe = TakeSqe(ring);
    IoBuffer& b = op->pBuffers[0];
    if (b.length == 0) {
        // A zero-byte receive waits for data (or the peer's close) without taking any.
        io_uring_prep_poll_add(sqe, op->iSocket, POLLIN | POLLRDHUP);
    } else {
        io_uring_prep_recv(sqe, op->iSocket, b.base, b.length, 0);
        if (pollFirst)
            sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
    }
    io_uring_sqe_set_data(sqe, op);
    VLT_HANDED_TO_KERNEL(op);
    return ring;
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

Ring* FillSend(UringPort* port, Overlapped* op) {
    // The first unsent buffer is trimmed in the operation's own copy of the list.
    IoBuffer* first = &op->pBuffers[op->uIndex];
    first->base = static_cast<char*>(first->base) + op->uOffset;
    first->length -= op->uOffset;
    op->uOffset = 0;
    struct msghdr* msg = reinterpret_cast<struct msghdr*>(op->kernelArea);
    memset(msg, 0, sizeof *msg);
    msg->msg_iov = reinterpret_cast<struct iovec*>(first);
    msg->msg_iovlen = std::min<uint32_t>(op->uBufferCount - op->uIndex, IOV_MAX);
    std::unique_lock<std::mutex> lock;
    Ring* ring = LockPostRing(port, op->iSocket, &lock);
    SetRingOf(op, ring);
    struct io_uring_sqe* sqe = TakeSqe(ring);
    if (msg->msg_iovlen == 1) {
        // One piece (most sends): the kernel copies no message header and no vector for it.
        io_uring_prep_send(sqe, op->iSocket, first->base, first->length,
                           MSG_NOSIGNAL | MSG_WAITALL);
    } else {
        io_uring_prep_sendmsg(sqe, op->iSocket, msg, MSG_NOSIGNAL | MSG_WAITALL);
    }
    io_uring_sqe_set_data(sqe, op);
    VLT_HANDED_TO_KERNEL(op);
    return ring;
}

Ring* FillAccept(UringPort* port, Overlapped* op) {
    AcceptArea* area = reinterpret_cast<AcceptArea*>(op->kernelArea);
    memset(&area->remote, 0, sizeof area->remote);
    area->remoteLength = sizeof area->remote;
    std::unique_lock<std::mutex> lock;
    Ring* ring = LockPostRing(port, op->iSocket, &lock);
    SetRingOf(op, ring);
    struct io_uring_sqe* sqe = TakeSqe(ring);
    io_uring_prep_accept(sqe, op->iSocket, reinterpret_cast<struct sockaddr*>(&area->remote),
                         &area->remoteLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    io_uring_sqe_set_data(sqe, op);
    VLT_HANDED_TO_KERNEL(op);
    return ring;
}

Ring* FillAcceptRetry(UringPort* port, Overlapped* op) {
    AcceptArea* area = reinterpret_cast<AcceptArea*>(op->kernelArea);
    area->timeout.tv_sec = area->backoffMs / 1000;
    area->timeout.tv_nsec = (area->backoffMs % 1000) * 1000000;
    std::unique_lock<std::mutex> lock;
    Ring* ring = LockPostRing(port, op->iSocket, &lock);
    SetRingOf(op, ring);
    struct io_uring_sqe* sqe = TakeSqe(ring);
    io_uring_prep_timeout(sqe, &area->timeout, 0, 0);
    io_uring_sqe_set_data64(sqe, uint64_t(uintptr_t(op)) | kTagRetry);
    VLT_HANDED_TO_KERNEL(op);
    return ring;
}

// Waits for the socket to be ready for `events` before the operation is tried again (a kernel
// that answers "would block" for a non-blocking descriptor instead of waiting itself).
Ring* FillPollRetry(UringPort* port, Overlapped* op, unsigned events) {
    std::unique_lock<std::mutex> lock;
    Ring* ring = LockPostRing(port, op->iSocket, &lock);
    SetRingOf(op, ring);
    struct io_uring_sqe* sqe = TakeSqe(ring);
    io_uring_prep_poll_add(sqe, op->iSocket, events);
    io_uring_sqe_set_data64(sqe, uint64_t(uintptr_t(op)) | kTagPoll);
    VLT_HANDED_TO_KERNEL(op);
    return ring;
}

// A result that means "not done, try again" rather than an outcome: the kernel cancelled the
// operation for a reason of its own (the thread that submitted it ended) or had it interrupted.
bool RetryResult(int res) {
    return res == -ECANCELED || res == -EINTR;
}

// ---- completions (the ring's owner, no lock held on entry) -----------------------------------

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
        // Readiness came: the receive is tried again.
        AfterFill(port, FillReceive(port, op), false);
        return;
    }
    if (RetryResult(res)) {
        AfterFill(port, FillReceive(port, op), false);
        return;
    }
    if (res == -EAGAIN) {
        AfterFill(port, FillPollRetry(port, op, POLLIN | POLLRDHUP), false);
        return;
    }
    const bool probe = op->pBuffers[0].length == 0;
    int32_t error = res < 0 ? -res : 0;
    op->uBytes = (res > 0 && !probe) ? uint32_t(res) : 0;
    // A receive that filled its buffer may have left more behind; a shorter one drained the
    // socket (readReady: readLock, this backend's meaning of it).
    st->readReady = probe || res <= 0 || size_t(res) >= op->pBuffers[0].length;
    FinishOperation(op, error, st->key);
    done->Add(op);
    st->readActive = st->readHead;
    if (Overlapped* next = st->readHead) {
        st->readHead = next->pNext;
        if (!st->readHead)
            st->readTail = nullptr;
        AfterFill(port, FillReceive(port, next, !st->readReady), false);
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
            AfterFill(port, FillPollRetry(port, op, POLLOUT), false);
            return;
        }
        if (res < 0) {
            st->sendError.store(-res);
            FinishOperation(op, -res, st->key);
            done->Add(op);
            goto next;
        }
        AdvanceSend(op, size_t(res));
        if (!SendRest(op)) {
            FinishOperation(op, 0, st->key);
            done->Add(op);
            goto next;
        }
        if (res == 0) {
            st->sendError.store(EPIPE);
            FinishOperation(op, EPIPE, st->key);  // the kernel took nothing and said no error
            done->Add(op);
            goto next;
        }
    }
    // The rest (or all, again) goes back to the kernel.
    AfterFill(port, FillSend(port, op), false);
    return;
next:
    if (const int32_t failed = st->sendError.load()) {
        // Behind a failed send the stream has a hole: what waits behind it fails too.
        st->writeActive = nullptr;
        while (Overlapped* behind = st->writeHead) {
            st->writeHead = behind->pNext;
            FinishOperation(behind, failed, st->key);
            done->Add(behind);
        }
        st->writeTail = nullptr;
        return;
    }
    st->writeActive = st->writeHead;
    if (Overlapped* following = st->writeHead) {
        st->writeHead = following->pNext;
        if (!st->writeHead)
            st->writeTail = nullptr;
        if (SendRest(following)) {
            AfterFill(port, FillSend(port, following), false);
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
                    AfterFill(port, FillSend(port, more), false);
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
        AfterFill(port, FillAccept(port, op), false);
        return;
    }
    if (res < 0 && ShortageAcceptError(-res)) {
        // Out of descriptors: back off before the next try, doubling while the shortage lasts.
        area->backoffMs =
            area->backoffMs == 0 ? kRetryFirstMs : std::min(area->backoffMs * 2, kRetryMaxMs);
        AfterFill(port, FillAcceptRetry(port, op), false);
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

void HandleCqe(UringPort* port, Ring* ring, uint64_t data, int res, DoneList* done) {
    if (data < kUserReserved)
        return;  // kTagIgnore
    const uint64_t tag = data & 7;
    Overlapped* op = reinterpret_cast<Overlapped*>(uintptr_t(data & ~uint64_t(7)));
    VLT_BACK_FROM_KERNEL(op);
    if (tag == kTagRetry && res == -ETIME)
        res = 0;
    switch (op->uKind) {
        case kOpReceive:
            if (tag == 0)
                ring->receiving.fetch_sub(1, std::memory_order_relaxed);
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

// The leader's turn (`ring->leading` held): hands over every filled entry of the ring and, when
// nothing is ready, waits up to `waitMs` in the same call; then turns what came into finished
// operations.
void Lead(UringPort* port, Ring* ring, int64_t waitMs, DoneList* done) {
    // Only the issuer waits in a deferred ring (and only its waits run the ring's completion
    // work); another thread reaps what is there.
    const bool issuer = ring->deferred && MayEnter(ring);
    if (issuer && ring->cancelsPending.load())
        FillCancels(ring);
    struct io_uring_cqe* cqes[kReapBatch];
    unsigned n = io_uring_peek_batch_cqe(&ring->ring, cqes, kReapBatch);
    if (ring->deferred && !issuer)
        waitMs = 0;
    if (n == 0) {
        // The flag goes up before the entries are counted: a thread that fills entries after the
        // count (under sqLock) sees it and wakes this one for them (HandOver).
        if (waitMs > 0)
            ring->inKernel.store(true);
        unsigned toSubmit;
        {
            std::lock_guard<std::mutex> lock(ring->sqLock);
            toSubmit = FlushSq(ring);
        }
        if (waitMs > 0) {
            // Queued work or a wake-up that came before the flag was seen has no one to tell.
            if (port->queued.load() == 0 && port->wakeups.load() == 0 && ring->queued.load() == 0) {
                struct __kernel_timespec ts;
                ts.tv_sec = waitMs / 1000;
                ts.tv_nsec = (waitMs % 1000) * 1000000;
                struct io_uring_getevents_arg arg;
                memset(&arg, 0, sizeof arg);
                arg.ts = uint64_t(uintptr_t(&ts));
                unsigned waitFor = 1;
                if (issuer && waitMs * 1000 > kBatchUs &&
                    ring->receiving.load(std::memory_order_relaxed) >= kBatchSockets) {
                    waitFor = kBatchCount;
                    arg.pad = kBatchUs;  // the kernel's batch time-out, in microseconds
                }
                int r = io_uring_enter2(ring->ring.ring_fd, toSubmit, waitFor,
                                        IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG,
                                        reinterpret_cast<sigset_t*>(&arg), sizeof arg);
                (void)r;  // expired, interrupted or short of room: the reap below sees what came
                if (ring->deferred)
                    ring->submitting.store(false);
            } else {
                Enter(ring, toSubmit);
            }
            ring->inKernel.store(false);
        } else if (issuer) {
            // No wait, but the completion work the ring has gathered runs now.
            int r;
            do {
                r = io_uring_enter(ring->ring.ring_fd, toSubmit, 0, IORING_ENTER_GETEVENTS,
                                   nullptr);
            } while (r < 0 && CallError(r) == EINTR);
            ring->submitting.store(false);
        } else {
            Enter(ring, toSubmit);
        }
        n = io_uring_peek_batch_cqe(&ring->ring, cqes, kReapBatch);
    }
    t_reaping = port;
    for (unsigned i = 0; i < n; ++i) {
        uint64_t data = io_uring_cqe_get_data64(cqes[i]);
        int res = cqes[i]->res;
        if (data == kTagWake)
            ring->nopPending.store(false);
        else
            HandleCqe(port, ring, data, res, done);
    }
    io_uring_cq_advance(&ring->ring, n);
    t_reaping = nullptr;
}

// Leads `ring` for one turn without waiting when no other thread does; what came is appended to
// `done`.
void ReapIfFree(UringPort* port, Ring* ring, DoneList* done) {
    if (ring->leading.exchange(true))
        return;
    Lead(port, ring, 0, done);
    ring->leading.store(false);
}

Ring* NewRing(UringPort* port, uint32_t index) {
    Ring* ring = new (std::nothrow) Ring;
    if (!ring)
        return nullptr;
    ring->index = index;
    ring->port = port;
    struct io_uring_params params;
    int r = -EINVAL;
    if (port->deferred && index > 0) {
        // A worker's own ring: its completion work runs only inside the worker's waits, where a
        // batch of it is done at once, and the worker is not woken for each piece. Made disabled,
        // so that the worker that adopts it (Home) becomes its issuer.
        memset(&params, 0, sizeof params);
        params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER |
                       IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED;
        params.cq_entries = kCqEntries;
        r = io_uring_queue_init_params(port->sqEntries, &ring->ring, &params);
        ring->deferred = r >= 0;
    }
    if (r >= 0)
        return ring;
    memset(&params, 0, sizeof params);
    // Cooperative task running: completion work for a thread busy in user space waits for its
    // next system call instead of interrupting it (a sleeping thread is still woken). For a
    // worker that is its next wait; for the ticking thread (a receive it re-posted) the end of
    // its frame at the latest, and what that receive brings is delivered by its next frame.
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN;
    params.cq_entries = kCqEntries;
    r = io_uring_queue_init_params(port->sqEntries, &ring->ring, &params);
    if (r < 0) {
        memset(&params, 0, sizeof params);  // an older kernel without those flags
        r = io_uring_queue_init_params(port->sqEntries, &ring->ring, &params);
    }
    if (r < 0) {
        delete ring;
        errno = CallError(r);
        return nullptr;
    }
    return ring;
}

// This thread's ring on `port`, found on its first call: a ring no thread owns, else a new one,
// else (at the limit, or when the kernel refuses another) a shared one. Only a thread with a
// batch open (a worker, whose posts wait for its next wait) gets a ring of its own: a thread
// that takes completions now and then shares one, so that its ring is never left unreaped when
// it stops.
Ring* Home(UringPort* port) {
    const bool worker = ThreadBatchOpen();
    if (t_home.port == port && (t_home.owns || !worker || t_home.asWorker))
        return t_home.ring;
    t_home.Leave();
    std::lock_guard<std::mutex> lock(port->ringsLock);
    const uint32_t count = port->ringCount.load();
    Ring* ring = nullptr;
    for (uint32_t i = 0; i < count && !ring && worker; ++i) {
        Ring* candidate = port->rings[i];
        if (!candidate->owned.load() && !candidate->dead.load() &&
            (!candidate->deferred || candidate->issuer.load() == nullptr))
            ring = candidate;
    }
    if (worker && !ring && count < kMaxRings && (ring = NewRing(port, count)) != nullptr) {
        port->rings[count] = ring;
        port->ringCount.store(count + 1);
    }
    if (ring && ring->deferred) {
        if (syscall(__NR_io_uring_register, ring->ring.ring_fd, IORING_REGISTER_ENABLE_RINGS,
                    nullptr, 0) == 0) {
            ring->issuer.store(&t_home);
        } else {
            ring->dead.store(true);  // never enabled: no thread could ever submit on it
            ring = nullptr;
        }
    }
    t_home.port = port;
    t_home.serial = port->serial;
    t_home.owns = ring != nullptr;
    t_home.asWorker = worker;
    if (ring) {
        ring->owned.store(true);
        if (ring->orphan.exchange(false))
            port->orphans.fetch_sub(1);
        // In a deferred port ring 0, the one every thread may enter, takes only the posts made
        // while no worker has a deferred ring (its owner reaps them) and is shared by the
        // threads that are not workers; sockets go on the deferred rings.
        if (!(port->deferred && ring->index == 0)) {
            const uint32_t n = port->ownedCount.load();
            port->owned[n].store(ring->index);
            port->ownedCount.store(n + 1);
        }
    } else {
        const uint32_t n = port->ownedCount.load();
        ring = port->rings[n == 0 || port->deferred ? 0 : port->owned[port->sharers++ % n].load()];
    }
    t_home.ring = ring;
    return ring;
}

// The issuer of a deferred ring gives it up (it ends, or turns to another port): nothing more is
// filled on it, what is filled goes to the kernel, and every operation still in it is cancelled,
// with the completion work run here, so that their completions wait in the ring for the other
// threads (they post the operations again on a live ring). No other thread can ever enter it.
void RetireDeferred(Ring* ring) {
    while (ring->leading.exchange(true))
        sched_yield();
    unsigned n;
    {
        std::lock_guard<std::mutex> lock(ring->sqLock);
        ring->dead.store(true);
        // Cancelling everything covers the cancellations closing threads left for it.
        ring->cancels.clear();
        ring->cancelsPending.store(false);
        struct io_uring_sqe* sqe = TakeSqe(ring);
        io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY | IORING_ASYNC_CANCEL_ALL);
        io_uring_sqe_set_data64(sqe, kTagLeave);
        n = FlushSq(ring);
    }
    // Bounded: the cancellation's own completion comes within the first waits; two more calls
    // run the completion work of what it cancelled.
    bool seen = false;
    for (int round = 0, after = 0; round < 50 && after < 2; ++round) {
        struct __kernel_timespec ts;
        ts.tv_sec = 0;
        ts.tv_nsec = seen ? 0 : 1000000;
        struct io_uring_getevents_arg arg;
        memset(&arg, 0, sizeof arg);
        arg.ts = uint64_t(uintptr_t(&ts));
        int r = io_uring_enter2(ring->ring.ring_fd, n, seen ? 0 : 1,
                                IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG,
                                reinterpret_cast<sigset_t*>(&arg), sizeof arg);
        if (r >= 0 || CallError(r) != EINTR)
            n = 0;
        if (seen) {
            ++after;
            continue;
        }
        struct io_uring_cq* cq = &ring->ring.cq;
        const unsigned tail = io_uring_smp_load_acquire(cq->ktail);
        for (unsigned head = *cq->khead; head != tail && !seen; ++head)
            seen = cq->cqes[head & *cq->kring_mask].user_data == kTagLeave;
    }
    ring->submitting.store(false);
    ring->issuer.store(nullptr);
    ring->leading.store(false);
}

void ThreadHome::Leave() {
    if (!port)
        return;
    // The port may be gone (closed before this thread ended): found by serial.
    std::lock_guard<std::mutex> lock(g_portsLock);
    auto it = g_portBySerial.find(serial);
    if (it != g_portBySerial.end() && owns) {
        UringPort* p = it->second;
        {
            std::lock_guard<std::mutex> rings(p->ringsLock);
            ring->owned.store(false);
            const uint32_t n = p->ownedCount.load();
            for (uint32_t i = 0; i < n; ++i) {
                if (p->owned[i].load() == ring->index) {
                    p->owned[i].store(p->owned[n - 1].load());
                    p->ownedCount.store(n - 1);
                    break;
                }
            }
        }
        if (ring->deferred && MayEnter(ring))
            RetireDeferred(ring);
        // What the thread reaped and did not take goes to the port's queue, for the other
        // threads: a ring's own queue is taken only by the threads whose home it is, and an
        // engine's worker ends right after a completion once its stop flag is set.
        Overlapped* first;
        Overlapped* last;
        uint32_t count;
        {
            std::lock_guard<std::mutex> queue(ring->queueLock);
            first = ring->head;
            last = ring->tail;
            count = ring->queued.exchange(0);
            ring->head = ring->tail = nullptr;
        }
        if (first)
            PushCompletions(p, first, last, count, true);
        std::lock_guard<std::mutex> rings(p->ringsLock);
        ring->orphan.store(true);
        p->orphans.fetch_add(1);
    }
    port = nullptr;
    ring = nullptr;
    owns = false;
    asWorker = false;
}

}  // namespace

// ---- probe -----------------------------------------------------------------------------------

static bool g_msgRing = false;  // the kernel posts completions to another ring (set by Available)
// The kernel gives a ring one issuer whose waits run its completion work, and waits with a batch
// time-out (set by Available).
static bool g_deferred = false;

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
            g_msgRing = io_uring_opcode_supported(probe, IORING_OP_MSG_RING);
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
        if (ok && g_msgRing) {
            memset(&params, 0, sizeof params);
            params.flags =
                IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED;
            if (io_uring_queue_init_params(8, &ring, &params) == 0) {
                g_deferred = (params.features & kFeatMinTimeout) != 0 &&
                             getenv("VLT_URING_NO_DEFER") == nullptr;
                io_uring_queue_exit(&ring);
            }
        }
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
    if (const char* entries = getenv("VLT_URING_SQ_ENTRIES")) {
        const long n = strtol(entries, nullptr, 10);
        if (n >= 8 && n <= kSqEntries)
            port->sqEntries = unsigned(n);
    }
    // The rings for the engine's usual count of workers (2 x processors + 2) are made now, so
    // that the port's descriptors are all taken before it serves; a further worker adds one.
    // Ring 0 takes the posts made before any worker takes completions; the first one adopts it.
    // The processors this process may run on (the engine counts its workers from the same set).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    long cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                    : sysconf(_SC_NPROCESSORS_ONLN);
    cpus = std::max<long>(cpus, 1);
    // Sockets go on as many rings as there are processors (at least two): more rings than
    // processors only split the same completions into more, smaller wake-ups.
    port->spread = uint32_t(std::max<long>(2, std::min<long>(cpus, kMaxRings)));
    const uint32_t wanted = uint32_t(std::min<long>(kMaxRings, 2 * cpus + 2));
    // The doorbell first: a deferred ring is entered by its issuer only, so without a doorbell
    // no other thread could wake it.
    port->hasDoorbell = g_msgRing && io_uring_queue_init(8, &port->doorbell, 0) == 0;
    port->deferred = g_deferred && port->hasDoorbell;
    while (port->ringCount.load() < wanted) {
        const uint32_t count = port->ringCount.load();
        port->rings[count] = NewRing(port, count);
        if (!port->rings[count])
            break;
        port->ringCount.store(count + 1);
    }
    if (port->ringCount.load() == 0) {
        int e = errno;
        if (port->hasDoorbell)
            io_uring_queue_exit(&port->doorbell);
        delete port;
        errno = e;
        return nullptr;
    }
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
    if (t_home.port == port) {
        t_home.port = nullptr;
        t_home.ring = nullptr;
        t_home.owns = false;
    }
    for (uint32_t i = 0; i < port->ringCount.load(); ++i) {
        io_uring_queue_exit(&port->rings[i]->ring);
        delete port->rings[i];
    }
    if (port->hasDoorbell)
        io_uring_queue_exit(&port->doorbell);
    delete port;
}

bool AttachSocket(Port* base, SocketState* st, SocketHandle, uintptr_t key) {
    st->port = base;
    st->backend.store(kBackendUring);
    st->key = key;
    st->readActive = nullptr;
    st->writeActive = nullptr;
    st->acceptsActive = 0;
    return true;
}

namespace {

// CancelSocket on a deferred ring, from a thread that is not its issuer (so it cannot enter it),
// with both of `st`'s locks held. Entries of the socket not yet taken by the kernel become no-ops
// (their operations come back aborted, as the socket's generation has moved on), so that none
// is ever issued on the number once it is released; the socket's receive and send in the kernel
// are cancelled by their user data, not by the number, which may be another socket's by the
// time the issuer hands the cancellations over.
void CancelDeferred(Ring* ring, SocketState* st, int fd) {
    unsigned n;
    {
        std::unique_lock<std::mutex> lock(ring->sqLock);
        struct io_uring_sq* sq = &ring->ring.sq;
        // The issuer may be in the call that takes the published entries: wait until it has
        // taken them all or is out of it.
        while (ring->submitting.load() &&
               io_uring_smp_load_acquire(sq->khead) != io_uring_smp_load_acquire(sq->ktail)) {
            lock.unlock();
            sched_yield();
            lock.lock();
        }
        for (unsigned i = io_uring_smp_load_acquire(sq->khead); i != sq->sqe_tail; ++i) {
            struct io_uring_sqe* sqe = &sq->sqes[i & *sq->kring_mask];
            if (sqe->fd != fd || sqe->user_data < kUserReserved)
                continue;
            // Tagged as a wait for readiness, whose result is no outcome: the operation ends
            // aborted (an accept's no-op result would otherwise read as descriptor 0).
            const uint64_t data = sqe->user_data;
            Overlapped* op = reinterpret_cast<Overlapped*>(uintptr_t(data & ~uint64_t(7)));
            if ((data & 7) == 0 && op->uKind == kOpReceive)
                ring->receiving.fetch_sub(1, std::memory_order_relaxed);
            io_uring_prep_nop(sqe);
            io_uring_sqe_set_data64(sqe, (data & ~uint64_t(7)) | kTagPoll);
        }
        for (Overlapped* op : {st->readActive, st->writeActive}) {
            if (!op || RingOf(op) != ring->index)
                continue;
            for (uint64_t tag : {uint64_t(0), kTagPoll}) {
                const uint64_t data = uint64_t(uintptr_t(op)) | tag;
                if (io_uring_sq_space_left(&ring->ring) == 0) {
                    // No room, and only the issuer can make some: it fills this one.
                    ring->cancels.push_back(data);
                    ring->cancelsPending.store(true);
                    continue;
                }
                struct io_uring_sqe* sqe = TakeSqe(ring);
                io_uring_prep_cancel64(sqe, data, 0);
                io_uring_sqe_set_data64(sqe, kTagIgnore);
            }
        }
        n = FlushSq(ring);
        if (n == 0 && ring->cancelsPending.load())
            n = 1;  // nothing new filled, but the issuer must come for the cancellations
    }
    Enter(ring, n);
}

}  // namespace

void CancelSocket(Port* base, SocketState* st, int fd) {
    UringPort* port = static_cast<UringPort*>(base);
    int32_t inKernel =
        (st->readActive ? 1 : 0) + (st->writeActive ? 1 : 0) + int32_t(st->acceptsActive);
    if (inKernel == 0)
        return;
    port->aborting.fetch_add(inKernel);
    // The rings that hold the socket's operations: a listener's accepts may be on any.
    uint64_t rings = 0;
    if (st->acceptsActive > 0)
        rings = ~uint64_t(0) >> (64 - port->ringCount.load());
    if (st->readActive)
        rings |= uint64_t(1) << RingOf(st->readActive);
    if (st->writeActive)
        rings |= uint64_t(1) << RingOf(st->writeActive);
    bool wakeAccepts = false;
    for (uint32_t i = 0; rings != 0; ++i, rings >>= 1) {
        if (!(rings & 1))
            continue;
        Ring* ring = port->rings[i];
        if (!MayEnter(ring)) {
            // A dead ring's operations were cancelled as its issuer left.
            if (!ring->dead.load())
                CancelDeferred(ring, st, fd);
            wakeAccepts = wakeAccepts || st->acceptsActive > 0;
            continue;
        }
        unsigned n;
        {
            std::lock_guard<std::mutex> lock(ring->sqLock);
            // Everything filled so far is handed over first (a post of this socket among it):
            // the kernel takes its descriptor now, before the cancellation and before the
            // number goes.
            Enter(ring, FlushSq(ring));
            struct io_uring_sqe* sqe = TakeSqe(ring);
            io_uring_prep_cancel_fd(sqe, fd, IORING_ASYNC_CANCEL_ALL);
            io_uring_sqe_set_data64(sqe, kTagIgnore);
            n = FlushSq(ring);
        }
        Enter(ring, n);
    }
    // Accepts in a deferred ring cannot be named by the closing thread: shutting the listener
    // down ends them (they fail, and come back aborted).
    if (wakeAccepts)
        shutdown(fd, SHUT_RD);
}

namespace {

bool Deliver(UringPort* port, Overlapped* op, Completion* out) {
    SettleHeld(port, true);
    FillCompletion(op, out);
    errno = out->success ? 0 : out->error;
    return true;
}

// Keeps the first of `done` for the caller and queues the rest on `ring` for its leaders' next
// calls; threads sharing the ring are woken for what is beyond the leader's share.
Overlapped* KeepFirst(UringPort* port, Ring* ring, DoneList* done) {
    Overlapped* op = done->first;
    if (done->count > 1) {
        Append(ring->queueLock, ring->head, ring->tail, ring->queued, op->pNext, done->last,
               done->count - 1);
        if (!t_home.owns) {
            for (uint32_t woken = 0;
                 (woken + 1) * kPerWake + kKeep < done->count && port->sleepers.load() > 0;
                 ++woken) {
                { std::lock_guard<std::mutex> lock(port->waitLock); }
                port->waitCv.notify_one();
            }
        }
    }
    return op;
}

}  // namespace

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
    Ring* home = Home(port);
    // Operations cancelled by a close are still on their way: a drain (0 ms) waits for them a
    // little, so that their records come back instead of being lost with the port.
    const bool drain = timeoutMs == 0;
    if (drain && port->aborting.load() > 0)
        timeoutMs = 200;
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        if (Overlapped* op = Pop(home->queueLock, home->head, home->tail, home->queued))
            return Deliver(port, op, out);
        if (Overlapped* op = PopCompletion(port))
            return Deliver(port, op, out);
        if (TakeWakeup(port)) {
            if (port->wakeups.load() > 0)
                NotifyWorker(port);
            SettleHeld(port, false);
            out->success = true;
            errno = 0;
            return true;
        }
        int64_t wait = std::max<int64_t>(0, deadline - NowMs());
        // A drain reaps every ring, and rings whose thread ended are reaped in short steps.
        const bool others = drain || port->orphans.load() > 0;
        if (others) {
            DoneList done;
            for (uint32_t i = 0; i < port->ringCount.load() && done.count == 0; ++i) {
                Ring* ring = port->rings[i];
                if (ring != home && (drain || ring->orphan.load()))
                    ReapIfFree(port, ring, &done);
            }
            if (done.count > 0)
                return Deliver(port, KeepFirst(port, home, &done), out);
            if (drain)
                wait = std::min<int64_t>(wait, 1);
            else
                wait = std::min(wait, kWatchStepMs);
        }
        if (!home->leading.exchange(true)) {
            // What this thread holds for the ring goes with the wait (the leader hands over
            // every entry); another ring's goes now.
            if (t_subs.port == port && t_subs.rings != 0) {
                uint64_t rest = t_subs.rings & ~(uint64_t(1) << home->index);
                t_subs.rings = 0;
                t_subs.held = 0;
                SubmitRings(port, rest);
            }
            DoneList done;
            t_atOnceRun = 0;
            Lead(port, home, wait, &done);
            home->leading.store(false);
            if (done.count > 0)
                return Deliver(port, KeepFirst(port, home, &done), out);
            if (wait > 0 || (others && deadline > NowMs()))
                continue;  // a wake-up, queued work or an expired wait: look again
        } else if (wait > 0) {
            // Another thread leads the shared ring: what this one holds goes now, then it sleeps
            // until work is queued, a wake-up is posted or the ring is free to lead.
            SettleHeld(port, false);
            const bool watcher = !port->watching.exchange(true);
            std::unique_lock<std::mutex> lock(port->waitLock);
            port->sleepers.fetch_add(1);
            if (port->queued.load() == 0 && port->wakeups.load() == 0 && home->queued.load() == 0 &&
                home->leading.load()) {
                port->waitCv.wait_for(
                    lock, std::chrono::milliseconds(watcher ? std::min(wait, kWatchStepMs) : wait));
            }
            port->sleepers.fetch_sub(1);
            lock.unlock();
            if (watcher)
                port->watching.store(false);
            continue;
        } else if (deadline > NowMs()) {
            continue;
        }
        if (port->queued.load() > 0 || port->wakeups.load() > 0 || home->queued.load() > 0)
            continue;
        SettleHeld(port, false);
        errno = kErrTimeout;
        return false;
    }
}

bool PostCompletion(Port* base, Overlapped* overlapped) {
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
    PushCompletions(port, overlapped, overlapped, 1, true);
    return true;
}

void EndPostBatch() {
    if (t_subs.rings == 0)
        return;
    uint64_t rings = t_subs.rings;
    t_subs.rings = 0;
    t_subs.held = 0;
    std::lock_guard<std::mutex> lock(g_portsLock);
    auto it = g_portBySerial.find(t_subs.serial);
    if (it == g_portBySerial.end())
        return;
    UringPort* port = it->second;
    if (TakesCompletions(port)) {
        SubmitRings(port, rings);
        return;
    }
    for (uint32_t i = 0; rings != 0; ++i, rings >>= 1) {
        if (rings & 1)
            HandOver(port, port->rings[i]);
    }
}

void QueueDone(Port* base, const DoneList& done) {
    if (!done.count)
        return;
    // A thread that takes completions from this port takes these itself with its next call
    // inside its batch; any other thread's need someone to come for them.
    UringPort* port = static_cast<UringPort*>(base);
    const bool own = (TakesCompletions(port) && ThreadBatchOpen()) || t_reaping == port;
    PushCompletions(port, done.first, done.last, done.count, !own);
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

// A receive posted by a worker from its completion handling, on a socket whose last receive
// filled its buffer (or that has had none), is tried at once: the socket most likely holds more.
// Its completion goes on the worker's own ring queue, which its next GetCompletion takes first, so
// a connection that streams is read in one run, as a readiness loop reads it, instead of one buffer
// per round through the kernel (with a window of data in flight that round is what bounds its
// rate). At most kAtOnceRun in a row, then a receive goes through the ring: its other sockets get
// their turn. True when the receive is finished; false when it is still to be filled (nothing
// there: readReady is cleared so that the kernel waits for input first; an error: the kernel
// reports it). readLock held.
bool TryReceiveAtOnce(UringPort* port, SocketState* st, Overlapped* op) {
    const IoBuffer& b = op->pBuffers[0];
    if (!st->readReady || b.length == 0 || t_atOnceRun >= kAtOnceRun || t_home.port != port ||
        !t_home.ring || !ThreadBatchOpen())
        return false;
    ssize_t r;
    do {
        r = VLT_SYS_RECV(op->iSocket, b.base, b.length, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            st->readReady = false;
        return false;
    }
    ++t_atOnceRun;
    op->uBytes = uint32_t(r);
    st->readReady = r == 0 || size_t(r) >= b.length;
    FinishOperation(op, 0, st->key);
    Ring* home = t_home.ring;
    Append(home->queueLock, home->head, home->tail, home->queued, op, op, 1);
    return true;
}

}  // namespace

int32_t PostReceive(SocketState* st, SocketHandle socket, uint32_t* bytes, uint32_t* flags,
                    Overlapped* overlapped) {
    Overlapped* op = overlapped;
    op->iSocket = socket;
    UringPort* port;
    Ring* ring;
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
        if (TryReceiveAtOnce(port, st, op)) {
            if (bytes)
                *bytes = op->uBytes;
            if (flags)
                *flags = 0;
            errno = 0;
            return 0;
        }
        st->readActive = op;
        ring = FillReceive(port, op, !st->readReady);
    }
    AfterFill(port, ring, false);
    errno = kErrIoPending;
    return -1;
}

int32_t PostSend(SocketState* st, SocketHandle socket, const IoBuffer* buffers, uint32_t count,
                 uint32_t* bytes, Overlapped* overlapped) {
    Overlapped* op = overlapped;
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
    Ring* ring;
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
        if (const int32_t failed = st->sendError.load()) {
            ReleaseCopy(op);
            errno = failed;  // a send behind a failed one would reach the peer behind a hole
            return -1;
        }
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
        ring = FillSend(port, op);
    }
    AfterFill(port, ring, true);
    errno = kErrIoPending;
    return -1;
}

int32_t PostAccept(SocketState* st, SocketHandle listener, uint32_t*, Overlapped* overlapped) {
    Overlapped* op = overlapped;
    op->iSocket = listener;
    reinterpret_cast<AcceptArea*>(op->kernelArea)->backoffMs = 0;
    UringPort* port;
    Ring* ring;
    {
        std::lock_guard<std::mutex> lock(st->readLock);
        port = PostingPort(st);
        if (!port)
            return -1;
        op->uKey = st->key;
        op->uSocketGen = st->generation.load();
        ++st->acceptsActive;
        ring = FillAccept(port, op);
    }
    AfterFill(port, ring, false);
    errno = kErrIoPending;
    return -1;
}

}  // namespace uring
}  // namespace port
}  // namespace vlt
