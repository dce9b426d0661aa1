// zBlockPool: geometry, hand-out order, chunk-list moves, refused and invalid operations.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <vector>

#include "zblockpool.h"

using zkit::zBlockPool;
using zkit::zBlockPoolHeap;
using zkit::zPoolChunk;

namespace {

// A heap that records what the pool asks of it and can be told to refuse.
struct TestHeap {
    // Holds sizes of served requests only, since Allocate returns before recording when refusing.
    // requested.size() is therefore the number of chunks the pool obtained, and requested[i]
    // belongs to chunks[i].
    std::vector<size_t> requested;
    std::vector<void*> chunks;
    int released = 0;
    bool refuse = false;

    static void* Allocate(void* context, size_t bytes) {
        TestHeap* self = static_cast<TestHeap*>(context);
        if (self->refuse) {
            return nullptr;
        }
        void* chunk = malloc(bytes);
        self->requested.push_back(bytes);
        self->chunks.push_back(chunk);
        return chunk;
    }
    static void Release(void* context, void* chunk) {
        static_cast<TestHeap*>(context)->released++;
        free(chunk);
    }
    // The hooks carry this object's address as their context, so the heap must stay where it is
    // and outlive every pool built on it: the pool's destructor still calls Release.
    zBlockPoolHeap Hooks() { return zBlockPoolHeap{&Allocate, &Release, this}; }
};

// A small pool: class size 64, four slots per chunk.
struct SmallPool : ::testing::Test {
    TestHeap heap;
    // Declaration order matters: members are destroyed in reverse, so the pool hands its chunks
    // back while hooks and heap still exist.
    zBlockPoolHeap hooks = heap.Hooks();
    zBlockPool pool{64, 4, &hooks};

    // Address of slot k, counted from the low end of the slot area. With four slots, the first one
    // handed out is Slot(chunk, 3).
    unsigned char* Slot(const zPoolChunk* chunk, uint32_t k) const {
        return const_cast<unsigned char*>(zBlockPool::SlotAreaStart(chunk)) +
               size_t(k) * pool.GetStride();
    }
    // Releases `p` and checks that the pool's counters did not move.
    void ExpectIgnored(void* p, const char* what) {
        // Both counters are read before the call, because a false result alone would not show that
        // a refused release had still been counted.
        uint32_t releases = pool.GetReleases();
        uint32_t inUse = pool.GetInUse();
        EXPECT_FALSE(pool.Release(p)) << what;
        EXPECT_EQ(releases, pool.GetReleases()) << what;
        EXPECT_EQ(inUse, pool.GetInUse()) << what;
    }
};

}  // namespace

TEST(BlockPoolGeometry, EachClassChunkAndFirstSlots) {
    struct Case {
        uint32_t classSize;
        uint32_t slots;
        // Header, descriptors and slots added up: 28 + 12 * slots + slots * (classSize + 4). For
        // class 64 that is 28 + 786432 + 65536 * 68 = 5242908.
        size_t chunkBytes32;  // the chunk size a 32-bit build takes
    };
    const Case cases[] = {
        {64, 65536, 5242908},  {256, 16384, 4456476}, {1024, 4096, 4259868}, {4096, 1024, 4210716},
        {16384, 256, 4198428}, {65536, 64, 4195356},  {262144, 16, 4194588}, {1048576, 4, 4194396},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.classSize);
        EXPECT_EQ(4194304u, uint64_t(c.classSize) * c.slots);
        TestHeap heap;
        zBlockPoolHeap hooks = heap.Hooks();
        zBlockPool pool(c.classSize, c.slots, &hooks);
        EXPECT_EQ(nullptr, pool.GetFirstChunk()) << "no chunk before the first Allocate";
        EXPECT_TRUE(heap.requested.empty());

        unsigned char* first = static_cast<unsigned char*>(pool.Allocate());
        unsigned char* second = static_cast<unsigned char*>(pool.Allocate());
        ASSERT_EQ(1u, heap.requested.size());
        const zPoolChunk* chunk = pool.GetFirstChunk();
        // The chunk header sits at the very start of the heap's block, so offsets measured from
        // base below are offsets into the requested bytes.
        ASSERT_EQ(heap.chunks[0], static_cast<const void*>(chunk));
        const unsigned char* base = reinterpret_cast<const unsigned char*>(chunk);
        const unsigned char* start = zBlockPool::SlotAreaStart(chunk);
        uint32_t stride = pool.GetStride();

        EXPECT_EQ(start + size_t(c.slots - 1) * stride, first) << "highest slot first";
        EXPECT_EQ(start + size_t(c.slots - 2) * stride, second);
        EXPECT_EQ(start + size_t(c.slots) * stride, zBlockPool::SlotAreaEnd(chunk));
        EXPECT_EQ(size_t(zBlockPool::SlotAreaEnd(chunk) - base), heap.requested[0])
            << "the slot area ends the chunk";
        // Two slots were taken from the never-used ones; the count drops with each hand-out.
        EXPECT_EQ(c.slots - 2, chunk->m_uNeverUsed);
        if (sizeof(void*) == 4) {
            EXPECT_EQ(c.classSize + 4, stride);
            EXPECT_EQ(28u + 12u * c.slots, size_t(start - base));
            EXPECT_EQ(c.chunkBytes32, heap.requested[0]);
        } else {
            // 64-bit: the 12-byte descriptors stay, header links are pointer-wide and the
            // slots are padded so that a slot's block (behind its 8-byte header) is 16-aligned.
            EXPECT_GE(size_t(start - base), sizeof(zPoolChunk) + 12u * c.slots);
            // Less than 16 bytes of padding may separate the descriptors from the first slot, just
            // enough to reach the wanted alignment.
            EXPECT_LT(size_t(start - base), sizeof(zPoolChunk) + 12u * c.slots + 16);
            // A stride divisible by 16 gives each slot the same alignment as the first. For class
            // 64 the stride must be at least 68, so the smallest that fits is 80.
            EXPECT_EQ(0u, stride % 16);
            EXPECT_GE(stride, c.classSize + 4);
            EXPECT_EQ(0u, (reinterpret_cast<uintptr_t>(first) + 8) % 16);
            EXPECT_EQ(0u, (reinterpret_cast<uintptr_t>(second) + 8) % 16);
        }
    }
}

