// Connection: one TCP connection and everything the engine keeps for it.
//
// Owns its socket (through RegisteredSocket), its facade, its receive ordering state (parked
// requests, the receive queue and the buffers in it) and its pending send chain. Does not own its
// IConnectionHandler (the application's) nor its settings record (the engine's, or its service's
// copy). It sits in exactly one owner list at a time through m_listNode and is destroyed, by its
// virtual destructor and then zFree, on the thread that ticks that list.
//
// Threads: Update, OnConnected, OnDisconnected, OnConnectFailed, SendV, CloseAfter and the
// destruction run on the owner's ticking thread; OnIoComplete and the receive path run on I/O
// workers; Close and GetState may be called from any thread. SendV may also be called from a
// directly delivered OnReceive on a worker: the send chain is guarded by the socket lock.
//
// Locks, outermost first: m_recvLock (receive ordering), m_queueLock (the receive queue),
// m_sockLock (the socket handle, its state and close record, and the send chain). m_sockLock is
// never held while the application is called.
#ifndef VLT_CONN_CONNECTION_H
#define VLT_CONN_CONNECTION_H

#include <stdint.h>

#include <atomic>

#include "buffer/BufferFactory.h"
#include "buffer/IDataBuffer.h"
#include "conn/ConnectionFacade.h"
#include "io/IoRequest.h"
#include "io/RegisteredSocket.h"
#include "port/port.h"
#include "port/socket_ops.h"
#include "settings/EngineSettings.h"
#include "vlt/engine.h"
#include "zkit.h"

namespace vlt {

class Connection : public RegisteredSocket {
  public:
    // Reads settings 5 to 10 now and setting 4 at OnConnected; `settings` must outlive the
    // connection. Socket none, state 0.
    Connection(EngineSettings* settings, IConnectionHandler* handler);
    ~Connection() override;

    // The owner's per-tick step (ticking thread): OnUpdate, batched flush, queued delivery and the
    // delayed close while connected; the connect poll while connecting. `state` is the state the
    // owner has just read, `now` the frame's clock reading (zGetTime), taken once for the whole
    // list; the idle time-out is measured against it, so an idle connection costs its frame no
    // clock reading. Returns the state after the step. An idle connected connection takes its
    // socket lock once (the state after OnUpdate) and the queue lock not at all.
    int32_t Update(int32_t state, uint32_t now);
    // The same with its own state and clock readings, for callers outside a list walk.
    void Update() { Update(GetState(), zkit::zGetTime()); }
    // Announcement steps, run by the owner after it saw the state change (ticking thread).
    void OnConnected();
    void OnDisconnected();
    void OnConnectFailed();

    // A close that the application or the engine decides on (error 0 is recorded); the first
    // close decides the reason and error that OnDisconnected reports. The connection is closed
    // for the application at once (state 0, sends ignored), but a connected, announced socket
    // stays until every byte accepted by SendV is with the system (bounded by
    // ES_CLOSE_LINGER_MS; 0 closes at once), then its sending side is shut and input drained
    // until the peer's end of stream, so that the close turns nothing into a reset. Returns 1.
    // Any thread.
    int32_t Close(int32_t reason);
    // The close of a failure: abortive, recording `error` (the failed operation's, or 0 when
    // nothing failed in the system, as for a refused buffer or the send cap). Any thread.
    void CloseWithError(int32_t reason, int32_t error);
    // A close has been recorded and the socket is still handing accepted bytes over. Any thread.
    bool IsHandingOver();
    // For the linger set: ends the hand-over at once when `endNow` or its time is up; true once
    // the socket is closed and every posted operation has come back, so that the connection
    // can be destroyed. Any thread.
    bool PollHandOver(bool endNow);
    // Gives the handler back to whoever lent it (an accepted connection's service); at most
    // once. Ticking thread, after the last callback.
    virtual void ReleaseHandler() {}
    // 0 closed, 1 connecting, 2 connected. Any thread.
    int32_t GetState();

    // A completion of this connection's receive or send (I/O worker).
    void OnIoComplete(bool success, IoRequest* request) override;

    // The application's operations (ConnectionFacade).
    void SendV(const SendItem* items, uint32_t count);
    // Queues a reference to the payload's bytes behind what is pending, under the same send
    // cap; the reference is given back when the send that carries it completes, fails or is
    // discarded. Same threads as SendV.
    void SendPayload(IPayload* payload);
    void CloseAfter(uint32_t delayMs, int32_t reason);
    void CancelCloseAfter();
    void GetPeerAddress(char* text, int32_t* port);
    void GetLocalAddress(char* text, int32_t* port);
    void GetPeerAddressText(char* text, int32_t size, int32_t* port);
    void GetLocalAddressText(char* text, int32_t size, int32_t* port);

