// The library's clock over the platform's monotonic millisecond clock.
#include "ztime.h"

#include "os/os.h"

namespace zkit {

uint32_t zGetTime() {
    return os::ClockMs();
}

}  // namespace zkit
