// The size-class allocator: classes and headers, the pointers zFree must ignore, zRealloc's
// moves, capacity and recorded size.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <vector>

#include "zalloc.h"

using zkit::kBlockClassSizes;
using zkit::zAlloc;
using zkit::zBlockCapacity;
using zkit::zBlockSetSize;
using zkit::zFree;
using zkit::zRealloc;

namespace {

const unsigned char* HeaderOf(const void* p) {
    return static_cast<const unsigned char*>(p) - 8;
}

uint32_t RecordedSize(const void* p) {
    uint32_t size;
    memcpy(&size, HeaderOf(p) + 4, 4);
    return size;
}

void Fill(void* p, uint32_t n, unsigned char seed) {
    unsigned char* b = static_cast<unsigned char*>(p);
    for (uint32_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(seed + i * 7);
    }
}

bool Holds(const void* p, uint32_t n, unsigned char seed) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (uint32_t i = 0; i < n; ++i) {
        if (b[i] != static_cast<unsigned char>(seed + i * 7)) {
            return false;
        }
    }
    return true;
}

// Needs class 6's first chunk while it still has never-used slots (the other tests, the stress
// tests above all, use them up), whatever order the binary registers its tests in: it runs in a
// fresh process of this binary.
TEST(Alloc, NeverUsedSlotBeforeReturnedOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            void* a = zAlloc(100000);
            zFree(a);
            void* b = zAlloc(100000);
            exit(a != nullptr && b != nullptr && a != b ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Alloc, ClassBoundariesAndHeader) {
    struct Case {
        uint32_t request;
        uint8_t cls;
    };
    const Case cases[] = {
        {0, 0},      {1, 0},      {56, 0},      {57, 1},      {248, 1},     {249, 2},   {1016, 2},
        {1017, 3},   {4088, 3},   {4089, 4},    {16376, 4},   {16377, 5},   {65528, 5}, {65529, 6},
        {262136, 6}, {262137, 7}, {1048568, 7}, {1048569, 8}, {3000000, 8},
    };
    const uintptr_t alignment = sizeof(void*) == 4 ? 4 : 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        void* p = zAlloc(c.request);
        ASSERT_NE(nullptr, p);
        const unsigned char* h = HeaderOf(p);
        EXPECT_EQ(c.cls, h[0]);
        EXPECT_EQ(0x65, h[1]);
        EXPECT_EQ(0x50, h[2]);
        EXPECT_EQ(0x4D, h[3]);
        EXPECT_EQ(c.request, RecordedSize(p));
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % alignment);
        uint32_t capacity = c.cls < 8 ? kBlockClassSizes[c.cls] - 8 : c.request;
        EXPECT_EQ(capacity, zBlockCapacity(p));
        // The whole capacity is the caller's (the sanitizer build checks the heap blocks).
        Fill(p, capacity, 3);
        EXPECT_TRUE(Holds(p, capacity, 3));
        zFree(p);
    }
}

