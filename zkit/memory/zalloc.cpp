// The size-class allocator: eight pools behind eight class locks, the heap above the largest
// class, and the validation that lets zFree ignore anything it did not hand out.
//
// Validation without a readable-memory probe: every pool chunk is entered in a process-wide,
// append-only chunk table when it is made (chunks are never freed), so a header that lies inside
// a listed chunk is known to be readable and is read directly (the table is indexed by address,
// so the test costs a lookup, not a scan). Anything else is read only through
// os::CopyIfReadable, which cannot fault. Heap blocks (class 8) carry one more word in front of
// their header, a check value derived from the block's address, so that a foreign pointer or a
// heap block freed before is not handed to free() because its preceding bytes happen to look like
// a header.
#include "zalloc.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZKIT_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZKIT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#define ZKIT_IS_POISONED(p, n) (__asan_region_is_poisoned(const_cast<unsigned char*>(p), n) != 0)
#else
#define ZKIT_POISON(p, n) ((void)(p), (void)(n))
#define ZKIT_UNPOISON(p, n) ((void)(p), (void)(n))
#define ZKIT_IS_POISONED(p, n) ((void)(p), (void)(n), false)
#endif

#include "os/os.h"
#include "zblockpool.h"
#include "zlock.h"

namespace zkit {

const uint32_t kBlockClassSizes[kBlockClassCount] = {64,    256,   1024,   4096,
                                                     16384, 65536, 262144, 1048576};

namespace {

// Slots per chunk: every class's chunk holds 4 MiB of slots.
const uint32_t kSlotsPerChunk[kBlockClassCount] = {65536, 16384, 4096, 1024, 256, 64, 16, 4};

// Requests from here on cannot carry the header in a 32-bit size: 2^32 - 8 and above.
const uint32_t kFirstRefusedRequest = 0xFFFFFFFFu - kBlockHeaderBytes + 1;

// ---- chunk table ----------------------------------------------------------------------------
// Filled under the class lock of the pool that makes the chunk; read without a lock. An entry is
// published by storing its end last (release); readers skip entries whose end is still 0. A pool
// hands out no slot of a chunk before the chunk is listed, so a block's chunk is always visible
// to a thread that got the block.
const uint32_t kMaxChunks = 16384;  // 64 GiB of pooled slots
struct ChunkEntry {
    std::atomic<uintptr_t> m_begin;
    std::atomic<uintptr_t> m_end;
};
ChunkEntry g_chunks[kMaxChunks];
std::atomic<uint32_t> g_chunkCount{0};

// The table's index by address: every 4 MiB granule a chunk overlaps holds one key, the granule's
// number beside the chunk's entry + 1, in an open-addressed table that is only ever added to
// (a compare-and-swap claims an empty key; readers stop at the first empty one). A chunk of up to
// 8 MiB overlaps at most three granules, so the table never fills; a chunk it cannot take sets
// g_indexPartial and lookups go back to scanning the table.
const unsigned kGranuleShift = 22;
const unsigned kIndexBits = 16;
const uint32_t kIndexMask = (1u << kIndexBits) - 1;
const uint64_t kIndexEntryBits = 16;  // room for kMaxChunks + 1
static_assert(kMaxChunks < (1u << kIndexEntryBits), "a chunk's entry + 1 fits its key");
static_assert(3 * kMaxChunks <= (1u << kIndexBits) * 3 / 4, "the index stays three quarters full");
std::atomic<uint64_t> g_chunkIndex[1u << kIndexBits];
std::atomic<bool> g_indexPartial{false};

uint32_t IndexSlot(uint64_t granule) {
    return static_cast<uint32_t>((granule * 0x9E3779B97F4A7C15ull) >> (64 - kIndexBits));
}

void IndexChunk(uint32_t index, uintptr_t begin, uintptr_t end) {
    const uint64_t first = begin >> kGranuleShift;
    const uint64_t last = (end - 1) >> kGranuleShift;
    if (last - first >= 3) {
        g_indexPartial.store(true);
        return;
    }
    for (uint64_t granule = first; granule <= last; ++granule) {
        const uint64_t key = (granule << kIndexEntryBits) | (index + 1);
        uint32_t slot = IndexSlot(granule);
        for (uint32_t probes = 0;; ++probes, slot = (slot + 1) & kIndexMask) {
            uint64_t seen = 0;
            if (probes > kIndexMask) {
                g_indexPartial.store(true);
                return;
            }
            if (g_chunkIndex[slot].compare_exchange_strong(seen, key, std::memory_order_release,
                                                           std::memory_order_relaxed)) {
                break;
            }
        }
    }
}

void* ChunkAllocate(void*, size_t bytes) {
    // The heap is asked first: a refused chunk takes no entry, so the table holds exactly the
    // chunks that exist and a pool can grow again once the heap has room.
    void* chunk = malloc(bytes);
    if (chunk == nullptr) {
        return nullptr;
    }
    uint32_t index = g_chunkCount.load(std::memory_order_relaxed);
    do {
        if (index >= kMaxChunks) {
            free(chunk);
            return nullptr;  // treated as memory exhaustion
        }
    } while (!g_chunkCount.compare_exchange_weak(index, index + 1, std::memory_order_relaxed));
    // Until the end is stored the entry reads as unpublished (end 0) and readers skip it.
    uintptr_t begin = reinterpret_cast<uintptr_t>(chunk);
    g_chunks[index].m_begin.store(begin, std::memory_order_relaxed);
    g_chunks[index].m_end.store(begin + bytes, std::memory_order_release);
    IndexChunk(index, begin, begin + bytes);
    return chunk;
}

void ChunkRelease(void*, void*) {
    // The allocator's pools are never destroyed, so their chunks are never given back.
}

const zBlockPoolHeap g_chunkHeap = {&ChunkAllocate, &ChunkRelease, nullptr};

// True when [a, a + bytes) lies inside the listed chunk `index`.
bool InChunk(uint32_t index, uintptr_t a, size_t bytes) {
    uintptr_t end = g_chunks[index].m_end.load(std::memory_order_acquire);
    return end != 0 && a >= g_chunks[index].m_begin.load(std::memory_order_relaxed) && a < end &&
           bytes <= end - a;
}

// True when [p, p + bytes) lies inside one listed chunk: the chunks that overlap p's granule are
// looked up in the index, and only when the index is partial is the whole table scanned.
bool InListedChunk(const unsigned char* p, size_t bytes) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uint64_t granule = a >> kGranuleShift;
    uint32_t slot = IndexSlot(granule);
    for (uint32_t probes = 0; probes <= kIndexMask; ++probes, slot = (slot + 1) & kIndexMask) {
        const uint64_t key = g_chunkIndex[slot].load(std::memory_order_acquire);
        if (key == 0) {
            break;
        }
        if ((key >> kIndexEntryBits) == granule &&
            InChunk(static_cast<uint32_t>(key & ((1u << kIndexEntryBits) - 1)) - 1, a, bytes)) {
            return true;
        }
    }
    if (!g_indexPartial.load(std::memory_order_acquire)) {
        return false;
    }
    uint32_t count = g_chunkCount.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        if (InChunk(i, a, bytes)) {
            return true;
        }
    }
    return false;
}

