// zString: the foundation library's byte string, which is also its growable memory stream.
#ifndef ZKIT_ZSTRING_H
#define ZKIT_ZSTRING_H

#include <stdint.h>

#include "zstream.h"

namespace zkit {

// A length-counted run of bytes in one allocator block (zAlloc), always followed by a zero byte
// while a block exists, so that GetText() can go to functions taking zero-terminated text. The
// bytes are never interpreted: no code page, lengths and indexes count bytes.
//
// As a stream it keeps a cursor over the same bytes: Seek clamps the cursor into 0..length, Read
// copies from it, Write overwrites from it and appends what goes past the end.
//
// Owns its block; copies get a block of their own. Growth is exact (the block is asked for the
// needed length plus 4 bytes; the allocator keeps it in place while it fits its size class) and
// never shrinks except to no block at length 0. A refused growth throws the bare text
// zTextCreateMemoryFailed (a char*) and leaves length, position, capacity and block unchanged.
// One thread at a time; no lock.
class zString : public zStream {
  public:
    // Longest content a string can hold: positions are 32-bit signed and the block holds 4 more.
    enum { MAX_LENGTH = 0x7FFFFFFF - 4 };

    zString();
    zString(const char* text);  // NOLINT: converts like a text literal
    zString(const zString& other);
    zString& operator=(const zString& other);
    zString& operator=(const char* text);
    ~zString() override;

    int32_t GetLength() const { return static_cast<int32_t>(m_uLength); }
    // Bytes last asked of the allocator for the block; 0 without a block.
    uint32_t GetCapacity() const { return m_uCapacity; }
    // The content, or a shared empty text when the string is empty. Never null.
    const char* GetText() const;

    // Replace the content. The cursor keeps its place (it may then lie past the end; the next
    // stream operation pulls it back), except that an empty assignment puts it at 0. A null
    // text counts as empty.
    void Assign(const void* bytes, uint32_t count);
    void Assign(const zString& other);
    void Assign(const char* text);

    // Add bytes at the end; the cursor does not move. The source may lie inside this string.
    void Append(const void* bytes, uint32_t count);
    void Append(char c);
    void Append(const char* text);

    // One byte by index. An index past the length, or a negative one, gives the terminating zero;
    // a string without a block gives a shared zero byte. The reference is read-only: it may be
    // the terminator or the shared zero, which must never be written.
    const char& GetAt(int32_t index) const;

    // Memory-stream overrides.
    void SetSize(int32_t size) override;
    int32_t Seek(int32_t offset, uint32_t origin) override;
    int32_t Read(void* destination, uint32_t count) override;
    int32_t Write(const void* source, uint32_t count) override;

  private:
    // Makes the block hold at least `length` bytes plus the terminator (asks for length + 4 when
    // length reaches the capacity). Throws the text on refusal, changing nothing.
    void Reserve(uint64_t length);
    void Resize(uint64_t length);

    int32_t m_iPos;
    char* m_pData;
    uint32_t m_uCapacity;
    uint32_t m_uLength;
};

}  // namespace zkit

#endif  // ZKIT_ZSTRING_H
