// The buffer descriptor accessors of the backend without sockets, over the POSIX layer's
// descriptor (an iovec's layout).
#include "port/port.h"

namespace vlt {
namespace port {

void SetIoBuffer(IoBuffer* buffer, void* data, uint32_t length) {
    buffer->base = data;
    buffer->length = length;
}

char* IoBufferData(const IoBuffer& buffer) {
    return static_cast<char*>(buffer.base);
}

uint32_t IoBufferLength(const IoBuffer& buffer) {
    return uint32_t(buffer.length);
}

}  // namespace port
}  // namespace vlt