TEST_F(SmallPool, NeverUsedSlotsBeforeReturnedOnes) {
    unsigned char* a = static_cast<unsigned char*>(pool.Allocate());
    ASSERT_TRUE(pool.Release(a));
    unsigned char* b = static_cast<unsigned char*>(pool.Allocate());
    EXPECT_NE(a, b) << "a never-used slot is handed out before a returned one";
    const zPoolChunk* chunk = pool.GetFirstChunk();
    EXPECT_EQ(Slot(chunk, 3), a);
    EXPECT_EQ(Slot(chunk, 2), b);

    unsigned char* c = static_cast<unsigned char*>(pool.Allocate());
    unsigned char* d = static_cast<unsigned char*>(pool.Allocate());
    EXPECT_EQ(Slot(chunk, 1), c);
    EXPECT_EQ(Slot(chunk, 0), d);
    // Never-used slots are gone: returned slots come back most recently returned first.
    EXPECT_EQ(a, pool.Allocate());
    // Released in the order a, c, d, so the free list yields d, c, a.
    ASSERT_TRUE(pool.Release(a));
    ASSERT_TRUE(pool.Release(c));
    ASSERT_TRUE(pool.Release(d));
    EXPECT_EQ(d, pool.Allocate());
    EXPECT_EQ(c, pool.Allocate());
    EXPECT_EQ(a, pool.Allocate());
    EXPECT_EQ(1u, heap.requested.size());
    // Eight hand-outs: a, b, c, d, then a again, then d, c, a. Four returns: a twice, c and d
    // once. That leaves all four slots in use.
    EXPECT_EQ(8u, pool.GetAllocations());
    EXPECT_EQ(4u, pool.GetReleases());
    EXPECT_EQ(4u, pool.GetInUse());
}

TEST_F(SmallPool, FullChunksMoveBackAndReturnsMoveFront) {
    void* first[4];
    for (void*& p : first) {
        p = pool.Allocate();
    }
    const zPoolChunk* older = pool.GetFirstChunk();
    EXPECT_EQ(older, pool.GetLastChunk()) << "a full only chunk is already last";

    // The new chunk goes to the front, which pushes the full one to the back.
    void* fifth = pool.Allocate();
    ASSERT_EQ(2u, heap.requested.size()) << "a full pool grows by one chunk";
    const zPoolChunk* newer = pool.GetFirstChunk();
    EXPECT_NE(older, newer);
    EXPECT_EQ(older, pool.GetLastChunk());
    EXPECT_EQ(Slot(newer, 3), fifth);

    for (int i = 0; i < 3; ++i) {
        pool.Allocate();
    }
    EXPECT_EQ(older, pool.GetFirstChunk()) << "the newer chunk filled and moved behind";
    EXPECT_EQ(newer, pool.GetLastChunk());
    // Links are checked in both directions, as a move that repaired just one of them would still
    // pass the first and last checks.
    EXPECT_EQ(newer, older->m_pNext);
    EXPECT_EQ(older, newer->m_pPrev);

    // Both full: a slot returned to the back chunk brings that chunk to the front, and it is
    // the very next slot handed out.
    ASSERT_TRUE(pool.Release(fifth));
    EXPECT_EQ(newer, pool.GetFirstChunk());
    EXPECT_EQ(older, pool.GetLastChunk());
    EXPECT_EQ(nullptr, newer->m_pPrev);
    // This fills the newer chunk again, so it moves behind the older one, which is the order the
    // last checks start from.
    EXPECT_EQ(fifth, pool.Allocate());
    EXPECT_EQ(2u, heap.requested.size());

    // Emptied chunks stay: the pool keeps its high-water mark.
    for (void* p : first) {
        ASSERT_TRUE(pool.Release(p));
    }
    EXPECT_EQ(older, pool.GetFirstChunk());
    EXPECT_EQ(newer, pool.GetLastChunk());
    // All four slots of the older chunk are free by now, yet it was not given back to the heap.
    EXPECT_EQ(0, heap.released);
}

