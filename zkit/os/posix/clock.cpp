// The millisecond clock: CLOCK_MONOTONIC in milliseconds, truncated to 32 bits.
#include <time.h>

#include "os/os.h"

namespace zkit {
namespace os {

uint32_t ClockMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

}  // namespace os
}  // namespace zkit
