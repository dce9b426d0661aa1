// zBlockPool: chunk geometry, slot hand-out and take-back, chunk-list moves.
#include "zblockpool.h"

#include <stdlib.h>
#include <string.h>

namespace zkit {

namespace {

void* HeapAllocate(void*, size_t bytes) {
    return malloc(bytes);
}
void HeapRelease(void*, void* chunk) {
    free(chunk);
}

}  // namespace

// Byte offset of slot 0 from the chunk's start, past the chunk head and one descriptor per slot.
// Where pointers are not 4 bytes, an offset of 100 becomes 112 - 8 = 104, so a block behind an
// 8-byte header starts at 112. This aligns the address only if the heap's chunk is itself
// 16-aligned.
size_t zBlockPool::SlotAreaOffset(uint32_t slotsPerChunk) {
    size_t offset = sizeof(zPoolChunk) + size_t(slotsPerChunk) * sizeof(zBlockSlot);
    if (sizeof(void*) != 4) {
        // (offset + 8) rounded up to 16, minus 8: the block behind each slot's header aligns.
        offset = ((offset + 8 + 15) & ~size_t(15)) - 8;
    }
    return offset;
}

// The heap's functions are copied, so the caller's struct need not outlive the call; null selects
// malloc and free. No chunk is made until the first Allocate.
zBlockPool::zBlockPool(uint32_t classSize, uint32_t slotsPerChunk, const zBlockPoolHeap* heap)
    : m_uStride(StrideFor(classSize)),
      m_uAllocations(0),
      m_uReleases(0),
      m_uInUse(0),
      m_pFirst(nullptr),
      m_pLast(nullptr),
      m_uSlots(slotsPerChunk),
      m_heap(heap != nullptr ? *heap : zBlockPoolHeap{&HeapAllocate, &HeapRelease, nullptr}) {}

zBlockPool::~zBlockPool() {
    zPoolChunk* chunk = m_pFirst;
    while (chunk != nullptr) {
        // The link lies inside the chunk, so it must be read before the chunk is released.
        zPoolChunk* next = chunk->m_pNext;
        m_heap.m_pRelease(m_heap.m_pContext, chunk);
        chunk = next;
    }
}

// Returns an unlinked chunk, or null with the pool unchanged; Allocate puts it on the list.
zPoolChunk* zBlockPool::MakeChunk() {
    size_t start = SlotAreaOffset(m_uSlots);
    size_t bytes = start + size_t(m_uSlots) * m_uStride;
    // Offsets live in 32-bit words whose top bit marks a returned slot.
    if (m_uSlots == 0 || bytes >= kSlotReturned) {
        return nullptr;
    }
    void* memory = m_heap.m_pAllocate(m_heap.m_pContext, bytes);
    if (memory == nullptr) {
        return nullptr;
    }
    zPoolChunk* chunk = static_cast<zPoolChunk*>(memory);
    // List heads and links hold a slot's index plus one, so 0 can mean "none".
    chunk->m_uFreeHead = 0;
    chunk->m_uUsedHead = 0;
    chunk->m_uSlotStart = static_cast<uint32_t>(start);
    chunk->m_uSlotEnd = static_cast<uint32_t>(start + size_t(m_uSlots) * m_uStride);
    chunk->m_pPrev = nullptr;
    chunk->m_pNext = nullptr;
    // Descriptors start zeroed and get their offset at first hand-out. No slot lies at offset 0,
    // so Release refuses a slot that was never handed out.
    chunk->m_uNeverUsed = m_uSlots;
    // Only the descriptors are cleared; the slot area stays as the heap gave it.
    memset(Descriptors(chunk), 0, size_t(m_uSlots) * sizeof(zBlockSlot));
    return chunk;
}

void zBlockPool::PushFront(zPoolChunk* chunk) {
    chunk->m_pPrev = nullptr;
    chunk->m_pNext = m_pFirst;
    if (m_pFirst != nullptr) {
        m_pFirst->m_pPrev = chunk;
    } else {
        m_pLast = chunk;
    }
    m_pFirst = chunk;
}

void zBlockPool::PushBack(zPoolChunk* chunk) {
    chunk->m_pNext = nullptr;
    chunk->m_pPrev = m_pLast;
    if (m_pLast != nullptr) {
        m_pLast->m_pNext = chunk;
    } else {
        m_pFirst = chunk;
    }
    m_pLast = chunk;
}

// The chunk must be on the list: a null link is taken to mean it is the first or last one.
void zBlockPool::Unlink(zPoolChunk* chunk) {
    if (chunk->m_pPrev != nullptr) {
        chunk->m_pPrev->m_pNext = chunk->m_pNext;
    } else {
        m_pFirst = chunk->m_pNext;
    }
    if (chunk->m_pNext != nullptr) {
        chunk->m_pNext->m_pPrev = chunk->m_pPrev;
    } else {
        m_pLast = chunk->m_pPrev;
    }
    chunk->m_pPrev = nullptr;
    chunk->m_pNext = nullptr;
}

void* zBlockPool::Allocate() {
    zPoolChunk* chunk = m_pFirst;
    // Chunks with room lie in front of full ones, so a full first chunk means all are full.
    if (chunk == nullptr || IsFull(chunk)) {
        chunk = MakeChunk();
        if (chunk == nullptr) {
            return nullptr;
        }
        PushFront(chunk);
    }
    zBlockSlot* slots = Descriptors(chunk);
    uint32_t k;
    if (chunk->m_uNeverUsed > 0) {
        // Fresh slots go from the highest index down: with 4 slots, 3, 2, 1, 0. Returned slots
        // wait until these run out.
        k = --chunk->m_uNeverUsed;
        slots[k].m_uSlot = chunk->m_uSlotStart + k * m_uStride;
    } else {
        // The chunk is not full and has no fresh slot, so the free list has an entry; the slot
        // returned last goes out first.
        k = chunk->m_uFreeHead - 1;
        chunk->m_uFreeHead = slots[k].m_uNext;
        if (slots[k].m_uNext != 0) {
            slots[slots[k].m_uNext - 1].m_uPrev = 0;
        }
        slots[k].m_uSlot &= ~kSlotReturned;
    }
    slots[k].m_uPrev = 0;
    slots[k].m_uNext = chunk->m_uUsedHead;
    if (chunk->m_uUsedHead != 0) {
        slots[chunk->m_uUsedHead - 1].m_uPrev = k + 1;
    }
    chunk->m_uUsedHead = k + 1;

    // Moving a chunk that just became full to the back keeps the order that the check at the top
    // relies on.
    if (IsFull(chunk) && chunk != m_pLast) {
        Unlink(chunk);
        PushBack(chunk);
    }
    ++m_uInUse;
    ++m_uAllocations;
    return reinterpret_cast<unsigned char*>(chunk) + slots[k].m_uSlot;
}

bool zBlockPool::Release(void* address) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    zPoolChunk* chunk = m_pFirst;
    while (chunk != nullptr) {
        uintptr_t base = reinterpret_cast<uintptr_t>(chunk);
        if (a >= base + chunk->m_uSlotStart && a < base + chunk->m_uSlotEnd) {
            break;
        }
        chunk = chunk->m_pNext;
    }
    if (chunk == nullptr) {
        return false;
    }
    uintptr_t offset = a - reinterpret_cast<uintptr_t>(chunk);
    // The division rounds down, so an address inside a slot also finds that slot, but fails the
    // exact comparison below. With slots starting at 1000 and a stride of 72, offset 1150 gives k
    // = 2, whose slot is at 1144, and is refused.
    uint32_t k = static_cast<uint32_t>((offset - chunk->m_uSlotStart) / m_uStride);
    zBlockSlot* slots = Descriptors(chunk);
    // A slot handed out and not yet returned holds exactly its offset; a returned one carries
    // kSlotReturned as well, so releasing it twice is refused here.
    if (k >= m_uSlots || slots[k].m_uSlot != offset) {
        return false;
    }
    --m_uInUse;
    ++m_uReleases;

    if (slots[k].m_uPrev != 0) {
        slots[slots[k].m_uPrev - 1].m_uNext = slots[k].m_uNext;
    } else {
        chunk->m_uUsedHead = slots[k].m_uNext;
    }
    if (slots[k].m_uNext != 0) {
        slots[slots[k].m_uNext - 1].m_uPrev = slots[k].m_uPrev;
    }
    slots[k].m_uSlot |= kSlotReturned;
    slots[k].m_uPrev = 0;
    slots[k].m_uNext = chunk->m_uFreeHead;
    if (chunk->m_uFreeHead != 0) {
        slots[chunk->m_uFreeHead - 1].m_uPrev = k + 1;
    }
    chunk->m_uFreeHead = k + 1;

    // This chunk now has room, so it must not stay behind a full one.
    if (chunk != m_pFirst) {
        Unlink(chunk);
        PushFront(chunk);
    }
    return true;
}

}  // namespace zkit
