// IoWorker: one I/O worker thread. Takes completions from the engine's completion port, checks
// each against the ObjectRegistry and hands it to its owner's OnIoComplete; a completion whose
// owner is gone (orphaned) is reclaimed here.
//
// Owns nothing; the port is the thread argument and belongs to the engine. Created, started,
// stopped and destroyed by the engine's logic thread only. Dispatch and Reclaim may run on any
// thread (the logic thread uses Reclaim to drain the port after the workers have ended).
#ifndef VLT_IO_IOWORKER_H
#define VLT_IO_IOWORKER_H

#include <stdint.h>

#include "io/IoRequest.h"
#include "port/port.h"
#include "zkit.h"

namespace vlt {

class IoWorker : public zkit::zThread {
  public:
    IoWorker();
    ~IoWorker() override;

    // The worker loop; `arg` is the port::Port*. Sleeps on the port until a completion comes; a
    // wake-up (a posted completion with no request) ends it. A stop request alone is seen within
    // kIdleWaitMs, the bound of each wait.
    void Run(void* arg) override;

    // Stops `count` workers of `port`: requests each one's stop, then posts one wake-up per
    // worker, so that every worker sleeping on the port ends at once. The caller waits for them.
    static void StopWorkers(port::Port* port, IoWorker* const* workers, int32_t count);

    enum : uint32_t { kIdleWaitMs = 1000 };

    // Handles one dequeued completion (overlapped not null): stores the byte count of a success,
    // validates the request and calls its owner, or reclaims it with 30003 (success) or 30004.
    static void Dispatch(const port::Completion& completion);
    // Reclaims an orphaned request: closes an accept's socket, releases the buffer chain with
    // `code`, frees the request. No application callback.
    static void Reclaim(IoRequest* request, int32_t code);
    // Takes every completion still queued on `port` and reclaims it as orphaned; returns how many.
    // Only once no worker takes completions from the port any more.
    static int32_t DrainPort(port::Port* port);

    // Workers constructed and not yet destroyed, process-wide; for tests.
    static int32_t GetLiveCount();
};

}  // namespace vlt

#endif  // VLT_IO_IOWORKER_H
