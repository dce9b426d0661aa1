// The fixed-size block pool under each size class of the allocator.
#ifndef ZKIT_ZBLOCKPOOL_H
#define ZKIT_ZBLOCKPOOL_H

#include <stddef.h>
#include <stdint.h>

namespace zkit {

// Header of one chunk: a single heap allocation holding this header, then one descriptor per
// slot, then the slots. Links inside a chunk are 32-bit (descriptor index + 1, 0 for none) and
// slot positions are offsets from the chunk's address, so descriptors are 12 bytes and, on a
// 32-bit build, this header is the seven 32-bit words it is on every 32-bit platform.
struct zPoolChunk {
    uint32_t m_uFreeHead;   // first returned slot's descriptor (most recent first), +1; 0 empty
    uint32_t m_uUsedHead;   // first handed-out slot's descriptor (most recent first), +1
    uint32_t m_uSlotStart;  // offset of the slot area from the chunk's address
    uint32_t m_uSlotEnd;    // offset just past the slot area
    zPoolChunk* m_pPrev;    // towards the front of the pool's chunk list
    zPoolChunk* m_pNext;    // towards the back
    uint32_t m_uNeverUsed;  // slots 0 .. m_uNeverUsed - 1 have never been handed out
};

// Descriptor of slot k of a chunk.
struct zBlockSlot {
    uint32_t m_uSlot;  // slot offset from the chunk, set when first handed out, kept afterwards;
                       // kSlotReturned is or-ed in while the slot is on the free list
    uint32_t m_uPrev;  // links of the list (free or used) the descriptor is on, index + 1
    uint32_t m_uNext;
};
static_assert(sizeof(zBlockSlot) == 12, "descriptors are 12 bytes");

// Where a pool's chunks come from. The allocator plugs its own in to learn of every chunk.
// Owns nothing; its functions are called by the pool, so only as its owner serialises them.
struct zBlockPoolHeap {
    void* (*m_pAllocate)(void* context, size_t bytes);  // null when refused
    void (*m_pRelease)(void* context, void* chunk);
    void* m_pContext;
};

// Hands out slots of one fixed width from chunks of N slots taken from the heap, and takes them
// back. Owns its chunks; gives them back only when destroyed (the allocator never destroys its
// pools). No locking inside: the owner serialises every call (the allocator holds the class
// lock).
//
// Allocate hands out never-used slots of the first chunk from the highest index down, then its
// returned slots, most recently returned first. A chunk that fills moves to the back of the chunk
// list; a chunk that gets a slot back moves to the front.
class zBlockPool {
  public:
    enum : uint32_t { kSlotReturned = 0x80000000u };

    // Slot width for a class size: the size plus 4 on a 32-bit build; plus 16 on a 64-bit build,
    // which keeps slots (and so the addresses the allocator hands out) 16-byte aligned.
    static uint32_t StrideFor(uint32_t classSize) {
        return classSize + (sizeof(void*) == 4 ? 4u : 16u);
    }
    // Offset of the slot area from a chunk's address: header and descriptors, then (64-bit only)
    // padding so that a slot plus the allocator's 8-byte header is 16-byte aligned.
    static size_t SlotAreaOffset(uint32_t slotsPerChunk);
    // Bytes of one chunk.
    static size_t ChunkBytes(uint32_t classSize, uint32_t slotsPerChunk) {
        return SlotAreaOffset(slotsPerChunk) + size_t(slotsPerChunk) * StrideFor(classSize);
    }

    // `heap` null: chunks come from malloc/free. The pool keeps a copy of *heap.
    zBlockPool(uint32_t classSize, uint32_t slotsPerChunk, const zBlockPoolHeap* heap = nullptr);
    virtual ~zBlockPool();
    zBlockPool(const zBlockPool&) = delete;
    zBlockPool& operator=(const zBlockPool&) = delete;

    // A slot's start address, or null when a new chunk is needed and the heap refuses it.
    void* Allocate();
    // Takes back a slot start that Allocate handed out. An address outside every chunk, not at a
    // slot start, of a slot never handed out, or of a slot already returned is ignored (false).
    bool Release(void* address);

    uint32_t GetStride() const { return m_uStride; }
    uint32_t GetSlotsPerChunk() const { return m_uSlots; }
    uint32_t GetAllocations() const { return m_uAllocations; }
    uint32_t GetReleases() const { return m_uReleases; }
    uint32_t GetInUse() const { return m_uInUse; }
    const zPoolChunk* GetFirstChunk() const { return m_pFirst; }
    const zPoolChunk* GetLastChunk() const { return m_pLast; }
    static const unsigned char* SlotAreaStart(const zPoolChunk* chunk) {
        return reinterpret_cast<const unsigned char*>(chunk) + chunk->m_uSlotStart;
    }
    static const unsigned char* SlotAreaEnd(const zPoolChunk* chunk) {
        return reinterpret_cast<const unsigned char*>(chunk) + chunk->m_uSlotEnd;
    }

  private:
    static bool IsFull(const zPoolChunk* chunk) {
        return chunk->m_uNeverUsed == 0 && chunk->m_uFreeHead == 0;
    }
    static zBlockSlot* Descriptors(zPoolChunk* chunk) {
        return reinterpret_cast<zBlockSlot*>(reinterpret_cast<unsigned char*>(chunk) +
                                             sizeof(zPoolChunk));
    }
    zPoolChunk* MakeChunk();
    void PushFront(zPoolChunk* chunk);
    void PushBack(zPoolChunk* chunk);
    void Unlink(zPoolChunk* chunk);

    uint32_t m_uStride;
    uint32_t m_uAllocations;
    uint32_t m_uReleases;
    uint32_t m_uInUse;
    zPoolChunk* m_pFirst;
    zPoolChunk* m_pLast;
    uint32_t m_uSlots;  // N, slots per chunk
    zBlockPoolHeap m_heap;
};

}  // namespace zkit

#endif  // ZKIT_ZBLOCKPOOL_H
