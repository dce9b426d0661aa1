// Connection: lifetime, per-tick step, completion dispatch, receive path and send path.
#include "conn/Connection.h"

#include <string.h>

#include <thread>

#include "conn/LingerSet.h"
#include "conn/Payload.h"
#include "io/IoRequest.h"
#include "port/socket_ops.h"

namespace vlt {

namespace {

typedef zkit::zScopedLock<zkit::zCriticalSection> Guard;

// Receive buffers posted at connect when setting 4 is 0.
const int32_t kMinRecvPosts = 1;
// Most buffers one gathered send carries: the systems' limit of one gathered write (1024 on
// Linux, and under Wine on Windows, which refuses more with WSAEMSGSIZE).
const uint32_t kMaxGatherBuffers = 1024;
// Descriptors of a gathered send held on the stack; longer chains take a heap array.
const uint32_t kStackDescriptors = 32;
// Most bytes one send tried at once hands the system (its result is a 32-bit count).
const uint64_t kAtOnceLimit = 1u << 30;
// Slots a connection's receive arrays take when they first need room; they double from there.
const int32_t kFirstArraySlots = 4;

// Room for one more element in one of a connection's arrays, in small steps instead of the
// array's own first step of 32 slots. Throws as the array's growth does when refused.
template <class T>
void GrowForOne(zkit::zArray<T, zkit::zNullLock>& array) {
    const int32_t capacity = array.GetCapacity();
    if (array.GetCount() == capacity) {
        array.SetCapacity(capacity == 0 ? kFirstArraySlots : capacity * 2);
    }
}

// Descriptors reserved for a heap array when the batch limit gives no figure.
const uint32_t kDefaultDescriptors = 512;
// Capacity of the buffers that collect sends made while an immediate send is in flight: a heap
// buffer of this size fills its allocator block (16 KiB) to within a few percent, so pending
// bytes cost about their own size however small the sends are.
const int32_t kPackBufferBytes = 16000;
// The smallest send class whose buffer takes a block as large as a pack buffer's storage: from
// there on a pack buffer may be kept as the spare send buffer.
const uint32_t kPackSpareFrom = 4096;
// How long the ticking thread waits for the completions of a closed socket to come back.
const uint32_t kIoDrainLimitMs = 10000;
// Frames a spare send buffer is kept unused before the tick gives it back (a quarter of a
// second at the default rate): a host that sends every frame or every few frames keeps it, an
// idle connection does not hold a block for nothing.
const uint32_t kSpareBufferFrames = 8;
const uint32_t kNoSpareBuffer = 0xFFFFFFFFu;

}  // namespace

Connection::Connection(EngineSettings* settings, IConnectionHandler* handler)
    : RegisteredSocket(),
      m_listNode(this),
      m_facade(this),
      m_pHandler(handler),
      m_bCloseAfter(false),
      m_bPeerClosed(false),
      m_lQueued(0),
      m_iCloseAfterReason(0),
      m_uRecvSeqNext(0),
      m_uRecvSeqExpected(0),
      m_lSendsInFlight(0),
      m_lPendingOps(0),
      m_pSettings(settings),
      m_iChainCount(0),
      m_pChainHead(nullptr),
      m_pChainTail(nullptr),
      m_bDecidedClose(false),
      m_bAnnounced(false),
      m_bHandingOver(false),
      m_bSendShut(false),
      m_bInputEnded(false),
      m_uCloseStart(0),
      m_uChainBytes(0),
      m_uInFlightBytes(0),
      m_pSpareSend(nullptr),
      m_pSpareBuffer(nullptr),
      m_bHandlerReleased(false) {
    // The receive queue holds at most ES_RECV_QUEUE_LIMIT buffers: a receive that completes into
    // a full queue is not re-posted until the tick has delivered the queue, so a peer that sends
    // faster than the application reads meets TCP's own flow control instead of growing the
    // queue without end.
    const int32_t queueLimit = settings->GetInt(ES_RECV_QUEUE_LIMIT);
    m_iRecvQueueLimit = queueLimit > 0 ? queueLimit : 1;
    // The receive queue, the parked and the held receives reserve nothing up front: an idle
    // connection never uses the last two, and most never queue more than a few buffers. Each
    // grows when it is full (GrowForOne); a refused growth closes the connection where it
    // happens, on whichever thread.
    int32_t recvPosts = settings->GetInt(ES_RECV_POSTS);
    recvPosts = recvPosts > kMinRecvPosts ? recvPosts : kMinRecvPosts;
    int32_t maxSends = settings->GetInt(ES_MAX_SENDS);
    m_uSendsInFlightLimit = static_cast<uint32_t>(maxSends);
    m_uFlushInterval = static_cast<uint32_t>(settings->GetInt(ES_FLUSH_INTERVAL));
    m_uSendBatchLimit = static_cast<uint32_t>(settings->GetInt(ES_SEND_BATCH));
    m_iRecvSizeClass = settings->GetInt(ES_RECV_CLASS);
    m_iSendSizeClass = settings->GetInt(ES_SEND_CLASS);
    m_iRecvDelivery = settings->GetInt(ES_RECV_DELIVERY);
    const int32_t cap = settings->GetInt(ES_SEND_CAP);
    m_uSendCap = cap > 0 ? static_cast<uint32_t>(cap) : 0;
    const int32_t linger = settings->GetInt(ES_CLOSE_LINGER_MS);
    m_uLingerMs = linger > 0 ? static_cast<uint32_t>(linger) : 0;
    m_pfnCreateRecv = GetBufferCreator(m_iRecvSizeClass);
    m_uRecvCapacity = GetBufferClassCapacity(m_iRecvSizeClass);
    m_bIdleRecv = recvPosts == 1 && m_uRecvCapacity > GetIdleRecvCapacity();
    m_pfnCreateSend = GetBufferCreator(m_iSendSizeClass);
    m_uSendCapacity = GetBufferClassCapacity(m_iSendSizeClass);
    m_flushTimer.Reset();
}

Connection::~Connection() {
    // Every posted operation must have come back before the state it uses goes away; then no
    // worker may enter OnIoComplete any more.
    WaitForIo();
    Retire();
    {
        Guard lock(m_sockLock);
        DiscardSendChain();
        FreeIoRequest(m_pSpareSend);
        m_pSpareSend = nullptr;
        if (m_pSpareBuffer != nullptr) {
            m_pSpareBuffer->Release(RC_SEND_COMPLETED);
            m_pSpareBuffer = nullptr;
        }
    }
    ResetReceiveState();
    SetStatsStage(kStageNone);
}

void Connection::WaitForIo() {
    {
        Guard lock(m_sockLock);
        Socket::Close();
    }
    // The ticking thread is never inside one of this connection's completions: a connection
    // ends only there, and a close from its callbacks only closes the socket.
    WaitForOperations(m_lPendingOps, kIoDrainLimitMs);
}

int32_t Connection::Close(int32_t reason) {
    // A close that the application or the engine decides on: no operation failed, so whatever
    // error an earlier call left on this thread says nothing about it.
    Guard lock(m_sockLock);
    if (!m_bCloseRecorded && GetHandle() != port::kInvalidSocket) {
        m_bDecidedClose.store(true);
    }
    if (m_uLingerMs == 0 || !m_bAnnounced || Socket::GetState() != kStateConnected) {
        return Socket::Close(reason, 0);
    }
    if (Socket::RecordClose(reason, 0)) {
        m_bHandingOver = true;
        m_uCloseStart = zkit::zGetTime();
        ContinueHandOver();
    }
    return 1;
}

void Connection::ContinueHandOver() {
    if (!m_bHandingOver || GetHandle() == port::kInvalidSocket) {
        return;
    }
    if (m_lSendsInFlight.load() > 0) {
        return;  // the send's completion goes on from here
    }
    if (m_pChainHead != nullptr) {
        if (FlushSendChain() <= 0) {
            Socket::Close();  // what was accepted cannot go out: end at once
        }
        return;
    }
    if (!m_bSendShut) {
        // Every accepted byte is with the system: the peer reads them, then the end of stream.
        m_bSendShut = true;
        Socket::ShutdownSend();
    }
    if (m_bInputEnded.load()) {
        // Nothing unread is left that a close would turn into a reset.
        Socket::Close();
    }
}

bool Connection::IsHandingOver() {
    Guard lock(m_sockLock);
    return m_bHandingOver && GetHandle() != port::kInvalidSocket;
}

bool Connection::PollHandOver(bool endNow) {
    {
        Guard lock(m_sockLock);
        if (GetHandle() != port::kInvalidSocket &&
            (endNow || zkit::zTimeDiff(m_uCloseStart, zkit::zGetTime()) >= m_uLingerMs)) {
            // The peer did not take the bytes (or send its end of stream) in time.
            Socket::Close();
        }
        if (GetHandle() != port::kInvalidSocket) {
            return false;
        }
    }
    return m_lPendingOps.load() == 0;
}

void Connection::CloseWithError(int32_t reason, int32_t error) {
    // The failed call's error, not whatever the clean-up in between left behind.
    Guard lock(m_sockLock);
    Socket::Close(reason, error);
}

void EndConnection(Connection* connection) {
    if (connection == nullptr) {
        return;
    }
    if (connection->IsHandingOver()) {
        // Its last callback has returned and no worker calls the application for a closed
        // connection: the handler can go back now, the socket goes on without it.
        connection->ReleaseHandler();
        LingerSet::Instance().Adopt(connection);
        return;
    }
    connection->~Connection();
    zkit::zFree(connection);
}

int32_t Connection::GetState() {
    Guard lock(m_sockLock);
    return Socket::GetState();
}

// ---------------------------------------------------------------------------------------------
// Per-tick step and announcements (ticking thread)

int32_t Connection::Update(int32_t state, uint32_t now) {
    if (state == 2) {
        if (m_uSpareAge.load(std::memory_order_relaxed) != kNoSpareBuffer) {
            AgeSpare(&m_uSpareAge, &m_sockLock, &m_pSpareBuffer, RC_SEND_COMPLETED);
        }
        if (m_uSpareRecvAge.load(std::memory_order_relaxed) != kNoSpareBuffer) {
            AgeSpare(&m_uSpareRecvAge, &m_queueLock, &m_pSpareRecv, RC_RECV_DELIVERED);
        }
        if (IsIdleExpired(now)) {
            CloseWithError(CLOSE_IDLE_TIMEOUT, 0);  // the engine's decision, no failed call
            return GetState();
        }
        m_pHandler->OnUpdate();
        if (m_uSendBatchLimit > 0) {
            Guard lock(m_sockLock);
            if (m_pChainHead != nullptr &&
                static_cast<uint32_t>(m_lSendsInFlight.load()) < m_uSendsInFlightLimit &&
                m_flushTimer.HasElapsed(m_uFlushInterval)) {
                const int flushed = FlushSendChain();
                if (flushed <= 0) {
                    CloseWithError(flushed < 0 ? CLOSE_NO_CHAIN_BUFFER : CLOSE_FLUSH_FAILED,
                                   flushed < 0 ? 0 : port::LastSocketError());
                    return Socket::GetState();
                }
                m_flushTimer.Reset();
            } else if (static_cast<uint32_t>(m_iChainCount) > m_uSendBatchLimit) {
                CloseWithError(CLOSE_SEND_BATCH_FULL, 0);
                return Socket::GetState();
            }
        }
        // Data still queued when the connection has closed is dropped, not delivered.
        state = GetState();
        if (state != 2) {
            DeliverBeforeAnnouncing();
            return state;
        }
        // Read before the queue is delivered: a worker sets it only after everything received
        // before the end of stream is queued, while receives re-posted by this delivery may
        // still queue bytes and reach the end of stream once it is done. Those wait for the
        // next tick, which delivers them before it closes.
        const bool peerClosed = m_bPeerClosed.load();
        if (m_lQueued.load() > 0) {
            DeliverQueued(true);
            state = GetState();
        }
        if (peerClosed && state == 2) {
            // Everything the peer sent before its end of stream has been delivered; what the
            // application sent in reply is handed over by the close.
            Close(CLOSE_PEER_CLOSED);
            return GetState();
        }
        if (m_bCloseAfter.load()) {
            Guard lock(m_sockLock);
            if (m_bCloseAfter.load() && m_closeTimer.IsExpired()) {
                m_bCloseAfter.store(false);
                Close(m_iCloseAfterReason);
            }
            return Socket::GetState();
        }
        // A worker may close the socket after the reading above: the next frame sees it.
        return state;
    }
    if (state == 0) {
        DeliverBeforeAnnouncing();
    } else if (state == 1) {
        if (IsConnectExpired()) {
            CloseWithError(kCloseReasonConnectFailed, port::kErrConnectTimedOut);
        } else {
            Guard lock(m_sockLock);
            PollConnect();
        }
    }
    return GetState();
}

void Connection::DeliverBeforeAnnouncing() {
    // Closed by a failure, not by the application or the engine: the queued bytes were received
    // intact before it (typically a peer that sent, closed and then reset the send the server
    // made meanwhile), and reach the application before the close is announced.
    if (!m_bDecidedClose.load()) {
        DeliverQueued(false);
    }
}

void Connection::DeliverQueued(bool stopAtClose) {
    int32_t held = 0;
    {
        Guard lock(m_queueLock);
        int32_t count = m_recvQueue.GetCount();
        if (count == 0) {
            return;
        }
        int32_t i = 0;
        while (i < count) {
            IDataBuffer* buffer = m_recvQueue.GetAt(i++);
            m_pHandler->OnReceive(buffer->GetData(), buffer->GetLength());
            if (m_pSpareRecv == nullptr && m_bIdleRecv &&
                buffer->GetCapacity() == GetIdleRecvCapacity()) {
                buffer->Clear();
                m_pSpareRecv = buffer;  // the next receive that drains the socket waits with it
                m_uSpareRecvAge.store(0, std::memory_order_relaxed);
            } else {
                buffer->Release(RC_RECV_DELIVERED);
            }
            if (stopAtClose && GetState() != 2) {
                break;  // closed by that call: nothing more reaches the application
            }
        }
        for (; i < count; ++i) {
            m_recvQueue.GetAt(i)->Release(RC_RECV_RESET_QUEUED);
        }
        m_recvQueue.RemoveAll(false);
        m_lQueued.store(0);
        held = m_heldRecvs.GetCount();
    }
    // Re-posted outside the queue's lock, which posting must not hold: it takes the receive
    // lock, which comes first. Only the receives held at delivery are re-posted here.
    for (int32_t i = 0; i < held; ++i) {
        IoRequest* request = nullptr;
        {
            Guard lock(m_queueLock);
            int32_t last = m_heldRecvs.GetCount() - 1;
            if (last < 0) {
                return;
            }
            request = m_heldRecvs.GetAt(last);
            m_heldRecvs.RemoveRange(last, last + 1);
        }
        RepostHeldReceive(request);
    }
}

void Connection::RepostHeldReceive(IoRequest* request) {
    if (GetState() != 2) {
        FreeIoRequest(request);
        return;
    }
    RepostReceive(CreateRecvBuffer(false), request);  // held by a full queue: input is flowing
}

void Connection::RepostReceive(IDataBuffer* next, IoRequest* request) {
    if (next == nullptr) {
        FreeIoRequest(request);
        CloseWithError(CLOSE_NO_RECV_BUFFER, 0);
        return;
    }
    if (PostReceive(next, request) <= 0) {
        const int32_t error = port::LastSocketError();
        next->Release(RC_RECV_POST_FAILED);
        FreeIoRequest(request);
        CloseWithError(CLOSE_RECV_REPOST_FAILED, error);
    }
}

void Connection::OnConnected() {
    {
        Guard lock(m_sockLock);
        m_bAnnounced = true;
    }
    NoteConnected();
    m_pHandler->OnConnected(&m_facade);
    PostInitialReceives(m_pSettings->GetInt(ES_RECV_POSTS));
    Guard lock(m_sockLock);
    m_flushTimer.Reset();
}

void Connection::OnDisconnected() {
    if (IsHandingOver()) {
        // The socket stays until the accepted bytes are out; receives still posted only drain
        // input now. A worker inside a direct OnReceive holds the receive lock: once it is
        // released no worker calls the application any more.
        Guard barrier(m_recvLock);
    } else {
        // The socket is closed; once its cancelled operations are back no worker can deliver
        // data behind the application's back during or after this call.
        WaitForIo();
    }
    NoteDisconnected();
    m_pHandler->OnDisconnected(GetCloseReason(), GetCloseError());
    {
        Guard lock(m_sockLock);
        if (!m_bHandingOver || GetHandle() == port::kInvalidSocket) {
            DiscardSendChain();  // a hand-over still sends it
        }
    }
    ResetReceiveState();
}

void Connection::OnConnectFailed() {
    // The error recorded when the connect was found failed (or when the engine abandoned it).
    NoteConnectFailed();
    m_pHandler->OnConnectFailed(GetCloseError());
}

void Connection::CloseAfter(uint32_t delayMs, int32_t reason) {
    // The reason waits in its own field: a close that happens first keeps its own reason.
    Guard lock(m_sockLock);
    m_iCloseAfterReason = reason;
    m_closeTimer.SetInterval(delayMs);
    m_bCloseAfter = true;
}

void Connection::CancelCloseAfter() {
    Guard lock(m_sockLock);
    m_bCloseAfter = false;
}

SocketAddress Connection::QueryAddress(AddressQuery query) {
    SocketAddress address;
    {
        Guard lock(m_sockLock);
        if (GetHandle() == port::kInvalidSocket || query(GetHandle(), &address.GetSockAddr()) < 0) {
            return SocketAddress();
        }
    }
    return address.Unmapped();
}

void Connection::WriteSocketAddress(AddressQuery query, char* text, int32_t* port) {
    SocketAddress address = QueryAddress(query);
    if (text != nullptr) {
        // At most 15 characters and always terminated at index 15; an IPv6 address has no
        // text that fits, so it gives none.
        memset(text, 0, 16);
        if (!address.IsIPv6()) {
            port::FormatDottedAddress(address.GetAddress(), text);
        }
    }
    if (port != nullptr) {
        *port = address.GetPort();
    }
}

void Connection::WriteSocketAddressText(AddressQuery query, char* text, int32_t size,
                                        int32_t* port) {
    SocketAddress address = QueryAddress(query);
    if (text != nullptr && size > 0) {
        if (address.GetFamily() == 0) {
            text[0] = '\0';
        } else {
            address.GetAddressText(text, size);
        }
    }
    if (port != nullptr) {
        *port = address.GetPort();
    }
}

void Connection::GetPeerAddress(char* text, int32_t* port) {
    WriteSocketAddress(port::SockGetPeerName, text, port);
}

void Connection::GetLocalAddress(char* text, int32_t* port) {
    WriteSocketAddress(port::SockGetSockName, text, port);
}

void Connection::GetPeerAddressText(char* text, int32_t size, int32_t* port) {
    WriteSocketAddressText(port::SockGetPeerName, text, size, port);
}

void Connection::GetLocalAddressText(char* text, int32_t size, int32_t* port) {
    WriteSocketAddressText(port::SockGetSockName, text, size, port);
}

// ---------------------------------------------------------------------------------------------
// Completions (I/O worker)

void Connection::OnIoComplete(bool success, IoRequest* request) {
    // The dequeue set this thread's socket error to the operation's; keep it for the close.
    int32_t error = port::LastSocketError();
    if (request->m_iKind == IO_KIND_SEND) {
        OnSendComplete(success, request);
    } else if (request->m_iKind == IO_KIND_RECEIVE) {
        OnReceiveComplete(success, request);
    } else {
        if (request->m_pBuffer != nullptr) {
            ReleaseBufferChain(request->m_pBuffer, RC_UNKNOWN_REQUEST);
        }
        FreeIoRequest(request);
    }
    if (!success) {
        CloseWithError(CLOSE_IO_FAILED, error);
    }
    // Last touch of this object: the ticking thread may destroy it once the count reaches 0.
    m_lPendingOps.fetch_sub(1);
}

void Connection::OnSendComplete(bool success, IoRequest* request) {
    uint64_t bytes = 0;
    for (IDataBuffer* b = request->m_pBuffer; b != nullptr; b = b->GetNext()) {
        bytes += b->GetLength();
    }
    CountSendCompleted(request->m_pBuffer, success, request->m_dwBytes);
    // One plain buffer of the chain may become the spare; the rest goes back now.
    IDataBuffer* reusable = nullptr;
    for (IDataBuffer* b = request->m_pBuffer; b != nullptr;) {
        IDataBuffer* const next = b->GetNext();
        if (reusable == nullptr && success && IsReusableSendBuffer(b)) {
            reusable = b;
        } else {
            b->Release(RC_SEND_COMPLETED);
        }
        b = next;
    }
    Guard lock(m_sockLock);
    if (reusable != nullptr && m_pSpareBuffer == nullptr) {
        reusable->Clear();
        reusable->SetNext(nullptr);
        m_pSpareBuffer = reusable;
        m_uSpareAge.store(0, std::memory_order_relaxed);
        reusable = nullptr;
    }
    if (reusable != nullptr) {
        reusable->Release(RC_SEND_COMPLETED);  // a spare is kept already
    }
    // Kept for the next send: one send is in flight at a time, so one record serves them all.
    if (m_pSpareSend == nullptr) {
        m_pSpareSend = request;
    } else {
        FreeIoRequest(request);
    }
    m_uInFlightBytes -= bytes < m_uInFlightBytes ? bytes : m_uInFlightBytes;
    m_lSendsInFlight.fetch_sub(1);
    if (!success) {
        return;  // OnIoComplete closes with the send's error
    }
    if (m_bHandingOver) {
        ContinueHandOver();
    } else if (m_uSendBatchLimit == 0 && m_pChainHead != nullptr && m_lSendsInFlight.load() == 0 &&
               GetHandle() != port::kInvalidSocket) {
        // What was sent while this send was in flight goes out as one gathered send.
        const int flushed = FlushSendChain();
        if (flushed <= 0) {
            const int32_t error = flushed < 0 ? 0 : port::LastSocketError();
            Socket::Close(flushed < 0 ? CLOSE_NO_CHAIN_BUFFER : CLOSE_SEND_POST_FAILED, error);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Receive path

IDataBuffer* Connection::CreateRecvBuffer(bool idle) {
    // An idle connection's posted receive would hold a page of storage for nothing: it waits
    // with the idle buffer, and takes a buffer of the receive class once data comes.
    IDataBuffer* buffer =
        idle && m_bIdleRecv ? CreateIdleRecvBuffer() : m_pfnCreateRecv(m_iRecvSizeClass);
    if (buffer != nullptr && buffer->GetCapacity() == 0) {
        // A buffer without storage would post a receive of 0 bytes, whose completion reads as
        // the peer closing.
        buffer->Release(RC_RECV_POST_FAILED);
        return nullptr;
    }
    return buffer;
}

IoRequest* Connection::PrepareRequest(IoRequest* request, int32_t kind, IDataBuffer* buffer,
                                      bool* taken) {
    if (request != nullptr) {
        ClearIoRequest(request);
    } else {
        request = NewIoRequest();
        if (request == nullptr) {
            return nullptr;
        }
        *taken = true;
    }
    request->m_iKind = kind;
    request->m_pBuffer = buffer;
    StampRequest(request);
    return request;
}

int Connection::PostReceive(IDataBuffer* buffer, IoRequest* request) {
    port::IoBuffer descriptor;
    port::SetIoBuffer(&descriptor, buffer->GetData(), buffer->GetFreeSpace());
    bool taken = false;
    request = PrepareRequest(request, IO_KIND_RECEIVE, buffer, &taken);
    if (request == nullptr) {
        return -1;
    }
    // Numbering and posting are one step: the socket serves receives in posting order, and the
    // numbers must follow that order.
    Guard recvLock(m_recvLock);
    request->m_uSequence = m_uRecvSeqNext++;
    m_lPendingOps.fetch_add(1);
    int32_t result;
    {
        Guard lock(m_sockLock);
        if (GetHandle() == port::kInvalidSocket) {
            result = -1;
            port::SetLastSocketError(port::kErrNotConnected);
        } else {
            result = port::PostReceive(GetHandle(), &descriptor, &request->m_dwBytes,
                                       &request->m_dwFlags, &request->m_overlapped);
        }
    }
    if (result == 0 || port::LastSocketError() == port::kErrIoPending) {
        return 1;
    }
    m_lPendingOps.fetch_sub(1);
    if (taken) {
        FreeIoRequest(request);
    }
    return 0;
}

int Connection::PostInitialReceives(int32_t count) {
    if (count <= 0) {
        count = kMinRecvPosts;
    }
    // Set before the first post, which publishes it to the workers: the idle buffer's top-up
    // reads the socket itself, which only a connection with one posted receive may do.
    m_bIdleRecv = m_bIdleRecv && count == 1;
    if (m_bIdleRecv) {
        // The receive class is taken only once data comes; a class the pool refuses (a heap
        // capacity it cannot supply) still closes the connection now, not at its first input.
        IDataBuffer* probe = CreateRecvBuffer(false);
        if (probe == nullptr) {
            CloseWithError(CLOSE_NO_RECV_BUFFER, 0);
            return 0;
        }
        probe->Release(RC_RECV_CLASS_PROBED);
    }
    for (int32_t i = 0; i < count; ++i) {
        IDataBuffer* buffer = CreateRecvBuffer(true);
        if (buffer == nullptr) {
            CloseWithError(CLOSE_NO_RECV_BUFFER, 0);
            return 0;
        }
        const int posted = PostReceive(buffer, nullptr);
        if (posted <= 0) {
            const int32_t error = posted < 0 ? 0 : port::LastSocketError();
            buffer->Release(RC_RECV_POST_FAILED);
            // No request record is a refused allocation, like no buffer.
            CloseWithError(posted < 0 ? CLOSE_NO_RECV_BUFFER : CLOSE_RECV_POST_FAILED, error);
            return 0;
        }
    }
    return 1;
}

void Connection::OnReceiveComplete(bool success, IoRequest* request) {
    if (!success) {
        ReleaseBufferChain(request->m_pBuffer, RC_RECV_FAILED);
        FreeIoRequest(request);
        return;
    }
    if (request->m_pBuffer != nullptr) {
        request->m_pBuffer->SetLength(request->m_dwBytes);
    }
    Guard recvLock(m_recvLock);
    if (GetState() != 2 && IsHandingOver()) {
        // Input after the close is only drained, in whatever order it completes.
        DrainReceive(request);
        return;
    }
    if (request->m_uSequence == m_uRecvSeqExpected) {
        ++m_uRecvSeqExpected;
        ProcessReceive(request);
        // Each parked request leaves the array before it is handled: its handling may re-post
        // it, and a full queue holds it elsewhere.
        while (m_parked.GetCount() > 0 && m_parked.GetAt(0)->m_uSequence == m_uRecvSeqExpected) {
            IoRequest* const next = m_parked.GetAt(0);
            m_parked.RemoveRange(0, 1);
            ++m_uRecvSeqExpected;
            ProcessReceive(next);
        }
    } else if (GetState() != 2) {
        // Closed with an earlier receive missing: nothing after the gap can be delivered any
        // more, so a late completion (a re-posted receive woken by the close) goes at once.
        ReleaseBufferChain(request->m_pBuffer, RC_RECV_NOT_CONNECTED);
        FreeIoRequest(request);
    } else {
        // Ordered by distance from the expected number, which stays right when the numbers wrap.
        const uint32_t distance = request->m_uSequence - m_uRecvSeqExpected;
        int32_t parked = m_parked.GetCount();
        int32_t at = 0;
        while (at < parked && m_parked.GetAt(at)->m_uSequence - m_uRecvSeqExpected <= distance) {
            ++at;
        }
        bool inserted = true;
        try {
            GrowForOne(m_parked);
            m_parked.InsertAt(at, request);
        } catch (...) {
            inserted = false;  // a refused growth: this connection ends, the process goes on
        }
        if (!inserted) {
            ReleaseBufferChain(request->m_pBuffer, RC_RECV_RESET_PARKED);
            FreeIoRequest(request);
            CloseWithError(CLOSE_NO_RECV_BUFFER, 0);
        }
    }
}

void Connection::ProcessReceive(IoRequest* request) {
    IDataBuffer* buffer = request->m_pBuffer;
    if (GetState() != 2) {
        if (IsHandingOver()) {
            DrainReceive(request);
            return;
        }
        ReleaseBufferChain(buffer, RC_RECV_NOT_CONNECTED);
        FreeIoRequest(request);
        return;
    }
    if (request->m_dwBytes == 0) {
        ReleaseBufferChain(buffer, RC_RECV_ZERO_BYTES);
        FreeIoRequest(request);
        m_bInputEnded.store(true);
        if (m_iRecvDelivery == 1) {
            Close(CLOSE_PEER_CLOSED);  // everything before it has been delivered already
        } else {
            // The queue still holds what came before the end of stream: the tick delivers it
            // and then closes. Nothing more is received.
            m_bPeerClosed.store(true);
        }
        return;
    }
    int32_t topUpError = 0;
    if (buffer != nullptr && m_bIdleRecv && buffer->GetCapacity() < m_uRecvCapacity &&
        request->m_dwBytes >= buffer->GetCapacity()) {
        TopUpIdleReceive(request, &topUpError);
        buffer = request->m_pBuffer;
    }
    // A receive that did not fill the receive class drained the socket: the next one waits.
    const bool drained = request->m_dwBytes < m_uRecvCapacity;
    CountReceived(request->m_dwBytes);
    IDataBuffer* reused = nullptr;
    if (buffer != nullptr) {
        if (m_iRecvDelivery == 1) {
            m_pHandler->OnReceive(buffer->GetData(), buffer->GetLength());
            if (GetState() == 2 && (!drained || !m_bIdleRecv) &&
                buffer->GetCapacity() >= m_uRecvCapacity) {
                // The handler is done with the bytes: the same buffer takes the next receive,
                // instead of one block going back to its pool and another coming out per receive
                // (not after a drained receive of an idle-buffer connection: that one waits with
                // the idle buffer).
                buffer->Clear();
                reused = buffer;
            } else {
                buffer->Release(RC_RECV_DIRECT_DELIVERED);
            }
        } else {
            Guard lock(m_queueLock);
            bool queued = true;
            try {
                GrowForOne(m_recvQueue);
                m_recvQueue.Add(buffer);
            } catch (...) {
                queued = false;  // a refused growth: this connection ends, the process goes on
            }
            m_lQueued.store(m_recvQueue.GetCount());
            if (!queued) {
                lock.Unlock();
                buffer->Release(RC_RECV_RESET_QUEUED);
                FreeIoRequest(request);
                CloseWithError(CLOSE_NO_RECV_BUFFER, 0);
                return;
            }
            if (m_recvQueue.GetCount() < m_iRecvQueueLimit && drained && m_pSpareRecv != nullptr) {
                reused = m_pSpareRecv;  // an idle buffer, emptied by the delivery that kept it
                m_pSpareRecv = nullptr;
                m_uSpareRecvAge.store(kNoSpareBuffer, std::memory_order_relaxed);
            }
            if (m_recvQueue.GetCount() >= m_iRecvQueueLimit) {
                // The queue is full: this receive waits for the tick (DeliverQueued).
                request->m_pBuffer = nullptr;
                bool held = true;
                try {
                    GrowForOne(m_heldRecvs);
                    m_heldRecvs.Add(request);
                } catch (...) {
                    held = false;  // a refused growth: this connection ends, the process goes on
                }
                if (!held) {
                    lock.Unlock();
                    FreeIoRequest(request);
                    CloseWithError(CLOSE_NO_RECV_BUFFER, 0);
                }
                return;
            }
        }
    }
    if (topUpError != 0) {
        // What came before the failure has been delivered or queued; the failure ends it.
        if (reused != nullptr) {
            reused->Release(RC_RECV_DIRECT_DELIVERED);
        }
        FreeIoRequest(request);
        CloseWithError(CLOSE_IO_FAILED, topUpError);
        return;
    }
    RepostReceive(reused != nullptr ? reused : CreateRecvBuffer(drained), request);
}

void Connection::TopUpIdleReceive(IoRequest* request, int32_t* error) {
    *error = 0;
    IDataBuffer* idle = request->m_pBuffer;
    IDataBuffer* full = CreateRecvBuffer(false);
    if (full == nullptr) {
        return;  // delivered as it is; the next post meets the shortage
    }
    full->Append(idle->GetData(), idle->GetLength());
    int32_t more = -1;
    int32_t failure = 0;
    {
        Guard lock(m_sockLock);
        // Only what is there now: the handle may be in blocking mode for the layer's plain
        // calls (an accepted socket on Windows is), so the read is made only once the socket
        // shows input (data, its end or an error), which it then returns without waiting.
        const SocketHandle handle = GetHandle();
        const uint32_t seen = handle != port::kInvalidSocket
                                  ? port::SockSelect(handle, port::kSelectRead, 0)
                                  : port::kSelectFailed;
        if (seen != port::kSelectFailed && (seen & port::kSelectRead) != 0) {
            more = port::SockRecv(handle, full->GetWritePtr(),
                                  static_cast<int32_t>(full->GetFreeSpace()));
            failure = more < 0 ? port::LastSocketError() : 0;
        }
    }
    if (more > 0) {
        full->Commit(static_cast<uint32_t>(more));
    } else if (more < 0 && failure != 0 && failure != port::kErrWouldBlock) {
        // A reset is reported once: the next receive would only see the end of stream.
        *error = failure;
    }
    // An end of stream (0) stays for the next receive, which reports it after these bytes.
    idle->Release(RC_RECV_TOPPED_UP);
    request->m_pBuffer = full;
    request->m_dwBytes = full->GetLength();
}

void Connection::ResetReceiveState() {
    Guard lock(m_recvLock);
    for (int32_t i = 0; i < m_parked.GetCount(); ++i) {
        IoRequest* request = m_parked.GetAt(i);
        if (request->m_pBuffer != nullptr) {
            ReleaseBufferChain(request->m_pBuffer, RC_RECV_RESET_PARKED);
        }
        FreeIoRequest(request);
    }
    m_parked.RemoveAll(false);
    m_uRecvSeqNext = 0;
    m_uRecvSeqExpected = 0;
    Guard queueLock(m_queueLock);
    for (int32_t i = 0; i < m_recvQueue.GetCount(); ++i) {
        m_recvQueue.GetAt(i)->Release(RC_RECV_RESET_QUEUED);
    }
    m_recvQueue.RemoveAll(false);
    m_lQueued.store(0);
    if (m_pSpareRecv != nullptr) {
        m_pSpareRecv->Release(RC_RECV_RESET_QUEUED);
        m_pSpareRecv = nullptr;
    }
    m_uSpareRecvAge.store(kNoSpareBuffer, std::memory_order_relaxed);
    // Held receives carry no buffer: theirs is in the queue. During a hand-over they go on
    // draining input instead, so that the final close finds nothing unread.
    if (!IsHandingOver()) {
        for (int32_t i = 0; i < m_heldRecvs.GetCount(); ++i) {
            FreeIoRequest(m_heldRecvs.GetAt(i));
        }
        m_heldRecvs.RemoveAll(false);
        return;
    }
    while (m_heldRecvs.GetCount() > 0) {
        const int32_t last = m_heldRecvs.GetCount() - 1;
        IoRequest* request = m_heldRecvs.GetAt(last);
        m_heldRecvs.RemoveRange(last, last + 1);
        IDataBuffer* buffer = CreateRecvBuffer(false);
        if (buffer == nullptr) {
            FreeIoRequest(request);
            EndHandOverNow();
            continue;
        }
        request->m_pBuffer = buffer;
        request->m_dwBytes = 1;  // not an end of stream: DrainReceive posts it
        DrainReceive(request);
    }
}

void Connection::DrainReceive(IoRequest* request) {
    IDataBuffer* buffer = request->m_pBuffer;
    if (request->m_dwBytes == 0 || buffer == nullptr) {
        ReleaseBufferChain(buffer, RC_RECV_ZERO_BYTES);
        FreeIoRequest(request);
        m_bInputEnded.store(true);
        Guard lock(m_sockLock);
        ContinueHandOver();
        return;
    }
    buffer->Clear();  // input after the close is dropped unread
    if (PostReceive(buffer, request) <= 0) {
        buffer->Release(RC_RECV_POST_FAILED);
        FreeIoRequest(request);
        EndHandOverNow();
    }
}

void Connection::EndHandOverNow() {
    Guard lock(m_sockLock);
    Socket::Close();
}

void Connection::SetReceiveNumbering(uint32_t next) {
    Guard lock(m_recvLock);
    m_uRecvSeqNext = next;
    m_uRecvSeqExpected = next;
}

uint32_t Connection::GetParkedCount() {
    Guard lock(m_recvLock);
    return static_cast<uint32_t>(m_parked.GetCount());
}

uint32_t Connection::GetQueuedCount() {
    Guard lock(m_queueLock);
    return static_cast<uint32_t>(m_recvQueue.GetCount());
}

// ---------------------------------------------------------------------------------------------
// Send path

IDataBuffer* Connection::CreateSendBuffer() {
    return m_pfnCreateSend(m_iSendSizeClass);
}

// A request is taken whole or not at all. One larger than this is refused before a byte of it
// is copied: near 2 GiB would cost the process its memory (a 32-bit process cannot hold it).
const uint64_t kLargestSend = uint64_t(256) << 20;

bool Connection::AcceptsSend(uint64_t requestBytes) {
    if (Socket::GetState() == kStateClosed) {
        return false;  // closed for the application: nothing more is accepted
    }
    if (m_uSendCap > 0 && m_uChainBytes + m_uInFlightBytes > m_uSendCap) {
        // The peer does not take what it is sent: end it before it costs the process its
        // memory, and take nothing more.
        CloseWithError(CLOSE_SLOW_CONSUMER, 0);
        return false;
    }
    if (requestBytes > kLargestSend) {
        CloseWithError(CLOSE_SEND_REFUSED, 0);
        return false;
    }
    return true;
}

bool Connection::CanSendAtOnce() {
    // Only an immediate send with nothing ahead of it: batched sends wait for the flush, and
    // bytes handed over now must not overtake a chain or a send in flight.
    return m_uSendBatchLimit == 0 && m_pChainHead == nullptr && m_lSendsInFlight.load() == 0 &&
           Socket::GetState() == kStateConnected && GetHandle() != port::kInvalidSocket;
}

int64_t Connection::SendAtOnce(const port::IoBuffer* descriptors, uint32_t count) {
    if (count == 0) {
        return 0;
    }
    const int32_t sent = port::SockTrySend(GetHandle(), descriptors, count);
    if (sent < 0) {
        // The failure a posted send would have completed with (a reset, a broken pipe).
        CloseWithError(CLOSE_IO_FAILED, port::LastSocketError());
        return -1;
    }
    CountSentAtOnce(static_cast<uint32_t>(sent));
    return sent;
}

void Connection::SendV(const SendItem* items, uint32_t count) {
    uint64_t requestBytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        requestBytes += items[i].length > 0 ? uint64_t(items[i].length) : 0;
    }
    Guard lock(m_sockLock);
    if (!AcceptsSend(requestBytes)) {
        return;
    }
    uint32_t first = 0;      // the item the chain continues with
    uint32_t skipBytes = 0;  // bytes of that item already with the system
    if (CanSendAtOnce()) {
        // What the system takes now needs no buffer, no copy and no completion.
        port::IoBuffer descriptors[kStackDescriptors];
        uint32_t used = 0;
        uint64_t total = 0;
        for (uint32_t i = 0; i < count && used < kStackDescriptors && total < kAtOnceLimit; ++i) {
            if (items[i].length > 0) {
                port::SetIoBuffer(&descriptors[used++], const_cast<void*>(items[i].data),
                                  static_cast<uint32_t>(items[i].length));
                total += static_cast<uint32_t>(items[i].length);
            }
        }
        const int64_t taken = SendAtOnce(descriptors, used);
        if (taken < 0) {
            return;
        }
        uint64_t left = static_cast<uint64_t>(taken);
        while (first < count) {
            const uint64_t length = items[first].length > 0 ? uint32_t(items[first].length) : 0;
            if (left < length) {
                break;  // this item is with the system in part, or not at all
            }
            left -= length;
            ++first;
        }
        skipBytes = static_cast<uint32_t>(left);
    }
    for (uint32_t i = first; i < count; ++i) {
        const uint32_t skip = i == first ? skipBytes : 0;
        const char* p = static_cast<const char*>(items[i].data) + skip;
        int32_t remaining = items[i].length - static_cast<int32_t>(skip);
        while (remaining > 0) {
            if (m_pChainHead == nullptr || m_pChainTail->GetFreeSpace() == 0) {
                if (!ExtendSendChain()) {
                    return;
                }
            }
            uint32_t space = m_pChainTail->GetFreeSpace();
            uint32_t n =
                static_cast<uint32_t>(remaining) < space ? static_cast<uint32_t>(remaining) : space;
            if (!m_pChainTail->Append(p, n)) {
                CloseWithError(CLOSE_SEND_REFUSED, 0);
                return;
            }
            m_uChainBytes += n;
            CountSendAccepted(n);
            remaining -= static_cast<int32_t>(n);
            p += n;
        }
    }
    SendAccepted();
}

void Connection::SendPayload(IPayload* payload) {
    if (payload == nullptr || payload->GetLength() <= 0) {
        return;
    }
    Guard lock(m_sockLock);
    if (!AcceptsSend(uint64_t(payload->GetLength()))) {
        return;
    }
    const uint32_t length = static_cast<uint32_t>(payload->GetLength());
    uint32_t offset = 0;
    if (CanSendAtOnce()) {
        port::IoBuffer descriptor;
        port::SetIoBuffer(&descriptor, const_cast<void*>(payload->GetData()), length);
        const int64_t taken = SendAtOnce(&descriptor, 1);
        if (taken < 0 || static_cast<uint64_t>(taken) == length) {
            return;  // closed, or every byte with the system: no reference was needed
        }
        offset = static_cast<uint32_t>(taken);
    }
    IDataBuffer* buffer = PayloadBuffer::Create(payload, offset);
    if (buffer == nullptr) {
        CloseWithError(m_pChainHead == nullptr ? CLOSE_NO_SEND_BUFFER : CLOSE_NO_CHAIN_BUFFER, 0);
        return;
    }
    // In the chain like any buffer, so that it goes out in order with the connection's other
    // sends; it has no free space, so the next Send starts a buffer of its own behind it.
    if (m_pChainHead == nullptr) {
        m_pChainHead = buffer;
        m_iChainCount = 1;
    } else {
        m_pChainTail->SetNext(buffer);
        ++m_iChainCount;
    }
    m_pChainTail = buffer;
    m_uChainBytes += buffer->GetLength();
    CountSendAccepted(buffer->GetLength());
    SendAccepted();
}

void Connection::SendAccepted() {
    // While an immediate send is in flight the bytes wait in the chain; its completion posts
    // them all as one gathered send.
    if (m_uSendBatchLimit == 0 && m_lSendsInFlight.load() == 0) {
        const int flushed = FlushSendChain();
        if (flushed <= 0) {
            CloseWithError(flushed < 0 ? CLOSE_NO_CHAIN_BUFFER : CLOSE_SEND_POST_FAILED,
                           flushed < 0 ? 0 : port::LastSocketError());
        }
    }
}

int Connection::ExtendSendChain() {
    // The spare send buffer comes first: it is held anyway, so a connection that sends every
    // frame while its last frame's send is still in flight (a server whose workers are behind)
    // takes no block from the allocator per send either. Beyond it, immediate sends made while
    // one is in flight collect in pack buffers; a chain that goes out at once, and a batched
    // chain, which counts its buffers, use the send size class.
    const bool packing = m_uSendBatchLimit == 0 && m_lSendsInFlight.load() > 0;
    IDataBuffer* buffer;
    if (m_pSpareBuffer != nullptr) {
        buffer = m_pSpareBuffer;  // emptied when it was kept
        m_pSpareBuffer = nullptr;
        m_uSpareAge.store(kNoSpareBuffer, std::memory_order_relaxed);
    } else if (packing) {
        buffer = GetBufferCreator(kPackBufferBytes)(kPackBufferBytes);
    } else {
        buffer = CreateSendBuffer();
    }
    if (buffer == nullptr) {
        CloseWithError(m_pChainHead == nullptr ? CLOSE_NO_SEND_BUFFER : CLOSE_NO_CHAIN_BUFFER, 0);
        return 0;
    }
    if (buffer->GetCapacity() == 0) {
        // A buffer without storage takes nothing; creating more would never end.
        buffer->Release(RC_SEND_DISCARDED);
        CloseWithError(CLOSE_SEND_REFUSED, 0);
        return 0;
    }
    if (m_pChainHead == nullptr) {
        m_pChainHead = buffer;
        m_iChainCount = 1;
    } else {
        m_pChainTail->SetNext(buffer);
        ++m_iChainCount;
    }
    m_pChainTail = buffer;
    return 1;
}

int Connection::FlushSendChain() {
    if (m_pChainHead == nullptr) {
        m_pChainTail = nullptr;
        m_iChainCount = 0;
        m_uChainBytes = 0;
        return 1;
    }
    // One gathered send takes at most kMaxGatherBuffers; the rest stays pending, for the
    // completion (or the next batched flush) to post.
    IDataBuffer* const first = m_pChainHead;
    IDataBuffer* last = first;
    uint64_t bytes = last->GetLength();
    int32_t taken = 1;
    while (last->GetNext() != nullptr && taken < static_cast<int32_t>(kMaxGatherBuffers)) {
        last = last->GetNext();
        bytes += last->GetLength();
        ++taken;
    }
    IDataBuffer* const rest = last->GetNext();
    last->SetNext(nullptr);
    m_pChainHead = rest;
    if (rest == nullptr) {
        m_pChainTail = nullptr;
        m_iChainCount = 0;
        m_uChainBytes = 0;
    } else {
        m_iChainCount -= taken;
        m_uChainBytes -= bytes;
    }
    // Counted in flight before the post: the completion may run before PostSend returns.
    m_uInFlightBytes += bytes;
    const int posted = PostSend(first, nullptr);
    if (posted <= 0) {
        const int32_t error = port::LastSocketError();
        m_uInFlightBytes -= bytes;
        CountSendDropped(first);
        ReleaseBufferChain(first, RC_SEND_POST_FAILED);
        port::SetLastSocketError(error);
        return posted;
    }
    return 1;
}

int Connection::PostSend(IDataBuffer* chain, IoRequest* request) {
    uint32_t count = 0;
    for (IDataBuffer* b = chain; b != nullptr; b = b->GetNext()) {
        ++count;
    }
    port::IoBuffer stackDescriptors[kStackDescriptors];
    zkit::zArray<port::IoBuffer, zkit::zNullLock> heapDescriptors;
    port::IoBuffer* descriptors = stackDescriptors;
    if (count > kStackDescriptors) {
        uint32_t reserve = m_uSendBatchLimit > 0 ? m_uSendBatchLimit : kDefaultDescriptors;
        try {
            heapDescriptors.SetCapacity(static_cast<int32_t>(reserve > count ? reserve : count));
            heapDescriptors.AppendNew(static_cast<int32_t>(count));
        } catch (...) {
            return -1;  // a refused growth closes the connection, never the process
        }
        descriptors = &heapDescriptors.GetAt(0);
    }
    uint32_t i = 0;
    for (IDataBuffer* b = chain; b != nullptr; b = b->GetNext()) {
        port::SetIoBuffer(&descriptors[i++], b->GetData(), b->GetLength());
    }
    bool taken = false;
    if (request == nullptr && m_pSpareSend != nullptr) {
        request = m_pSpareSend;  // the last completed send's record
        m_pSpareSend = nullptr;
        taken = true;
    }
    request = PrepareRequest(request, IO_KIND_SEND, chain, &taken);
    if (request == nullptr) {
        return -1;
    }
    m_lPendingOps.fetch_add(1);
    m_lSendsInFlight.fetch_add(1);
    int32_t result;
    if (GetHandle() == port::kInvalidSocket) {
        result = -1;
        port::SetLastSocketError(port::kErrNotConnected);
    } else {
        result = port::PostSend(GetHandle(), descriptors, count, &request->m_dwBytes,
                                &request->m_overlapped);
    }
    if (result == 0 || port::LastSocketError() == port::kErrIoPending) {
        return 1;
    }
    m_lSendsInFlight.fetch_sub(1);
    m_lPendingOps.fetch_sub(1);
    if (taken) {
        m_pSpareSend = request;
    }
    return 0;
}

bool Connection::IsReusableSendBuffer(IDataBuffer* buffer) {
    // A pack buffer's storage takes a 16 KiB block, as a buffer of the default send class and
    // every larger one does: kept in its place it costs no more, and a connection whose every
    // send overlaps the one before then alternates between the two with no allocation. The
    // capacity is tested first: the payload test is a type lookup, and this runs for every
    // completed send.
    const uint32_t capacity = buffer->GetCapacity();
    const bool fits =
        capacity == m_uSendCapacity ||
        (capacity == static_cast<uint32_t>(kPackBufferBytes) && m_uSendCapacity >= kPackSpareFrom);
    return fits && dynamic_cast<PayloadBuffer*>(buffer) == nullptr;
}

void Connection::AgeSpare(std::atomic<uint32_t>* age, zkit::zCriticalSection* lock,
                          IDataBuffer** spare, int32_t reason) {
    const uint32_t frames = age->load(std::memory_order_relaxed);
    if (frames + 1 < kSpareBufferFrames) {
        age->store(frames + 1, std::memory_order_relaxed);
        return;
    }
    IDataBuffer* kept;
    {
        Guard held(*lock);
        kept = *spare;
        *spare = nullptr;
        age->store(kNoSpareBuffer, std::memory_order_relaxed);
    }
    if (kept != nullptr) {
        kept->Release(reason);
    }
}

void Connection::DiscardSendChain() {
    if (m_pChainHead != nullptr) {
        CountSendDropped(m_pChainHead);
        ReleaseBufferChain(m_pChainHead, RC_SEND_DISCARDED);
        m_pChainHead = nullptr;
    }
    m_pChainTail = nullptr;
    m_iChainCount = 0;
    m_uChainBytes = 0;
}

}  // namespace vlt