TEST(Alloc, RequestsTooLargeForTheHeaderAreRefused) {
    const uint32_t sizes[] = {0xFFFFFFF8u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (uint32_t size : sizes) {
        EXPECT_EQ(nullptr, zAlloc(size)) << size;
        EXPECT_EQ(nullptr, zRealloc(nullptr, size)) << size;
    }
    // One byte less still fits the header in 32 bits: a heap block wherever the platform's heap
    // can hold it (a 32-bit address space cannot).
    if (sizeof(void*) == 8) {
        void* largest = zAlloc(0xFFFFFFF7u);
        ASSERT_NE(nullptr, largest);
        EXPECT_EQ(8, HeaderOf(largest)[0]);
        EXPECT_EQ(0xFFFFFFF7u, RecordedSize(largest));
        zFree(largest);
    }
}

TEST(Alloc, BlocksDoNotOverlap) {
    // Many live blocks of every class keep their own content.
    std::vector<void*> blocks;
    const uint32_t sizes[] = {8, 200, 1000, 4000, 16000, 65000, 262000, 1048000, 1100000};
    for (int round = 0; round < 6; ++round) {
        for (uint32_t size : sizes) {
            void* p = zAlloc(size);
            ASSERT_NE(nullptr, p);
            Fill(p, size, static_cast<unsigned char>(blocks.size()));
            blocks.push_back(p);
        }
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_TRUE(Holds(blocks[i], sizes[i % 9], static_cast<unsigned char>(i))) << i;
        zFree(blocks[i]);
    }
}

TEST(Alloc, BlocksOfEveryChunkAreKnownAsBlocks) {
    // The largest pooled class has four blocks to a chunk, and each chunk spans more than one
    // 4 MiB stretch of addresses: over a dozen chunks, a block is known as one of ours wherever
    // in its chunk it lies.
    const uint32_t kSize = 1000000;
    const uint32_t kCapacity = kBlockClassSizes[7] - zkit::kBlockHeaderBytes;
    std::vector<void*> blocks;
    for (int i = 0; i < 48; ++i) {
        void* p = zAlloc(kSize);
        ASSERT_NE(nullptr, p);
        blocks.push_back(p);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(kCapacity, zBlockCapacity(blocks[i])) << i;
        EXPECT_EQ(1, zBlockSetSize(blocks[i], kSize / 2)) << i;
    }
    for (void* p : blocks) {
        zFree(p);
    }
}

// zFree, zRealloc, zBlockCapacity and zBlockSetSize on things that are not live blocks.
class NotABlock : public ::testing::Test {
  protected:
    void ExpectRejected(void* p, const char* what) {
        EXPECT_EQ(0u, zBlockCapacity(p)) << what;
        EXPECT_EQ(0, zBlockSetSize(p, 0)) << what;
        zFree(p);  // must neither crash nor free anything
    }
};

TEST_F(NotABlock, NullStackStaticAndForeignHeap) {
    static char staticBytes[64];
    char stackBytes[64] = {};
    void* foreign = malloc(48);
    memset(foreign, 0, 48);
    ExpectRejected(nullptr, "null");
    ExpectRejected(reinterpret_cast<void*>(8), "low address");
    ExpectRejected(stackBytes + 16, "stack");
    ExpectRejected(staticBytes + 16, "static");
    ExpectRejected(foreign, "foreign heap");
    ExpectRejected(static_cast<char*>(foreign) + 16, "inside a foreign heap block");
    free(foreign);  // still ours to free: zFree left it alone
}

TEST_F(NotABlock, UnreadableMemory) {
    // Two pages: the first inaccessible, the second readable; a pointer at the start of the
    // second has its header bytes in the inaccessible page.
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    long page = static_cast<long>(info.dwPageSize);
    char* map = static_cast<char*>(
        VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(nullptr, map);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(map, page, PAGE_NOACCESS, &old));
#else
    long page = sysconf(_SC_PAGESIZE);
    char* map = static_cast<char*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(map));
    ASSERT_EQ(0, mprotect(map, page, PROT_NONE));
#endif
    ExpectRejected(map + page, "header in an inaccessible page");
    ExpectRejected(map + 64, "inside an inaccessible page");
    ExpectRejected(map + page + 4, "header straddles into an inaccessible page");
#if defined(_WIN32)
    VirtualFree(map, 0, MEM_RELEASE);
#else
    munmap(map, 2 * page);
#endif
    ExpectRejected(map + page + 64, "unmapped");
}

TEST_F(NotABlock, ForgedHeaders) {
    // Bytes that look like a header but sit outside every pool and hold no heap check word.
    for (uint8_t cls : {0, 3, 7, 8}) {
        SCOPED_TRACE(cls);
        alignas(16) unsigned char forged[64] = {};
        unsigned char header[8] = {cls, 0x65, 0x50, 0x4D, 16, 0, 0, 0};
        memcpy(forged + 16, header, 8);
        ExpectRejected(forged + 24, "forged on the stack");
        unsigned char* heap = static_cast<unsigned char*>(calloc(1, 64));
        memcpy(heap + 16, header, 8);
        ExpectRejected(heap + 24, "forged in a foreign heap block");
        free(heap);
    }
}

TEST_F(NotABlock, InsideAPooledBlock) {
    // A forged header inside a live block (a slot's data) is readable but is not a slot start.
    unsigned char* p = static_cast<unsigned char*>(zAlloc(200));
    ASSERT_NE(nullptr, p);
    Fill(p, 200, 9);
    unsigned char header[8] = {1, 0x65, 0x50, 0x4D, 16, 0, 0, 0};
    memcpy(p + 32, header, 8);
    zFree(p + 40);
    zFree(p + 1);
    EXPECT_EQ(0u, zBlockCapacity(p + 1));
    EXPECT_EQ(1u, HeaderOf(p)[0]) << "the block's own header is untouched";
    EXPECT_EQ(248u, zBlockCapacity(p));
    // Still the caller's: no other allocation of the class may hand it out.
    std::vector<void*> others;
    for (int i = 0; i < 64; ++i) {
        others.push_back(zAlloc(200));
        EXPECT_NE(p, others.back());
    }
    for (void* q : others) {
        zFree(q);
    }
    zFree(p);
}