// ---- classes --------------------------------------------------------------------------------
// Per class: its lock, made for all classes at the first request for any lock (at load, see
// below), and its pool, made under that lock on the class's first allocation. Both live in static
// storage and are never destroyed.
struct ClassState {
    alignas(zCriticalSection) unsigned char m_lockBytes[sizeof(zCriticalSection)];
    alignas(zBlockPool) unsigned char m_poolBytes[sizeof(zBlockPool)];
    zCriticalSection* m_pLock;
    zBlockPool* m_pPool;  // null until the first allocation; under m_pLock
};
ClassState g_classes[kBlockClassCount];

bool MakeClassLocks() {
    for (uint32_t c = 0; c < kBlockClassCount; ++c) {
        g_classes[c].m_pLock = new (g_classes[c].m_lockBytes) zCriticalSection;
    }
    return true;
}

zCriticalSection& ClassLock(uint32_t c) {
    static const bool made = MakeClassLocks();
    (void)made;
    return *g_classes[c].m_pLock;
}

// All class locks exist before main, so before any engine thread.
const bool g_locksAtLoad = (ClassLock(0), true);

uint32_t ClassOf(uint32_t total) {
    if (total <= 64)
        return 0;
    if (total <= 256)
        return 1;
    if (total <= 1024)
        return 2;
    if (total <= 4096)
        return 3;
    if (total <= 16384)
        return 4;
    if (total <= 65536)
        return 5;
    if (total <= 262144)
        return 6;
    if (total <= 1048576)
        return 7;
    return kBlockHeapClass;
}

