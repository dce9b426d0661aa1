// Starting, running and ending threads takes nothing from the general-purpose heap through
// operator new: the thread's own records come from the library's allocator. Counting the
// processors calls no malloc either.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>

#include "new_counter.h"
#include "zthread.h"

namespace {

class Counter : public zkit::zThread {
  public:
    ~Counter() override {
        RequestStop();
        Wait(0);
    }
    void Run(void*) override { ++runs; }
    std::atomic<int> runs{0};
};

}  // namespace

TEST(HeapUse, ThreadsUseOnlyTheAllocator) {
    long before = test_support::NewCalls().load();
    {
        Counter thread;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(thread.Start(nullptr, i == 1));
            if (i == 1) {
                EXPECT_TRUE(thread.Resume());
            }
            EXPECT_TRUE(thread.Wait(0));
        }
        EXPECT_EQ(3, thread.runs.load());
    }
    EXPECT_EQ(before, test_support::NewCalls().load());
    // The counter sees what does go through operator new.
    ::operator delete(::operator new(16));
    EXPECT_EQ(before + 1, test_support::NewCalls().load());
}

// Where the C library's own allocation entry is at hand (and no sanitizer owns malloc), this
// binary counts the malloc calls its test thread makes while it asks for them to be counted.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

extern "C" void* __libc_malloc(size_t size) noexcept;

namespace {
thread_local bool t_countMallocs = false;
std::atomic<long> g_mallocCalls{0};
}  // namespace

extern "C" void* malloc(size_t size) noexcept {
    if (t_countMallocs) {
        g_mallocCalls.fetch_add(1, std::memory_order_relaxed);
    }
    return __libc_malloc(size);
}

TEST(HeapUse, ProcessorCountCallsNoMalloc) {
    // The first call may make the allocator's own chunk for the processor set.
    uint32_t first = zkit::zGetProcessorCount();
    t_countMallocs = true;
    uint32_t again = zkit::zGetProcessorCount();
    t_countMallocs = false;
    EXPECT_EQ(first, again);
    EXPECT_EQ(0, g_mallocCalls.load());
    // The counter sees what does call malloc.
    t_countMallocs = true;
    void* volatile block = malloc(16);
    t_countMallocs = false;
    free(block);
    EXPECT_EQ(1, g_mallocCalls.load());
}

#endif
