#include "io/IoWorker.h"

#include <atomic>

#include "buffer/BufferFactory.h"
#include "io/ObjectRegistry.h"
#include "port/socket_ops.h"

namespace vlt {

namespace {
std::atomic<int32_t> g_liveWorkers(0);
}  // namespace

IoWorker::IoWorker() {
    g_liveWorkers.fetch_add(1);
}

IoWorker::~IoWorker() {
    // The thread must have ended before the object goes (the engine stops and waits first).
    RequestStop();
    Wait(0);
    g_liveWorkers.fetch_sub(1);
}

void IoWorker::Run(void* arg) {
    port::Port* const completionPort = static_cast<port::Port*>(arg);
    port::Completion completion;
    // The batch is open from the first wait on: the port gives such a thread a ring of its own.
    port::BeginPostBatch();
    while (!IsStopRequested()) {
        // The thread sleeps in the port: an idle engine wakes no worker. A stop posts wake-ups.
        if (!port::GetCompletion(completionPort, kIdleWaitMs, &completion)) {
            continue;  // time-out, or nothing dequeued
        }
        if (completion.overlapped == nullptr) {
            if (completion.success) {
                return;  // a successful empty completion ends the worker
            }
            continue;
        }
        // Posts made while handling it (a receive re-posted, a send) go to the kernel with
        // this worker's next wait.
        port::BeginPostBatch();
        Dispatch(completion);
    }
    port::EndPostBatch();
}

void IoWorker::StopWorkers(port::Port* completionPort, IoWorker* const* workers, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        workers[i]->RequestStop();
    }
    // Every worker's flag is set first: whichever worker takes a wake-up ends, so `count` of them
    // end every worker. One that ends after a real completion leaves a wake-up behind, which the
    // port's drain discards.
    for (int32_t i = 0; completionPort != nullptr && i < count; ++i) {
        port::PostCompletion(completionPort, 0, 0, nullptr);
    }
}

void IoWorker::Dispatch(const port::Completion& completion) {
    IoRequest* request = IoRequestFromOverlapped(completion.overlapped);
    if (completion.success) {
        request->m_dwBytes = completion.bytes;
    }
    if (ObjectRegistry::Instance().Dispatch(completion.success, completion.error, request)) {
        return;  // the request belongs to its owner now
    }
    Reclaim(request, completion.success ? RC_ORPHAN_SUCCESS : RC_ORPHAN_FAILURE);
}

void IoWorker::Reclaim(IoRequest* request, int32_t code) {
    if (request->m_iKind == IO_KIND_ACCEPT && request->m_socket != port::kInvalidSocket) {
        // Nothing else would close the socket made in advance for the accept.
        port::SockClose(request->m_socket);
        request->m_socket = port::kInvalidSocket;
    }
    if (request->m_pBuffer != nullptr) {
        ReleaseBufferChain(request->m_pBuffer, code);
        request->m_pBuffer = nullptr;
    }
    FreeIoRequest(request);
}

int32_t IoWorker::DrainPort(port::Port* completionPort) {
    int32_t drained = 0;
    port::Completion completion;
    while (port::GetCompletion(completionPort, 0, &completion)) {
        if (completion.overlapped == nullptr) {
            continue;
        }
        Reclaim(IoRequestFromOverlapped(completion.overlapped),
                completion.success ? RC_ORPHAN_SUCCESS : RC_ORPHAN_FAILURE);
        ++drained;
    }
    return drained;
}

int32_t IoWorker::GetLiveCount() {
    return g_liveWorkers.load();
}

}  // namespace vlt
