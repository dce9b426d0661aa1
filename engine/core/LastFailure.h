// The calling thread's record of why its last registration (AddListener, Connect,
// ConnectForService) returned false: a close reason and the system's error at that point.
//
// One record per thread, owned by the thread; nothing is shared. A registration that succeeds
// leaves the record as it was, so a host reads it right after the false result.
#ifndef VLT_CORE_LASTFAILURE_H
#define VLT_CORE_LASTFAILURE_H

#include <stdint.h>

namespace vlt {

// Records `reason` with `error`. Calling thread.
void SetLastFailure(int32_t reason, int32_t error);
// Records `reason` with the thread's current socket error. Calling thread.
void SetLastFailureFromSocket(int32_t reason);
// The calling thread's record; both 0 when no registration of this thread failed yet.
void GetLastFailureRecord(int32_t* reason, int32_t* error);

}  // namespace vlt

#endif  // VLT_CORE_LASTFAILURE_H
