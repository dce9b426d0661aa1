// The size-class memory allocator.
//
// Every engine object and buffer, and the storage of the array and the string, comes from here.
// Requests are served by eight fixed-size block pools (classes 0-7 of 64, 256, 1024, 4096, 16384,
// 65536, 262144 and 1048576 bytes, each size counting an 8-byte header) or, above the largest
// class, by the general-purpose heap (class 8). Objects are created by allocating their size and
// constructing in place, and destroyed by running the destructor and passing the address to
// zFree. Any thread may call any function here at any time.
#ifndef ZKIT_ZALLOC_H
#define ZKIT_ZALLOC_H

#include <stdint.h>

namespace zkit {

// The 8 bytes in front of every address handed out.
//   byte 0     class index 0-7, or 8 for a block from the general-purpose heap
//   byte 1     0x65, written on every allocation, never examined
//   bytes 2-3  the tag 0x4D50, little-endian (0x50, 0x4D); a block is valid only with it
//   bytes 4-7  the size the caller asked for, not counting the header
struct zBlockHeader {
    uint8_t m_uClass;
    uint8_t m_uMark;
    uint8_t m_uTag[2];
    uint32_t m_uSize;
};
static_assert(sizeof(zBlockHeader) == 8, "the block header is 8 bytes");

enum : uint32_t {
    kBlockHeaderBytes = 8,
    kBlockClassCount = 8,  // pooled classes 0-7
    kBlockHeapClass = 8,   // class byte of a general-purpose heap block
    kBlockMark = 0x65,     // byte 1
    kBlockTag = 0x4D50,    // bytes 2-3
    kBlockLargestClass = 1048576,
};

// Class sizes, header included; usable bytes of a class are its size minus 8.
extern const uint32_t kBlockClassSizes[kBlockClassCount];

// At least `size` usable bytes, uninitialised, or null when memory runs out or `size` is too
// large to carry the header (2^32 - 8 or more).
void* zAlloc(uint32_t size);
// Returns a block. Null, and anything that is not a live block handed out here (a stack or
// foreign heap address, an address inside a block, a block already freed), is ignored.
void zFree(void* p);
// A block with at least `size` usable bytes holding the first min(size, old size) bytes of `p`.
// Within the same pooled class the block stays where it is and only its recorded size changes.
// Null on failure, with `p` untouched. A `p` that is not a block behaves as zAlloc(size).
void* zRealloc(void* p, uint32_t size);
// For tests of out-of-memory paths: the zAlloc (or growing zRealloc) call `count` calls from now,
// counting every thread's, returns null, once; 0 refuses the next one, -1 (the start) none.
void zRefuseAllocationAfter(int32_t count);
// Usable bytes of a block: class size - 8 for a pooled block, the recorded size for a heap
// block, 0 for anything that is not a block.
uint32_t zBlockCapacity(const void* p);
// Records `size` in the block's header if `p` is a block and `size` fits its capacity: 1, else 0.
int zBlockSetSize(void* p, uint32_t size);

}  // namespace zkit

#endif  // ZKIT_ZALLOC_H