TEST_F(SmallPool, ReleaseIgnoresWhatItDidNotHandOut) {
    unsigned char* a = static_cast<unsigned char*>(pool.Allocate());
    const zPoolChunk* chunk = pool.GetFirstChunk();
    // Four bytes into the first 12-byte descriptor: inside the chunk's memory but below its slot
    // area, so a test against the chunk's bounds alone would accept it.
    unsigned char* descriptorArea =
        reinterpret_cast<unsigned char*>(const_cast<zPoolChunk*>(chunk)) + sizeof(zPoolChunk) + 4;
    int local = 0;
    ExpectIgnored(a + 1, "inside a slot");
    ExpectIgnored(a + pool.GetStride() - 1, "last byte of a slot");
    ExpectIgnored(descriptorArea, "descriptor area");
    // Correctly aligned and inside the slot area, but `a` took slot 3, so slot 0 is still
    // never-used. Address checks cannot reject it; the slot's state has to.
    ExpectIgnored(Slot(chunk, 0), "slot never handed out");
    ExpectIgnored(&local, "no chunk covers it");
    // The end is exclusive. As `a` is the highest slot, this address is also exactly one stride
    // behind it.
    ExpectIgnored(const_cast<unsigned char*>(zBlockPool::SlotAreaEnd(chunk)), "just past the end");
    ExpectIgnored(nullptr, "null");
    ASSERT_TRUE(pool.Release(a));
    ExpectIgnored(a, "released twice");

    // The double release left one entry on the free list: once the never-used slots are gone,
    // `a` comes back once and the next request needs a new chunk.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(a, pool.Allocate());
    }
    EXPECT_EQ(a, pool.Allocate());
    EXPECT_EQ(1u, heap.requested.size());
    // Fifth request since the release, with four slots in the chunk. A second free-list entry for
    // `a` would hand it out again here while it is in use.
    EXPECT_NE(a, pool.Allocate());
    EXPECT_EQ(2u, heap.requested.size());
}

TEST_F(SmallPool, RefusedHeapLeavesPoolUnchanged) {
    heap.refuse = true;
    EXPECT_EQ(nullptr, pool.Allocate());
    EXPECT_EQ(nullptr, pool.GetFirstChunk());
    EXPECT_EQ(0u, pool.GetAllocations());

    // A refusal must not stick: the same pool gets its chunk as soon as the heap agrees.
    heap.refuse = false;
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(nullptr, pool.Allocate());
    }
    const zPoolChunk* only = pool.GetFirstChunk();
    heap.refuse = true;
    EXPECT_EQ(nullptr, pool.Allocate()) << "full and no new chunk";
    EXPECT_EQ(only, pool.GetFirstChunk());
    EXPECT_EQ(only, pool.GetLastChunk());
    // Six calls were made, but the two that returned null are not counted.
    EXPECT_EQ(4u, pool.GetAllocations());
    EXPECT_EQ(4u, pool.GetInUse());
}

TEST(BlockPool, DestructorReturnsEveryChunk) {
    TestHeap heap;
    zBlockPoolHeap hooks = heap.Hooks();
    {
        zBlockPool pool(256, 2, &hooks);
        for (int i = 0; i < 7; ++i) {
            ASSERT_NE(nullptr, pool.Allocate());
        }
        // Seven slots at two per chunk take four chunks, the last one half used.
        EXPECT_EQ(4u, heap.requested.size());
    }
    // None of the seven slots was released, so the destructor gives chunks back even while their
    // slots are handed out.
    EXPECT_EQ(4, heap.released);
}
