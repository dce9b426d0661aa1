// Engine: the process's one engine object. It implements IEngine and IEngine2 (one object, the
// same for version-64 and version-65 hosts), is itself the logic thread (zThread; Run is the
// logic loop), and is the IServiceHost of its services.
//
// Owns the settings record, every service in its two service lists, every outbound connection in
// its outbound list, the I/O workers and the completion port. Owns no handler. Made by the
// factory (ModuleEntry.cpp) in pool memory; tests construct it directly.
//
// Threads: the IEngine operations run on the caller's thread (any application thread, or a
// callback on the logic or a service thread; Stop and Wait never on the logic thread itself).
// The logic thread alone creates and destroys the workers and the port and touches m_workers.
// Each list has its own re-entrant lock; no operation holds two of them at once.
#ifndef VLT_CORE_ENGINE_H
#define VLT_CORE_ENGINE_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "port/port.h"
#include "service/Service.h"
#include "service/ServiceBase.h"
#include "settings/EngineSettings.h"
#include "vlt/engine.h"
#include "zkit.h"

namespace vlt {

class IoWorker;
class Socket;

typedef zkit::zList<ServiceBase, zkit::zCriticalSection> ServiceList;

class Engine : public IEngine2, public zkit::zThread, public IServiceHost {
  public:
    // Starts the socket layer and loads the default settings. Any thread.
    Engine();
    // Stops the logic thread first if it runs (the whole shutdown runs before any member goes),
    // then cleans up the socket layer. Services or connections still listed (the engine was never
    // started, or added after its last shutdown) are destroyed as well.
    ~Engine() override;

    // IEngine. Release is the factory's (ModuleEntry.cpp): it acts on the process-wide engine.
    void Release() override;
    bool Start(IEngineHandler* handler) override;
    bool Stop() override;
    bool Wait() override;
    bool IsRunning() override;
    bool AddService(IServiceHandler* handler, bool ownThread) override;
    bool AddListener(IServiceHandler* handler, const char* host, int32_t port,
                     bool ownThread) override;
    bool Connect(IConnectionHandler* handler, const char* host, int32_t port) override;
    bool ConnectForService(IServiceHandler* service, IConnectionHandler* handler, const char* host,
                           int32_t port) override;
    void RemoveService(IServiceHandler* handler) override;

    // IEngine2 (EngineInterface2.cpp). Any thread.
    bool SetSetting(int32_t index, int32_t value) override;
    int32_t GetSetting(int32_t index) override;
    bool SetTextSetting(int32_t index, const char* text) override;
    bool GetStats(EngineStats* stats) override;
    int32_t GetListenerPort(IServiceHandler* listener) override;
    void GetLastFailure(int32_t* reason, int32_t* error) override;
    IPayload* CreatePayload(const void* data, int32_t length) override;

    // IServiceHost.
    int32_t GetInt(int32_t index) override;
    EngineSettings& GetSettings() override { return m_settings; }
    bool AssociateSocket(SocketHandle socket, uintptr_t key) override;
    bool AssociateObject(Socket* socket, uintptr_t key) override;

    // The logic loop (logic thread).
    void Run(void* arg) override;

    // For tests and diagnostics: the port (null outside start-up..shutdown) and the number of
    // workers; both are the logic thread's, so read them from its callbacks or after it ended.
    port::Port* GetPort() const { return m_hPort; }
    int32_t GetWorkerCount() { return m_workers.GetCount(); }
    // The worker count start-up uses: 2 x the processors this process may run on + 2.
    static int32_t WorkerCountForProcessors();

  private:
    bool HasLogicThread() const;
    bool StartUp();
    void TickOnce();
    // TickOnce with its work time counted for the statistics (EngineInterface2.cpp).
    void TickMeasured(uint32_t periodMs);
    // The start-up and shutdown lines of the engine log (EngineInterface2.cpp).
    void OpenLogAtStartUp();
    void CloseLogAtShutDown();
    int32_t FindListenerPort(ServiceList& list, IServiceHandler* handler);
    void ShutDown();
    void EndOutboundConnections();
    void EndLoopServices();
    void EndOwnThreadServices();
    void StopWorkers();
    void ClosePortDrained();
    void ResumeSuspendedServices();
    void DestroyListed();
    void UnlinkLoopService(zkit::zListNode<ServiceBase>* node);
    void DestroyRetiredOwnThreadServices(bool waitForThreads);
    void DestroyRetiredLoopServices();

    ServiceList m_ownThreadServices;
    ServiceList m_loopServices;
    ConnectionList m_outbound;
    EngineSettings m_settings;
    zkit::zArray<IoWorker*, zkit::zNullLock> m_workers;
    zkit::zCriticalSection m_startLock;
    IEngineHandler* m_pHandler;
    port::Port* m_hPort;
    bool m_bStartResult;
    zkit::zTimer m_secondTimer;

    // Guards m_hPort against a bind racing its creation or close (AddListener on another thread).
    zkit::zCriticalSection m_portLock;
    // Start hand-off: the logic thread reports that it holds m_startLock.
    std::mutex m_handoffMutex;
    std::condition_variable m_handoffSignal;
    bool m_bStartLockTaken;

    // The logic thread's walk over m_loopServices (tick or shutdown), guarded by that list's
    // lock: the walk's successor, the service whose Tick runs, the one of them removed by its
    // own callbacks (stopped once its Tick returns), whether a walk runs, and services removed
    // during the walk, destroyed when it is over.
    zkit::zListNode<ServiceBase>* m_pLoopWalkNext;
    ServiceBase* m_pLoopTicking;
    ServiceBase* m_pStopAfterTick;
    bool m_bLoopWalking;
    zkit::zList<ServiceBase, zkit::zNullLock> m_retiredLoopServices;
    // Own-thread services that removed themselves from their own thread, destroyed once their
    // thread has ended; guarded by m_ownThreadServices' lock.
    zkit::zList<ServiceBase, zkit::zNullLock> m_retiredOwnThreadServices;

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
};

}  // namespace vlt

#endif  // VLT_CORE_ENGINE_H
