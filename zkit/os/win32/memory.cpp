// A fault-safe read of memory the allocator cannot vouch for: the system's readable-memory probe
// tests the source range first, and only a range it reports readable is copied.
#include <windows.h>

#include <string.h>

#include "os/os.h"

namespace zkit {
namespace os {

bool CopyIfReadable(void* dst, const void* src, size_t bytes) {
    if (bytes == 0) {
        return true;
    }
    if (IsBadReadPtr(src, bytes)) {
        return false;
    }
    memcpy(dst, src, bytes);
    return true;
}

}  // namespace os
}  // namespace zkit
