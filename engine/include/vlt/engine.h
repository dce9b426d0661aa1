// The public interface of the vlt network engine: the one header a host program compiles against.
//
// A host obtains the process's one engine from VLT_Create, starts it with an IEngineHandler and
// registers services. Every interface below is laid out as a table of virtual slots whose order
// is fixed: a host built against this header with another compiler calls the slots by position.
// Slot 0 of every interface is its destructor.
#ifndef VLT_ENGINE_H
#define VLT_ENGINE_H

#include <stdint.h>

#if defined(_WIN32)
#define VLT_CALL __cdecl
#else
#define VLT_CALL
#endif

// Slot 0 of every interface is one destructor slot. Compilers of the Itanium C++ ABI give a virtual
// destructor two slots, so on 32-bit Windows with such a compiler the slot is a single virtual
// function of the same position instead; the engine never deletes through an interface pointer.
#if defined(_WIN32) && defined(__GNUC__)
#define VLT_INTERFACE_DTOR(Name) \
  protected:                     \
    ~Name() {}                   \
                                 \
  public:                        \
    virtual void DestructorSlot_##Name(unsigned) {}
#else
#define VLT_INTERFACE_DTOR(Name) \
  public:                        \
    virtual ~Name() {}
#endif

namespace vlt {

#if defined(_WIN32)
typedef uintptr_t SocketHandle;  // SOCKET
#else
typedef int SocketHandle;  // file descriptor
#endif

// VLT_INTERFACE_VERSION gives the interfaces below as they were first published (IEngine,
// IConnection); VLT_INTERFACE_VERSION_2 gives the same engine through IEngine2, whose connections
// are IConnection2. A later version only appends slots.
enum { VLT_INTERFACE_VERSION = 64, VLT_INTERFACE_VERSION_2 = 65 };

// IConnection::GetState.
enum {
    CONNECTION_CLOSED = 0,      // closed, or not yet connected
    CONNECTION_CONNECTING = 1,  // an outbound connect is under way
    CONNECTION_CONNECTED = 2
};

// Close reasons, as OnDisconnected reports them, and the reasons of a refused registration
// (IEngine2::GetLastFailure). Any other value given to IConnection::Close or CloseAfter is the
// application's own and is reported as given.
enum {
    CLOSE_ENGINE = 0,                // an outbound connection dropped by the engine, or at shutdown
    CLOSE_LISTENER_STOPPED = 12,     // accepted, never announced: its listener stopped
    CLOSE_SERVICE_STOPPED = 13,      // the connection's service stops (RemoveService, shutdown)
    CLOSE_PORT_BIND_FAILED = 190,    // a listening socket could not join the completion port
    CLOSE_LOOP_JOIN_FAILED = 192,    // a listener could not join the logic loop
    CLOSE_ACCEPT_POST_FAILED = 193,  // an accept could not be posted in advance
    CLOSE_UNRESOLVED_HOST = 194,     // the host name cannot be resolved
    CLOSE_NULL_HANDLER = 195,        // a null handler was given
    CLOSE_CONNECT_FAILED = 1000,     // an outbound connect failed
    CLOSE_IO_FAILED = 10033,         // a receive or send completed with failure (a reset, ...)
    CLOSE_RECV_POST_FAILED = 20000,  // the first receive could not be posted
    CLOSE_NO_RECV_BUFFER = 20001,    // no receive buffer could be created
    CLOSE_PEER_CLOSED = 20002,       // the peer closed the connection
    CLOSE_RECV_REPOST_FAILED = 20003,  // a receive could not be posted again
    CLOSE_FLUSH_FAILED = 20004,        // a batched send could not be posted
    CLOSE_SEND_POST_FAILED = 20005,    // a send could not be posted
    CLOSE_NO_SEND_BUFFER = 20006,      // no send buffer to start a send
    CLOSE_NO_CHAIN_BUFFER = 20007,     // no send buffer to extend a send
    CLOSE_SEND_REFUSED = 20008,        // a send buffer refused data
    CLOSE_SEND_BATCH_FULL = 20009,     // batched sends piled up beyond the limit
    CLOSE_THREAD_FAILED = 20010,  // a listener's own thread could not start; a stopped listener
    CLOSE_SLOW_CONSUMER = 20011,  // more than the send cap was pending: the peer does not read
    CLOSE_IDLE_TIMEOUT = 20012    // nothing received for the idle time-out
};

// Integer setting indexes of IEngine2::SetSetting and GetSetting. 0 to 3 carry no meaning; 4 to
// 12 are the first interface's fixed settings, with the same defaults; the defaults of the others
// are given beside them.
enum {
    ES_RECV_POSTS = 4,             // receives posted when a connection becomes connected (0 = 1)
    ES_MAX_SENDS = 5,              // most sends in flight for one batched flush
    ES_FLUSH_INTERVAL = 6,         // least milliseconds between two batched flushes
    ES_SEND_BATCH = 7,             // 0: send at once; N > 0: batch with at most N buffers pending
    ES_RECV_CLASS = 8,             // receive buffer size class
    ES_SEND_CLASS = 9,             // send buffer size class
    ES_RECV_DELIVERY = 10,         // 1: deliver received data on the I/O worker
    ES_TICKS_PER_SECOND = 11,      // frame rate of the logic loop and of service threads
    ES_ACCEPTS_PER_LISTENER = 12,  // accepts each listener keeps posted
    ES_ANNOUNCE_PER_FRAME = 13,    // accepted connections a listener announces per frame (1)
    ES_SEND_CAP = 14,              // bytes pending per connection before it closes with 20011
                                   // (4 MiB; 0: none)
    ES_CLOSE_LINGER_MS = 15,       // longest hand-over of accepted bytes at a close (5000;
                                   // 0: abortive)
    ES_TCP_NODELAY = 16,           // 1: Nagle off on accepted and outbound sockets (0)
    ES_KEEPALIVE_S = 17,           // idle seconds before TCP keep-alive probes (0: off)
    ES_IDLE_TIMEOUT_MS = 18,       // close with 20012 after this long without input (0: never)
    ES_CONNECT_TIMEOUT_MS = 19,    // an outbound connect fails with the time-out error after this
                                   // (0: never)
    ES_MAX_CONNECTIONS = 20,   // connections per listener; more are refused at accept (0: no cap)
    ES_RECV_QUEUE_LIMIT = 21,  // received buffers queued per connection before receiving
                               // pauses (256)
    ES_LISTEN_BACKLOG = 22,    // (0: the system's maximum)
    ES_IO_WORKERS = 23,        // (0: 2 x processors + 2)
    ES_PORT_BACKEND = 24,      // Linux: 0 best available, 1 epoll, 2 io_uring (0); Windows: ignored
    ES_UPDATE_AT_FRAME_END = 25  // 1: the engine handler's OnUpdate ends each logic-thread frame,
                                 // after every logic-loop service and outbound connection (0)
};
// Text setting indexes.
enum { ES_LOG_PATH = 0 };  // the engine log file's path; empty: no log file

// A snapshot of the engine's counters (IEngine2::GetStats). The caller sets `size` to the size of
// its structure; the engine fills the fields that fit, so hosts built against an older, shorter
// structure keep working. Fields are only ever appended.
struct EngineStats {
    uint32_t size;
    uint32_t frames;           // logic-loop frames since start-up
    uint32_t overruns;         // frames whose work took longer than the frame
    uint32_t frameWorkLastUs;  // work time of the last frame
    uint32_t frameWorkMaxUs;   // longest work time since the previous GetStats
    uint32_t connections;      // open and announced
    uint32_t pending;          // accepted, not yet announced
    uint32_t connecting;       // outbound connects under way
    uint64_t accepted;         // accepted since start-up
    uint64_t refused;          // refused at accept (OnAccept false, connection cap, no handler)
    uint64_t bytesReceived;
    uint64_t bytesSent;
    uint64_t sendBytesPending;  // bytes accepted by Send and not yet handed to the system
    uint64_t liveBuffers;       // data buffers alive: posted, queued, waiting to be sent
    // Closes reported by OnDisconnected since start-up, for the reasons a server watches.
    uint64_t closesPeer;          // 20002: the peer closed
    uint64_t closesIoFailed;      // 10033: a receive or send failed (a reset, ...)
    uint64_t closesSlowConsumer;  // 20011: the send cap was exceeded
    uint64_t closesIdleTimeout;   // 20012: the idle time-out
    uint64_t connectsFailed;      // outbound connects that ended in OnConnectFailed
    // The completion backend of the last start: 1 epoll, 2 io_uring (Linux), 3 the system's
    // completion port (Windows); 0 before the first start. Kept after a stop.
    uint32_t backend;
    uint32_t ioWorkers;  // I/O worker threads of the last start
};

// One piece of a gathered send: `length` bytes at `data`.
struct SendItem {
    const void* data;
    int32_t length;
};

// The engine's side of one TCP connection, handed to the application by OnConnected. Valid until
// OnDisconnected returns. Calls are made from the connection's ticking thread (its callbacks).
class IConnection {
    VLT_INTERFACE_DTOR(IConnection)
    virtual void SendV(const SendItem* items, uint32_t count) = 0;
    virtual void Send(const void* data, int32_t length) = 0;
    virtual int32_t Close(int32_t reason) = 0;
    virtual void CloseAfter(uint32_t delayMs, int32_t reason) = 0;
    virtual void CancelCloseAfter() = 0;
    virtual void GetPeerAddress(char* text, int32_t* port) = 0;  // text: at least 16 bytes
    virtual void GetLocalAddress(char* text, int32_t* port) = 0;
    virtual int32_t GetState() = 0;
};

// Implemented by the application: the events of one connection.
class IConnectionHandler {
    VLT_INTERFACE_DTOR(IConnectionHandler)
    virtual void OnConnectFailed(int32_t error) = 0;
    virtual void OnConnected(IConnection* connection) = 0;
    virtual void OnDisconnected(int32_t reason, int32_t error) = 0;
    virtual void OnReceive(const char* data, uint32_t length) = 0;
    virtual void OnUpdate() = 0;
};

// Implemented by the application: a service (a listener, or a service that only ticks).
class IServiceHandler {
    VLT_INTERFACE_DTOR(IServiceHandler)
    virtual IConnectionHandler* CreateConnectionHandler() = 0;
    virtual void ReleaseConnectionHandler(IConnectionHandler* handler) = 0;
    virtual bool OnAccept(SocketHandle socket) = 0;
    virtual void OnUpdate() = 0;
    virtual void OnStart() = 0;
    virtual void OnStop() = 0;
};

// Implemented by the application: the engine's start-up, shutdown and per-frame events.
class IEngineHandler {
    VLT_INTERFACE_DTOR(IEngineHandler)
    virtual bool OnStartup() = 0;
    virtual void OnShutdown() = 0;
    virtual void OnUpdate() = 0;
};

// The engine. Every operation may be called from any application thread, and from the engine's
// callbacks on the logic thread, service threads and I/O workers, except three that wait for the
// engine's threads to end and so never return there: Stop, Wait and the last Release. A
// RemoveService made in a callback returns at once; the service's OnStop follows once that
// callback has returned (at the end of the frame, or when its own thread has left its frame).
// Called from an application thread, RemoveService returns after the service's OnStop.
class IEngine {
    VLT_INTERFACE_DTOR(IEngine)
    virtual void Release() = 0;
    virtual bool Start(IEngineHandler* handler) = 0;
    virtual bool Stop() = 0;
    virtual bool Wait() = 0;
    virtual bool IsRunning() = 0;
    virtual bool AddService(IServiceHandler* handler, bool ownThread) = 0;
    virtual bool AddListener(IServiceHandler* handler, const char* host, int32_t port,
                             bool ownThread) = 0;
    virtual bool Connect(IConnectionHandler* handler, const char* host, int32_t port) = 0;
    virtual bool ConnectForService(IServiceHandler* service, IConnectionHandler* handler,
                                   const char* host, int32_t port) = 0;
    virtual void RemoveService(IServiceHandler* handler) = 0;
};

// A reference-counted block of bytes that many connections can send without a copy each
// (IEngine2::CreatePayload, IConnection2::SendPayload). Any thread.
class IPayload {
    VLT_INTERFACE_DTOR(IPayload)
    virtual void AddRef() = 0;
    virtual void Release() = 0;
    virtual const void* GetData() = 0;
    virtual int32_t GetLength() = 0;
};

// The connection of a version-65 host: IConnection with appended slots. The IConnection* that
// OnConnected hands to such a host can be cast to IConnection2.
class IConnection2 : public IConnection {
  public:
    virtual uint32_t GetPendingSendBytes() = 0;  // accepted by Send, not yet handed to the system
    virtual void GetTraffic(uint64_t* received, uint64_t* sent) = 0;
    virtual void SendPayload(IPayload* payload) = 0;
    // The address as text (IPv4 or IPv6) into `size` bytes, always terminated.
    virtual void GetPeerAddressText(char* text, int32_t size, int32_t* port) = 0;
    virtual void GetLocalAddressText(char* text, int32_t size, int32_t* port) = 0;
};

// The engine of a version-65 host: IEngine with appended slots.
class IEngine2 : public IEngine {
  public:
    // False when the index is unknown or the value out of range; nothing changes then.
    virtual bool SetSetting(int32_t index, int32_t value) = 0;
    virtual int32_t GetSetting(int32_t index) = 0;
    virtual bool SetTextSetting(int32_t index, const char* text) = 0;
    virtual bool GetStats(EngineStats* stats) = 0;
    // The port a listener is bound to; 0 when the handler is no listener of this engine.
    virtual int32_t GetListenerPort(IServiceHandler* listener) = 0;
    // Why this thread's last registration (AddListener, Connect, ConnectForService) returned
    // false: a close reason above and the system's error code.
    virtual void GetLastFailure(int32_t* reason, int32_t* error) = 0;
    // A payload holding a copy of the bytes, with one reference for the caller; null on failure.
    virtual IPayload* CreatePayload(const void* data, int32_t length) = 0;
};

}  // namespace vlt

// The library's one export: the process's engine with one more reference, or null when `version`
// is neither VLT_INTERFACE_VERSION nor VLT_INTERFACE_VERSION_2. For VLT_INTERFACE_VERSION_2 the
// result is the engine's IEngine2, returned as its IEngine base: static_cast it to IEngine2.
extern "C" vlt::IEngine* VLT_CALL VLT_Create(int32_t version);

#endif  // VLT_ENGINE_H
