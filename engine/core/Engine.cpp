#include "core/Engine.h"

#include <new>

#include "conn/Connection.h"
#include "conn/LingerSet.h"
#include "core/EngineFactory.h"
#include "io/IoWorker.h"
#include "net/Socket.h"
#include "port/port.h"
#include "port/socket_ops.h"
#include "settings/EngineCounters.h"

namespace vlt {

Engine::Engine()
    : IEngine2(),
      zkit::zThread(),
      m_pHandler(nullptr),
      m_hPort(nullptr),
      m_bStartResult(false),
      m_bStartLockTaken(false),
      m_pLoopWalkNext(nullptr),
      m_pLoopTicking(nullptr),
      m_pStopAfterTick(nullptr),
      m_bLoopWalking(false) {
    m_secondTimer.Clear();
    port::StartupSockets();
    m_settings.LoadDefaults();
    m_secondTimer.Reset();
}

Engine::~Engine() {
    // The whole shutdown runs before any member goes.
    RequestStop();
    zkit::zThread::Wait(0);
    DestroyListed();
    port::CleanupSockets();
}

void Engine::Release() {
    ReleaseEngine();
}

// ---- Start, Stop, Wait, IsRunning (caller's thread) ----

bool Engine::Start(IEngineHandler* handler) {
    if (handler == nullptr) {
        return false;  // the logic thread calls the handler without a test
    }
    m_startLock.Lock();
    {
        std::lock_guard<std::mutex> guard(m_handoffMutex);
        m_bStartLockTaken = false;
    }
    // The thread is created before the handler is stored: a refused Start (a logic thread still
    // runs) leaves the running loop's handler alone. The new thread reads the handler only after
    // it has taken m_startLock, which this thread holds.
    if (!zkit::zThread::Start(nullptr, false)) {
        m_startLock.Unlock();
        return false;
    }
    m_pHandler = handler;
    m_bStartResult = false;
    m_startLock.Unlock();

    // Wait until the logic thread holds m_startLock; taking the lock after that returns only
    // once its start-up sequence has finished.
    {
        std::unique_lock<std::mutex> guard(m_handoffMutex);
        m_handoffSignal.wait(guard, [this]() { return m_bStartLockTaken; });
    }
    m_startLock.Lock();
    const bool result = m_bStartResult;
    m_startLock.Unlock();
    if (!result) {
        // The logic thread ends right after a failed start-up; waiting for it makes IsRunning
        // false and a new Start possible as soon as this returns.
        zkit::zThread::Wait(0);
    }
    return result;
}

bool Engine::Stop() {
    // An ended logic thread counts as none (the thread object keeps its record until the next
    // Start, and would report it as ended again).
    if (!HasLogicThread()) {
        return false;
    }
    RequestStop();
    return zkit::zThread::Wait(0);
}

bool Engine::Wait() {
    if (!HasLogicThread()) {
        return false;
    }
    return zkit::zThread::Wait(0);
}

bool Engine::HasLogicThread() const {
    return GetThreadId() != 0;
}

bool Engine::IsRunning() {
    return !IsStopRequested();
}

// ---- registration (caller's thread) ----

bool Engine::AddService(IServiceHandler* handler, bool ownThread) {
    if (handler == nullptr) {
        return false;  // OnStart and OnStop are called without a test
    }
    void* memory = zkit::zAlloc(sizeof(Service));
    if (memory == nullptr) {
        return false;
    }
    Service* service = new (memory) Service(this, handler);
    if (ownThread) {
        if (!service->Start(nullptr, true)) {
            DestroyService(service);
            return false;
        }
        if (!m_ownThreadServices.PushFront(service)) {
            service->RequestStop();
            service->Wait(0);
            DestroyService(service);
            return false;
        }
        return true;
    }
    if (!m_loopServices.PushFront(service)) {
        DestroyService(service);
        return false;
    }
    handler->OnStart();
    return true;
}

void Engine::RemoveService(IServiceHandler* handler) {
    ServiceBase* found = nullptr;
    m_ownThreadServices.Lock();
    for (zkit::zListNode<ServiceBase>* node = m_ownThreadServices.GetHead(); node != nullptr;
         node = node->GetNext()) {
        if (node->GetData()->GetHandler() == handler) {
            found = node->GetData();
            m_ownThreadServices.Remove(node);
            break;
        }
    }
    if (found != nullptr && found == ServiceBase::GetCurrent()) {
        // Removed from its own thread (a callback of its frame): that thread cannot wait for
        // itself. It ends after this frame, running its Stop; the logic loop's once-per-second
        // check or the shutdown destroys it then.
        found->RequestStop();
        m_retiredOwnThreadServices.PushFront(found);
        m_ownThreadServices.Unlock();
        return;
    }
    m_ownThreadServices.Unlock();
    if (found != nullptr) {
        // Not under the list's lock: the service thread runs its Stop before it ends.
        found->RequestStop();
        found->Wait(0);
        DestroyService(found);
        return;
    }

    m_loopServices.Lock();
    for (zkit::zListNode<ServiceBase>* node = m_loopServices.GetHead(); node != nullptr;
         node = node->GetNext()) {
        if (node->GetData()->GetHandler() == handler) {
            found = node->GetData();
            // Unlinked before it stops, so that a removal made again from its OnStop finds
            // nothing.
            UnlinkLoopService(node);
            if (m_bLoopWalking && found == m_pLoopTicking) {
                // Removed by a callback of its own frame (its OnUpdate or one of its
                // connections'): its Tick is still walking the connections that Stop would
                // destroy, so the walk stops it once that Tick has returned.
                m_pStopAfterTick = found;
                found = nullptr;
                break;
            }
            found->Stop();
            if (m_bLoopWalking) {
                // Removed by a callback of the logic thread's walk over this list: the walk may
                // still hold the object, so it is destroyed once the walk is over.
                m_retiredLoopServices.PushFront(node);
                found = nullptr;
            }
            break;
        }
    }
    m_loopServices.Unlock();
    // Destroyed after the list's lock is released: destroying a listener waits for I/O workers
    // inside its completions, whose callbacks may take this lock.
    DestroyService(found);
}

void Engine::DestroyRetiredOwnThreadServices(bool waitForThreads) {
    for (;;) {
        ServiceBase* service = nullptr;
        m_ownThreadServices.Lock();
        for (zkit::zListNode<ServiceBase>* node = m_retiredOwnThreadServices.GetHead();
             node != nullptr; node = node->GetNext()) {
            // A thread id of 0: the service's thread has ended.
            if (waitForThreads || node->GetData()->GetThreadId() == 0) {
                service = node->GetData();
                m_retiredOwnThreadServices.Remove(node);
                break;
            }
        }
        m_ownThreadServices.Unlock();
        if (service == nullptr) {
            return;
        }
        service->Wait(0);
        DestroyService(service);
    }
}

void Engine::UnlinkLoopService(zkit::zListNode<ServiceBase>* node) {
    if (node == m_pLoopWalkNext) {
        m_pLoopWalkNext = node->GetNext();
    }
    m_loopServices.Remove(node);
}

void Engine::DestroyRetiredLoopServices() {
    for (;;) {
        m_loopServices.Lock();
        zkit::zListNode<ServiceBase>* node = m_retiredLoopServices.GetHead();
        if (node != nullptr) {
            m_retiredLoopServices.Remove(node);
        }
        m_loopServices.Unlock();
        if (node == nullptr) {
            return;
        }
        DestroyService(node->GetData());
    }
}

// ---- IServiceHost (any thread) ----

int32_t Engine::GetInt(int32_t index) {
    return m_settings.GetInt(index);
}

bool Engine::AssociateSocket(SocketHandle socket, uintptr_t key) {
    zkit::zScopedLock guard(m_portLock);
    if (m_hPort == nullptr || socket == port::kInvalidSocket) {
        return false;
    }
    return port::BindToPort(m_hPort, socket, key);
}

bool Engine::AssociateObject(Socket* socket, uintptr_t key) {
    if (socket == nullptr) {
        return false;
    }
    return AssociateSocket(socket->GetHandle(), key);
}

int32_t Engine::WorkerCountForProcessors() {
    int32_t processors = static_cast<int32_t>(zkit::zGetProcessorCount());
    if (processors < 1) {
        processors = 1;
    }
    return 2 * processors + 2;
}

// ---- the logic thread ----

void Engine::Run(void*) {
    m_startLock.Lock();
    {
        std::lock_guard<std::mutex> guard(m_handoffMutex);
        m_bStartLockTaken = true;
    }
    m_handoffSignal.notify_all();
    // Read before Start returns: a frame rate set after it applies at the next start.
    const uint32_t period = FramePeriodMs(GetInt(ES_TICKS_PER_SECOND));
    const bool started = StartUp();
    m_bStartResult = started;
    m_startLock.Unlock();
    if (!started) {
        return;
    }
    RunFrameLoop(*this, period, [this, period]() {
        // The frame's posts (its sends above all) reach the kernel together when it ends.
        port::BeginPostBatch();
        TickMeasured(period);
        port::EndPostBatch();
    });
    ShutDown();
}

bool Engine::StartUp() {
    // The record keeps what the host set (IEngine2::SetSetting), also across restarts; a
    // version-64 host never sets anything, so it starts with the defaults every time.
    GetEngineCounters().Reset();
    {
        // The host's choice of backend (Linux; best, epoll or io_uring) applies to this port.
        port::SelectBackend(GetInt(ES_PORT_BACKEND));
        port::Port* created = port::CreatePort();
        if (created == nullptr) {
            return false;
        }
        zkit::zScopedLock guard(m_portLock);
        m_hPort = created;
    }

    const int32_t count =
        GetInt(ES_IO_WORKERS) > 0 ? GetInt(ES_IO_WORKERS) : WorkerCountForProcessors();
    bool reserved = true;
    try {
        m_workers.SetCapacity(count);  // so that Add below never grows the array
    } catch (...) {
        reserved = false;
    }
    for (int32_t i = 0; reserved && i < count; ++i) {
        void* memory = zkit::zAlloc(sizeof(IoWorker));
        if (memory == nullptr) {
            continue;
        }
        IoWorker* worker = new (memory) IoWorker();
        if (worker->Start(m_hPort, false)) {
            m_workers.Add(worker);
        } else {
            worker->~IoWorker();
            zkit::zFree(worker);
        }
    }
    if (m_workers.GetCount() == 0) {
        ClosePortDrained();
        return false;
    }

    if (!m_pHandler->OnStartup()) {
        StopWorkers();
        ClosePortDrained();
        return false;
    }

    OpenLogAtStartUp();

    m_secondTimer.Reset();
    ResumeSuspendedServices();
    return true;
}

void Engine::TickOnce() {
    m_pHandler->OnUpdate();

    // The walk's successor is kept in a member, so that a callback that removes another service
    // of this list moves it on (RemoveService, UnlinkLoopService).
    m_loopServices.Lock();
    m_bLoopWalking = true;
    zkit::zListNode<ServiceBase>* node = m_loopServices.GetHead();
    while (node != nullptr) {
        m_pLoopWalkNext = node->GetNext();
        ServiceBase* const service = node->GetData();
        m_pLoopTicking = service;
        service->Tick();
        m_pLoopTicking = nullptr;
        if (m_pStopAfterTick == service) {
            // Already unlinked by RemoveService from one of its own callbacks.
            m_pStopAfterTick = nullptr;
            service->Stop();
            m_retiredLoopServices.PushFront(node);
        }
        node = m_pLoopWalkNext;
    }
    m_pLoopWalkNext = nullptr;
    m_bLoopWalking = false;
    m_loopServices.Unlock();
    DestroyRetiredLoopServices();

    if (m_secondTimer.HasElapsed(1000)) {
        m_secondTimer.Reset();
        ResumeSuspendedServices();
        DestroyRetiredOwnThreadServices(false);
    }

    TickConnectionList(m_outbound, this);
    LingerSet::Instance().Reap();
}

void Engine::ResumeSuspendedServices() {
    m_ownThreadServices.Lock();
    for (zkit::zListNode<ServiceBase>* node = m_ownThreadServices.GetHead(); node != nullptr;
         node = node->GetNext()) {
        ServiceBase* service = node->GetData();
        if (service->IsSuspended()) {
            service->Resume();
        }
    }
    m_ownThreadServices.Unlock();
}

void Engine::EndOutboundConnections() {
    m_outbound.Lock();
    zkit::zListNode<Connection>* node = m_outbound.GetHead();
    while (node != nullptr) {
        zkit::zListNode<Connection>* const next = node->GetNext();
        Connection* connection = node->GetData();
        m_outbound.Remove(node);
        const int32_t state = connection->GetState();
        if (state == 1) {
            connection->Close(0);
            connection->OnConnectFailed();
        } else {
            // Connected, or closed since the last tick and not yet announced: either way its
            // handler was told OnConnected and is owed OnDisconnected.
            connection->Close(0);
            connection->OnDisconnected();
        }
        DestroyConnection(connection);
        node = next;
    }
    m_outbound.Unlock();
}

void Engine::EndLoopServices() {
    // Stopped and unlinked under the list's lock, destroyed after it (see RemoveService).
    // A service removed by another's OnStop meanwhile is retired the same way.
    m_loopServices.Lock();
    m_bLoopWalking = true;
    zkit::zListNode<ServiceBase>* node = m_loopServices.GetHead();
    while (node != nullptr) {
        m_pLoopWalkNext = node->GetNext();
        UnlinkLoopService(node);
        node->GetData()->Stop();
        m_retiredLoopServices.PushFront(node);
        node = m_pLoopWalkNext;
    }
    m_pLoopWalkNext = nullptr;
    m_bLoopWalking = false;
    m_loopServices.Unlock();
    DestroyRetiredLoopServices();
}

void Engine::EndOwnThreadServices() {
    for (;;) {
        m_ownThreadServices.Lock();
        zkit::zListNode<ServiceBase>* node = m_ownThreadServices.GetHead();
        if (node != nullptr) {
            m_ownThreadServices.Remove(node);
        }
        m_ownThreadServices.Unlock();
        if (node == nullptr) {
            return;
        }
        ServiceBase* service = node->GetData();
        service->RequestStop();
        service->Wait(0);
        DestroyService(service);
    }
    DestroyRetiredOwnThreadServices(true);
}

void Engine::ShutDown() {
    m_pHandler->OnShutdown();
    EndOutboundConnections();
    EndLoopServices();
    EndOwnThreadServices();
    // Closes made above still hand their accepted bytes over; together they wait at most the
    // linger time, while the workers still take their completions.
    LingerSet::Instance().Drain(static_cast<uint32_t>(GetInt(ES_CLOSE_LINGER_MS)));
    StopWorkers();
    ClosePortDrained();
    CloseLogAtShutDown();
}

void Engine::StopWorkers() {
    if (m_workers.GetCount() > 0) {
        // Workers sleep on the port: each is asked to stop, then woken by a posted wake-up.
        IoWorker::StopWorkers(m_hPort, &m_workers.GetAt(0), m_workers.GetCount());
    }
    for (int32_t i = 0; i < m_workers.GetCount(); ++i) {
        IoWorker* worker = m_workers.GetAt(i);
        worker->Wait(0);
        worker->~IoWorker();
        zkit::zFree(worker);
    }
    m_workers.RemoveAll(true);
}

void Engine::ClosePortDrained() {
    port::Port* closing;
    {
        zkit::zScopedLock guard(m_portLock);
        closing = m_hPort;
        m_hPort = nullptr;
    }
    if (closing == nullptr) {
        return;
    }
    // No worker takes completions any more: whatever is still queued would be lost with the port,
    // with its request and buffers.
    IoWorker::DrainPort(closing);
    port::ClosePort(closing);
}

void Engine::DestroyListed() {
    // An engine destroyed without a running logic thread may still list services and connections
    // (never started, or registered after its last shutdown). They end as a shutdown ends them.
    EndOutboundConnections();
    EndLoopServices();
    EndOwnThreadServices();
    LingerSet::Instance().Drain(0);
}

}  // namespace vlt