TEST_F(NotABlock, HeapBlockFreedTwice) {
    void* p = zAlloc(2 * 1048576);
    ASSERT_NE(nullptr, p);
    zFree(p);
    ExpectRejected(p, "heap block already freed");
    // A smaller heap-sized block whose memory malloc keeps mapped after the free.
    void* q = zAlloc(1048569);
    void* keep = malloc(16);  // keeps the freed block from merging into the top of the heap
    zFree(q);
    ExpectRejected(q, "heap block already freed, memory still mapped");
    free(keep);
}

TEST(Realloc, NullAndForeignBehaveAsAlloc) {
    void* p = zRealloc(nullptr, 40);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, HeaderOf(p)[0]);
    EXPECT_EQ(40u, RecordedSize(p));
    zFree(p);

    char local[32];
    memset(local, 0x5A, sizeof(local));
    void* q = zRealloc(local + 16, 100);
    ASSERT_NE(nullptr, q);
    EXPECT_NE(static_cast<void*>(local + 16), q);
    EXPECT_EQ(1, HeaderOf(q)[0]);
    EXPECT_EQ(0x5A, local[16]) << "a pointer that is not a block is neither copied nor freed";
    zFree(q);
}

TEST(Realloc, StaysWithinItsClass) {
    void* p = zAlloc(100);
    ASSERT_NE(nullptr, p);
    Fill(p, 100, 1);
    const uint32_t sizes[] = {57, 248, 120, 200};
    for (uint32_t size : sizes) {
        EXPECT_EQ(p, zRealloc(p, size)) << size;
        EXPECT_EQ(size, RecordedSize(p));
        EXPECT_EQ(1, HeaderOf(p)[0]);
    }
    EXPECT_TRUE(Holds(p, 100, 1));
    zFree(p);
}

TEST(Realloc, MovesAcrossClassesCopyingTheRecordedBytes) {
    struct Case {
        uint32_t from;
        uint32_t to;
        uint8_t toClass;
    };
    const Case cases[] = {
        {200, 300, 2},          // grows into the next class
        {3000, 40, 0},          // shrinks into a smaller class: only 40 bytes survive
        {10, 1048569, 8},       // pooled to heap
        {1048600, 2097152, 8},  // heap blocks always move
        {1048600, 1048600, 8},  //   even to the same size
        {2000000, 500, 2},      // heap to pooled
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        unsigned char* p = static_cast<unsigned char*>(zAlloc(c.from));
        ASSERT_NE(nullptr, p);
        Fill(p, c.from, 5);
        unsigned char* q = static_cast<unsigned char*>(zRealloc(p, c.to));
        ASSERT_NE(nullptr, q);
        EXPECT_NE(p, q);
        EXPECT_EQ(c.toClass, HeaderOf(q)[0]);
        EXPECT_EQ(c.to, RecordedSize(q));
        EXPECT_TRUE(Holds(q, c.from < c.to ? c.from : c.to, 5));
        if (c.from > 1048568) {
            EXPECT_EQ(0u, zBlockCapacity(p)) << "the moved heap block was freed";
        }
        zFree(q);
    }
}

TEST(Realloc, FailureKeepsTheOldBlock) {
    for (uint32_t from : {100u, 2000000u}) {
        unsigned char* p = static_cast<unsigned char*>(zAlloc(from));
        ASSERT_NE(nullptr, p);
        Fill(p, 64, 7);
        EXPECT_EQ(nullptr, zRealloc(p, 0xFFFFFFFFu));
        EXPECT_EQ(from, RecordedSize(p));
        EXPECT_TRUE(Holds(p, 64, 7));
        EXPECT_NE(0u, zBlockCapacity(p));
        zFree(p);
    }
}

TEST(BlockSize, SetSizeWithinCapacity) {
    struct Case {
        uint32_t request;
        uint32_t newSize;
        int result;
    };
    const Case cases[] = {
        {10, 56, 1},           {10, 0, 1},
        {10, 57, 0},           {5000, 16376, 1},
        {5000, 16377, 0},      {1048600, 1048600, 1},
        {1048600, 1048000, 1}, {1048600, 1048601, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.request << " set " << c.newSize);
        void* p = zAlloc(c.request);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.result, zBlockSetSize(p, c.newSize));
        EXPECT_EQ(c.result ? c.newSize : c.request, RecordedSize(p));
        zFree(p);
    }
}

}  // namespace
