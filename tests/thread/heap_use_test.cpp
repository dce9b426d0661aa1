// Starting, running and ending threads takes nothing from the general-purpose heap through
// operator new: the thread's own records come from the library's allocator.
#include <gtest/gtest.h>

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
