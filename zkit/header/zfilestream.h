// File streams: the zStream interface over an operating-system file handle.
#ifndef ZKIT_ZFILESTREAM_H
#define ZKIT_ZFILESTREAM_H

#include <stdint.h>

#include "zfile.h"
#include "zstream.h"

namespace zkit {

// Reads, writes and seeks through a file handle it does not own: destruction leaves the handle
// open. -1 means no file. Seek gives the new position or -1; Read and Write give the byte count,
// 0 on failure or without a file. SetSize does nothing. One thread at a time; no lock.
class zHandleStream : public zStream {
  public:
    zHandleStream() : m_hFile(-1) {}
    ~zHandleStream() override {}
    zHandleStream(const zHandleStream&) = delete;
    zHandleStream& operator=(const zHandleStream&) = delete;

    int GetHandle() const { return m_hFile; }
    // Attaches a handle (or -1); the previous one is not closed.
    void SetHandle(int handle) { m_hFile = handle; }

    int32_t Seek(int32_t offset, uint32_t origin) override;
    int32_t Read(void* destination, uint32_t count) override;
    int32_t Write(const void* source, uint32_t count) override;

  protected:
    int m_hFile;
};

// A handle stream that opens files by path and owns the handle it opened: Close and destruction
// close it. One thread at a time; no lock.
class zFileStream : public zHandleStream {
  public:
    zFileStream() {}
    ~zFileStream() override;

    // Closes the current file, then opens `path` with an open-mode word (zfile.h); ZF_CREATE_ALWAYS
    // creates or empties the file with read and write access and no sharing. 1, or 0 with the
    // stream closed.
    int Open(const char* path, uint32_t mode);
    void Close();
    bool IsOpen() const { return m_hFile >= 0; }
};

}  // namespace zkit

#endif  // ZKIT_ZFILESTREAM_H
