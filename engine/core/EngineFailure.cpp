/*
 * Keeps one reason and error pair per thread: the setter overwrites both values together, and the
 * getter copies out whichever of them the caller asks for.
 */
#include "core/EngineFailure.h"

namespace vlt {

namespace {

struct FailureRecord {
    int32_t reason;
    int32_t error;
};

thread_local FailureRecord t_lastFailure = {0, 0};

}  // namespace

void SetLastFailure(int32_t reason, int32_t error) {
    t_lastFailure.reason = reason;
    t_lastFailure.error = error;
}

void GetLastFailure(int32_t* reason, int32_t* error) {
    if (reason != nullptr) {
        *reason = t_lastFailure.reason;
    }
    if (error != nullptr) {
        *error = t_lastFailure.error;
    }
}

}  // namespace vlt
