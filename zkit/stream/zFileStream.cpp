// zHandleStream and zFileStream.
#include "zfilestream.h"

namespace zkit {

int32_t zHandleStream::Seek(int32_t offset, uint32_t origin) {
    if (m_hFile < 0) {
        return -1;
    }
    return zFileSeek(m_hFile, offset, origin);
}

int32_t zHandleStream::Read(void* destination, uint32_t count) {
    if (m_hFile < 0) {
        return 0;
    }
    int32_t result = zFileRead(m_hFile, destination, count);
    // A failed read comes back as 0 bytes, the same result as on a closed stream.
    return result < 0 ? 0 : result;
}

int32_t zHandleStream::Write(const void* source, uint32_t count) {
    if (m_hFile < 0) {
        return 0;
    }
    int32_t result = zFileWrite(m_hFile, source, count);
    return result < 0 ? 0 : result;
}

zFileStream::~zFileStream() {
    Close();
}

int zFileStream::Open(const char* path, uint32_t mode) {
    // The old file goes first, so a failed open leaves the stream closed.
    Close();
    // The whole word must equal ZF_CREATE_ALWAYS; zFileCreate then opens for read and write,
    // unshared.
    int handle = mode == ZF_CREATE_ALWAYS ? zFileCreate(path) : zFileOpen(path, mode);
    if (handle < 0) {
        return 0;
    }
    m_hFile = handle;
    return 1;
}

void zFileStream::Close() {
    if (m_hFile >= 0) {
        zFileClose(m_hFile);
        // Makes a second Close, such as the destructor's, do nothing.
        m_hFile = -1;
    }
}

}  // namespace zkit