// The per-class entry points, chosen through tables indexed by class.
// In the address-sanitizer build a slot's bytes behind its header are poisoned while the slot is
// back in its pool, and the slack behind the class size while it is handed out, so that a use
// after zFree or a write past the capacity is reported as it is for heap blocks. Poisoning
// happens under the class lock: another thread may take the slot as soon as the lock is free.
template <uint32_t C>
void* AllocateFromClass() {
    ClassState& state = g_classes[C];
    zScopedLock<zCriticalSection> guard(ClassLock(C));
    if (state.m_pPool == nullptr) {
        state.m_pPool = new (state.m_poolBytes)
            zBlockPool(kBlockClassSizes[C], kSlotsPerChunk[C], &g_chunkHeap);
    }
    unsigned char* slot = static_cast<unsigned char*>(state.m_pPool->Allocate());
    if (slot != nullptr) {
        ZKIT_UNPOISON(slot, kBlockClassSizes[C]);
        ZKIT_POISON(slot + kBlockClassSizes[C], state.m_pPool->GetStride() - kBlockClassSizes[C]);
    }
    return slot;
}

template <uint32_t C>
void ReleaseToClass(void* block) {
    ClassState& state = g_classes[C];
    zScopedLock<zCriticalSection> guard(ClassLock(C));
    if (state.m_pPool != nullptr && state.m_pPool->Release(block)) {
        ZKIT_POISON(static_cast<unsigned char*>(block) + kBlockHeaderBytes,
                    state.m_pPool->GetStride() - kBlockHeaderBytes);
    }
}

typedef void* (*AllocateFn)();
typedef void (*ReleaseFn)(void*);
const AllocateFn g_allocate[kBlockClassCount] = {
    &AllocateFromClass<0>, &AllocateFromClass<1>, &AllocateFromClass<2>, &AllocateFromClass<3>,
    &AllocateFromClass<4>, &AllocateFromClass<5>, &AllocateFromClass<6>, &AllocateFromClass<7>};
const ReleaseFn g_release[kBlockClassCount] = {
    &ReleaseToClass<0>, &ReleaseToClass<1>, &ReleaseToClass<2>, &ReleaseToClass<3>,
    &ReleaseToClass<4>, &ReleaseToClass<5>, &ReleaseToClass<6>, &ReleaseToClass<7>};

// ---- heap blocks ----------------------------------------------------------------------------
// A heap block is [check word][header][caller's bytes]; the check word ties the block to its own
// address and is cleared when the block is freed.
const uint64_t kHeapCheckSalt = 0x5A4B49545A424C4BULL;
const size_t kHeapPrefixBytes = 8;

uint64_t HeapCheck(const void* block) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block)) ^ kHeapCheckSalt;
}

void WriteHeader(unsigned char* header, uint32_t c, uint32_t size) {
    zBlockHeader h;
    h.m_uClass = static_cast<uint8_t>(c);
    h.m_uMark = kBlockMark;
    h.m_uTag[0] = kBlockTag & 0xFF;
    h.m_uTag[1] = kBlockTag >> 8;
    h.m_uSize = size;
    memcpy(header, &h, sizeof(h));
}

// Usable bytes of a checked block: its class's size minus the header, or its recorded size.
uint32_t UsableBytes(const zBlockHeader& h) {
    return h.m_uClass == kBlockHeapClass ? h.m_uSize
                                         : kBlockClassSizes[h.m_uClass] - kBlockHeaderBytes;
}

// Overwrites the recorded size in the header of the checked block `p`.
void RecordSize(void* p, uint32_t size) {
    unsigned char* header = static_cast<unsigned char*>(p) - kBlockHeaderBytes;
    memcpy(header + offsetof(zBlockHeader, m_uSize), &size, sizeof(size));
}

