// The public header as version 64 first published it, before the second interface was appended:
// a host built against it must keep working with every later library build (tests/abi).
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
#define VLT_INTERFACE_DTOR(Name)                  \
  protected:                                      \
    ~Name() {}                                    \
                                                  \
  public:                                         \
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

enum { VLT_INTERFACE_VERSION = 64 };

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

// The engine. Every operation may be called from any application thread.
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

}  // namespace vlt

// The library's one export: the process's engine with one more reference, or null when `version`
// is not VLT_INTERFACE_VERSION.
extern "C" vlt::IEngine* VLT_CALL VLT_Create(int32_t version);

#endif  // VLT_ENGINE_H
