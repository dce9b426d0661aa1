// The completion layer over epoll.
//
// A port has one epoll set per possible waiter (half the processors, rounded up; kMaxShards at
// most), and every socket bound to it is registered once, in the set its descriptor number picks
// (ShardOf), edge-triggered for input and output; the event data carries the descriptor and its
// generation. A report means "something new arrived": the worker that takes it serves both of the
// socket's queues under their locks until a call would block. Between reports the layer remembers
// per direction whether a call is worth making (SocketState::readReady, writeReady), so a receive
// whose predecessor came back shorter than its buffer is queued at once without a call, and no
// socket is ever re-armed. Workers wait on the sets themselves (GetCompletion), perform the ready
// operation and return its completion directly; any worker may serve any socket. Completions made
// anywhere else (operations that finished at once, cancelled ones, PostCompletion) go through the
// port's queue, which GetCompletion serves first; those a worker makes itself while handling a
// completion are kept for that worker's next call, and those a batch of posts makes on another
// thread are queued together when the batch ends (HeldCompletions). One eventfd, in every set and
// exclusive there, wakes one waiting worker when the queue gains work that the posting thread
// will not collect itself; one wake-up is in flight at a time.
//
// A worker that goes to wait takes a set nobody waits on (the one it waited on last, if free), so
// no two waiters ever share a set: two on one set are both woken by a report that only one of
// them takes (with two processors that was a wasted wake-up for about every second input). When
// every set has its waiter, the others sleep on a condition variable (standby) until queued work
// wants sharing or a wake-up is posted. When sets are left without a waiter and no worker rests
// to take them (fewer workers than sets, or all the others busy), the worker going to wait waits
// as the rover instead: on the set of the sets, which reports any set that gains a report; it
// empties each one reported without waiting. One rover at a time; a waiter that leaves to serve
// with no rover and nobody resting wakes another waiter (through the eventfd), which comes back as
// the rover. A worker that leaves a set to serve a report comes back itself; while the sets are
// busy one resting worker keeps the watch (it wakes every kWatchMs and takes a set that has no
// waiter), so that a worker long inside a completion leaves the other sockets unwatched for at
// most that long. When the sets are quiet the watcher rests too, and the next worker to leave a
// set to serve wakes one instead; an idle port wakes nobody.
//
// Per socket there is one queue per direction. An operation posted on an empty queue of a ready
// direction is tried at once under the direction's lock; when the kernel says "would block" it is
// queued and the direction marked not ready. A report marks it ready again under the same lock, so
// no readiness is lost between a failed call and the queueing. A batch past its hand-over time
// (the logic thread's frame with a long tail of sends) queues its sends on ready sockets untried
// instead and, when it ends, queues records of those sockets (HandOverRecord) for the workers,
// which serve each socket's write queue as after a report.
//
// A worker that re-posts a receive from its completion makes it at once while the socket is
// ready, so a connection that streams is read in one run; after kAtOnceRun of them it looks at
// the sets without waiting (LookAround) and serves what they report before the run goes on.
#include <assert.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <vector>

#include "backend.h"
#include "port/port.h"
#include "port/socket_ops.h"
#include "socket_table.h"
#include "sys_calls.h"

static_assert(sizeof(vlt::port::IoBuffer) == sizeof(struct iovec), "IoBuffer is an iovec");
static_assert(offsetof(vlt::port::IoBuffer, base) == offsetof(struct iovec, iov_base), "iovec");
static_assert(offsetof(vlt::port::IoBuffer, length) == offsetof(struct iovec, iov_len), "iovec");

