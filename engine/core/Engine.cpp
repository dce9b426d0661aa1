#include "core/Engine.h"

#include <stdlib.h>

#include <new>

#include "conn/Connection.h"
#include "conn/LingerSet.h"
#include "conn/TrafficCounters.h"
#include "core/EngineFactory.h"
#include "core/LastFailure.h"
#include "io/IoWorker.h"
#include "net/Socket.h"
#include "port/port.h"
#include "port/socket_ops.h"
#include "settings/EngineCounters.h"

namespace vlt {

namespace {

// How long into a frame (µs) the logic thread makes its sends itself before it leaves the rest to
// the workers: a quarter of the frame's period, or VLT_SEND_HANDOVER_US for tests and
// benchmarks (1 hands over every send after the first microsecond; 0 never hands over).
uint32_t SendHandOverUs(uint32_t periodMs) {
    if (const char* forced = getenv("VLT_SEND_HANDOVER_US")) {
        char* end = nullptr;
        const unsigned long us = strtoul(forced, &end, 10);
        if (end != forced && *end == '\0' && us <= UINT32_MAX)
            return static_cast<uint32_t>(us);
    }
    return periodMs * 1000 / 4;
}

}  // namespace

Engine::Engine()
    : IEngine2(),
      zkit::zThread(),
      m_pHandler(nullptr),
      m_hPort(nullptr),
      m_bStartResult(false),
      m_bListenersRefused(false),
      m_uStartsMade(0),
      m_uStartsHandedOff(0),
      m_bTakingRemovals(false),
      m_pEnding(nullptr) {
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
    // The thread is created before the handler is stored: a refused Start (a logic thread still
    // runs, or this is its own OnStartup through the re-entrant lock) leaves the running loop's
    // handler and the hand-off alone. The new thread reads the handler only after it has taken
    // m_startLock, which this thread holds.
    if (!zkit::zThread::Start(nullptr, false)) {
        m_startLock.Unlock();
        return false;
    }
    uint32_t mine;
    {
        std::lock_guard<std::mutex> guard(m_handoffMutex);
        mine = ++m_uStartsMade;
    }
    m_pHandler = handler;
    m_bStartResult = false;
    m_startLock.Unlock();

    // Wait until this start's logic thread holds m_startLock; taking the lock after that returns
    // only once its start-up sequence has finished.
    {
        std::unique_lock<std::mutex> guard(m_handoffMutex);
        m_handoffSignal.wait(guard, [this, mine]() { return m_uStartsHandedOff >= mine; });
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
        SetLastFailure(CLOSE_NULL_HANDLER, 0);
        return false;  // OnStart and OnStop are called without a test
    }
    void* memory = zkit::zAlloc(sizeof(Service));
    if (memory == nullptr) {
        SetLastFailure(CLOSE_ENGINE, 0);
        return false;
    }
    Service* service = new (memory) Service(this, handler);
    service->SetOwnThread(ownThread);
    if (ownThread) {
        if (!service->Start(nullptr, true)) {
            SetLastFailure(CLOSE_THREAD_FAILED, 0);
            DestroyService(service);
            return false;
        }
        if (!m_ownThreadServices.PushFront(service)) {
            SetLastFailure(CLOSE_ENGINE, 0);
            service->RequestStop();
            service->Wait(0);
            DestroyService(service);
            return false;
        }
        return true;
    }
    if (!m_loopServices.PushFront(service)) {
        SetLastFailure(CLOSE_ENGINE, 0);
        DestroyService(service);
        return false;
    }
    handler->OnStart();
    return true;
}

void Engine::RemoveService(IServiceHandler* handler) {
    ServiceBase* service = Unlink(m_ownThreadServices, handler);
    if (service == nullptr) {
        service = Unlink(m_loopServices, handler);
    }
    if (service == nullptr) {
        return;
    }
    if (!HandOver(service)) {
        // No logic thread takes removals: nothing of the service runs, it ends here.
        service->End();
        DestroyService(service);
        return;
    }
    if (zkit::zThread::GetCurrent() == nullptr) {
        // An application thread: the removal is complete when this returns, so the host may
        // free the handler. Engine threads (callbacks) never wait: the logic thread may be
        // waiting for them.
        while (IsQueued(service)) {
            zkit::zSleep(1);
        }
    }
}

// ---- the removal queue ----

ServiceBase* Engine::Unlink(ServiceList& list, IServiceHandler* handler) {
    list.Lock();
    ServiceBase* found = nullptr;
    for (zkit::zListNode<ServiceBase>* node = list.GetHead(); node != nullptr;
         node = node->GetNext()) {
        if (node->GetData()->GetHandler() == handler) {
            found = node->GetData();
            // Marked under the list's lock, so that a walk that copied the list skips it.
            found->MarkRemoved();
            list.Remove(node);
            break;
        }
    }
    list.Unlock();
    return found;
}

bool Engine::HandOver(ServiceBase* service) {
    zkit::zScopedLock guard(m_removed);
    if (!m_bTakingRemovals) {
        return false;
    }
    if (!m_removed.PushFront(service)) {
        return false;
    }
    if (service->HasOwnThread()) {
        // Its thread leaves its frame loop now and runs Stop; the logic thread joins it.
        service->RequestStop();
    }
    return true;
}

void Engine::HandOverAll(ServiceList& list) {
    list.Lock();
    while (zkit::zListNode<ServiceBase>* node = list.GetHead()) {
        ServiceBase* const service = node->GetData();
        service->MarkRemoved();
        list.Remove(node);
        if (!HandOver(service)) {
            // No logic thread takes removals (the engine is being destroyed without one).
            list.Unlock();
            service->End();
            DestroyService(service);
            list.Lock();
        }
    }
    list.Unlock();
}

void Engine::EndRemoved() {
    for (;;) {
        ServiceBase* service = nullptr;
        {
            zkit::zScopedLock guard(m_removed);
            zkit::zListNode<ServiceBase>* node = m_removed.GetTail();
            if (node != nullptr) {
                service = node->GetData();
                m_removed.Remove(node);
                m_pEnding = service;
            }
        }
        if (service == nullptr) {
            return;
        }
        // No lock held: the service's Stop calls the application, which may register or remove
        // services, and destroying a listener waits for workers inside its callbacks.
        service->End();
        DestroyService(service);
        zkit::zScopedLock guard(m_removed);
        m_pEnding = nullptr;
    }
}

bool Engine::IsQueued(ServiceBase* service) {
    zkit::zScopedLock guard(m_removed);
    if (m_pEnding == service) {
        return true;
    }
    for (zkit::zListNode<ServiceBase>* node = m_removed.GetHead(); node != nullptr;
         node = node->GetNext()) {
        if (node->GetData() == service) {
            return true;
        }
    }
    return false;
}

void Engine::SetTakingRemovals(bool taking) {
    zkit::zScopedLock guard(m_removed);
    m_bTakingRemovals = taking;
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
        m_uStartsHandedOff = m_uStartsMade;
    }
    m_handoffSignal.notify_all();
    const bool started = StartUp();
    // Read after OnStartup, which may set it, and before Start returns (it waits for the start
    // lock): a frame rate set while the engine runs applies at the next start.
    const uint32_t period = FramePeriodMs(GetInt(ES_TICKS_PER_SECOND));
    m_bStartResult = started;
    m_startLock.Unlock();
    if (!started) {
        return;
    }
    const uint32_t handOverUs = SendHandOverUs(period);
    RunFrameLoop(*this, period, [this, period, handOverUs]() {
        // The frame's posts (its sends above all) reach the kernel together when it ends; a
        // frame that runs past a quarter of its period leaves the rest of its sends to the
        // workers where the logic thread would make them itself (epoll).
        port::BeginPostBatch(handOverUs);
        TickMeasured(period);
        port::EndPostBatch();
    });
    ShutDown();
}