// Reads and checks the header of `p`. True when `p` is a block handed out here.
bool Inspect(const void* p, zBlockHeader* out) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (a < kHeapPrefixBytes + kBlockHeaderBytes) {
        return false;  // null, or too low to have anything in front
    }
    const unsigned char* header = static_cast<const unsigned char*>(p) - kBlockHeaderBytes;
    bool pooled = InListedChunk(header, kBlockHeaderBytes);
    uint64_t check = 0;
    if (pooled) {
        // A live block's header is never poisoned; bytes inside a freed slot or in a slot's
        // slack are, and cannot be a header.
        if (ZKIT_IS_POISONED(header, kBlockHeaderBytes)) {
            return false;
        }
        memcpy(out, header, sizeof(*out));
    } else {
        unsigned char bytes[kHeapPrefixBytes + kBlockHeaderBytes];
        if (!os::CopyIfReadable(bytes, header - kHeapPrefixBytes, sizeof(bytes))) {
            return false;
        }
        memcpy(&check, bytes, sizeof(check));
        memcpy(out, bytes + kHeapPrefixBytes, sizeof(*out));
    }
    if (out->m_uTag[0] != (kBlockTag & 0xFF) || out->m_uTag[1] != (kBlockTag >> 8)) {
        return false;
    }
    if (out->m_uClass < kBlockHeapClass) {
        return pooled;  // a pooled header outside every chunk is not one of ours
    }
    return out->m_uClass == kBlockHeapClass && !pooled &&
           check == HeapCheck(header - kHeapPrefixBytes);
}

}  // namespace

namespace {

// Calls left before a refusal that a test asked for; negative: none asked for.
std::atomic<int32_t> g_refuseIn(-1);

}  // namespace

void zRefuseAllocationAfter(int32_t count) {
    g_refuseIn.store(count);
}

void* zAlloc(uint32_t size) {
    if (g_refuseIn.load(std::memory_order_relaxed) >= 0 && g_refuseIn.fetch_sub(1) == 0) {
        return nullptr;
    }
    if (size >= kFirstRefusedRequest) {
        return nullptr;
    }
    uint32_t c = ClassOf(size + kBlockHeaderBytes);
    unsigned char* header;
    if (c == kBlockHeapClass) {
        uint64_t total = uint64_t(size) + kHeapPrefixBytes + kBlockHeaderBytes;
        if (total > SIZE_MAX) {
            return nullptr;  // a 32-bit size_t cannot hold it
        }
        unsigned char* block = static_cast<unsigned char*>(malloc(static_cast<size_t>(total)));
        if (block == nullptr) {
            return nullptr;
        }
        uint64_t check = HeapCheck(block);
        memcpy(block, &check, sizeof(check));
        header = block + kHeapPrefixBytes;
    } else {
        header = static_cast<unsigned char*>(g_allocate[c]());
        if (header == nullptr) {
            return nullptr;
        }
    }
    WriteHeader(header, c, size);
    return header + kBlockHeaderBytes;
}

void zFree(void* p) {
    zBlockHeader h;
    if (!Inspect(p, &h)) {
        return;
    }
    unsigned char* header = static_cast<unsigned char*>(p) - kBlockHeaderBytes;
    if (h.m_uClass == kBlockHeapClass) {
        unsigned char* block = header - kHeapPrefixBytes;
        memset(block, 0, kHeapPrefixBytes);  // a second zFree of this block finds no check word
        free(block);
    } else {
        g_release[h.m_uClass](header);
    }
}

void* zRealloc(void* p, uint32_t size) {
    zBlockHeader h;
    if (!Inspect(p, &h)) {
        return zAlloc(size);
    }
    if (size >= kFirstRefusedRequest) {
        return nullptr;
    }
    uint32_t c = ClassOf(size + kBlockHeaderBytes);
    if (c == h.m_uClass && c < kBlockHeapClass) {
        RecordSize(p, size);
        return p;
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
    return Inspect(p, &h) ? UsableBytes(h) : 0;
}

int zBlockSetSize(void* p, uint32_t size) {
    zBlockHeader h;
    if (!Inspect(p, &h) || size > UsableBytes(h)) {
        return 0;
    }
    RecordSize(p, size);
    return 1;
}

}  // namespace zkit
