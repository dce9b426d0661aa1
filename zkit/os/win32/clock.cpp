// The millisecond clock: the multimedia timer, which counts milliseconds since the system
// started and wraps after 2^32.
#include <windows.h>

#include <mmsystem.h>

#include "os/os.h"

namespace zkit {
namespace os {

uint32_t ClockMs() {
    return timeGetTime();
}

}  // namespace os
}  // namespace zkit