    // Statistics and the settings of the second interface (ConnectionStats.cpp).
    // The connection's stage as the engine's counters see it; ticking thread, or the accepting
    // worker before the connection is published.
    enum { kStageNone = 0, kStagePending = 1, kStageConnecting = 2, kStageAnnounced = 3 };
    void SetStatsStage(int32_t stage);
    // TCP_NODELAY and keep-alive from the settings record, on the open handle. The accepting
    // worker or the thread that starts the connect.
    void ApplySocketOptions();
    // A non-blocking connect was started: options, stage and the connect clock. Starting thread.
    void OnConnectStarted();
    // Bytes accepted by Send and not yet handed to the system; bytes received and sent. Any
    // thread.
    uint32_t GetPendingSendBytes() const;
    void GetTraffic(uint64_t* received, uint64_t* sent) const;

    IConnection* GetFacade() { return &m_facade; }
    IConnectionHandler* GetHandler() const { return m_pHandler; }
    EngineSettings* GetSettings() const { return m_pSettings; }

    // For tests: the receives posted from now on are numbered from `next` (before OnConnected).
    void SetReceiveNumbering(uint32_t next);
    // Observation for tests and diagnostics.
    uint32_t GetParkedCount();
    uint32_t GetQueuedCount();
    int32_t GetSendsInFlight() const { return m_lSendsInFlight.load(); }
    int32_t GetPendingOperations() const { return m_lPendingOps.load(); }
    int32_t GetChainCount() const { return m_iChainCount; }

    // The node through which the connection sits in its owner's list.
    zkit::zListNode<Connection>* GetListNode() { return &m_listNode; }
    zkit::zListNode<Connection> m_listNode;

  protected:
    // Closes the socket if still open and waits until every posted operation has come back
    // through OnIoComplete, so that no worker runs inside this connection, or calls its handler,
    // any more. Ticking thread.
    void WaitForIo();

  private:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The address that `query` reads from the socket, an IPv4 peer of a dual-stack socket in its
    // IPv4 form (all zero without a socket or when the query fails). Takes m_sockLock.
    typedef int32_t (*AddressQuery)(SocketHandle, port::SockAddr*);
    SocketAddress QueryAddress(AddressQuery query);
    // The first interface's form: IPv4 text in 16 bytes (all zero for an IPv6 address) and the
    // port.
    void WriteSocketAddress(AddressQuery query, char* text, int32_t* port);
    // Text of either family into `size` bytes ("" when it does not fit) and the port.
    void WriteSocketAddressText(AddressQuery query, char* text, int32_t size, int32_t* port);

    // `request` cleared, or a new zero-filled one (then *taken is set), filled in for one
    // operation of this connection on `buffer`; null when none could be made.
    IoRequest* PrepareRequest(IoRequest* request, int32_t kind, IDataBuffer* buffer, bool* taken);

    // Receive path (I/O workers, except PostInitialReceives and ResetReceiveState).
    // A buffer of the receive class, or, for a connection whose input has drained (`idle`) and
    // which waits with one receive, the small idle buffer (CreateIdleRecvBuffer).
    IDataBuffer* CreateRecvBuffer(bool idle);
    // An idle receive that filled its small buffer: its bytes and whatever the socket holds now,
    // read at once without waiting, in a buffer of the receive class, so that the host sees the
    // receive it would have seen had the connection waited with a full buffer. A read that failed
    // leaves its error in *error (0 otherwise). The caller holds m_recvLock; one receive is
    // posted, and it is this one, so no posted receive can be served beside the read.
    void TopUpIdleReceive(IoRequest* request, int32_t* error);
    // 1 posted; 0 the post failed (the thread's socket error says why); -1 no request record.
    int PostReceive(IDataBuffer* buffer, IoRequest* request);
    int PostInitialReceives(int32_t count);
    void OnReceiveComplete(bool success, IoRequest* request);
    void ProcessReceive(IoRequest* request);
    void ResetReceiveState();
    // With `stopAtClose`, delivery ends at the first OnReceive after which the connection is
    // closed; the rest is released.
    void DeliverQueued(bool stopAtClose);
    void DeliverBeforeAnnouncing();  // ticking thread, the connection closed
    void RepostHeldReceive(IoRequest* request);
    // Posts `request` again into `next`; a missing buffer or a failed post closes the connection
    // (the request and the buffer are given back). Worker, or the tick for a held receive.
    void RepostReceive(IDataBuffer* next, IoRequest* request);
    // A receive completed during a hand-over: its bytes are dropped and it is posted again,
    // until the peer's end of stream (worker; the caller holds m_recvLock).
    void DrainReceive(IoRequest* request);

