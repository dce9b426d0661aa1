/*
 * Holds the last failure in two thread-local integers, so writing and reading need no lock; each
 * write replaces both.
 */
#include "core/LastFailure.h"

#include "port/socket_ops.h"

namespace vlt {

namespace {

thread_local int32_t t_iFailureReason = 0;
thread_local int32_t t_iFailureError = 0;

}  // namespace

void SetLastFailure(int32_t reason, int32_t error) {
    t_iFailureReason = reason;
    t_iFailureError = error;
}

void SetLastFailureFromSocket(int32_t reason) {
    // The socket error is read here, so call this before another socket operation can change it.
    SetLastFailure(reason, port::LastSocketError());
}

void GetLastFailureRecord(int32_t* reason, int32_t* error) {
    if (reason != nullptr) {
        *reason = t_iFailureReason;
    }
    if (error != nullptr) {
        *error = t_iFailureError;
    }
}

}  // namespace vlt
