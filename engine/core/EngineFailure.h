// The calling thread's record of why its last registration failed: the reason (a close reason of
// the public header: CLOSE_NULL_HANDLER, CLOSE_UNRESOLVED_HOST, CLOSE_PORT_BIND_FAILED, ...) and
// the system's error code (0 where no system call failed). Each thread has its own record; a
// registration that fails writes it, one that succeeds leaves it alone.
#ifndef VLT_CORE_ENGINEFAILURE_H
#define VLT_CORE_ENGINEFAILURE_H

#include <stdint.h>

namespace vlt {

// Calling thread only.
void SetLastFailure(int32_t reason, int32_t error);
// Either pointer may be null. Calling thread only; (0, 0) before its first failure.
void GetLastFailure(int32_t* reason, int32_t* error);

}  // namespace vlt

#endif  // VLT_CORE_ENGINEFAILURE_H