bool Engine::StartUp() {
    // The record keeps what the host set (IEngine2::SetSetting), also across restarts; a
    // version-64 host never sets anything, so it starts with the defaults every time.
    GetEngineCounters().Reset();
    GetTrafficCounters().MarkStart();
    {
        // The host's choice of backend (Linux; best, epoll or io_uring) applies to this port.
        port::SelectBackend(GetInt(ES_PORT_BACKEND));
        port::Port* created = port::CreatePort();
        if (created == nullptr) {
            return false;
        }
        GetEngineCounters().backend.store(static_cast<uint32_t>(port::GetBackend(created)),
                                          std::memory_order_relaxed);
        zkit::zScopedLock guard(m_portLock);
        m_hPort = created;
        m_bListenersRefused = false;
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
    GetEngineCounters().ioWorkers.store(static_cast<uint32_t>(m_workers.GetCount()),
                                        std::memory_order_relaxed);

    SetTakingRemovals(true);
    if (!m_pHandler->OnStartup()) {
        RefuseStartUp();
        return false;
    }

    OpenLogAtStartUp();

    m_secondTimer.Reset();
    ResumeSuspendedServices();
    return true;
}

void Engine::RefuseStartUp() {
    {
        zkit::zScopedLock guard(m_portLock);
        m_bListenersRefused = true;
    }
    // What OnStartup removed ends now; what it registered stays registered and lets go of the
    // port while the workers still take its completions. A listener takes up its port again in
    // its first frame after the next start-up.
    EndRemoved();
    for (ServiceList* list : {&m_loopServices, &m_ownThreadServices}) {
        // From a copy: parking waits for accepts whose callbacks may register services. Only this
        // thread ends services while it takes removals, so the copied ones stay alive.
        ServiceArray parking;
        CopyServices(*list, &parking);
        for (int32_t i = 0; i < parking.GetCount(); ++i) {
            if (!parking.GetAt(i)->IsRemoved()) {
                parking.GetAt(i)->Park();
            }
        }
    }
    EndRemoved();
    StopWorkers();
    SetTakingRemovals(false);
    EndRemoved();
    ClosePortDrained();
}

void Engine::TickOnce() {
    // Read each frame: a host may move its update between frames. At the end, OnUpdate sees
    // every input this frame delivered to the logic loop (where a snapshot is built and sent).
    const bool updateLast = GetInt(ES_UPDATE_AT_FRAME_END) != 0;
    if (!updateLast) {
        m_pHandler->OnUpdate();
    }
    TickLoopServices();
    if (m_secondTimer.HasElapsed(1000)) {
        m_secondTimer.Reset();
        ResumeSuspendedServices();
    }
    TickConnectionList(m_outbound, this);
    if (updateLast) {
        m_pHandler->OnUpdate();
    }
    // Between frames: no callback of a removed service is on any stack of the logic thread.
    EndRemoved();
    LingerSet::Instance().Reap();
}

void Engine::TickLoopServices() {
    // The frame ticks the services listed when it begins, from a copy; the list's lock is not
    // held while they run. A service removed meanwhile is marked (and skipped) and stays alive
    // until the frame is over, because only this thread ends it.
    ServiceArray ticking;
    CopyServices(m_loopServices, &ticking);
    for (int32_t i = 0; i < ticking.GetCount(); ++i) {
        ServiceBase* const service = ticking.GetAt(i);
        if (!service->IsRemoved()) {
            service->Tick();
        }
    }
}

void Engine::CopyServices(ServiceList& list, ServiceArray* copy) {
    list.Lock();
    try {
        copy->SetCapacity(list.GetCount());
        for (zkit::zListNode<ServiceBase>* node = list.GetHead(); node != nullptr;
             node = node->GetNext()) {
            copy->Add(node->GetData());
        }
    } catch (...) {
        // No memory for the copy: the services copied so far are all it holds.
    }
    list.Unlock();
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
    EndListedConnections(m_outbound, CLOSE_ENGINE);
}

void Engine::ShutDown() {
    {
        // From here on a new listener would only meet a port about to close.
        zkit::zScopedLock guard(m_portLock);
        m_bListenersRefused = true;
    }
    m_pHandler->OnShutdown();
    EndOutboundConnections();
    // Each step ends what its callbacks removed or queued as well.
    HandOverAll(m_loopServices);
    EndRemoved();
    HandOverAll(m_ownThreadServices);
    EndRemoved();
    // Closes made above still hand their accepted bytes over; together they wait at most the
    // linger time, while the workers still take their completions.
    LingerSet::Instance().Drain(static_cast<uint32_t>(GetInt(ES_CLOSE_LINGER_MS)));
    StopWorkers();
    SetTakingRemovals(false);
    EndRemoved();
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
    // (never started, or registered after its last shutdown). They end as a shutdown ends them,
    // on this thread.
    EndOutboundConnections();
    HandOverAll(m_loopServices);
    HandOverAll(m_ownThreadServices);
    EndRemoved();
    LingerSet::Instance().Drain(0);
}

}  // namespace vlt
