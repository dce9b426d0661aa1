// The library's clock over the platform's monotonic millisecond clock.
#include "ztime.h"

#include "os/os.h"

namespace zkit {

namespace {

// Per thread, so that counting costs no shared cache line.
thread_local uint32_t t_uClockReadings = 0;

}  // namespace

uint32_t zGetTime() {
    ++t_uClockReadings;
    return os::ClockMs();
}

uint32_t zGetClockReadings() {
    return t_uClockReadings;
}

}  // namespace zkit
