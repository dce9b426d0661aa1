// zStream: the foundation library's byte-stream interface.
#ifndef ZKIT_ZSTREAM_H
#define ZKIT_ZSTREAM_H

#include <stdint.h>

namespace zkit {

// Seek origins; the file streams hand them to the platform unchanged.
enum {
    ZS_SEEK_SET = 0,  // from the start
    ZS_SEEK_CUR = 1,  // from the current position
    ZS_SEEK_END = 2   // from the end
};

// A byte stream with no data of its own. SetPos, GetPos, GetSize and IsEof are built once here on
// top of Seek; the other operations default to doing nothing and are overridden by the concrete
// streams (the memory stream zString, the file streams). Owns nothing. A stream object is used by
// one thread at a time; nothing here takes a lock.
class zStream {
  public:
    virtual ~zStream() {}

    virtual int32_t SetPos(int32_t position) { return Seek(position, ZS_SEEK_SET); }
    virtual int32_t GetPos() { return Seek(0, ZS_SEEK_CUR); }
    // Finds the size by seeking to the end and back.
    virtual int32_t GetSize() {
        int32_t position = Seek(0, ZS_SEEK_CUR);
        int32_t size = Seek(0, ZS_SEEK_END);
        Seek(position, ZS_SEEK_SET);
        return size;
    }
    virtual void SetSize(int32_t) {}
    virtual int32_t Seek(int32_t, uint32_t) { return 0; }
    virtual int32_t Read(void*, uint32_t) { return 0; }
    virtual int32_t Write(const void*, uint32_t) { return 0; }
    virtual int IsEof() { return GetPos() == GetSize() ? 1 : 0; }
};

}  // namespace zkit

#endif  // ZKIT_ZSTREAM_H
