/*
 * Hands out zeroed request records from the pool and keeps a process-wide count of them, which a
 * failed allocation or a null free leaves unchanged.
 */
#include "io/IoRequest.h"

#include <string.h>

#include <atomic>

#include "zkit.h"

namespace vlt {

static_assert(offsetof(IoRequest, m_overlapped) == 0,
              "the overlapped header must open the request record");

namespace {
std::atomic<int32_t> g_liveRequests(0);
}  // namespace

IoRequest* NewIoRequest() {
    IoRequest* request = static_cast<IoRequest*>(zkit::zAlloc(sizeof(IoRequest)));
    if (request == nullptr) {
        return nullptr;
    }
    memset(static_cast<void*>(request), 0, sizeof(IoRequest));
    g_liveRequests.fetch_add(1);
    return request;
}

void FreeIoRequest(IoRequest* request) {
    if (request == nullptr) {
        return;
    }
    g_liveRequests.fetch_sub(1);
    zkit::zFree(request);
}

void ClearIoRequest(IoRequest* request) {
    // Wipes the owner stamp too: without a new StampRequest, BeginDispatch sees id 0 and the
    // completion is orphaned.
    memset(static_cast<void*>(request), 0, sizeof(IoRequest));
}

int32_t GetLiveIoRequestCount() {
    return g_liveRequests.load();
}

}  // namespace vlt
