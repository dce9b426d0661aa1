// First cut of the allocator: every block comes from the general-purpose heap with its 8-byte
// header (class byte 8). The size-class pools replace this next.
#include "zalloc.h"

#include <stdlib.h>
#include <string.h>

#include "os/os.h"

namespace zkit {

const uint32_t kBlockClassSizes[kBlockClassCount] = {64,    256,   1024,   4096,
                                                     16384, 65536, 262144, 1048576};

static bool ReadHeader(const void* p, zBlockHeader* out) {
    if (p == nullptr || reinterpret_cast<uintptr_t>(p) < kBlockHeaderBytes) {
        return false;
    }
    const unsigned char* h = static_cast<const unsigned char*>(p) - kBlockHeaderBytes;
    if (!os::CopyIfReadable(out, h, sizeof(*out))) {
        return false;
    }
    return out->m_uClass == kBlockHeapClass && out->m_uTag[0] == 0x50 && out->m_uTag[1] == 0x4D;
}

void* zAlloc(uint32_t size) {
    if (size >= 0xFFFFFFFFu - kBlockHeaderBytes + 1) {
        return nullptr;
    }
    unsigned char* block = static_cast<unsigned char*>(malloc(size + kBlockHeaderBytes));
    if (block == nullptr) {
        return nullptr;
    }
    zBlockHeader h = {kBlockHeapClass, kBlockMark, {0x50, 0x4D}, size};
    memcpy(block, &h, sizeof(h));
    return block + kBlockHeaderBytes;
}

void zFree(void* p) {
    zBlockHeader h;
    if (ReadHeader(p, &h)) {
        free(static_cast<unsigned char*>(p) - kBlockHeaderBytes);
    }
}

void* zRealloc(void* p, uint32_t size) {
    zBlockHeader h;
    if (!ReadHeader(p, &h)) {
        return zAlloc(size);
    }
    void* q = zAlloc(size);
    if (q == nullptr) {
        return nullptr;
    }
    memcpy(q, p, size < h.m_uSize ? size : h.m_uSize);
    zFree(p);
    return q;
}

uint32_t zBlockCapacity(const void* p) {
    zBlockHeader h;
    return ReadHeader(p, &h) ? h.m_uSize : 0;
}

int zBlockSetSize(void* p, uint32_t size) {
    zBlockHeader h;
    if (!ReadHeader(p, &h) || size > h.m_uSize) {
        return 0;
    }
    h.m_uSize = size;
    memcpy(static_cast<unsigned char*>(p) - kBlockHeaderBytes, &h, sizeof(h));
    return 1;
}

}  // namespace zkit
