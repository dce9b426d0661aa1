// The buffer descriptor accessors of the backend without sockets, over the Windows layer's
// descriptor (a WSABUF's layout).
#include "port/port.h"

namespace vlt {
namespace port {

void SetIoBuffer(IoBuffer* buffer, void* data, uint32_t length) {
    buffer->buf = static_cast<char*>(data);
    buffer->len = length;
}

char* IoBufferData(const IoBuffer& buffer) {
    return buffer.buf;
}

uint32_t IoBufferLength(const IoBuffer& buffer) {
    return buffer.len;
}

}  // namespace port
}  // namespace vlt
