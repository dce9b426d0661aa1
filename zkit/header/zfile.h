// File-system functions of the foundation library: files by handle, file times, directories, and
// the in-place text splitter they use.
//
// Paths are zero-terminated byte texts in the platform's code page, given by the host program; no
// function here builds a path out of data from outside the process. Handles are the platform's
// file handles, -1 meaning none. Failures are results only (-1, or 0 where noted): nothing here
// throws and nothing retries. Any thread; a handle is used by one thread at a time.
#ifndef ZKIT_ZFILE_H
#define ZKIT_ZFILE_H

#include <stdint.h>

namespace zkit {

// The open-mode word. Bits 0-1 are the access (3 is invalid); bits 4-7 say what other openers may
// do while the file is open (0x50..0xF0 are invalid); bit 8 creates a missing file; bit 10 moves
// the file pointer to the end after the open. Other bits are ignored.
enum : uint32_t {
    ZF_READ = 0x0,
    ZF_WRITE = 0x1,
    ZF_READWRITE = 0x2,
    ZF_ACCESS_MASK = 0x3,

    ZF_SHARE_COMPAT = 0x00,      // others may do nothing
    ZF_SHARE_EXCLUSIVE = 0x10,   // others may do nothing
    ZF_SHARE_DENY_WRITE = 0x20,  // others may read
    ZF_SHARE_DENY_READ = 0x30,   // others may write
    ZF_SHARE_DENY_NONE = 0x40,   // others may read and write
    ZF_SHARE_MASK = 0xF0,

    ZF_CREATE = 0x100,
    ZF_APPEND = 0x400,
    // Understood by zFileStream::Open only (create or empty, read and write, no sharing); an
    // invalid word for zFileOpen.
    ZF_CREATE_ALWAYS = 0xFFFF
};

// Sharing is enforced between every opener that goes through these functions, in this process
// and in others; programs that ignore it are not stopped.
//
// A handle, or -1 for an invalid mode word (the file system is not touched), a missing file
// without ZF_CREATE, a directory, or a sharing conflict with an opener that holds the file.
int zFileOpen(const char* path, uint32_t mode);
// Creates the file or empties an existing one; read and write access, no sharing. An existing
// file another opener holds is neither opened nor emptied.
int zFileCreate(const char* path);
// One read / one write: the byte count (0 at the end of the file), or -1.
int32_t zFileRead(int handle, void* destination, uint32_t count);
int32_t zFileWrite(int handle, const void* source, uint32_t count);
// Moves the file pointer (origin 0 start, 1 current, 2 end); the new position, or -1
// (0xFFFFFFFF) on failure, also when the position would not fit 31 bits.
int32_t zFileSeek(int handle, int32_t offset, uint32_t origin);
int64_t zFileSeek64(int handle, int64_t offset, uint32_t origin);
// Nonzero on success.
int zFileClose(int handle);

// The last-write time of a file in local time, packed as the MS-DOS date (high 16 bits: year
// since 1980 << 9 | month << 5 | day) and time (low 16 bits: hour << 11 | minute << 5 |
// second / 2); -1 when there is no such file, the path is a directory, or the time falls outside
// the years 1980-2107.
int32_t zFileTime(const char* path);
int zFileExists(const char* path);
int32_t zFileTimeOfHandle(int handle);

// 1 when the path names a directory, else 0.
int zIsDirectory(const char* path);
// Creates every missing directory level of the path (separators '/' and '\\', blanks and tabs
// trimmed off each name). 1 when all levels exist afterwards; 0 for an empty path, a root or
// drive with no name after it, or a level that cannot be created.
int zCreateDirectories(const char* path);

// A set of byte values (256 bits, no allocation). A plain value; one thread at a time.
class zCharSet {
  public:
    zCharSet();
    // The set of the bytes of a zero-terminated text (null: the empty set).
    explicit zCharSet(const char* members);
    void Add(unsigned char c) { m_uBits[c >> 5] |= 1u << (c & 31); }
    bool Contains(unsigned char c) const { return (m_uBits[c >> 5] >> (c & 31)) & 1u; }

  private:
    uint32_t m_uBits[8];
};

// Splits a text in place into at most MAX_TOKENS pieces, at every byte of a delimiter set except
// between double quotes, and trims bytes of a second set off both ends of every piece. Empty
// pieces are kept; an empty text has none. The pieces point into the caller's text, which must
// outlive their use. Owns nothing; one thread at a time.
class zTokenList {
  public:
    enum { MAX_TOKENS = 256 };

    zTokenList() : m_iCount(0) {}
    // The number of pieces, or -1 when the text has more than MAX_TOKENS pieces (the list is
    // then empty; the text is left partly split).
    int32_t Split(char* text, const zCharSet& delimiters, const zCharSet& trim);
    int32_t GetCount() const { return m_iCount; }
    // The piece at index, or null outside 0..count-1.
    const char* GetAt(int32_t index) const {
        return index >= 0 && index < m_iCount ? m_pTokens[index] : nullptr;
    }

  private:
    char* m_pTokens[MAX_TOKENS];
    int32_t m_iCount;
};

}  // namespace zkit

#endif  // ZKIT_ZFILE_H