    // Close and hand-over (the caller holds m_sockLock, except EndHandOverNow).
    // Posts what is pending once nothing is in flight; then shuts the sending side; then,
    // once input has ended too, closes the socket.
    void ContinueHandOver();
    void EndHandOverNow();
    void OnSendComplete(bool success, IoRequest* request);

    // Send path (the caller holds m_sockLock).
    IDataBuffer* CreateSendBuffer();
    // False when the connection is closed for the application, after closing it with 20011
    // because more than the send cap is pending, or after closing it with 20008 because the
    // request (`requestBytes`: all of one Send, SendV or payload) is larger than kLargestSend.
    bool AcceptsSend(uint64_t requestBytes);
    // A send made while nothing is pending or in flight, in immediate mode, on a connected
    // socket, is tried at once on the calling thread: what the system takes then needs no buffer,
    // no request record and no completion, and only the rest is queued and posted.
    bool CanSendAtOnce();
    // The bytes the system took of `descriptors` now; -1 after closing with the send's error.
    int64_t SendAtOnce(const port::IoBuffer* descriptors, uint32_t count);
    // Posts the chain when immediate and nothing is in flight, closing on a failure.
    void SendAccepted();
    // Links a new send buffer behind the chain (or starts it); 0 after closing with 20006, 20007
    // or 20008.
    int ExtendSendChain();
    // Both return 1 when posted (or nothing was pending), 0 when the post failed (the thread's
    // socket error says why) and -1 when no memory could be had for the post.
    int FlushSendChain();
    int PostSend(IDataBuffer* chain, IoRequest* request);
    void DiscardSendChain();
    // A plain buffer a later send may fill again: one of the send class, or a pack buffer where
    // it takes no larger a block (not a payload's reference).
    bool IsReusableSendBuffer(IDataBuffer* buffer);
    // The tick's step for a spare buffer (m_pSpareBuffer under m_sockLock, m_pSpareRecv under
    // m_queueLock): one frame older, given back with `reason` once too old. Ticking thread;
    // `lock` is taken only to give it back.
    void AgeSpare(std::atomic<uint32_t>* age, zkit::zCriticalSection* lock, IDataBuffer** spare,
                  int32_t reason);

    // Counters (ConnectionStats.cpp). Receive and send: I/O worker or the sending thread; the
    // rest: ticking thread.
    void CountReceived(uint32_t bytes);
    void CountSendAccepted(uint32_t bytes);
    void CountSentAtOnce(uint32_t bytes);
    void CountSendCompleted(IDataBuffer* chain, bool success, uint32_t bytes);
    void CountSendDropped(IDataBuffer* chain);
    void NoteConnected();
    void NoteDisconnected();
    void NoteConnectFailed();
    // True once the idle time-out (against the frame's clock reading `now`) or the connect
    // time-out has passed. Ticking thread.
    bool IsIdleExpired(uint32_t now);
    bool IsConnectExpired();

