#include "io/IoRequest.h"

#include <string.h>

#include "buffer/ShardedCounter.h"
#include "zkit.h"

namespace vlt {

static_assert(offsetof(IoRequest, m_overlapped) <= 64, "the engine's fields fit one cache line");

namespace {
// Sharded: a request may be made on one thread and freed on another.
ShardedCounter<int32_t> g_liveRequests;
}  // namespace

IoRequest* NewIoRequest() {
    IoRequest* request = static_cast<IoRequest*>(zkit::zAlloc(sizeof(IoRequest)));
    if (request == nullptr) {
        return nullptr;
    }
    memset(static_cast<void*>(request), 0, sizeof(IoRequest));
    g_liveRequests.Add(1);
    return request;
}

void FreeIoRequest(IoRequest* request) {
    if (request == nullptr) {
        return;
    }
    g_liveRequests.Add(-1);
    zkit::zFree(request);
}

void ClearIoRequest(IoRequest* request) {
    memset(static_cast<void*>(request), 0, offsetof(IoRequest, m_overlapped));
}

int32_t GetLiveIoRequestCount() {
    return g_liveRequests.Load();
}

}  // namespace vlt