namespace vlt {
namespace port {

namespace {

// Outcome of one attempt at an operation.
enum Attempt { kDone, kAgain, kBackOff };

const uint64_t kWakeTag = ~0ull;

// Accept retries after running out of descriptors: first after kRetryFirstMs, doubling to
// kRetryMaxMs while the shortage lasts.
const int64_t kRetryFirstMs = 5;
const int64_t kRetryMaxMs = 200;

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t EventTag(int fd, uint32_t generation) {
    return (uint64_t(generation) << 32) | uint32_t(fd);
}

struct AcceptRetry {
    int fd;
    uint32_t generation;
    int64_t dueMs;
    int64_t backoffMs;
};

}  // namespace

struct EpollPort;

namespace {

// Open ports by serial, so that a thread ending with kept completions hands them only to a port
// that still exists.
std::mutex g_portsLock;
std::unordered_map<uint64_t, EpollPort*> g_portBySerial;
uint64_t g_nextPortSerial = 0;

// Descriptor table: chunks of states allocated on first use and kept for the process's life.
const int kChunkBits = 10;
const int kChunkSize = 1 << kChunkBits;
const int kChunkCount = 4096;  // descriptors up to 4M
std::atomic<SocketState*> g_chunks[kChunkCount];
std::atomic<int> g_highestFd{-1};

}  // namespace

// One completion port. The epoll sets, the rover's set of them and the eventfd are fixed for its
// life; the queue and the retry list have their own locks, the sets' waiters are counted and
// marked with atomics. Any thread may call GetCompletion and PostCompletion concurrently.
enum { kMaxShards = 64 };
struct EpollPort : Port {
    uint64_t serial = 0;       // unique per port for the process's life
    int shardCount = 1;        // epoll sets; a socket lives in set ShardOf(fd)
    int epollFds[kMaxShards];  // the first shardCount are open; the rest -1
    int wakeFd = -1;           // in every set, exclusive: a wake-up reaches one waiter
    // Bit i: a worker waits on set i (or is on its way in or out). Taken after `waiters` admitted
    // the worker and given back before it leaves `waiters`, so an admitted worker finds one free.
    std::atomic<uint64_t> shardsTaken{0};
    // With more than one set: the set of the sets (each registered edge-triggered, the event
    // data its index) and whether a worker waits on it (the rover).
    int roverFd = -1;
    std::atomic<bool> roverTaken{false};
    std::mutex queueLock;  // guards head, tail
    Overlapped* head = nullptr;
    Overlapped* tail = nullptr;
    std::atomic<uint32_t> queued{0};
    std::atomic<uint32_t> wakeups{0};      // posted wake-ups (null completions) not yet taken
    std::atomic<int> waiters{0};           // threads inside epoll_wait
    std::atomic<bool> wakePending{false};  // the eventfd was written and no waiter has read it
    std::mutex standbyLock;  // workers resting while every set has its waiter; a notifier
    std::condition_variable standbyCv;  // takes it briefly so that no wake-up falls between a
                                        // resting worker's check and its wait
    std::atomic<int> standby{0};
    // Times a waiter left its set to serve reports: how busy the sets are, for the watch.
    std::atomic<uint64_t> emptied{0};
    std::atomic<bool> watchKept{false};  // a resting worker keeps the watch (set under standbyLock)
    uint64_t watchEmptied = 0;           // standbyLock: `emptied` when the watch was last taken
    std::mutex retryLock;                // guards retries
    std::vector<AcceptRetry> retries;
    std::atomic<int64_t> nextRetryMs{INT64_MAX};
};

namespace {

// Completions a thread made itself by posting operations that finished at once, held by that
// thread instead of queued one by one:
// - on a worker of the port (a thread that takes its completions), for its own next
//   GetCompletion, so that a connection that keeps finishing at once stays on one thread with no
//   queue lock and no hand-over; at most kKeep, so that little waits on a worker that is long
//   inside a completion (more go to the queue at once);
// - on any other thread inside a batch of posts (BeginPostBatch, the logic thread's frame), until
//   EndPostBatch queues them together: one queue lock and at most one wake-up for a frame's sends,
//   and no worker taking a send's completion while the posting thread is still inside the send.
// Held completions of one port only; a post on another port hands them over first. A thread that
// ends, and a non-worker that closes a socket, hands them to the port's queue first (if the port
// is still open); one that waits for its operations ends its batch first (port.h). Owned by the
// thread; no lock.
enum { kKeep = 4 };
// After this many receives finished in a worker's posting calls (a connection that streams,
// re-posted from its completions) the worker looks at the sets for reports before it goes on
// (LookAround), so that one busy socket cannot keep it from the others.
enum { kAtOnceRun = 16 };
struct HandOverRecord;
struct HeldCompletions {
    EpollPort* port = nullptr;  // the port the held completions (or this worker's waits) belong to
    uint64_t serial = 0;        // that port's serial: a later port at the same address is not it
    bool worker = false;        // this thread takes completions from `port`
    DoneList list;              // completions, and a non-worker's hand-over records (in order)
    HandOverRecord* filling = nullptr;  // the last record in `list`, while it has room
    uint32_t atOnceReceives = 0;        // a worker's: finished in its posts since it last looked
    ~HeldCompletions();
};
thread_local HeldCompletions t_held;

bool IsWorkerOf(EpollPort* port);
void FlushHeld();

void Wake(EpollPort* port) {
    uint64_t one = 1;
    ssize_t r;
    do {
        r = write(port->wakeFd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

// Wakes a worker waiting in epoll_wait unless a wake-up is on its way already.
void WakePoller(EpollPort* port) {
    if (!port->wakePending.exchange(true))
        Wake(port);
}

// Wakes one resting worker. The lock orders the notification after a resting worker's check.
void NotifyStandby(EpollPort* port) {
    if (port->standby.load() == 0)
        return;
    { std::lock_guard<std::mutex> lock(port->standbyLock); }
    port->standbyCv.notify_one();
}

// The set a worker last waited on, taken again when it is free: the sockets a worker served
// last are the ones whose state it still has in its cache.
thread_local int t_lastShard = 0;

// One bit per set of the port, the mask of shardsTaken's meaningful bits.
uint64_t AllShards(const EpollPort* port) {
    return port->shardCount == 64 ? ~uint64_t(0) : (uint64_t(1) << port->shardCount) - 1;
}

// Takes a set with no waiter for a worker that `waiters` admitted (fewer than shardCount others
// were admitted, and each holds at most one set, so one is free). Returns its index.
int TakeShard(EpollPort* port) {
    const int count = port->shardCount;
    const uint64_t all = AllShards(port);
    uint64_t taken = port->shardsTaken.load();
    for (;;) {
        int want = t_lastShard < count ? t_lastShard : 0;
        if (taken & (uint64_t(1) << want)) {
            const uint64_t free = ~taken & all;
            assert(free != 0);
            want = free ? __builtin_ctzll(free) : 0;
        }
        if (port->shardsTaken.compare_exchange_weak(taken, taken | (uint64_t(1) << want))) {
            t_lastShard = want;
            return want;
        }
    }
}

// How long a watching worker rests before it looks at the epoll sets again.
const int64_t kWatchMs = 1;

// Rests a worker that found a waiter on every set, for at most `wait` ms, unless work came
// meanwhile. While the sets are busy (one was left to serve reports since the watch was last
// taken) and nobody keeps the watch, this worker keeps it for one short rest; its caller then
// takes a set that has no waiter, or rests again. Takes standbyLock.
void Rest(EpollPort* port, int64_t wait) {
    std::unique_lock<std::mutex> lock(port->standbyLock);
    port->standby.fetch_add(1);
    if (port->queued.load() == 0 && port->wakeups.load() == 0 &&
        port->waiters.load() >= port->shardCount) {
        const uint64_t emptied = port->emptied.load();
        if (!port->watchKept.load() && emptied != port->watchEmptied) {
            port->watchKept.store(true);
            port->watchEmptied = emptied;
            port->standbyCv.wait_for(lock, std::chrono::milliseconds(std::min(wait, kWatchMs)));
            // Given up before the caller looks at the set: a worker that leaves it empty from
            // now on either finds no watch kept (and wakes a resting worker) or left it before
            // the caller looks (which takes it).
            port->watchKept.store(false);
        } else {
            port->standbyCv.wait_for(lock, std::chrono::milliseconds(wait));
        }
    }
    port->standby.fetch_sub(1);
}

// Announces queued work (`queued` completions): a worker waiting in epoll_wait is woken (once per
// wake-up in flight); when none waits there, every poller is busy and will look at the queue on
// its return, so a resting worker is woken only for a backlog worth sharing.
const uint32_t kShareBacklog = 16;
void SignalWork(EpollPort* port, uint32_t queued) {
    if (port->waiters.load() > 0)
        WakePoller(port);
    else if (queued > kShareBacklog)
        NotifyStandby(port);
}

// A worker that queues completions on its own port collects them itself on its next call, so it
// wakes another worker only when a backlog builds up that is worth sharing.

// Queues a chain of finished operations (linked through pNext). Any thread; takes the queue lock.
void PushCompletions(EpollPort* port, Overlapped* first, Overlapped* last, uint32_t count) {
    uint32_t before;
    {
        std::lock_guard<std::mutex> lock(port->queueLock);
        last->pNext = nullptr;
        if (port->tail)
            port->tail->pNext = first;
        else
            port->head = first;
        port->tail = last;
        before = port->queued.fetch_add(count);
    }
    if (!IsWorkerOf(port) || before + count > kShareBacklog)
        SignalWork(port, before + count);
}

// A non-worker's held list is for `port` from now on; what was held for another port goes there
// first (a worker of that port is one again at its next GetCompletion there). Takes the ports'
// and the queue's locks only, no socket's: callers may hold a direction lock.
void HoldForPort(EpollPort* port) {
    if (t_held.port == port && t_held.serial == port->serial)
        return;
    FlushHeld();
    t_held.port = port;
    t_held.serial = port->serial;
    t_held.worker = false;
}

void PushCompletion(EpollPort* port, Overlapped* op) {
    const bool same = t_held.port == port && t_held.serial == port->serial;
    if (same && t_held.worker) {
        // A worker holds no more than kKeep: it may be long inside the completion it handles.
        if (t_held.list.count < kKeep) {
            t_held.list.Add(op);
            return;
        }
        PushCompletions(port, op, op, 1);
        return;
    }
    if (ThreadBatchOpen()) {
        HoldForPort(port);
        t_held.list.Add(op);
        return;
    }
    PushCompletions(port, op, op, 1);
}

Overlapped* TakeHeld(EpollPort* port) {
    if (t_held.list.count == 0 || !IsWorkerOf(port))
        return nullptr;
    Overlapped* op = t_held.list.first;
    t_held.list.first = op->pNext;
    if (!t_held.list.first)
        t_held.list.last = nullptr;
    --t_held.list.count;
    return op;
}

// A worker keeps at most kKeep of what it holds; the rest goes to the queue in one step, where
// the other workers may take it.
void ShareHeld(EpollPort* port) {
    if (t_held.list.count <= kKeep)
        return;
    Overlapped* lastKept = t_held.list.first;
    for (int i = 1; i < kKeep; ++i)
        lastKept = lastKept->pNext;
    Overlapped* first = lastKept->pNext;
    Overlapped* last = t_held.list.last;
    uint32_t count = t_held.list.count - kKeep;
    lastKept->pNext = nullptr;
    t_held.list.last = lastKept;
    t_held.list.count = kKeep;
    PushCompletions(port, first, last, count);
}

// Takes one posted wake-up, if any.
bool TakeWakeup(EpollPort* port) {
    uint32_t n = port->wakeups.load();
    while (n > 0 && !port->wakeups.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}

Overlapped* PopCompletion(EpollPort* port) {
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

bool IsWorkerOf(EpollPort* port) {
    return t_held.worker && t_held.port == port && t_held.serial == port->serial;
}

// A batch's sockets whose sends it left to the workers (kOpHandOver), queued on the port like a
// completion; the worker that takes it serves their write queues and frees it. Allocated by the
// posting thread.
enum { kHandOverSockets = 128 };
struct HandOverRecord {
    Overlapped header;  // first: the record travels as an Overlapped
    uint32_t count;
    int fds[kHandOverSockets];
    uint32_t generations[kHandOverSockets];
};

// Frees the hand-over records of a chain of queued operations that nobody will take.
void FreeRecords(Overlapped* op) {
    while (op) {
        Overlapped* next = op->pNext;
        if (op->uKind == kOpHandOver)
            free(op);
        op = next;
    }
}

// Hands this thread's held completions to their port's queue, if that port is still open.
void FlushHeld() {
    t_held.filling = nullptr;  // queued with the rest: a worker may take it from now on
    if (t_held.list.count == 0)
        return;
    DoneList list = t_held.list;
    t_held.list = DoneList();
    const bool worker = t_held.worker;
    t_held.worker = false;  // queued as by a non-worker: wakes a waiting worker
    std::lock_guard<std::mutex> lock(g_portsLock);
    auto it = g_portBySerial.find(t_held.serial);
    if (it != g_portBySerial.end())
        PushCompletions(it->second, list.first, list.last, list.count);
    else
        FreeRecords(list.first);
    t_held.worker = worker;
}

HeldCompletions::~HeldCompletions() {
    worker = false;
    FlushHeld();
}

// A send's buffer list copied out of the caller's array lives in the operation or on the heap;
// the heap copy is released when the operation leaves its queue.
void ReleaseSendCopy(Overlapped* op) {
    if (op->uKind == kOpSend && op->pBuffers != op->inlineBuffers && op->pBuffers != nullptr) {
        free(op->pBuffers);
    }
    op->pBuffers = nullptr;
}

void Finish(Overlapped* op, int32_t error, uintptr_t key) {
    op->iError = error;
    op->uKey = key;
    if (error != 0)
        op->uBytes = 0;
    ReleaseSendCopy(op);
}

// The set a socket's number is registered in. Numbers are handed out lowest first, so the
// sockets of a port spread evenly over its sets.
int ShardOf(const EpollPort* port, int fd) {
    return fd % port->shardCount;
}

// Registers a socket's (new) file in its set of `port`, edge-triggered, both directions ready until
// a call says otherwise. Both locks held.
bool Register(SocketState* st, EpollPort* port, int fd, int op) {
    st->readReady = true;
    st->writeReady = true;
    st->peerClosed = false;
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = EventTag(fd, st->generation.load());
    return VLT_SYS_EPOLL_CTL(port->epollFds[ShardOf(port, fd)], op, fd, &ev) == 0;
}

// After a receive that finished: one shorter than its buffer emptied the kernel's queue, so the
// next one waits for a report instead of trying. Not after the peer's close, which stays readable.
void NoteReceived(SocketState* st, const Overlapped* op) {
    if (op->uKind == kOpReceive && op->iError == 0 && op->uBytes > 0 &&
        op->uBytes < op->pBuffers[0].length && !st->peerClosed)
        st->readReady = false;
}

Attempt PerformReceive(int fd, Overlapped* op) {
    IoBuffer& b = op->pBuffers[0];
    for (;;) {
        ssize_t n;
        if (b.length == 0) {
            // A zero-byte receive waits for data (or the peer's close) without taking any.
            char probe;
            n = VLT_SYS_RECV(fd, &probe, 1, MSG_PEEK);
            if (n > 0)
                n = 0;
        } else {
            n = VLT_SYS_RECV(fd, b.base, b.length, 0);
        }
        if (n >= 0) {
            op->uBytes = uint32_t(n);
            op->iError = 0;
            return kDone;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return kAgain;
        op->iError = errno;
        return kDone;
    }
}

Attempt PerformSend(int fd, Overlapped* op) {
    enum { kBatch = 64 };
    struct iovec iov[kBatch];
    while (op->uIndex < op->uBufferCount) {
        uint32_t n = 0;
        for (uint32_t i = op->uIndex; i < op->uBufferCount && n < kBatch; ++i) {
            const IoBuffer& b = op->pBuffers[i];
            size_t skip = (i == op->uIndex) ? op->uOffset : 0;
            if (b.length - skip == 0)
                continue;
            iov[n].iov_base = static_cast<char*>(b.base) + skip;
            iov[n].iov_len = b.length - skip;
            ++n;
        }
        if (n == 0) {
            op->uIndex = op->uBufferCount;
            break;
        }
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        ssize_t sent = VLT_SYS_SENDMSG(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return kAgain;
            op->iError = errno;
            return kDone;
        }
        AdvanceSend(op, size_t(sent));
    }
    op->iError = 0;
    return kDone;
}

void FillAcceptAddresses(Overlapped* op, const struct sockaddr_in& remote) {
    if (!op->pAddresses)
        return;
    char* out = static_cast<char*>(op->pAddresses);
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    socklen_t len = sizeof local;
    getsockname(op->iAccepted, reinterpret_cast<struct sockaddr*>(&local), &len);
    if (op->uLocalLength > 0) {
        memset(out, 0, op->uLocalLength);
        memcpy(out, &local, std::min<size_t>(sizeof local, op->uLocalLength));
    }
    if (op->uRemoteLength > 0) {
        memset(out + op->uLocalLength, 0, op->uRemoteLength);
        memcpy(out + op->uLocalLength, &remote, std::min<size_t>(sizeof remote, op->uRemoteLength));
    }
}

// Called with the listener's readLock held. Takes the pre-created socket's locks to move the
// connection onto its number, so that it cannot be closed or reused meanwhile.
Attempt PerformAccept(int listener, Overlapped* op) {
    for (;;) {
        struct sockaddr_in remote;
        memset(&remote, 0, sizeof remote);
        socklen_t len = sizeof remote;
        int fd = VLT_SYS_ACCEPT4(listener, reinterpret_cast<struct sockaddr*>(&remote), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e == EINTR || TransientAcceptError(e))
                continue;
            if (e == EAGAIN || e == EWOULDBLOCK)
                return kAgain;
            if (ShortageAcceptError(e))
                return kBackOff;
            op->iError = e;
            return kDone;
        }
        MoveAccepted(op, fd, &remote, sizeof remote);
        return kDone;
    }
}

Attempt PerformRead(int fd, Overlapped* op) {
    return op->uKind == kOpAccept ? PerformAccept(fd, op) : PerformReceive(fd, op);
}

void ScheduleAcceptRetry(EpollPort* port, int fd, uint32_t generation, int64_t backoffMs) {
    int64_t due = NowMs() + backoffMs;
    {
        std::lock_guard<std::mutex> lock(port->retryLock);
        port->retries.push_back(AcceptRetry{fd, generation, due, backoffMs});
    }
    int64_t cur = port->nextRetryMs.load();
    while (due < cur && !port->nextRetryMs.compare_exchange_weak(cur, due)) {
    }
}

// Serves the read queue of `fd` after a report (`ready`: it said readable; `hangup`: it said the
// peer closed or the socket failed) or an accept retry: performs queued operations while the
// direction is ready. Any worker; takes the socket's readLock.
void ServeRead(int fd, uint32_t generation, DoneList* done, bool ready, bool hangup,
               int64_t retryBackoffMs) {
    SocketState* st = FindSocketState(fd);
    if (!st)
        return;
    std::lock_guard<std::mutex> lock(st->readLock);
    if (!st->open.load() || st->generation.load() != generation || !st->port)
        return;
    if (retryBackoffMs > 0)
        st->acceptRetryScheduled = false;
    if (hangup)
        st->peerClosed = true;
    if (ready)
        st->readReady = true;
    while (st->readReady && st->readHead) {
        Overlapped* op = st->readHead;
        Attempt a = PerformRead(fd, op);
        if (a == kAgain) {
            st->readReady = false;
            break;
        }
        if (a == kBackOff) {
            // While out of descriptors only the retry timer brings the listener back.
            if (!st->acceptRetryScheduled) {
                st->acceptRetryScheduled = true;
                int64_t next =
                    retryBackoffMs > 0 ? std::min(retryBackoffMs * 2, kRetryMaxMs) : kRetryFirstMs;
                ScheduleAcceptRetry(static_cast<EpollPort*>(st->port), fd, generation, next);
            }
            break;
        }
        st->readHead = op->pNext;
        if (!st->readHead)
            st->readTail = nullptr;
        NoteReceived(st, op);
        Finish(op, op->iError, st->key);
        done->Add(op);
    }
}

// Records a failed send and fails every send queued behind it with its error: the stream has a
// hole, so none of their bytes may reach the peer. writeLock held.
void FailSendsBehind(SocketState* st, int32_t error, DoneList* done) {
    st->sendError.store(error);
    while (Overlapped* behind = st->writeHead) {
        st->writeHead = behind->pNext;
        Finish(behind, error, st->key);
        done->Add(behind);
    }
    st->writeTail = nullptr;
}

// Serves the write queue of `fd` after a report (`ready`: it said writable or failed) while the
// direction is ready. Any worker; takes the socket's writeLock.
void ServeWrite(int fd, uint32_t generation, DoneList* done, bool ready) {
    SocketState* st = FindSocketState(fd);
    if (!st)
        return;
    std::lock_guard<std::mutex> lock(st->writeLock);
    if (!st->open.load() || st->generation.load() != generation || !st->port)
        return;
    if (ready)
        st->writeReady = true;
    while (st->writeReady && st->writeHead) {
        Overlapped* op = st->writeHead;
        if (PerformSend(fd, op) == kAgain) {
            st->writeReady = false;
            break;
        }
        st->writeHead = op->pNext;
        if (!st->writeHead)
            st->writeTail = nullptr;
        Finish(op, op->iError, st->key);
        done->Add(op);
        if (op->iError != 0) {
            FailSendsBehind(st, op->iError, done);
            break;
        }
    }
}

// Serves the sockets of a hand-over record as after a report that they are writable (a socket
// closed since, or whose number was reused, is passed over) and frees the record. Any worker.
void ServeHandedOver(Overlapped* op, DoneList* done) {
    HandOverRecord* record = reinterpret_cast<HandOverRecord*>(op);
    for (uint32_t i = 0; i < record->count; ++i)
        ServeWrite(record->fds[i], record->generations[i], done, false);
    free(record);
}

// Notes `fd` (writeLock held, `generation` read under it) in this non-worker's current hand-over
// record for `port`, starting a record when it has none with room. False when no record could be
// allocated: the caller then makes the send itself.
bool NoteHandOver(EpollPort* port, int fd, uint32_t generation) {
    HoldForPort(port);
    HandOverRecord* record = t_held.filling;
    if (!record || record->count == kHandOverSockets) {
        record = static_cast<HandOverRecord*>(malloc(sizeof(HandOverRecord)));
        if (!record)
            return false;
        memset(&record->header, 0, sizeof record->header);
        record->header.uKind = kOpHandOver;
        record->count = 0;
        t_held.list.Add(&record->header);
        t_held.filling = record;
    }
    record->fds[record->count] = fd;
    record->generations[record->count] = generation;
    ++record->count;
    return true;
}

// Runs the accept retries that are due. Only one thread at a time (try_lock); others carry on.
void RunDueRetries(EpollPort* port, DoneList* done) {
    int64_t now = NowMs();
    if (port->nextRetryMs.load() > now)
        return;
    std::vector<AcceptRetry> due;
    {
        std::unique_lock<std::mutex> lock(port->retryLock, std::try_to_lock);
        if (!lock.owns_lock())
            return;
        int64_t next = INT64_MAX;
        for (size_t i = 0; i < port->retries.size();) {
            if (port->retries[i].dueMs <= now) {
                due.push_back(port->retries[i]);
                port->retries[i] = port->retries.back();
                port->retries.pop_back();
            } else {
                next = std::min(next, port->retries[i].dueMs);
                ++i;
            }
        }
        port->nextRetryMs.store(next);
    }
    for (const AcceptRetry& r : due)
        ServeRead(r.fd, r.generation, done, true, false, r.backoffMs);
}

// One report of a socket: both directions are examined (each under its own lock, which also
// checks the generation, so a report of a closed number that was reused is dropped).
void HandleEvent(const struct epoll_event& ev, DoneList* done) {
    int fd = int(uint32_t(ev.data.u64));
    uint32_t generation = uint32_t(ev.data.u64 >> 32);
    const uint32_t failed = EPOLLHUP | EPOLLERR;
    if (ev.events & (EPOLLIN | EPOLLRDHUP | failed))
        ServeRead(fd, generation, done, true, (ev.events & (EPOLLRDHUP | failed)) != 0, 0);
    if (ev.events & (EPOLLOUT | failed))
        ServeWrite(fd, generation, done, true);
}

// Serves `n` reports taken from one of the port's sets. Returns how many were sockets' (not the
// wake-up's). Any worker.
int HandleReports(EpollPort* port, const struct epoll_event* events, int n, DoneList* done) {
    int sockets = 0;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeTag) {
            uint64_t v;
            while (read(port->wakeFd, &v, sizeof v) < 0 && errno == EINTR) {
            }
            // Cleared after the read: a post that found it set before has queued its work
            // already, and the waiter's loop looks at the queue next.
            port->wakePending.store(false);
            continue;
        }
        HandleEvent(events[i], done);
        ++sockets;
    }
    return sockets;
}

enum { kMaxEvents = 16 };  // reports taken per call: one call for a burst of input

// The rover's share of a wait: the set of sets reported `count` sets that gained reports; each
// is emptied without waiting, a set with a waiter of its own included (a report that waiter is
// just leaving for would otherwise stay in a set nobody watches). Returns the sockets' reports
// served.
int DrainSets(EpollPort* port, const struct epoll_event* sets, int count, DoneList* done) {
    int served = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = port->epollFds[sets[i].data.u32];
        struct epoll_event events[kMaxEvents];
        int n;
        do {
            n = epoll_wait(fd, events, kMaxEvents, 0);
            if (n > 0)
                served += HandleReports(port, events, n, done);
        } while (n == kMaxEvents);
    }
    return served;
}

int SocketReports(const struct epoll_event* events, int n) {
    int sockets = 0;
    for (int i = 0; i < n; ++i)
        sockets += events[i].data.u64 != kWakeTag;
    return sockets;
}

// One wait of an admitted worker (`waiters` counts it): it takes a set nobody waits on and waits
// there. When other sets have no waiter either and no resting worker could take them, it waits
// as the port's rover on all of them instead (one rover at a time), so that a port with fewer
// workers than sets leaves no socket unwatched. Serves what it took. Returns the number of
// sockets' reports (0 after a time-out or a wake-up), or -1 with errno set.
int WaitForReports(EpollPort* port, int timeoutMs, DoneList* done) {
    t_held.atOnceReceives = 0;
    const int shard = TakeShard(port);
    const bool rover = (~port->shardsTaken.load() & AllShards(port)) != 0 &&
                       port->standby.load() == 0 && !port->roverTaken.exchange(true);
    int n = 0;
    static_assert(int(kMaxShards) >= int(kMaxEvents), "room for either wait");
    struct epoll_event events[kMaxShards];
    // Re-checked after announcing the wait: a completion queued before the announcement is
    // seen here, one queued after it sends a wake-up.
    if (port->queued.load() == 0 && port->wakeups.load() == 0) {
        if (rover)
            n = epoll_wait(port->roverFd, events, kMaxShards, timeoutMs);
        else
            n = epoll_wait(port->epollFds[shard], events, kMaxEvents, timeoutMs);
    }
    if (n < 0 && errno == EINTR)
        n = 0;
    const int e = errno;
    if (rover)
        port->roverTaken.store(false);
    port->shardsTaken.fetch_and(~(uint64_t(1) << shard));
    port->waiters.fetch_sub(1);
    if (n < 0) {
        errno = e;
        return -1;
    }
    bool handOff = false;
    if (n > 0) {
        // The set it leaves to serve is watched by nobody now. A resting worker is woken to take
        // it, unless one keeps the watch already (one whose wait ended empty is back at once).
        // With no resting worker and no rover, a waiter on another set is woken to come back as
        // the rover (not for a wake-up alone: that waiter would pass the same on).
        port->emptied.fetch_add(1);
        if (port->standby.load() > 0) {
            if (!port->watchKept.load())
                NotifyStandby(port);
        } else {
            handOff = port->shardCount > 1 && (rover || SocketReports(events, n) > 0);
        }
    }
    const int served =
        rover ? DrainSets(port, events, n, done) : HandleReports(port, events, n, done);
    // After the rover's emptying of the sets, which would otherwise read the wake-up itself.
    if (handOff && !port->roverTaken.load() && port->waiters.load() > 0)
        WakePoller(port);
    return served;
}

// A worker at the end of a run of receives made at once takes what the sets report now, without
// waiting, and holds it behind what it holds already; not when every set has a waiter of its own
// (they take the reports). The count starts again either way.
void LookAround(EpollPort* port) {
    t_held.atOnceReceives = 0;
    if (port->waiters.fetch_add(1) >= port->shardCount) {
        port->waiters.fetch_sub(1);
        return;
    }
    DoneList reported;
    if (WaitForReports(port, 0, &reported) <= 0)
        return;
    for (Overlapped* op = reported.first; op;) {
        Overlapped* next = op->pNext;
        t_held.list.Add(op);
        op = next;
    }
}

void FillCompletion(Overlapped* op, Completion* out) {
    out->overlapped = op;
    out->bytes = op->iError == 0 ? op->uBytes : 0;
    out->key = op->uKey;
    out->success = op->iError == 0;
    out->error = op->iError;
}

}  // namespace

// ---- shared by both backends ------------------------------------------------------------------

bool TransientAcceptError(int e) {
    switch (e) {
        // The connection died in the backlog, or a network error was passed on: the next
        // connection in the backlog may be fine.
        case ECONNABORTED:
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETDOWN:
        case ENETUNREACH:
        case EPERM:
            return true;
        default:
            return false;
    }
}

bool ShortageAcceptError(int e) {
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

void FinishOperation(Overlapped* op, int32_t error, uintptr_t key) {
    Finish(op, error, key);
}

void AdvanceSend(Overlapped* op, size_t sent) {
    op->uBytes += uint32_t(sent);
    while (op->uIndex < op->uBufferCount) {
        size_t rest = op->pBuffers[op->uIndex].length - op->uOffset;
        if (sent < rest) {
            op->uOffset += sent;
            break;
        }
        sent -= rest;
        op->uOffset = 0;
        ++op->uIndex;
    }
}

void MoveAccepted(Overlapped* op, int fd, const void* remote, uint32_t remoteLength) {
    op->uBytes = 0;
    SocketState* target = FindSocketState(op->iAccepted);
    if (!target) {
        close(fd);
        op->iError = EBADF;
        return;
    }
    std::lock_guard<std::mutex> r(target->readLock);
    std::lock_guard<std::mutex> w(target->writeLock);
    if (!target->open.load() || target->generation.load() != op->uAcceptedGen) {
        // The pre-created socket was closed while the accept waited: its number may belong
        // to someone else now. The connection is dropped.
        close(fd);
        op->iError = EBADF;
        return;
    }
    int r2;
    do {
        r2 = dup3(fd, op->iAccepted, O_CLOEXEC);
    } while (r2 < 0 && (errno == EINTR || errno == EBUSY));
    int e = errno;
    close(fd);
    if (r2 < 0) {
        op->iError = e;
        return;
    }
    if (target->port && target->port->backend == kBackendEpoll) {
        // The number now names a new file: register that one in the bound port's set.
        Register(target, static_cast<EpollPort*>(target->port), op->iAccepted, EPOLL_CTL_ADD);
    }
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    memcpy(&peer, remote, std::min<size_t>(remoteLength, sizeof peer));
    FillAcceptAddresses(op, peer);
    op->iError = 0;
}

// ---- descriptor table ------------------------------------------------------------------------

SocketState* FindSocketState(int fd) {
    if (fd < 0 || (fd >> kChunkBits) >= kChunkCount)
        return nullptr;
    SocketState* chunk = g_chunks[fd >> kChunkBits].load(std::memory_order_acquire);
    return chunk ? &chunk[fd & (kChunkSize - 1)] : nullptr;
}

SocketState* GetSocketState(int fd) {
    if (fd < 0 || (fd >> kChunkBits) >= kChunkCount)
        return nullptr;
    std::atomic<SocketState*>& slot = g_chunks[fd >> kChunkBits];
    SocketState* chunk = slot.load(std::memory_order_acquire);
    if (!chunk) {
        SocketState* fresh = new (std::nothrow) SocketState[kChunkSize];
        if (!fresh)
            return nullptr;
        if (slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel))
            chunk = fresh;
        else
            delete[] fresh;
    }
    int high = g_highestFd.load();
    while (fd > high && !g_highestFd.compare_exchange_weak(high, fd)) {
    }
    return &chunk[fd & (kChunkSize - 1)];
}

namespace {

// With both locks held: takes every queued operation off the socket, finished with `error`.
void DrainQueues(SocketState* st, int32_t error, DoneList* done) {
    for (Overlapped** head : {&st->readHead, &st->writeHead}) {
        while (Overlapped* op = *head) {
            *head = op->pNext;
            Finish(op, error, st->key);
            done->Add(op);
        }
    }
    st->readTail = nullptr;
    st->writeTail = nullptr;
}

}  // namespace

// With both locks held: the socket leaves its port. An io_uring port cancels what is in flight.
void Unbind(SocketState* st, int fd) {
    Port* port = st->port;
    if (port && port->backend == kBackendUring)
        uring::CancelSocket(port, st, fd);
    st->readActive = nullptr;
    st->writeActive = nullptr;
    st->acceptsActive = 0;
    st->port = nullptr;
    st->backend.store(0);
}

bool OpenSocketState(int fd, bool blocking) {
    SocketState* st = GetSocketState(fd);
    if (!st)
        return false;
    DoneList stale;
    Port* stalePort;
    {
        std::lock_guard<std::mutex> r(st->readLock);
        std::lock_guard<std::mutex> w(st->writeLock);
        stalePort = st->port;
        DrainQueues(st, kErrAborted, &stale);
        st->generation.fetch_add(1);
        st->open.store(true);
        st->userBlocking.store(blocking);
        Unbind(st, fd);
        st->key = 0;
        st->acceptRetryScheduled = false;
        st->readReady = true;
        st->writeReady = true;
        st->peerClosed = false;
        st->sendError.store(0);
    }
    if (stale.count && stalePort)
        QueueCompletions(stalePort, stale);
    return true;
}

int CloseSocketState(int fd) {
    // A thread closing inside its batch may wait for the socket's operations next: what it holds
    // goes to the queue first.
    if (!t_held.worker)
        FlushHeld();
    SocketState* st = FindSocketState(fd);
    if (!st || !st->open.load())
        return close(fd);
    DoneList aborted;
    Port* port;
    int result;
    {
        // Holding both locks waits out any worker inside I/O on the descriptor; the number is
        // closed before they are released, so a new socket that gets it re-opens this state only
        // after the queues are empty and the generation has moved on. Operations the kernel
        // holds (io_uring) are cancelled first and come back aborted through their port.
        std::lock_guard<std::mutex> r(st->readLock);
        std::lock_guard<std::mutex> w(st->writeLock);
        port = st->port;
        DrainQueues(st, kErrAborted, &aborted);
        st->open.store(false);
        st->generation.fetch_add(1);
        if (port && port->backend == kBackendEpoll) {
            EpollPort* ep = static_cast<EpollPort*>(port);
            VLT_SYS_EPOLL_CTL(ep->epollFds[ShardOf(ep, fd)], EPOLL_CTL_DEL, fd, nullptr);
        }
        Unbind(st, fd);
        // Not retried on EINTR: the number is released whatever close() reports.
        result = close(fd);
    }
    if (aborted.count && port)
        QueueCompletions(port, aborted);
    return result;
}

void ReleasePortSockets(Port* port) {
    // Unbind every socket still bound here: later posts on them fail instead of reaching a
    // freed port. Their queued operations are dropped, as are queued completions.
    int high = g_highestFd.load();
    for (int fd = 0; fd <= high; ++fd) {
        SocketState* st = FindSocketState(fd);
        if (!st)
            continue;
        std::lock_guard<std::mutex> r(st->readLock);
        std::lock_guard<std::mutex> w(st->writeLock);
        if (st->port != port)
            continue;
        DoneList dropped;
        DrainQueues(st, kErrAborted, &dropped);
        Unbind(st, fd);
    }
}

void QueueCompletions(Port* port, const DoneList& done) {
    if (done.count == 0)
        return;
    if (port->backend == kBackendUring)
        uring::QueueDone(port, done);
    else
        epoll::QueueDone(port, done);
}

// ---- ports -----------------------------------------------------------------------------------

namespace epoll {

Port* CreatePort() {
    EpollPort* port = new (std::nothrow) EpollPort;
    if (!port)
        return nullptr;
    // The processors this process may run on, not the machine's: more waiters than that only
    // take turns at the sets.
    cpu_set_t allowed;
    long cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                    : sysconf(_SC_NPROCESSORS_ONLN);
    port->shardCount = int(std::min<long>(kMaxShards, std::max<long>(1, (cpus + 1) / 2)));
    for (int& fd : port->epollFds)
        fd = -1;
    {
        std::lock_guard<std::mutex> lock(g_portsLock);
        port->serial = ++g_nextPortSerial;
        g_portBySerial[port->serial] = port;
    }
    port->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    bool made = port->wakeFd >= 0;
    for (int i = 0; made && i < port->shardCount; ++i) {
        port->epollFds[i] = epoll_create1(EPOLL_CLOEXEC);
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        // Exclusive: a wake-up goes to one set with a waiter (or stays ready in every set while
        // none has one), never to a waiter of each.
        ev.events = EPOLLIN | (port->shardCount > 1 ? uint32_t(EPOLLEXCLUSIVE) : 0u);
        ev.data.u64 = kWakeTag;
        made = port->epollFds[i] >= 0 &&
               epoll_ctl(port->epollFds[i], EPOLL_CTL_ADD, port->wakeFd, &ev) == 0;
    }
    if (made && port->shardCount > 1) {
        port->roverFd = epoll_create1(EPOLL_CLOEXEC);
        made = port->roverFd >= 0;
        for (int i = 0; made && i < port->shardCount; ++i) {
            struct epoll_event ev;
            memset(&ev, 0, sizeof ev);
            ev.events = EPOLLIN | EPOLLET;
            ev.data.u32 = uint32_t(i);
            made = epoll_ctl(port->roverFd, EPOLL_CTL_ADD, port->epollFds[i], &ev) == 0;
        }
    }
    if (!made) {
        int e = errno;
        epoll::ClosePort(port);
        errno = e;
        return nullptr;
    }
    return port;
}

void ClosePort(Port* base) {
    EpollPort* port = static_cast<EpollPort*>(base);
    if (!port)
        return;
    ReleasePortSockets(port);
    if (port->roverFd >= 0)
        close(port->roverFd);
    for (int fd : port->epollFds)
        if (fd >= 0)
            close(fd);
    if (port->wakeFd >= 0)
        close(port->wakeFd);
    {
        std::lock_guard<std::mutex> lock(g_portsLock);
        g_portBySerial.erase(port->serial);
    }
    FreeRecords(port->head);  // queued completions are dropped; the layer's own records freed
    if (t_held.port == port) {
        FreeRecords(t_held.list.first);
        t_held.port = nullptr;
        t_held.worker = false;
        t_held.list = DoneList();
        t_held.filling = nullptr;
    }
    delete port;
}

bool AttachSocket(Port* base, SocketState* st, SocketHandle socket, uintptr_t key) {
    EpollPort* port = static_cast<EpollPort*>(base);
    if (!Register(st, port, socket, EPOLL_CTL_ADD))
        return false;
    st->port = port;
    st->backend.store(kBackendEpoll);
    st->key = key;
    return true;
}

bool GetCompletion(Port* base, uint32_t timeoutMs, Completion* out) {
    EpollPort* port = static_cast<EpollPort*>(base);
    out->overlapped = nullptr;
    out->bytes = 0;
    out->key = 0;
    out->success = false;
    out->error = 0;
    if (!port) {
        errno = EINVAL;
        return false;
    }
    if (!IsWorkerOf(port)) {
        // Kept completions of a port this thread served before go back to that port's queue.
        FlushHeld();
        t_held.port = port;
        t_held.serial = port->serial;
        t_held.worker = true;
    }
    const int64_t deadline = NowMs() + timeoutMs;
    // Several reports per wait, served in turn: one call for a burst of input. What they finish
    // beyond the worker's own share goes to the queue for the others (ShareHeld).
    for (;;) {
        if (t_held.atOnceReceives >= kAtOnceRun)
            LookAround(port);
        ShareHeld(port);
        Overlapped* op = TakeHeld(port);
        if (!op) {
            op = PopCompletion(port);
            // A backlog is shared: the next waiting worker takes the next one.
            uint32_t left = op ? port->queued.load(std::memory_order_relaxed) : 0;
            if (left > kShareBacklog)
                SignalWork(port, left);
        }
        if (!op && TakeWakeup(port)) {
            // Wake-ups posted together are passed on one by one: each waiting worker takes one.
            if (port->wakeups.load() > 0) {
                if (port->waiters.load() > 0)
                    WakePoller(port);
                NotifyStandby(port);
            }
            out->success = true;
            errno = 0;
            return true;
        }
        DoneList done;
        if (op && op->uKind == kOpHandOver) {
            ServeHandedOver(op, &done);
            op = nullptr;
            if (done.count == 0)
                continue;  // every socket closed or blocked: on to the next queued work
        } else if (!op) {
            RunDueRetries(port, &done);
            if (done.count == 0) {
                int64_t now = NowMs();
                int64_t wait = std::max<int64_t>(0, deadline - now);
                int64_t retryAt = port->nextRetryMs.load();
                if (retryAt != INT64_MAX)
                    wait = std::min(wait, std::max<int64_t>(0, retryAt - now));
                if (port->waiters.fetch_add(1) >= port->shardCount) {
                    // Every set has its waiter; a second one on a set would be woken for
                    // reports the first takes. Rest a moment, then look at the queue again.
                    port->waiters.fetch_sub(1);
                    if (wait > 0)
                        Rest(port, wait);
                    if (NowMs() >= deadline) {
                        errno = kErrTimeout;
                        return false;
                    }
                    continue;
                }
                const int n = WaitForReports(port, int(std::min<int64_t>(wait, INT_MAX)), &done);
                if (n < 0) {
                    out->error = errno;
                    return false;
                }
            }
        }
        if (done.count > 0) {
            // The first is this worker's; of the others it keeps kKeep for its next calls and
            // queues the rest in one step, before it runs the first.
            op = done.first;
            for (Overlapped* rest = op->pNext; rest;) {
                Overlapped* next = rest->pNext;
                t_held.list.Add(rest);
                rest = next;
            }
            ShareHeld(port);
        }
        if (op) {
            FillCompletion(op, out);
            // The thread's socket error describes the completion just taken: a close made right
            // after it (a peer's zero-byte receive, a failed operation) records the true error,
            // never one left over from an earlier expired wait.
            errno = out->success ? 0 : out->error;
            return true;
        }
        if (NowMs() >= deadline) {
            errno = kErrTimeout;
            return false;
        }
    }
}

bool PostCompletion(Port* base, Overlapped* overlapped) {
    EpollPort* port = static_cast<EpollPort*>(base);
    if (!port) {
        errno = EINVAL;
        return false;
    }
    if (!overlapped) {
        port->wakeups.fetch_add(1);
        if (port->waiters.load() > 0)
            WakePoller(port);
        NotifyStandby(port);
        return true;
    }
    PushCompletion(port, overlapped);
    return true;
}

// ---- posted operations -----------------------------------------------------------------------

namespace {

// Links `op` at the end of one direction's queue of a socket; the caller holds that direction's
// lock.
void Enqueue(Overlapped** head, Overlapped** tail, Overlapped* op) {
    if (*tail)
        (*tail)->pNext = op;
    else
        *head = op;
    *tail = op;
}

// Ends a post whose operation was tried at once: a failure is the post's result (no completion
// comes), a success still queues its completion on the port, as the system port does.
int32_t EndPostedAtOnce(EpollPort* port, Overlapped* op, uint32_t* bytes, uint32_t reported) {
    if (op->iError != 0) {
        errno = op->iError;
        return -1;
    }
    if (bytes)
        *bytes = reported;
    PushCompletion(port, op);
    errno = 0;
    return 0;
}

}  // namespace

int32_t PostReceive(SocketState* st, SocketHandle socket, uint32_t* bytes, uint32_t* flags,
                    Overlapped* overlapped) {
    Overlapped* op = overlapped;
    EpollPort* port;
    {
        std::lock_guard<std::mutex> lock(st->readLock);
        if (!st->open.load() || !st->port) {
            errno = st->open.load() ? EINVAL : EBADF;
            return -1;
        }
        port = static_cast<EpollPort*>(st->port);
        op->uKey = st->key;
        if (st->readHead || !st->readReady || PerformReceive(socket, op) == kAgain) {
            if (!st->readHead)
                st->readReady = false;  // nothing waits before it: the call, if made, blocked
            Enqueue(&st->readHead, &st->readTail, op);
            errno = kErrIoPending;
            return -1;
        }
        NoteReceived(st, op);
        if (IsWorkerOf(port))
            ++t_held.atOnceReceives;
    }
    if (flags && op->iError == 0)
        *flags = 0;
    return EndPostedAtOnce(port, op, bytes, op->uBytes);
}

int32_t PostSend(SocketState* st, SocketHandle socket, const IoBuffer* buffers, uint32_t count,
                 uint32_t* bytes, Overlapped* overlapped) {
    Overlapped* op = overlapped;
    // Points at the caller's array only for the attempt below; a send that must wait takes a
    // copy, since the caller may reuse the array once this call returns.
    op->pBuffers = const_cast<IoBuffer*>(buffers);
    EpollPort* port;
    {
        std::lock_guard<std::mutex> lock(st->writeLock);
        if (!st->open.load() || !st->port) {
            op->pBuffers = nullptr;
            errno = st->open.load() ? EINVAL : EBADF;
            return -1;
        }
        port = static_cast<EpollPort*>(st->port);
        op->uKey = st->key;
        if (const int32_t failed = st->sendError.load()) {
            op->pBuffers = nullptr;
            errno = failed;  // a send behind a failed one would reach the peer behind a hole
            return -1;
        }
        // Past the batch's hand-over time a send on a ready socket is queued untried and the
        // socket noted for a worker to serve after the batch (it stays ready: nothing was
        // tried). Without room for the note the send is made here as before.
        bool handOver = false;
        if (!st->writeHead && st->writeReady && !IsWorkerOf(port) && ThreadHandsOverSends())
            handOver = NoteHandOver(port, socket, st->generation.load());
        if (handOver || st->writeHead || !st->writeReady || PerformSend(socket, op) == kAgain) {
            if (!st->writeHead && !handOver)
                st->writeReady = false;
            uint32_t rest = count - op->uIndex;
            IoBuffer* copy = op->inlineBuffers;
            if (rest > kOverlappedInlineBuffers) {
                copy = static_cast<IoBuffer*>(malloc(sizeof(IoBuffer) * rest));
                if (!copy) {
                    op->pBuffers = nullptr;
                    errno = ENOBUFS;
                    return -1;
                }
            }
            memcpy(copy, buffers + op->uIndex, sizeof(IoBuffer) * rest);
            op->pBuffers = copy;
            op->uBufferCount = rest;
            op->uIndex = 0;
            Enqueue(&st->writeHead, &st->writeTail, op);
            errno = kErrIoPending;
            return -1;
        }
        op->pBuffers = nullptr;
        if (op->iError != 0)
            st->sendError.store(op->iError);
    }
    return EndPostedAtOnce(port, op, bytes, op->uBytes);
}

int32_t PostAccept(SocketState* st, SocketHandle listener, uint32_t* bytes,
                   Overlapped* overlapped) {
    Overlapped* op = overlapped;
    EpollPort* port;
    {
        std::lock_guard<std::mutex> lock(st->readLock);
        if (!st->open.load() || !st->port) {
            errno = st->open.load() ? EINVAL : EBADF;
            return -1;
        }
        port = static_cast<EpollPort*>(st->port);
        op->uKey = st->key;
        Attempt a = (st->readHead || !st->readReady) ? kAgain : PerformAccept(listener, op);
        if (a != kDone) {
            if (a == kAgain && !st->readHead)
                st->readReady = false;
            Enqueue(&st->readHead, &st->readTail, op);
            if (a == kBackOff && !st->acceptRetryScheduled) {
                st->acceptRetryScheduled = true;
                ScheduleAcceptRetry(port, listener, st->generation.load(), kRetryFirstMs);
            }
            errno = kErrIoPending;
            return -1;
        }
    }
    return EndPostedAtOnce(port, op, bytes, 0);
}

// Posts are performed when made; what a non-worker's batch finished at once was held back and is
// queued now, together. A worker's held completions wait for its next GetCompletion.
void EndPostBatch() {
    if (!t_held.worker)
        FlushHeld();
}

void QueueDone(Port* port, const DoneList& done) {
    if (done.count)
        PushCompletions(static_cast<EpollPort*>(port), done.first, done.last, done.count);
}

}  // namespace epoll

}  // namespace port
}  // namespace vlt