    ConnectionFacade m_facade;
    // Read by every frame of an idle connection, kept together beside the list node so that a
    // frame over thousands of them touches few cache lines each: the handler, the delayed
    // close's flag (set under m_sockLock, read by the tick without it), the count of queued
    // buffers (written under m_queueLock, read by the tick without it), the idle clock, the
    // socket lock that guards the state, and what the tick checks after OnUpdate.
    IConnectionHandler* m_pHandler;
    std::atomic<bool> m_bCloseAfter;
    // Queued delivery: the peer's end of stream came in order behind the queued buffers; the
    // tick closes with 20002 once it has delivered them. Set by a worker, read by the tick.
    std::atomic<bool> m_bPeerClosed;
    std::atomic<int32_t> m_lQueued;
    uint32_t m_uIdleTimeoutMs = 0;
    uint32_t m_uIdleStamp = 0;  // the frame clock when input was last seen
    uint64_t m_uIdleSeen = 0;   // bytes received when the idle clock was last stamped
    std::atomic<uint64_t> m_uBytesReceived{0};
    uint32_t m_uSendBatchLimit;
    zkit::zCriticalSection m_sockLock;
    int32_t m_iCloseAfterReason;
    zkit::zTimer m_closeTimer;
    zkit::zCriticalSection m_recvLock;
    zkit::zCriticalSection m_queueLock;
    zkit::zArray<IDataBuffer*, zkit::zNullLock> m_recvQueue;  // guarded by m_queueLock
    zkit::zArray<IoRequest*, zkit::zNullLock> m_parked;       // guarded by m_recvLock
    // Completed receives not re-posted because the queue was full; the tick re-posts them once
    // it has delivered the queue. Guarded by m_queueLock.
    zkit::zArray<IoRequest*, zkit::zNullLock> m_heldRecvs;
    // The last delivered idle receive buffer, emptied, for the next receive that drains the
    // socket to wait with: a connection with a small input every frame then takes no block
    // from the allocator on the worker nor gives one back on the tick. Guarded by m_queueLock;
    // given back by the tick after kSpareBufferFrames frames without use.
    IDataBuffer* m_pSpareRecv = nullptr;
    std::atomic<uint32_t> m_uSpareRecvAge{0xFFFFFFFFu};  // as m_uSpareAge, for m_pSpareRecv
    uint32_t m_uRecvSeqNext;                             // guarded by m_recvLock
    uint32_t m_uRecvSeqExpected;                         // guarded by m_recvLock
    std::atomic<int32_t> m_lSendsInFlight;
    std::atomic<int32_t> m_lPendingOps;  // posted receives and sends not yet completed
    EngineSettings* m_pSettings;
    BufferCreator m_pfnCreateRecv;
    BufferCreator m_pfnCreateSend;
    int32_t m_iRecvSizeClass;
    int32_t m_iSendSizeClass;
    zkit::zTimer m_flushTimer;
    int32_t m_iChainCount;
    IDataBuffer* m_pChainHead;
    IDataBuffer* m_pChainTail;
    uint32_t m_uFlushInterval;
    uint32_t m_uSendsInFlightLimit;
    int32_t m_iRecvDelivery;
    int32_t m_iRecvQueueLimit;  // ES_RECV_QUEUE_LIMIT
    uint32_t m_uRecvCapacity;   // the receive class's capacity
    // One receive is posted (ES_RECV_POSTS 1) and the receive class is larger than the idle
    // buffer: a connection whose input has drained waits with the idle buffer.
    bool m_bIdleRecv;
    // The first close was decided by the application or the engine (Close), not a failure.
    std::atomic<bool> m_bDecidedClose;

    // Guarded by m_sockLock.
    bool m_bAnnounced;                // OnConnected ran: a close hands accepted bytes over
    bool m_bHandingOver;              // a close is handing accepted bytes over
    bool m_bSendShut;                 // the hand-over has shut the sending side
    std::atomic<bool> m_bInputEnded;  // the peer's end of stream has been received
    uint32_t m_uCloseStart;           // when the hand-over began (zGetTime)
    uint32_t m_uLingerMs;             // ES_CLOSE_LINGER_MS
    uint32_t m_uSendCap;              // ES_SEND_CAP; 0: none
    uint64_t m_uChainBytes;           // bytes in the pending chain
    uint64_t m_uInFlightBytes;        // bytes in sends posted and not completed
    IoRequest* m_pSpareSend;          // the last completed send's record, for the next send
    // The last completed send's buffer of the send class, emptied, for the next send to fill:
    // a connection that sends every frame then takes no block from the allocator, whose class
    // lock the logic thread's sends and the workers' completions would otherwise meet on
    // every send. Given back by the tick once it has gone unused for kSpareBufferFrames frames.
    IDataBuffer* m_pSpareBuffer;
    uint32_t m_uSendCapacity;  // the send class's capacity (immutable)

    // Frames the tick has seen m_pSpareBuffer unused, or kNoSpareBuffer: a hint that the tick
    // reads without the socket lock (the buffer itself is only touched under it); a stale
    // reading gives the spare back a frame early or takes the lock once for nothing.
    std::atomic<uint32_t> m_uSpareAge{0xFFFFFFFFu};

    // Statistics and time-outs (ConnectionStats.cpp).
    std::atomic<uint64_t> m_uBytesSent{0};
    std::atomic<int64_t> m_lSendPending{0};
    int32_t m_iStatsStage = kStageNone;  // ticking thread
    uint32_t m_uConnectTimeoutMs = 0;
    zkit::zTimer m_connectTimer;

  protected:
    bool m_bHandlerReleased;  // ReleaseHandler ran (accepted connections)
};

// Ends a connection that has left its owner's list, after its last callback (ticking thread):
// destroyed at once, or, while its close is still handing accepted bytes over, its handler
// given back now and the connection itself given to the linger set, which destroys it when
// the hand-over ends.
void EndConnection(Connection* connection);

}  // namespace vlt

#endif  // VLT_CONN_CONNECTION_H
