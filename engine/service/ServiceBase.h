// ServiceBase: what the engine's two service lists hold, and IServiceHost, the engine as a
// service sees it.
//
// A ServiceBase is linked into one engine service list through its own list node (the primary
// base) and may run a thread of its own (zThread). It keeps the application's IServiceHandler,
// which it never owns and never changes; the engine finds services by comparing that pointer.
// Services live in pool memory and end with their virtual destructor followed by zFree.
#ifndef VLT_SERVICE_SERVICEBASE_H
#define VLT_SERVICE_SERVICEBASE_H

#include <stdint.h>

#include "vlt/engine.h"
#include "zkit.h"

namespace vlt {

class Connection;
class EngineSettings;
class Socket;

// The engine's services to the layers below it (services, listeners). Implemented by Engine.
// Every operation may be called from any thread.
class IServiceHost {
  public:
    // Integer setting of the engine's record (0 outside 0..12).
    virtual int32_t GetInt(int32_t index) = 0;
    // The engine's own settings record (a new service copies it; outbound connections point
    // at it).
    virtual EngineSettings& GetSettings() = 0;
    // Bind a socket to the completion port with `key`. False when the engine has no port, the
    // handle is invalid, or the layer refuses.
    virtual bool AssociateSocket(SocketHandle socket, uintptr_t key) = 0;
    virtual bool AssociateObject(Socket* socket, uintptr_t key) = 0;

  protected:
    ~IServiceHost() {}
};

class ServiceBase : public zkit::zListNode<ServiceBase>, public zkit::zThread {
  public:
    explicit ServiceBase(IServiceHandler* handler);
    // Stops and waits for the service thread if one was started.
    ~ServiceBase() override;

    // Closes and announces every connection, then reports the stop. Default: nothing.
    virtual void Stop();
    // One frame. Default: nothing.
    virtual void Tick();
    // Takes an outbound connection into the service: 1 taken, 0 refused. Default: 0.
    virtual int AddConnection(Connection* connection);
    // The port a listening service is bound to; 0 for any other service. Any thread.
    virtual int32_t GetListenPort();

    IServiceHandler* GetHandler() const { return m_pHandler; }

    // The service whose own thread is the calling thread, or null (any other thread).
    static ServiceBase* GetCurrent();

    // The thread body; nothing here.
    void Run(void* arg) override;

  protected:
    // Marks the calling thread as this service's own thread for the life of the scope.
    class CurrentScope {
      public:
        explicit CurrentScope(ServiceBase* service);
        ~CurrentScope();

      private:
        ServiceBase* m_pOuter;
    };

    IServiceHandler* const m_pHandler;

  private:
    ServiceBase(const ServiceBase&) = delete;
    ServiceBase& operator=(const ServiceBase&) = delete;
};

// Destroys a service made in pool memory: virtual destructor, then zFree. Null is ignored.
void DestroyService(ServiceBase* service);

}  // namespace vlt

#endif  // VLT_SERVICE_SERVICEBASE_H
